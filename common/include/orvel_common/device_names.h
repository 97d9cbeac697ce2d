// Which device a port number names. COMn is the device in the environment
// variable TARVEX_COM<n> when that is set and not empty, otherwise
// /dev/ttyS<n-1> on POSIX systems (COM0 has no default); on Windows it is
// \\?\COMn. Port numbers run from 0 to 200.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::common {

inline constexpr int kMinPort = 0;
inline constexpr int kMaxPort = 200;
inline constexpr std::string_view kPortVariablePrefix = "TARVEX_COM";
inline constexpr std::string_view kDefaultTtyPrefix = "/dev/ttyS";
inline constexpr std::string_view kWindowsDevicePrefix = "\\\\?\\COM";
// The named object by which an open port is claimed on Windows
// ("Local\Tarvex.COM3"), so that the tool can tell who holds it.
inline constexpr std::string_view kWindowsClaimPrefix = "Local\\Tarvex.";

// "TARVEX_COM3" for 3.
std::string port_variable(int port);

// The variable's value when set and not empty.
std::optional<std::string> mapped_device(int port);

// The POSIX device of a port number: the mapped device, else /dev/ttyS<n-1>;
// nothing for COM0 without a mapping or a negative number.
std::optional<std::string> posix_device(int port);

// "\\?\COM3": the name the serial library opens on Windows.
std::string windows_device(int port);

// The n of "COMn" ("COM" in any case, n decimal without sign or leading
// zeros, at most six digits); nothing for any other text.
std::optional<unsigned> com_number(std::string_view name);

// As com_number, also after a "\\?\" or "\\.\" prefix.
std::optional<unsigned> device_com_number(std::string_view name);

}  // namespace orvel::common
