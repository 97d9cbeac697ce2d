/*
 * Converts text between UTF-8 and UTF-16 with two Win32 calls each: one asks for the length, the
 * second fills a string of that size. It also reads a loaded module's path into a buffer that
 * grows until the name fits, finds the spy's own module from one of its function addresses, and
 * cuts a path down to its folder.
 */
#include "win32_support.h"

namespace tarvex_spy::os::win32 {

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    // With a null output buffer the call returns the needed length. If the conversion fails it
    // returns 0, so the result is an empty string rather than an error.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), n);
    return text;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), text.data(), n, nullptr,
                              nullptr);
    }
    return text;
}

std::string module_path(HMODULE module) {
    // Long paths do not fit MAX_PATH: grow until the name is not cut.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return narrow(path);
        }
        // The buffer doubles 260, 520, … 16640, 33280. A name still cut at 33280 characters (past
        // the 32768 cap) gives an empty path, the same result as a failed call.
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

HMODULE own_module() {
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&own_module), &self);
    return self;
}

std::string folder_of(const std::string& path) {
    const auto separator = path.find_last_of("\\/");
    // "C:\a\b.dll" gives "C:\a" and "b.dll" gives ".". A separator at position 0, as in "/b",
    // gives an empty string.
    return separator == std::string::npos ? std::string(".") : path.substr(0, separator);
}

}  // namespace tarvex_spy::os::win32
