// The spy's seam on Windows: the clock, ids, paths, the environment and the
// record file.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "spy_os.h"
#include "win32_support.h"

namespace tarvex_spy::os {

std::uint64_t monotonic_ns() {
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER f{};
        ::QueryPerformanceFrequency(&f);
        return static_cast<std::uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const auto ticks = static_cast<std::uint64_t>(now.QuadPart);
    // Whole seconds and the rest apart, so that no product overflows.
    return ticks / frequency * 1000000000u + ticks % frequency * 1000000000u / frequency;
}

std::uint32_t thread_id() { return ::GetCurrentThreadId(); }

std::int64_t process_id() { return ::GetCurrentProcessId(); }

std::string program_path() { return win32::module_path(nullptr); }

std::string own_path() { return win32::module_path(win32::own_module()); }

std::string beside_spy(std::string_view file_name) {
    return win32::folder_of(own_path()) + "\\" + std::string(file_name);
}

std::string environment(const char* name) {
    const std::wstring wide_name = win32::wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};
        if (n < value.size()) {
            value.resize(n);
            return win32::narrow(value);
        }
        value.resize(n);  // n counts the terminator when the value did not fit
    }
}

std::string first_line(const std::string& path) {
    const win32::Handle file(::CreateFileW(win32::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {};
    std::string text(4096, '\0');
    DWORD got = 0;
    if (!::ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) return {};
    text.resize(got);
    return text.substr(0, text.find('\n'));
}

void fatal(const std::string& message) {
    const std::string line = "tarvex-spy: " + message + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // A program without a console shows it in a debugger or DebugView.
    ::OutputDebugStringW(win32::wide(line).c_str());
    std::abort();
}

LastError last_error() { return {errno, ::GetLastError()}; }
void restore(const LastError& error) {
    errno = error.c_errno;
    ::SetLastError(error.system);
}

namespace {

// Held while a process looks at the file's size and writes the header: a
// region far beyond any record, so that no other process's append is held up.
constexpr DWORD kHeaderLockHigh = 0x40000000;

}  // namespace

FileId open_append(const std::string& path, std::span<const std::uint8_t> header) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every WriteFile goes to the
    // end of the file, whatever other handles wrote before it.
    HANDLE file = ::CreateFileW(win32::wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kNoFile;
    OVERLAPPED region{};
    region.OffsetHigh = kHeaderLockHigh;
    const bool locked = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region) != 0;
    LARGE_INTEGER size{};
    bool ok = ::GetFileSizeEx(file, &size) != 0;
    if (ok && size.QuadPart == 0) {
        DWORD written = 0;
        ok = ::WriteFile(file, header.data(), static_cast<DWORD>(header.size()), &written, nullptr) != 0 &&
             written == header.size();
    }
    if (locked) ::UnlockFileEx(file, 0, 1, 0, &region);
    if (!ok) {
        ::CloseHandle(file);
        return kNoFile;
    }
    return reinterpret_cast<FileId>(file);
}

void append(FileId file, std::span<const std::uint8_t> bytes) {
    DWORD written = 0;
    ::WriteFile(reinterpret_cast<HANDLE>(file), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void after_fork_in_child(void (*)()) {}

}  // namespace tarvex_spy::os
