#include "driver_log.h"

#include <cstdio>

extern "C" {
#include <debuglog.h>
}

// Resolved from pcscd when the driver is loaded there; null elsewhere.
#pragma weak log_msg

namespace ifd {

void log_error(std::string_view line) {
    const int length = static_cast<int>(line.size());
    if (log_msg != nullptr) {
        log_msg(PCSC_LOG_ERROR, "%.*s", length, line.data());
    } else {
        std::fprintf(stderr, "%.*s\n", length, line.data());
    }
}

}  // namespace ifd
