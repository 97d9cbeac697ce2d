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

// What the spy says, before it aborts, when load_real_library() found nothing.
std::string real_library_missing();

// ---- The record file --------------------------------------------------------
//
// One record file per process. Keeping it must never change what the program
// sees: no signal it did not ask for (SIGBUS from a mapped file on a full
// disk, SIGPIPE from a pipe, SIGXFSZ past its file size limit), no wait on a
// reader that does not read, no write through a descriptor the program may
// have closed and reused. When a record cannot be kept, the sink says so and
// the spy goes on forwarding unrecorded.

// Opens (creates) the record file at `path` for appending and writes `header`
// when it is empty, one process at a time; a file that is not empty must
// start with `header` (a record of this format). False, with the reason in
// `why` (starting with the path), when nothing can be recorded there.
bool open_record(const std::string& path, std::span<const std::uint8_t> header, std::string& why);

// Appends one record so that it lands whole between other threads' and
// processes' records, and nothing stays buffered in the process: POSIX copies
// it into a shared mapping of the file (see record_sink_posix.cpp), Windows
// writes it with one system call. A record cut short is recognised by the
// reader. False when this record, and any later one, cannot be kept (disk
// full, the file replaced, a pipe's reader gone or not keeping up);
// failure() says why. The caller's last error is kept as it was.
bool append(std::span<const std::uint8_t> bytes);
std::string failure();

// Writes one line on the program's standard error (and to a debugger on
// Windows) if it is still the one the program started with, and never raises
// a signal doing so.
void say(const std::string& line);

// Nanoseconds since 1970-01-01 UTC on the system's wall clock.
std::uint64_t wall_clock_ns();

// Runs `handler` in the child after fork() (POSIX); nothing elsewhere.
void after_fork_in_child(void (*handler)());

}  // namespace tarvex_spy::os
