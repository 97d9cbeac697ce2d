// The table of live handles.
#include "handle_registry.h"

namespace tarvex::posix {
namespace {

std::uintptr_t key(os::Handle h) { return reinterpret_cast<std::uintptr_t>(h); }

}  // namespace

os::Handle HandleRegistry::next_handle() {
    last_ = next_handle_value(last_, [this](std::uintptr_t v) { return devices_.contains(v) || events_.contains(v); });
    return reinterpret_cast<os::Handle>(last_);
}

os::Handle HandleRegistry::add_device(std::unique_ptr<TtyDevice> device) {
    // Whoever drops the last reference, the closer or a woken call, closes
    // the descriptor and then tells the closer.
    auto released = std::make_shared<std::promise<void>>();
    OpenDevice open{std::shared_ptr<TtyDevice>(device.release(),
                                               [released](TtyDevice* d) {
                                                   std::default_delete<TtyDevice>{}(d);
                                                   released->set_value();
                                               }),
                    released->get_future()};
    std::lock_guard lock(mutex_);
    os::Handle h = next_handle();
    devices_.emplace(key(h), std::move(open));
    return h;
}

os::Handle HandleRegistry::add_event() {
    std::lock_guard lock(mutex_);
    os::Handle h = next_handle();
    events_.emplace(key(h), true);
    return h;
}

std::shared_ptr<TtyDevice> HandleRegistry::device(os::Handle handle) const {
    std::shared_lock lock(mutex_);
    auto it = devices_.find(key(handle));
    return it == devices_.end() ? nullptr : it->second.device;
}

bool HandleRegistry::close(os::Handle handle) {
    OpenDevice closing;
    {
        std::lock_guard lock(mutex_);
        if (events_.erase(key(handle)) == 1) return true;
        auto it = devices_.find(key(handle));
        if (it == devices_.end()) return false;
        closing = std::move(it->second);
        devices_.erase(it);
    }
    closing.device->shut_down();
    closing.device.reset();
    // Returning before the woken calls have let go would leave the device
    // locked and exclusive: a COM_Open right after this close would fail.
    closing.released.wait_for(kReleaseLimit);
    return true;
}

HandleRegistry& registry() {
    static HandleRegistry instance;
    return instance;
}

}  // namespace tarvex::posix
