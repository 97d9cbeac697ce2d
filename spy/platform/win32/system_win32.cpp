// The spy's seam on Windows: the clock, ids, paths, the environment and the
// record file.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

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

LastError last_error() { return {errno, ::GetLastError()}; }
void restore(const LastError& error) {
    errno = error.c_errno;
    ::SetLastError(error.system);
}

namespace {

// Held while a process looks at the file's size and writes the header: a
// region far beyond any record, so that no other process's append is held up.
constexpr DWORD kHeaderLockHigh = 0x40000000;

HANDLE record_handle = INVALID_HANDLE_VALUE;
// The first thread to fail writes why, then marks the recording failed.
std::atomic<bool> failing{false};
std::atomic<bool> failed{false};
std::string why_stopped;

std::string system_message(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n > 0 ? win32::narrow(std::wstring_view(text, n)) : "error " + std::to_string(error);
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

}  // namespace

bool open_record(const std::string& path, std::span<const std::uint8_t> header, std::string& why) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every WriteFile goes to the
    // end of the file, whatever other handles wrote before it.
    win32::Handle file(::CreateFileW(win32::wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        why = path + ": " + system_message(::GetLastError());
        return false;
    }
    OVERLAPPED region{};
    region.OffsetHigh = kHeaderLockHigh;
    const bool locked = ::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region) != 0;
    LARGE_INTEGER size{};
    bool ok = ::GetFileSizeEx(file.get(), &size) != 0;
    if (!ok) {
        why = path + ": " + system_message(::GetLastError());
    } else if (size.QuadPart == 0) {
        DWORD written = 0;
        ok = ::WriteFile(file.get(), header.data(), static_cast<DWORD>(header.size()), &written, nullptr) != 0 &&
             written == header.size();
        if (!ok) why = path + ": " + system_message(::GetLastError());
    } else {
        // A file that is not empty must be a record already.
        std::uint8_t first[64]{};
        OVERLAPPED at_start{};
        DWORD got = 0;
        ok = header.size() <= sizeof first &&
             ::ReadFile(file.get(), first, static_cast<DWORD>(header.size()), &got, &at_start) != 0 &&
             got == header.size() && std::equal(header.begin(), header.end(), first);
        if (!ok) why = path + ": is not a record of this spy (it holds other data; name a new file)";
    }
    if (locked) ::UnlockFileEx(file.get(), 0, 1, 0, &region);
    if (!ok) return false;
    record_handle = file.release();
    return true;
}

bool append(std::span<const std::uint8_t> bytes) {
    if (failed.load(std::memory_order_acquire) || record_handle == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    if (::WriteFile(record_handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
        written == bytes.size()) {
        return true;
    }
    const DWORD error = ::GetLastError();
    if (!failing.exchange(true)) {
        why_stopped = "the record file: " + system_message(error);
        failed.store(true, std::memory_order_release);
    }
    return false;
}

std::string failure() { return failed.load(std::memory_order_acquire) ? why_stopped : std::string(); }

void say(const std::string& line) {
    const std::string text = line + "\n";
    HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ::WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    // A program without a console shows it in a debugger or DebugView.
    ::OutputDebugStringW(win32::wide(text).c_str());
}

std::uint64_t wall_clock_ns() {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    const std::uint64_t ticks = static_cast<std::uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    // 100 ns ticks since 1601-01-01; 11644473600 s lie between that and 1970.
    constexpr std::uint64_t kEpochTicks = 116444736000000000u;
    return ticks >= kEpochTicks ? (ticks - kEpochTicks) * 100u : 0;
}

void after_fork_in_child(void (*)()) {}

}  // namespace tarvex_spy::os
