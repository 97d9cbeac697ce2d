// The spy's platform seam: what the recording core (spy/src/) needs from the
// operating system. One implementation per platform, chosen at link time:
// posix/ (dlopen, a shared mapping of the record file, CLOCK_MONOTONIC) and win32/
// (LoadLibraryW, WriteFile on a FILE_APPEND_DATA handle,
// QueryPerformanceCounter). Paths are UTF-8 on both sides of the seam.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvex_spy::os {

// Nanoseconds on a clock that never steps back, the same in every thread.
std::uint64_t monotonic_ns();

// The calling thread's and the process's ids as the system shows them.
std::uint32_t thread_id();
std::int64_t process_id();

// The running program's path; the spy's own file; a file in the spy's folder.
std::string program_path();
std::string own_path();
std::string beside_spy(std::string_view file_name);

// An environment variable's value, empty when it is unset.
std::string environment(const char* name);

// The first line of a small text file, up to its '\n' (a '\r' before it
// stays), empty when the file cannot be read.
std::string first_line(const std::string& path);

// Says why on standard error (and to a debugger on Windows) and aborts: for
// the one case no call can be answered, the real library missing.
[[noreturn]] void fatal(const std::string& message);

// The calling thread's last error: errno, and GetLastError() on Windows.
struct LastError {
    int c_errno = 0;
    std::uint32_t system = 0;
};
LastError last_error();
void restore(const LastError& error);

// Keeps the caller's last error across the spy's own work, so that the
// application reads what the real library left.
class KeepLastError {
public:
    KeepLastError() : saved_(last_error()) {}
    ~KeepLastError() { restore(saved_); }
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;

private:
    LastError saved_;
};

// ---- The real library -------------------------------------------------------

struct Library {
    void* handle = nullptr;
    std::string path;  // as the loader reports it
};

// Finds and loads the real serial library in the platform's search order,
// never the spy itself; handle null when there is none.
Library load_real_library();

// The address of an export of the real library, null when it has none.
void* symbol(void* handle, const char* name);

// What fatal() says when load_real_library() found nothing.
std::string real_library_missing();

// ---- The record file --------------------------------------------------------

// An append-only file handle; opened once and never closed, so that calls the
// application makes while it exits (atexit handlers, other libraries'
// teardown) are still recorded. The system closes it with the process.
using FileId = std::intptr_t;
inline constexpr FileId kNoFile = -1;

// Opens (creates) `path` for appending and writes `header` when the file is
// empty, one process at a time. kNoFile when it cannot be opened.
FileId open_append(const std::string& path, std::span<const std::uint8_t> header);

// Appends one record so that it lands whole between other threads' and
// processes' records, and nothing stays buffered in the process: POSIX copies
// it into a shared mapping of the file (see record_sink_posix.cpp), Windows
// writes it with one system call. A record cut short is recognised by the
// reader.
void append(FileId file, std::span<const std::uint8_t> bytes);

// Runs `handler` in the child after fork() (POSIX); nothing elsewhere.
void after_fork_in_child(void (*handler)());

}  // namespace tarvex_spy::os
