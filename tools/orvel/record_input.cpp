/*
 * Opens a record (a path, or standard input for "-") and checks its file type both before and
 * after opening, so only regular files and pipes are read. The device and inode of the open
 * descriptor are kept so that is_descriptor and refuse_output can recognize the same file under
 * any name. read retries interrupted calls and, after its first error, keeps returning 0 with the
 * message in error().
 */
#include "record_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvel::tool {

namespace {

// What a file of this type is, when it cannot hold a record; null when it can.
const char* unreadable_kind(mode_t mode) {
    // Pipes are accepted along with regular files so that a record can be streamed in.
    if (S_ISREG(mode) || S_ISFIFO(mode)) return nullptr;
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

std::unique_ptr<RecordInput> RecordInput::open(const std::string& path, std::string& error) {
    const bool standard_input = path == "-";
    const std::string name = standard_input ? std::string("standard input") : path;
    // For standard input this stays zeroed until the fstat below, and the ternary that follows
    // skips the type check on it.
    struct stat st {};
    // Looked at before it is opened: opening a device may block or act.
    if (!standard_input && ::stat(path.c_str(), &st) != 0) {
        error = name + ": " + std::strerror(errno);
        return nullptr;
    }
    if (const char* kind = standard_input ? nullptr : unreadable_kind(st.st_mode)) {
        error = name + " is " + kind + ", not a record file";
        return nullptr;
    }
    int fd = STDIN_FILENO;
    if (!standard_input) {
        do {
            // O_NOCTTY keeps a terminal from becoming the controlling terminal, and O_CLOEXEC
            // stops the descriptor from leaking into child processes.
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            error = name + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    // And again once open: it may have been replaced in between.
    if (::fstat(fd, &st) != 0 || unreadable_kind(st.st_mode) != nullptr) {
        const char* kind = unreadable_kind(st.st_mode);
        // When the type itself is acceptable, the failure was fstat, and the sentence says
        // "unreadable".
        error = name + " is " + (kind ? kind : "unreadable") + ", not a record file";
        // Standard input is not owned, so it is left open.
        if (!standard_input) ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<RecordInput>(new RecordInput(fd, !standard_input, st.st_dev, st.st_ino));
}

RecordInput::~RecordInput() {
    if (owned_) ::close(fd_);
}

std::size_t RecordInput::read(std::span<std::uint8_t> into) {
    // A failed read makes every later call return 0, which callers see as end of input until they
    // check error().
    if (!error_.empty()) return 0;
    for (;;) {
        const ssize_t n = ::read(fd_, into.data(), into.size());
        // A return of 0 is end of file; a short count is returned as is.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        return 0;
    }
}

bool RecordInput::is_descriptor(int fd) const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

std::string RecordInput::refuse_output(const std::string& path) const {
    struct stat st {};
    // A stat failure of any kind, including a path that does not exist yet, lets the path through.
    if (::stat(path.c_str(), &st) != 0) return {};  // a new file
    if (st.st_dev == device_ && st.st_ino == inode_) return path + " is the record being read";
    if (S_ISDIR(st.st_mode)) return path + " is a directory";
    return {};
}

}  // namespace orvel::tool
