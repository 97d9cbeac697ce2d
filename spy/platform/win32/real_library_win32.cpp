// Finding the real Tarvex.dll on Windows. The application loads the spy as
// Tarvex.dll from its own folder, so the real one must be loaded under
// another path: TARVEX_SPY_REAL naming it (and then only it), else
// Tarvex-real.dll beside the spy, else Tarvex.dll in the folder above the
// spy's (the spy's place in the build tree and the zip, bin\tarvex-spy\).
#include <windows.h>

#include <vector>

#include "spy_os.h"
#include "win32_support.h"

namespace tarvex_spy::os {

namespace {

constexpr const char* kOtherName = "Tarvex-real.dll";

std::vector<std::string> candidates(const std::string& self) {
    if (std::string chosen = environment("TARVEX_SPY_REAL"); !chosen.empty()) return {std::move(chosen)};
    const std::string folder = win32::folder_of(self);
    return {folder + "\\" + kOtherName, win32::folder_of(folder) + "\\Tarvex.dll"};
}

// The spy carries this resource (spy_marker.rc): a copy of it under another
// name would otherwise send every call back into a spy.
bool is_a_spy(HMODULE module) { return ::FindResourceW(module, L"TARVEX_SPY", MAKEINTRESOURCEW(10)) != nullptr; }

}  // namespace

Library load_real_library() {
    const HMODULE self = win32::own_module();
    // A file that is no loadable image fails the call, not with a dialog box.
    DWORD old_mode = 0;
    const bool mode_set = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode) != 0;
    Library found;
    for (const auto& file : candidates(win32::module_path(self))) {
        const HMODULE module = ::LoadLibraryW(win32::wide(file).c_str());
        if (module == nullptr) continue;
        // The loader hands back the spy itself when the path names it, or
        // when it takes a module of the same name for the one already loaded.
        if (module == self || is_a_spy(module) || ::GetProcAddress(module, "COM_Read") == nullptr) {
            ::FreeLibrary(module);
            continue;
        }
        found = {reinterpret_cast<void*>(module), win32::module_path(module)};
        break;
    }
    if (mode_set) ::SetThreadErrorMode(old_mode, nullptr);
    return found;
}

void* symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}

std::string real_library_missing() {
    return std::string("the real Tarvex.dll was not found: put it beside the spy as ") + kOtherName +
           ", or set TARVEX_SPY_REAL to its path";
}

}  // namespace tarvex_spy::os
