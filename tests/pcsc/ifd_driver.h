// The reader driver as pcscd sees it: the built module loaded with dlopen,
// its entry points looked up by name.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

namespace testing_support {

// Holds the dlopen handle and one pointer per driver entry point. Each pointer's type is taken
// with decltype from the declaration in ifdhandler.h, so the tests call the module with checked
// argument types.
struct Driver {
    void* handle = nullptr;
    decltype(&IFDHCreateChannelByName) create_by_name = nullptr;
    decltype(&IFDHCreateChannel) create = nullptr;
    decltype(&IFDHCloseChannel) close = nullptr;
    decltype(&IFDHGetCapabilities) get_capabilities = nullptr;
    decltype(&IFDHSetCapabilities) set_capabilities = nullptr;
    decltype(&IFDHSetProtocolParameters) set_protocol = nullptr;
    decltype(&IFDHPowerICC) power = nullptr;
    decltype(&IFDHTransmitToICC) transmit = nullptr;
    decltype(&IFDHControl) control = nullptr;
    decltype(&IFDHICCPresence) presence = nullptr;

    template <typename F>
    void bind(F& f, const char* name) {
        // Throws when the module lacks the symbol, so a Driver that finishes construction has no
        // null entry point.
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (f == nullptr) throw std::runtime_error(std::string("driver does not export ") + name);
    }

    Driver() {
        // RTLD_NOW resolves every undefined symbol of the module at load, so a missing dependency
        // fails here and not in the middle of a test.
        handle = dlopen(GCR400_IFD_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(dlerror());
        bind(create_by_name, "IFDHCreateChannelByName");
        bind(create, "IFDHCreateChannel");
        bind(close, "IFDHCloseChannel");
        bind(get_capabilities, "IFDHGetCapabilities");
        bind(set_capabilities, "IFDHSetCapabilities");
        bind(set_protocol, "IFDHSetProtocolParameters");
        bind(power, "IFDHPowerICC");
        bind(transmit, "IFDHTransmitToICC");
        bind(control, "IFDHControl");
        bind(presence, "IFDHICCPresence");
    }
};

// The function-local static loads the module once, on the first call, with initialisation that is
// thread-safe in C++. Every test then shares the driver's state, LUNs included; the handle stays
// open for the life of the process.
inline Driver& driver() {
    static Driver instance;
    return instance;
}

}  // namespace testing_support
