// The spy's seam on POSIX: the clock, ids, paths and the environment (the
// record file is record_sink_posix.cpp).
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "spy_os.h"

namespace tarvex_spy::os {

// Whole seconds scaled to nanoseconds plus the nanosecond part; CLOCK_MONOTONIC never steps back,
// so differences stay positive.
std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 5 ns give 2000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The kernel's thread id through the raw system call, narrowed to 32 bits.
std::uint32_t thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::int64_t process_id() { return ::getpid(); }

std::string program_path() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink() writes no terminator, so the string is cut to the n bytes it returned; on failure
    // it is empty.
    path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return path;
}

std::string own_path() {
    Dl_info info{};
    // The address of a function of the spy names the shared object it was loaded from; empty when
    // the loader cannot tell.
    if (::dladdr(reinterpret_cast<void*>(&own_path), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

std::string beside_spy(std::string_view file_name) {
    const std::string self = own_path();
    const auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + std::string(file_name);
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    return line;
}

// POSIX has only errno, so the system part stays 0.
LastError last_error() { return {errno, 0}; }
void restore(const LastError& error) { errno = error.c_errno; }

// Registered for the child alone; each call adds one more handler.
void after_fork_in_child(void (*handler)()) { ::pthread_atfork(nullptr, nullptr, handler); }

}  // namespace tarvex_spy::os
