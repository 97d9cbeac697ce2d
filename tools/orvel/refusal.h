// How orvel refuses a call: one sentence on standard error, and with --json
// the same as an object on standard output, so a script reads it too.
#pragma once

#include <string>

namespace orvel::tool {

// Returns `status`, for `return refuse(...)`.
int refuse(const std::string& sentence, int status, bool json);

}  // namespace orvel::tool
