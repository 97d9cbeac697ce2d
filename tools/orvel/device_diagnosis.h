// Why a device would not open as a serial port: the tool retraces what the
// serial library does (read-write without a controlling terminal, a tty, an
// exclusive lock) and says which step stands in the way, so a user is told
// "a regular file" or "in use by PID 1234 (minicom)" instead of "did not open".
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvel::tool {

// A process that holds the device.
struct Holder {
    pid_t pid = 0;
    std::string name;  // its command name, from /proc; may be empty
};

enum class DeviceProblem {
    none,     // it opens now (it was busy a moment ago, or its driver refused the settings)
    missing,  // no such path
    directory,
    regular_file,
    fifo,
    socket,
    block_device,
    not_a_tty,  // a character device that is no serial line (/dev/null)
    terminal,   // a user's terminal (/dev/tty, /dev/console, ...); `terminal` says which
    no_permission,
    busy,         // another process holds it
    no_hardware,  // the driver has no device behind it (ENXIO, ENODEV, EIO)
    other,        // some other error; `error` has the text
};

struct Diagnosis {
    DeviceProblem problem = DeviceProblem::none;
    std::string error;            // the system's text for `other`
    std::string owner, group;     // no_permission: names (or numbers) of the device's owner and group
    std::string mode;             // no_permission: "rw-rw----"
    bool group_may_open = false;  // no_permission: the group has read and write permission
    std::vector<Holder> holders;  // busy: who holds it, as far as /proc shows
    std::string terminal;         // terminal: what it is ("the system console")
};

Diagnosis diagnose_device(const std::string& path);

// The one sentence for a diagnosis, naming the path: "/tmp/x is a regular
// file, not a serial device".
std::string describe(const Diagnosis& diagnosis, const std::string& path);

}  // namespace orvel::tool
