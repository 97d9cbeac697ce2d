#include "real_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tarvex_spy {

namespace {

constexpr const char* kLibraryName = "libTarvex.so.1";

struct Loaded {
    void* handle = nullptr;
    std::string path;
};

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void add_path_list(std::vector<std::string>& dirs, const char* list) {
    if (list == nullptr) return;
    std::string_view rest(list);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const auto dir = rest.substr(0, colon);
        if (!dir.empty()) dirs.emplace_back(dir);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
}

// Where the real library may be: the override first, then the library path
// the application was started with, then the folder above the spy's own (the
// spy installs into <libdir>/tarvex-spy/ and the build tree alike), then the
// usual places.
std::vector<std::string> candidates(const std::string& self) {
    std::vector<std::string> files;
    if (const char* chosen = std::getenv("TARVEX_SPY_REAL"); chosen != nullptr && *chosen != '\0') {
        files.emplace_back(chosen);
        return files;
    }
    std::vector<std::string> dirs;
    add_path_list(dirs, std::getenv("LD_LIBRARY_PATH"));
    dirs.push_back(parent_of(parent_of(self)));
    dirs.push_back(parent_of(self));
    dirs.emplace_back(TARVEX_SPY_INSTALL_LIBDIR);
    add_path_list(dirs, "/usr/local/lib:/usr/lib/" TARVEX_SPY_MULTIARCH ":/usr/lib:/lib/" TARVEX_SPY_MULTIARCH ":/lib");
    for (const auto& dir : dirs) files.push_back(dir + "/" + kLibraryName);
    return files;
}

Loaded load() {
    const std::string self = own_path();
    for (const auto& file : candidates(self)) {
        if (same_file(file, self)) continue;
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) continue;
        // A copy of the spy under another name would send every call back here.
        void* read = ::dlsym(handle, "COM_Read");
        Dl_info info{};
        if (read == nullptr || (::dladdr(read, &info) != 0 && info.dli_fname != nullptr &&
                                same_file(info.dli_fname, self))) {
            ::dlclose(handle);
            continue;
        }
        return {handle, file};
    }
    std::fprintf(stderr,
                 "tarvex-spy: the real %s was not found (set TARVEX_SPY_REAL to its path)\n",
                 kLibraryName);
    std::abort();
}

const Loaded& loaded() {
    static const Loaded library = load();
    return library;
}

}  // namespace

std::string own_path() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&own_path), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

void* real_symbol(const char* name) {
    void* symbol = ::dlsym(loaded().handle, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "tarvex-spy: %s has no %s\n", loaded().path.c_str(), name);
        std::abort();
    }
    return symbol;
}

const std::string& real_path() { return loaded().path; }

}  // namespace tarvex_spy
