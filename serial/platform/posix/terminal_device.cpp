// Telling a user's terminal from a serial line by its device number, by what
// /dev/console is, and by the caller's session.
#include "terminal_device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tarvex::posix {
namespace {

constexpr unsigned kTtyAuxMajor = 5;  // /dev/tty, /dev/console, /dev/ptmx
constexpr unsigned kCurrentTtyMinor = 0;
constexpr unsigned kConsoleMinor = 1;
constexpr unsigned kTtyMajor = 4;  // virtual consoles below kFirstSerialMinor, ttyS from it
constexpr unsigned kFirstSerialMinor = 64;

// The node /dev/console names, by identity: in a container it may be a
// pseudo-terminal bound over the path, whose number another pty can share.
bool is_console_node(const struct stat& st) {
    struct stat console {};
    return ::stat("/dev/console", &console) == 0 && S_ISCHR(console.st_mode) && console.st_dev == st.st_dev &&
           console.st_ino == st.st_ino;
}

// A tty that is the controlling terminal of the caller's session, whatever
// path it was opened by: tcgetpgrp answers only on that terminal (ENOTTY on
// any other), and needs no ioctl that an emulator may lack.
bool is_own_controlling_terminal(int fd) { return ::tcgetpgrp(fd) != -1; }

}  // namespace

std::optional<Terminal> terminal_by_number(dev_t rdev) {
    const unsigned maj = major(rdev);
    const unsigned min = minor(rdev);
    if (maj == kTtyAuxMajor && min == kCurrentTtyMinor) return Terminal::current;
    if (maj == kTtyAuxMajor && min == kConsoleMinor) return Terminal::console;
    if (maj == kTtyMajor && min < kFirstSerialMinor) return Terminal::virtual_console;
    return std::nullopt;
}

std::optional<Terminal> terminal_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    if (auto by_number = terminal_by_number(st.st_rdev)) return by_number;
    if (is_console_node(st)) return Terminal::console;
    if (is_own_controlling_terminal(fd)) return Terminal::controlling;
    return std::nullopt;
}

}  // namespace tarvex::posix
