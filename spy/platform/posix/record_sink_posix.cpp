// The record file on POSIX.
//
// A regular file: records are copied into a shared mapping of the file, so
// that recording a call costs no system call, and what was copied belongs to
// the file's pages, not to the process: it is there however the process ends.
// Each process appends into regions of its own, reserved at the file's end
// under a lock and ending on a multiple of the granule; at exit the unused
// tail of the last region is given back (see spy_format.h for how readers
// skip what stays unused). The sink holds no descriptor between two
// reservations: it opens the file by its path for each one and checks that it
// is still the same file, so a program that closes descriptors it did not
// open, and reuses their numbers, never has records written into its files.
// A region's blocks are allocated and its pages made present before any
// record is copied, so a full disk ends the recording instead of raising
// SIGBUS in the program.
//
// Anything else (a pipe, a terminal, a device): one non-blocking write() per
// record through a descriptor of the sink's own, checked before each write.
// A reader that goes away or falls behind ends the recording; the program
// never waits for it and never gets SIGPIPE.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <trace/spy_format.h>

#include "spy_os.h"

namespace tarvex_spy::os {

namespace {

// Regions grow from one granule to this, so that a long session reserves
// rarely while a short one leaves little to give back.
constexpr std::size_t kLargestRegion = 16 * std::size_t{trace::spy::kRegionGranule};

// Two atomic operations when free. A thread that finds it held (another
// thread copying a record, or now and then reserving a region) yields until
// it is free.
class SpinLock {
public:
    void lock() {
        while (held_.exchange(true, std::memory_order_acquire)) {
            while (held_.load(std::memory_order_relaxed)) ::sched_yield();
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

class Locked {
public:
    explicit Locked(SpinLock& lock) : lock_(lock) { lock_.lock(); }
    ~Locked() { lock_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    SpinLock& lock_;
};

// A descriptor the sink opened for one piece of work.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// flock() held for one piece of work.
class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd) { ::flock(fd_, LOCK_EX); }
    ~FileLock() { ::flock(fd_, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// SIGPIPE blocked in this thread while the sink writes; one that a write of
// the sink raised is taken back before the mask is restored, so the program
// never sees it.
class QuietSigpipe {
public:
    QuietSigpipe() {
        ::sigemptyset(&pipe_);
        ::sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
        sigset_t pending;
        ::sigpending(&pending);
        was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
    }
    ~QuietSigpipe() {
        sigset_t pending;
        if (!was_pending_ && ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            ::sigtimedwait(&pipe_, nullptr, &now);
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    QuietSigpipe(const QuietSigpipe&) = delete;
    QuietSigpipe& operator=(const QuietSigpipe&) = delete;

private:
    sigset_t pipe_{};
    sigset_t saved_{};
    bool was_pending_ = false;
};

enum class Mode : std::uint8_t { closed, mapped, stream };

// Plain data with a constant initialiser: never destroyed, so records made
// while the process exits (after static destructors) still land.
struct Sink {
    Mode mode = Mode::closed;
    std::atomic<bool> failed{false};
    bool regular = false;  // stream mode: a regular file written with O_APPEND
    int fd = -1;           // stream mode only
    dev_t device = 0;      // the record file, as it was opened
    ino_t inode = 0;
    std::array<char, PATH_MAX> path{};  // absolute
    SpinLock lock;
    std::uint8_t* map = nullptr;  // the current region's mapping
    std::size_t map_length = 0;
    off_t map_offset = 0;  // the file offset of map[0], page aligned
    std::size_t used = 0;  // where the next record goes, from map[0]
    std::size_t next_region = trace::spy::kRegionGranule;
    std::array<char, 512> why{};  // why recording stopped
};

constinit Sink the_sink;

// The program's standard error when the spy was loaded: say() writes there
// only while descriptor 2 is still that file.
struct StandardError {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};
constinit StandardError standard_error;

__attribute__((constructor)) void note_standard_error() {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return;
    standard_error = {true, st.st_dev, st.st_ino};
}

off_t round_up(off_t n, off_t to) { return (n + to - 1) / to * to; }

bool same_file(const Sink& s, const struct stat& st) { return st.st_dev == s.device && st.st_ino == s.inode; }

// Stops the recording for good with the reason; always false.
__attribute__((format(printf, 2, 3))) bool fail(Sink& s, const char* format, ...) {
    if (s.failed.load(std::memory_order_relaxed)) return false;
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(s.why.data(), s.why.size(), format, args);
    va_end(args);
    s.failed.store(true, std::memory_order_release);
    return false;
}

// Growing a file past the process's size limit raises SIGXFSZ: checked first.
bool within_size_limit(off_t size) {
    rlimit limit{};
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           static_cast<rlim_t>(size) <= limit.rlim_cur;
}

void drop_region(Sink& s) {
    if (s.map != nullptr) ::munmap(s.map, s.map_length);
    s.map = nullptr;
    s.map_length = 0;
    s.used = 0;
}

// The record file opened again by its path, if it is still the file the
// recording began with.
int reopen(Sink& s) {
    Descriptor fd(::open(s.path.data(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) {
            fail(s, "%s was removed while it was being recorded", s.path.data());
        } else {
            fail(s, "%s cannot be opened again: %s", s.path.data(), std::strerror(error));
        }
        return -1;
    }
    if (::fstat(fd.get(), &st) != 0 || !same_file(s, st)) {
        fail(s, "%s was replaced by another file while it was being recorded", s.path.data());
        return -1;
    }
    return fd.release();
}

// A new region at the file's end with room for `need` bytes; another
// process may reserve after it, so it starts wherever the file ends. Its
// blocks are allocated and its pages made present and writable here, where
// a failure is a result, not a signal.
bool reserve(Sink& s, std::size_t need) {
    Descriptor fd(reopen(s));
    if (fd.get() < 0) return false;
    const FileLock locked(fd.get());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(s, "%s: %s", s.path.data(), std::strerror(errno));
    const off_t start = st.st_size;
    const off_t granule = trace::spy::kRegionGranule;
    // The region ends on a granule: at least where `need` ends, and near
    // `next_region` further on when there is room for it.
    const off_t least = round_up(start + static_cast<off_t>(need), granule);
    off_t end = std::max(least, (start + static_cast<off_t>(s.next_region)) / granule * granule);
    if (!within_size_limit(least)) {
        return fail(s, "%s would grow past the process's file size limit (ulimit -f)", s.path.data());
    }
    if (!within_size_limit(end)) end = least;
    int error = ::posix_fallocate(fd.get(), start, end - start);
    if (error == ENOSPC && end > least) {
        end = least;
        error = ::posix_fallocate(fd.get(), start, end - start);
    }
    if (error != 0) return fail(s, "%s: no room for more records: %s", s.path.data(), std::strerror(error));
    const off_t page = ::sysconf(_SC_PAGESIZE);
    const off_t from = start / page * page;
    const auto length = static_cast<std::size_t>(end - from);
    void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), from);
    if (map == MAP_FAILED) return fail(s, "%s cannot be mapped: %s", s.path.data(), std::strerror(errno));
    // Where the kernel cannot prefault (before Linux 5.14) the allocation
    // above is what keeps a later write from faulting.
    if (::madvise(map, length, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) {
        const int error = errno;
        ::munmap(map, length);
        return fail(s, "%s: no room for more records: %s", s.path.data(), std::strerror(error));
    }
    // Failed after growing the file: the zeros left are skipped by readers.
    drop_region(s);
    s.map = static_cast<std::uint8_t*>(map);
    s.map_length = length;
    s.map_offset = from;
    s.used = static_cast<std::size_t>(start - from);
    s.next_region = std::min(s.next_region * 2, kLargestRegion);
    return true;
}

// At exit: the unused tail of this process's region goes back when nobody
// reserved after it, so a finished record is as long as what it holds. A
// later record reserves anew.
void give_back_tail() {
    Sink& s = the_sink;
    const Locked locked(s.lock);
    if (s.map == nullptr) return;
    const off_t region_end = s.map_offset + static_cast<off_t>(s.map_length);
    const off_t used_end = s.map_offset + static_cast<off_t>(s.used);
    drop_region(s);
    const Descriptor fd(::open(s.path.data(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !same_file(s, st)) return;
    const FileLock file_locked(fd.get());
    if (::fstat(fd.get(), &st) == 0 && st.st_size == region_end) {
        [[maybe_unused]] const int r = ::ftruncate(fd.get(), used_end);
    }
}

// fork(): the lock is held across it, so the child never inherits a record
// half copied; the child leaves the parent's region to the parent.
void before_fork() { the_sink.lock.lock(); }
void after_fork_in_parent() { the_sink.lock.unlock(); }
void after_fork_in_child_sink() {
    drop_region(the_sink);
    the_sink.lock.unlock();
}

// Writes all of `bytes` to a stream without ever waiting for its reader: a
// reader that does not take the record at once ends the recording. (A
// record longer than a pipe's atomic size may be taken in parts; the rest
// gets at most a second.)
bool write_stream(Sink& s, std::span<const std::uint8_t> bytes) {
    const QuietSigpipe quiet;
    std::size_t done = 0;
    int waited_ms = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(s.fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int error = n < 0 ? errno : EIO;
        if (error == EINTR) continue;
        if (error == EAGAIN && done == 0) {
            return fail(s, "%s: its reader is not keeping up (recording stopped rather than hold the program)",
                        s.path.data());
        }
        if (error == EAGAIN && waited_ms < 1000) {
            pollfd p{s.fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            waited_ms += 100;
            continue;
        }
        if (error == EAGAIN) return fail(s, "%s: its reader stopped reading in the middle of a record", s.path.data());
        if (error == EPIPE) return fail(s, "%s: nobody reads it any more", s.path.data());
        return fail(s, "%s: %s", s.path.data(), std::strerror(error));
    }
    return true;
}

bool append_stream(Sink& s, std::span<const std::uint8_t> bytes) {
    const KeepLastError keep;
    const Locked locked(s.lock);
    if (s.failed.load(std::memory_order_relaxed)) return false;
    struct stat st {};
    if (::fstat(s.fd, &st) != 0 || !same_file(s, st)) {
        // The program closed it, and the number may name a file of its own.
        s.fd = -1;
        return fail(s, "%s: the program closed the spy's descriptor of it", s.path.data());
    }
    if (!s.regular) return write_stream(s, bytes);
    const FileLock file_locked(s.fd);  // no other process's region is being reserved
    if (::fstat(s.fd, &st) != 0 || !within_size_limit(st.st_size + static_cast<off_t>(bytes.size()))) {
        return fail(s, "%s would grow past the process's file size limit (ulimit -f)", s.path.data());
    }
    return write_stream(s, bytes);
}

std::string absolute(const std::string& path) {
    if (path.starts_with('/')) return path;
    std::array<char, PATH_MAX> here{};
    if (::getcwd(here.data(), here.size()) == nullptr) return path;
    return std::string(here.data()) + "/" + path;
}

std::string said(const std::string& path, int error) {
    switch (error) {
        case ENOENT: return path + ": no such folder";
        case EISDIR: return path + ": is a folder";
        case ENXIO: return path + ": nobody reads it";
        default: return path + ": " + std::strerror(error);
    }
}

// The first bytes of a file that is not empty must be the header.
bool holds_header(int fd, std::span<const std::uint8_t> header) {
    std::array<std::uint8_t, 64> first{};
    const std::size_t n = std::min(first.size(), header.size());
    return ::pread(fd, first.data(), n, 0) == static_cast<ssize_t>(n) &&
           std::equal(header.begin(), header.end(), first.begin());
}

}  // namespace

bool open_record(const std::string& path, std::span<const std::uint8_t> header, std::string& why) {
    Sink& s = the_sink;
    const Locked locked(s.lock);
    if (s.mode != Mode::closed) return true;  // one record file per process
    const std::string full = absolute(path);
    if (full.size() >= s.path.size()) {
        why = path + ": the name is too long";
        return false;
    }
    struct stat st {};
    const bool exists = ::stat(full.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        why = said(path, EISDIR);
        return false;
    }
    const bool stream = exists && !S_ISREG(st.st_mode);
    int flags = stream ? O_WRONLY | O_NONBLOCK : O_RDWR | O_CREAT;
    Descriptor fd(::open(full.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0644));
    bool write_only = false;
    if (fd.get() < 0 && errno == EACCES && !stream) {
        // A file the process may append to but not read: written record by record.
        flags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK;
        fd.reset(::open(full.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0644));
        write_only = true;
    }
    if (fd.get() < 0) {
        why = said(path, errno);
        return false;
    }
    if (::fstat(fd.get(), &st) != 0) {
        why = said(path, errno);
        return false;
    }
    const bool regular = S_ISREG(st.st_mode);
    std::memcpy(s.path.data(), full.c_str(), full.size() + 1);
    s.device = st.st_dev;
    s.inode = st.st_ino;
    if (regular) {
        // Several processes may start on one file: the first writes the header.
        const FileLock file_locked(fd.get());
        if (::fstat(fd.get(), &st) != 0) {
            why = said(path, errno);
            return false;
        }
        if (st.st_size == 0) {
            if (!within_size_limit(static_cast<off_t>(header.size()))) {
                why = path + ": the process's file size limit (ulimit -f) leaves no room";
                return false;
            }
            const QuietSigpipe quiet;
            if (::pwrite(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
                why = said(path, errno);
                return false;
            }
        } else if (write_only) {
            why = path + ": cannot be read to check that it is a record";
            return false;
        } else if (!holds_header(fd.get(), header)) {
            why = path + ": is not a record of this spy (it holds other data; name a new file)";
            return false;
        }
    }
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child_sink);
    if (regular && !write_only) {
        s.mode = Mode::mapped;
        std::atexit(give_back_tail);
        return true;  // the descriptor closes here: regions reopen the file
    }
    s.fd = fd.release();
    s.regular = regular;
    s.mode = Mode::stream;
    if (!regular && !write_stream(s, header)) {
        why = s.why.data();
        ::close(s.fd);
        s.fd = -1;
        s.mode = Mode::closed;
        s.failed.store(false);
        return false;
    }
    return true;
}

bool append(std::span<const std::uint8_t> bytes) {
    Sink& s = the_sink;
    if (bytes.size() <= 4 || s.failed.load(std::memory_order_acquire)) return false;
    if (s.mode == Mode::stream) return append_stream(s, bytes);
    const Locked locked(s.lock);
    if (s.mode != Mode::mapped || s.failed.load(std::memory_order_relaxed)) return false;
    if (s.map == nullptr || s.map_length - s.used < bytes.size()) {
        const KeepLastError keep;
        if (!reserve(s, bytes.size())) return false;
    }
    // The length last: a record the process did not finish copying reads as
    // unused space with bytes in it, never as a record. (Kept in program
    // order; whatever ends the process, the stores it made before are in the
    // file's pages.)
    std::uint8_t* at = s.map + s.used;
    std::memcpy(at + 4, bytes.data() + 4, bytes.size() - 4);
    std::atomic_signal_fence(std::memory_order_release);
    std::memcpy(at, bytes.data(), 4);
    s.used += bytes.size();
    return true;
}

std::string failure() { return the_sink.why.data(); }

void say(const std::string& line) {
    struct stat st {};
    if (!standard_error.known || ::fstat(STDERR_FILENO, &st) != 0 || st.st_dev != standard_error.device ||
        st.st_ino != standard_error.inode) {
        return;
    }
    // A line that fits a pipe's atomic size, written only when it can be
    // taken at once: a full pipe nobody reads must not hold the program.
    const std::string text = line.substr(0, PIPE_BUF - 1) + "\n";
    pollfd ready{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
    const QuietSigpipe quiet;
    ssize_t n;
    do {
        n = ::write(STDERR_FILENO, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
}

std::uint64_t wall_clock_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace tarvex_spy::os
