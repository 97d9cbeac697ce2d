// Win32 serial device names mapped onto tty paths.
#include "device_name.h"

#include <orvel_common/device_names.h>

namespace tarvex::posix {

std::optional<std::string> resolve_device(std::string_view name) {
    const auto n = orvel::common::device_com_number(name);
    if (!n) return std::nullopt;
    return orvel::common::posix_device(static_cast<int>(*n));
}

}  // namespace tarvex::posix
