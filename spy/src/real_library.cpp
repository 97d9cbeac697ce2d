#include "real_library.h"

#include <cstdlib>
#include <string>

#include "spy_os.h"

namespace tarvex_spy {

namespace {

// Says why and aborts: for the one case no call can be answered, the real
// library missing.
[[noreturn]] void fatal(const std::string& message) {
    os::say("tarvex-spy: " + message);
    std::abort();
}

const os::Library& loaded() {
    static const os::Library library = [] {
        const os::KeepLastError keep;
        os::Library found = os::load_real_library();
        if (found.handle == nullptr) fatal(os::real_library_missing());
        return found;
    }();
    return library;
}

}  // namespace

void* real_symbol(const char* name) {
    const os::KeepLastError keep;
    void* symbol = os::symbol(loaded().handle, name);
    if (symbol == nullptr) fatal(loaded().path + " has no " + name);
    return symbol;
}

const std::string& real_path() { return loaded().path; }

}  // namespace tarvex_spy
