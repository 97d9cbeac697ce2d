/*
 * Works out why a path would not open as a serial port by retracing the library's steps in order.
 * The steps are: stat for existence and file type, a device-number check for known terminals, a
 * non-blocking read-write open, isatty, a second terminal check on the open descriptor, and an
 * exclusive non-blocking flock. The first step that fails decides the DeviceProblem. Helpers add
 * detail for no_permission (owner, group, permission text) and for busy (holders from /proc/locks,
 * else from every process's fd folder). describe turns the Diagnosis into one sentence, choosing
 * its wording by which detail fields are set.
 */
#include "device_diagnosis.h"

#include "posix/terminal_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace orvel::tool {

namespace {

// Closes a descriptor on every way out.
class Descriptor {
public:
    // Takes the descriptor as given; a negative value, as open returns on failure, is kept so
    // get() can report it, and the destructor then skips close.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    // Copying is deleted so two objects can never close the same descriptor.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// If the process has gone or its comm file cannot be read, getline fails and the name stays empty,
// which describe then leaves out.
std::string command_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The process holding a whole-file lock (flock) on the file, from
// /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:19:3 0 EOF", the device
// of the file system as hex major:minor, then the inode.
std::vector<Holder> lock_holders(const struct stat& st) {
    std::vector<Holder> holders;
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, kind, advisory, access, file;
        long pid = 0;
        // Only flock entries are kept; POSIX lock lines and the "->" lines of waiting requests are
        // skipped.
        if (!(fields >> id >> kind) || kind == "->" || kind != "FLOCK") continue;
        if (!(fields >> advisory >> access >> pid >> file)) continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        // Parses the device field: "00:19:3" gives major 0, minor 0x19 (25) and inode 3; a line
        // whose field does not fit this shape is skipped.
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
        // A match needs the same file-system device and inode as the stat of the path, so a lock
        // taken through another name for the file still counts; the tool's own process is left
        // out.
        if (major_number == major(st.st_dev) && minor_number == minor(st.st_dev) && inode == st.st_ino &&
            pid != getpid()) {
            holders.push_back({static_cast<pid_t>(pid), command_name(static_cast<pid_t>(pid))});
        }
    }
    return holders;
}

// Every process (that /proc lets us look into) with the device open.
std::vector<Holder> open_holders(const struct stat& st) {
    std::vector<Holder> holders;
    DIR* proc = opendir("/proc");
    if (!proc) return holders;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only numeric entries are processes: "self" or "." leave end on a non-digit and are
        // skipped, as is the tool's own PID.
        if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
        const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (!fds) continue;  // another user's process
        bool holds = false;
        while (const dirent* fd = readdir(fds)) {
            struct stat target {};
            // stat follows each fd link to the open file; a link that fails, for example because
            // the descriptor closed meanwhile, is ignored.
            if (fd->d_name[0] == '.' || stat((fd_dir + "/" + fd->d_name).c_str(), &target) != 0) continue;
            // Matched by device number, not by path, so the device opened under another name
            // counts too; the flag lists a process once however many descriptors it holds.
            if (S_ISCHR(target.st_mode) && target.st_rdev == st.st_rdev) holds = true;
        }
        closedir(fds);
        if (holds) holders.push_back({static_cast<pid_t>(pid), command_name(static_cast<pid_t>(pid))});
    }
    closedir(proc);
    return holders;
}

Diagnosis found(DeviceProblem problem, std::string error = {}) {
    Diagnosis d;
    d.problem = problem;
    d.error = std::move(error);
    return d;
}

// The slower scan of every process runs only when /proc/locks names nobody.
std::vector<Holder> holders_of(const struct stat& st) {
    auto holders = lock_holders(st);
    return holders.empty() ? open_holders(st) : holders;
}

std::string user_name(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry ? entry->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry ? entry->gr_name : std::to_string(gid);
}

// Mode 0660 gives rw- for owner, rw- for group and --- for others: "rw-rw----".
std::string mode_text(mode_t mode) {
    std::string text;
    for (int shift : {6, 3, 0}) {
        text += (mode >> shift) & 4 ? 'r' : '-';
        text += (mode >> shift) & 2 ? 'w' : '-';
        text += (mode >> shift) & 1 ? 'x' : '-';
    }
    return text;
}

Diagnosis no_permission(const struct stat& st) {
    Diagnosis d = found(DeviceProblem::no_permission);
    d.owner = user_name(st.st_uid);
    d.group = group_name(st.st_gid);
    d.mode = mode_text(st.st_mode);
    // Both bits are needed because the device is opened read-write; describe suggests joining the
    // group only when this is true.
    d.group_may_open = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
    return d;
}

// The serial library refuses these terminals; say which one this is.
Diagnosis terminal(tarvex::posix::Terminal kind) {
    using tarvex::posix::Terminal;
    Diagnosis d = found(DeviceProblem::terminal);
    switch (kind) {
        case Terminal::current: d.terminal = "it stands for the terminal the program runs in"; break;
        case Terminal::console: d.terminal = "the system console"; break;
        case Terminal::virtual_console: d.terminal = "a virtual console"; break;
        case Terminal::controlling: d.terminal = "the terminal this program runs in"; break;
    }
    return d;
}

}  // namespace

