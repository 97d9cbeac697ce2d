// Handles of this platform layer: open devices and events. Thread-safe; a
// handle value comes back only after every other value has been issued, so a
// stale handle does not reach a new device.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "comm_api.h"
#include "tty_device.h"

namespace tarvex::posix {

// Handle values are multiples of 4 from kFirstHandle on, as the system's
// are: never a null or invalid handle. A 32-bit process runs through them
// after 2^30 handles (each open takes three), a 64-bit one never.
inline constexpr std::uintptr_t kFirstHandle = 0x100;
inline constexpr std::uintptr_t kHandleStep = 4;
inline constexpr std::uintptr_t kLastHandle = std::numeric_limits<std::uintptr_t>::max() & ~(kHandleStep - 1);

// The value to issue after `last` (0 before the first): the next one, from
// kFirstHandle again after kLastHandle, passing over every value in_use
// names, so that a new handle never names a live device or event.
template <typename InUse>
std::uintptr_t next_handle_value(std::uintptr_t last, InUse&& in_use) {
    do {
        last = last == 0 || last >= kLastHandle ? kFirstHandle : last + kHandleStep;
    } while (in_use(last));
    return last;
}

class HandleRegistry {
public:
    os::Handle add_device(std::unique_ptr<TtyDevice> device);
    os::Handle add_event();

    // The device behind a handle, kept alive while the caller uses it, or
    // nullptr for anything else.
    std::shared_ptr<TtyDevice> device(os::Handle handle) const;

    // Forgets the handle. A device is shut down, waking pending calls, and
    // the close returns once the last of them has let go and the descriptor
    // (with its lock and exclusive mode) is closed, so that the device opens
    // again at once; after kReleaseLimit it returns anyway, and a reopen may
    // find the device busy until that call ends. False for an unknown handle.
    bool close(os::Handle handle);

    // Woken calls leave within microseconds; only a call stuck in the
    // driver outlasts this.
    static constexpr std::chrono::milliseconds kReleaseLimit{2000};

private:
    // A device and the signal its deleter gives once the descriptor is closed.
    struct OpenDevice {
        std::shared_ptr<TtyDevice> device;
        std::future<void> released;
    };

    os::Handle next_handle();

    // Lookups share it, so that many threads each on its own port never
    // queue behind one another; adding and closing take it alone.
    mutable std::shared_mutex mutex_;
    std::uintptr_t last_ = 0;
    std::unordered_map<std::uintptr_t, OpenDevice> devices_;
    std::unordered_map<std::uintptr_t, bool> events_;  // nothing waits on them: only their lifetime matters
};

HandleRegistry& registry();

}  // namespace tarvex::posix
