// Terminals that are not serial lines. A COM number mapped to one of them
// (TARVEX_COM7=/dev/tty) would put a user's terminal into raw mode and send
// reader commands to it, so the serial layer refuses them and the tool's
// diagnosis names them.
#pragma once

#include <sys/types.h>

#include <optional>

namespace tarvex::posix {

enum class Terminal {
    current,          // /dev/tty: whichever terminal the caller runs in
    console,          // /dev/console, or the device it stands for here
    virtual_console,  // /dev/tty0 .. /dev/tty63
    controlling,      // the caller's own controlling terminal, by any path
};

// What the device number alone says: 5:0 is /dev/tty, 5:1 /dev/console, 4:0
// to 4:63 the virtual consoles (4:64 on are the ttyS serial ports).
std::optional<Terminal> terminal_by_number(dev_t rdev);

// The terminal an open tty is, or nothing for a serial line or a
// pseudo-terminal the caller does not run in.
std::optional<Terminal> terminal_of(int fd);

}  // namespace tarvex::posix
