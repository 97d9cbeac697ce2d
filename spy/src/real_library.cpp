#include "real_library.h"

#include "spy_os.h"

namespace tarvex_spy {

namespace {

const os::Library& loaded() {
    static const os::Library library = [] {
        const os::KeepLastError keep;
        os::Library found = os::load_real_library();
        if (found.handle == nullptr) os::fatal(os::real_library_missing());
        return found;
    }();
    return library;
}

}  // namespace

void* real_symbol(const char* name) {
    const os::KeepLastError keep;
    void* symbol = os::symbol(loaded().handle, name);
    if (symbol == nullptr) os::fatal(loaded().path + " has no " + name);
    return symbol;
}

const std::string& real_path() { return loaded().path; }

}  // namespace tarvex_spy
