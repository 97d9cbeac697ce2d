// The driver's log lines. Inside pcscd they go to pcscd's own log (its
// log_msg, which pcscd exports to its drivers), at the error level so that
// they show without --debug; in any other host (a test program) to standard
// error.
#pragma once

#include <string_view>

namespace ifd {

void log_error(std::string_view line);

}  // namespace ifd
