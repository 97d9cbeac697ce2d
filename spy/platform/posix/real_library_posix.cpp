// Finding the real libTarvex.so.1 on POSIX: the override, the application's
// library path, the folder above the spy's own (the spy lives in
// <libdir>/tarvex-spy/, in the build tree and installed alike), then the
// usual places.
#include <dlfcn.h>
#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "spy_os.h"

namespace tarvex_spy::os {

namespace {

constexpr const char* kLibraryName = "libTarvex.so.1";

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void add_path_list(std::vector<std::string>& dirs, std::string_view list) {
    while (!list.empty()) {
        const auto colon = list.find(':');
        const auto dir = list.substr(0, colon);
        if (!dir.empty()) dirs.emplace_back(dir);
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
}

std::vector<std::string> candidates(const std::string& self) {
    std::vector<std::string> files;
    if (std::string chosen = environment("TARVEX_SPY_REAL"); !chosen.empty()) {
        files.push_back(std::move(chosen));
        return files;
    }
    std::vector<std::string> dirs;
    add_path_list(dirs, environment("LD_LIBRARY_PATH"));
    dirs.push_back(parent_of(parent_of(self)));
    dirs.push_back(parent_of(self));
    dirs.emplace_back(TARVEX_SPY_INSTALL_LIBDIR);
    add_path_list(dirs, "/usr/local/lib:/usr/lib/" TARVEX_SPY_MULTIARCH ":/usr/lib:/lib/" TARVEX_SPY_MULTIARCH ":/lib");
    for (const auto& dir : dirs) files.push_back(dir + "/" + kLibraryName);
    return files;
}

}  // namespace

Library load_real_library() {
    const std::string self = own_path();
    for (const auto& file : candidates(self)) {
        if (same_file(file, self)) continue;
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) continue;
        // A copy of the spy under another name would send every call back here.
        void* read = ::dlsym(handle, "COM_Read");
        Dl_info info{};
        if (read == nullptr ||
            (::dladdr(read, &info) != 0 && info.dli_fname != nullptr && same_file(info.dli_fname, self))) {
            ::dlclose(handle);
            continue;
        }
        return {handle, file};
    }
    return {};
}

void* symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

std::string real_library_missing() {
    return std::string("the real ") + kLibraryName + " was not found (set TARVEX_SPY_REAL to its path)";
}

}  // namespace tarvex_spy::os
