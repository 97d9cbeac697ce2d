// The port-number-to-device rule.
#include "orvel_common/device_names.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace orvel::common {
namespace {

constexpr std::string_view kComPrefix = "COM";
constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::size_t kMaxDigits = 6;

// Only the text side is upper-cased, so the prefix must be given in upper case; "com3" and "Com3"
// both match "COM", and text shorter than the prefix fails before any index is read.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string port_variable(int port) { return std::string(kPortVariablePrefix) + std::to_string(port); }

std::optional<std::string> mapped_device(int port) {
    const std::string variable = port_variable(port);
    // An empty value counts as unset, so TARVEX_COM3 set to "" falls back to the default device.
    if (const char* mapped = std::getenv(variable.c_str()); mapped && *mapped) return std::string(mapped);
    return std::nullopt;
}

std::optional<std::string> posix_device(int port) {
    if (port < 0) return std::nullopt;
    if (auto mapped = mapped_device(port)) return mapped;
    // The mapping is looked up before this test, so COM0 gets a device only through its variable;
    // port 3 without one gives /dev/ttyS2.
    if (port == 0) return std::nullopt;
    return std::string(kDefaultTtyPrefix) + std::to_string(port - 1);
}

std::string windows_device(int port) { return std::string(kWindowsDevicePrefix) + std::to_string(port); }

std::optional<unsigned> com_number(std::string_view name) {
    if (!starts_with_ignoring_case(name, kComPrefix)) return std::nullopt;
    name.remove_prefix(kComPrefix.size());
    // Refuses a bare "COM", more than six digits and leading zeros such as "COM03", while "COM0"
    // passes.
    if (name.empty() || name.size() > kMaxDigits || (name.size() > 1 && name.front() == '0')) return std::nullopt;
    unsigned n = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), n);
    // from_chars takes no sign for an unsigned value, and the end test refuses trailing text such
    // as "COM3a".
    if (error != std::errc{} || end != name.data() + name.size()) return std::nullopt;
    return n;
}

std::optional<unsigned> device_com_number(std::string_view name) {
    // At most one prefix is stripped, with case kept, so "\\.\com5" gives 5.
    if (name.starts_with(kVerbatimPrefix)) {
        name.remove_prefix(kVerbatimPrefix.size());
    } else if (name.starts_with(kDevicePrefix)) {
        name.remove_prefix(kDevicePrefix.size());
    }
    return com_number(name);
}

}  // namespace orvel::common