Diagnosis diagnose_device(const std::string& path) {
    struct stat st {};
    // EACCES from stat means a folder on the path cannot be searched; that Diagnosis carries no
    // mode, which describe uses to tell the two permission cases apart.
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return found(DeviceProblem::missing);
        if (errno == EACCES) return found(DeviceProblem::no_permission);
        return found(DeviceProblem::other, std::strerror(errno));
    }
    // Only character devices get past these type checks, so nothing else is ever opened.
    if (S_ISDIR(st.st_mode)) return found(DeviceProblem::directory);
    if (S_ISREG(st.st_mode)) return found(DeviceProblem::regular_file);
    if (S_ISFIFO(st.st_mode)) return found(DeviceProblem::fifo);
    if (S_ISSOCK(st.st_mode)) return found(DeviceProblem::socket);
    if (S_ISBLK(st.st_mode)) return found(DeviceProblem::block_device);
    // By its number, before opening: /dev/tty without a controlling terminal
    // and /dev/console without root do not open, but are still terminals.
    if (const auto kind = tarvex::posix::terminal_by_number(st.st_rdev)) return terminal(*kind);

    // As the serial library opens it; non-blocking, so a modem line without
    // carrier cannot hold the tool.
    const Descriptor fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    // errno is read straight after open; permission errors carry the stat details, and EBUSY looks
    // for who holds the device.
    if (fd.get() < 0) {
        switch (errno) {
            case EACCES:
            case EPERM: return no_permission(st);
            case EBUSY: {
                Diagnosis d = found(DeviceProblem::busy);
                d.holders = holders_of(st);
                return d;
            }
            case ENXIO:
            case ENODEV:
            case EIO: return found(DeviceProblem::no_hardware);
            default: return found(DeviceProblem::other, std::strerror(errno));
        }
    }
    // Character devices that are no terminal, such as /dev/null, open fine but stop here.
    if (!isatty(fd.get())) return found(DeviceProblem::not_a_tty);
    // Checked again on the open descriptor, for terminals the device number alone did not reveal.
    if (const auto kind = tarvex::posix::terminal_of(fd.get())) return terminal(*kind);
    // LOCK_NB makes a lock held elsewhere fail at once as busy instead of waiting for it.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        Diagnosis d = found(DeviceProblem::busy);
        d.holders = holders_of(st);
        return d;
    }
    return found(DeviceProblem::none);  // the lock goes with the descriptor
}

// Each problem maps to one sentence around path; the last return covers a value outside the listed
// cases.
std::string describe(const Diagnosis& d, const std::string& path) {
    switch (d.problem) {
        case DeviceProblem::none:
            return path +
                   " opens now: it was in use a moment ago, or its driver refused the raw mode the "
                   "serial library sets; try again";
        case DeviceProblem::missing: return path + " does not exist";
        case DeviceProblem::directory: return path + " is a directory, not a serial device";
        case DeviceProblem::regular_file: return path + " is a regular file, not a serial device";
        case DeviceProblem::fifo: return path + " is a FIFO (named pipe), not a serial device";
        case DeviceProblem::socket: return path + " is a socket, not a serial device";
        case DeviceProblem::block_device: return path + " is a block device (a disk), not a serial device";
        case DeviceProblem::not_a_tty: return path + " is a character device but not a serial line (no tty)";
        case DeviceProblem::terminal: return path + " is a terminal, not a serial line (" + d.terminal + ")";
        case DeviceProblem::no_hardware:
            return path +
                   " has no device behind it (no such serial port on this machine, or the adapter "
                   "is unplugged)";
        case DeviceProblem::other: return path + " did not open: " + d.error;
        case DeviceProblem::no_permission: {
            // An empty mode marks the permission failure found at stat time, when the device
            // itself was never reached.
            if (d.mode.empty()) return "you may not reach " + path + " (a folder on its path is closed to you)";
            std::string text =
                "you may not open " + path + " (owner " + d.owner + ", group " + d.group + ", " + d.mode + ")";
            if (d.group_may_open) {
                text += "; join its group " + d.group + " with: sudo usermod -aG " + d.group +
                        " \"$USER\", then log in again";
            } else {
                text += "; only its owner may open it";
            }
            return text;
        }
        case DeviceProblem::busy: {
            std::string text = path + " is in use by another process";
            // Empty when neither /proc/locks nor any readable fd folder showed a holder, as with
            // another user's process.
            if (d.holders.empty()) return text + " (which one, /proc does not show you)";
            text += " (";
            for (std::size_t i = 0; i < d.holders.size(); ++i) {
                if (i > 0) text += ", ";
                // Holders {1234, "minicom"} and {77, ""} give "(PID 1234 minicom, PID 77)".
                text += "PID " + std::to_string(d.holders[i].pid);
                if (!d.holders[i].name.empty()) text += " " + d.holders[i].name;
            }
            return text + "); close it there first";
        }
    }
    return path + " did not open";
}

}  // namespace orvel::tool
