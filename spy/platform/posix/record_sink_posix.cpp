// The record file on POSIX. Records are copied into a shared mapping of the
// file, so that recording a call costs no system call, and what was copied
// belongs to the file's pages, not to the process: it is there however the
// process ends. Each process appends into regions of its own, reserved at
// the file's end under a lock and ending on a multiple of the granule; at
// exit the unused tail of the last region is given back (see spy_format.h
// for how readers skip what stays unused). A file that cannot be mapped (a
// pipe, a terminal) gets one write() per record instead.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <trace/spy_format.h>

#include "spy_os.h"

namespace tarvex_spy::os {

namespace {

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

// Plain data with a constant initialiser: never destroyed, so records made
// while the process exits (after static destructors) still land.
struct Sink {
    int fd = -1;
    bool mapped_file = false;
    SpinLock lock;
    std::uint8_t* map = nullptr;  // the current region's mapping
    std::size_t map_length = 0;
    off_t map_offset = 0;  // the file offset of map[0], page aligned
    std::size_t used = 0;  // where the next record goes, from map[0]
};

Sink the_sink;

off_t round_up(off_t n, off_t to) { return (n + to - 1) / to * to; }

void drop_region(Sink& s) {
    if (s.map != nullptr) ::munmap(s.map, s.map_length);
    s.map = nullptr;
    s.map_length = 0;
    s.used = 0;
}

// A new region at the file's end with room for `need` bytes; another
// process may reserve after it, so it starts wherever the file ends.
bool reserve(Sink& s, std::size_t need) {
    ::flock(s.fd, LOCK_EX);
    struct stat st {};
    bool ok = ::fstat(s.fd, &st) == 0;
    const off_t start = st.st_size;
    const off_t end = round_up(start + static_cast<off_t>(need), trace::spy::kRegionGranule);
    const off_t from = start / ::sysconf(_SC_PAGESIZE) * ::sysconf(_SC_PAGESIZE);
    void* map = MAP_FAILED;
    if (ok && ::ftruncate(s.fd, end) == 0) {
        map = ::mmap(nullptr, static_cast<std::size_t>(end - from), PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, from);
    }
    ::flock(s.fd, LOCK_UN);
    // Failed after growing the file: the zeros left are skipped by readers.
    if (map == MAP_FAILED) return false;
    drop_region(s);
    s.map = static_cast<std::uint8_t*>(map);
    s.map_length = static_cast<std::size_t>(end - from);
    s.map_offset = from;
    s.used = static_cast<std::size_t>(start - from);
    return true;
}

// At exit: the unused tail of this process's region goes back when nobody
// reserved after it, so a finished record is as long as what it holds. A
// later record reserves anew.
void give_back_tail() {
    Sink& s = the_sink;
    s.lock.lock();
    if (s.map != nullptr) {
        ::flock(s.fd, LOCK_EX);
        struct stat st {};
        const off_t region_end = s.map_offset + static_cast<off_t>(s.map_length);
        if (::fstat(s.fd, &st) == 0 && st.st_size == region_end) {
            [[maybe_unused]] const int r = ::ftruncate(s.fd, s.map_offset + static_cast<off_t>(s.used));
        }
        ::flock(s.fd, LOCK_UN);
        drop_region(s);
    }
    s.lock.unlock();
}

// fork(): the lock is held across it, so the child never inherits a record
// half copied; the child leaves the parent's region to the parent.
void before_fork() { the_sink.lock.lock(); }
void after_fork_in_parent() { the_sink.lock.unlock(); }
void after_fork_in_child_sink() {
    drop_region(the_sink);
    the_sink.lock.unlock();
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
    ssize_t n;
    do {
        n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
}

}  // namespace

FileId open_append(const std::string& path, std::span<const std::uint8_t> header) {
    Sink& s = the_sink;
    if (s.fd >= 0) return s.fd;  // one record file per process
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return kNoFile;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool readable = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
    // Several processes may start on one file: the first writes the header.
    ::flock(fd, LOCK_EX);
    if (::fstat(fd, &st) == 0 && st.st_size == 0 &&
        ::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return kNoFile;
    }
    ::flock(fd, LOCK_UN);
    s.fd = fd;
    s.mapped_file = regular && readable;
    if (s.mapped_file) {
        ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child_sink);
        std::atexit(give_back_tail);
    }
    return fd;
}

void append(FileId file, std::span<const std::uint8_t> bytes) {
    Sink& s = the_sink;
    if (file != s.fd || bytes.size() <= 4) return;
    if (!s.mapped_file) {
        write_all(s.fd, bytes);  // O_APPEND: each whole record lands at the end
        return;
    }
    s.lock.lock();
    if (s.map != nullptr || reserve(s, bytes.size())) {
        if (s.map_length - s.used < bytes.size() && !reserve(s, bytes.size())) {
            s.lock.unlock();
            return;
        }
        // The length last: a record the process did not finish copying
        // reads as unused space with bytes in it, never as a record. (Kept
        // in program order; whatever ends the process, the stores it made
        // before are in the file's pages.)
        std::uint8_t* at = s.map + s.used;
        std::memcpy(at + 4, bytes.data() + 4, bytes.size() - 4);
        std::atomic_signal_fence(std::memory_order_release);
        std::memcpy(at, bytes.data(), 4);
        s.used += bytes.size();
    }
    s.lock.unlock();
}

}  // namespace tarvex_spy::os
