// pcsc-lite's IFD handler interface (version 3), as C declarations with
// default visibility: these are the only names the driver exports.
#pragma once

extern "C" {
#pragma GCC visibility push(default)
#include <ifdhandler.h>
#include <reader.h>
#pragma GCC visibility pop
}
