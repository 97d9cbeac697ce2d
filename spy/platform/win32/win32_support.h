// Small Win32 helpers of the spy's Windows seam: UTF-8 and UTF-16 text,
// module paths, an owned handle.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tarvex_spy::os::win32 {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The full path of a loaded module (null: the program), UTF-8.
std::string module_path(HMODULE module);

// The spy's own module.
HMODULE own_module();

// The folder part of a path (either separator); "." when there is none.
std::string folder_of(const std::string& path);

// A handle closed when it goes out of scope.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (*this) ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    HANDLE handle_;
};

}  // namespace tarvex_spy::os::win32
