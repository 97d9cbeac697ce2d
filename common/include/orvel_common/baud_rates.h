// The line rates the serial library sets, in rising order. A rate outside
// the list falls back to 9600 in COM_Initialize and COM_Setting; the tool,
// the reader driver and the Python package accept exactly these.
#pragma once

#include <algorithm>
#include <array>

namespace orvel::common {

inline constexpr std::array<int, 14> kBaudRates = {110,   300,   600,   1200,  2400,  4800,   9600,
                                                   14400, 19200, 38400, 56000, 57600, 115200, 256000};
inline constexpr int kFallbackBaud = 9600;

constexpr bool is_supported_baud(long long baud) { return std::ranges::find(kBaudRates, baud) != kBaudRates.end(); }

static_assert(std::ranges::is_sorted(kBaudRates));
static_assert(is_supported_baud(kFallbackBaud));

}  // namespace orvel::common
