/*
 * Turns a DEVICENAME text into a DeviceName. parse_device_name splits at the last ':' and gives
 * the tail to parse_settings, which splits it on '-' into at most three fields: the baud first,
 * then an optional format, then an optional timeout, in that order. When the tail does not parse,
 * the whole text goes to parse_line as a COM number or an absolute path with default settings.
 * stop_bits_code maps StopBits to the code COM_Initialize takes.
 */
#include "device_name.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <orvel_common/baud_rates.h>
#include <orvel_common/device_names.h>

namespace ifd {
namespace {

constexpr std::string_view kTimeoutSuffix = "ms";
constexpr char kSettingsSeparator = ':';
constexpr char kFieldSeparator = '-';
constexpr std::size_t kMaxNumberDigits = 6;

// A decimal number without sign or leading zeros.
std::optional<int> decimal(std::string_view text) {
    // Leading zeros and more than six digits are refused, so "0500" fails while "0" passes; six
    // digits stay well inside int, e.g. 256000.
    if (text.empty() || text.size() > kMaxNumberDigits || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "8N1", "7E2", "5O1.5": data bits, parity, stop bits.
bool parse_format(std::string_view text, LineSettings& settings) {
    if (text.size() < 3) return false;
    const char bits = text[0];
    if (bits < '5' || bits > '8') return false;
    // Parity is upper-cased, so "8e1" is taken as 8E1.
    const char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    if (parity != 'N' && parity != 'E' && parity != 'O' && parity != 'M') return false;
    const std::string_view stop = text.substr(2);
    if (stop == "1") {
        settings.stop_bits = StopBits::one;
    } else if (stop == "1.5") {
        settings.stop_bits = StopBits::one_and_half;
    } else if (stop == "2") {
        settings.stop_bits = StopBits::two;
    } else {
        return false;
    }
    settings.data_bits = bits - '0';
    settings.parity = parity;
    return true;
}

// "<baud>[-<format>][-<timeout>ms]"
std::optional<LineSettings> parse_settings(std::string_view text) {
    LineSettings settings;
    if (text.empty()) return settings;  // "COM3:" keeps pcscd from taking COM3 for a file
    std::array<std::string_view, 3> fields{};
    std::size_t count = 0;
    for (;;) {
        const std::size_t dash = text.find(kFieldSeparator);
        // Checked before each store, so a fourth field fails the whole settings:
        // "9600-8N1-500ms-x" gives nothing.
        if (count == fields.size()) return std::nullopt;
        fields[count++] = text.substr(0, dash);
        if (dash == std::string_view::npos) break;
        text.remove_prefix(dash + 1);
    }
    const auto baud = decimal(fields[0]);
    if (!baud || !orvel::common::is_supported_baud(*baud)) return std::nullopt;
    settings.baud = *baud;
    bool have_format = false;
    bool have_timeout = false;
    for (std::size_t i = 1; i < count; ++i) {
        std::string_view field = fields[i];
        // Once a timeout is seen no format may follow: "9600-8N1-500ms" parses, "9600-500ms-8N1"
        // does not.
        if (!have_timeout && field.ends_with(kTimeoutSuffix)) {
            field.remove_suffix(kTimeoutSuffix.size());
            const auto timeout = decimal(field);
            if (!timeout || *timeout > kMaxReadTimeoutMs) return std::nullopt;
            settings.read_timeout_ms = *timeout;
            have_timeout = true;
        } else if (!have_format && !have_timeout && parse_format(field, settings)) {
            have_format = true;
        } else {
            return std::nullopt;
        }
    }
    return settings;
}

// "COMn" in either case, n from 0 to 200.
std::optional<int> com_port(std::string_view text) {
    const auto n = orvel::common::com_number(text);
    // com_number's result is unsigned; anything above kMaxComPort (200) is refused.
    if (!n || *n > static_cast<unsigned>(kMaxComPort)) return std::nullopt;
    return static_cast<int>(*n);
}

std::optional<DeviceName> parse_line(std::string_view line, const LineSettings& settings) {
    if (const auto port = com_port(line)) return DeviceName{*port, {}, settings};
    // A path needs a leading '/' and at least one more character, so "/" alone is refused.
    if (line.size() > 1 && line.front() == '/') return DeviceName{std::nullopt, std::string(line), settings};
    return std::nullopt;
}

}  // namespace

std::optional<DeviceName> parse_device_name(std::string_view text) {
    // "COM3:9600-8N1" splits into line "COM3" and settings "9600-8N1". For
    // "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0" the tail "1.0-port0" fails, because
    // decimal rejects "1.0", so the whole text is taken as the path.
    if (const std::size_t colon = text.rfind(kSettingsSeparator); colon != std::string_view::npos) {
        if (const auto settings = parse_settings(text.substr(colon + 1))) {
            return parse_line(text.substr(0, colon), *settings);
        }
    }
    // No settings: a COM number or a path, which may hold ':' itself.
    return parse_line(text, LineSettings{});
}

char stop_bits_code(StopBits stop_bits) {
    switch (stop_bits) {
        case StopBits::one: return 1;
        case StopBits::two: return 2;
        case StopBits::one_and_half: break;
    }
    return 0;  // any code other than 1 and 2 means one and a half
}

}  // namespace ifd
