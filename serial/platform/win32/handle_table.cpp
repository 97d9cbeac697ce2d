// The table of open handles and the uses calls hold of them.
#include "handle_table.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "port_claim.h"

namespace tarvex::os::win32 {
namespace {

// Numbers are multiples of 4 from kFirstNumber on, like the system's handle
// values: never null nor INVALID_HANDLE_VALUE. A 64-bit process never runs
// through them; a 32-bit one wraps after 2^30 and passes over live numbers.
constexpr std::uintptr_t kFirstNumber = 0x100;
constexpr std::uintptr_t kNumberStep = 4;
constexpr std::uintptr_t kLastNumber = std::numeric_limits<std::uintptr_t>::max() & ~(kNumberStep - 1);

// How long a close waits for the calls it cancelled to end. A read slice
// ends within 100 ms even where the driver ignores the cancel; past the
// limit the last call to end closes the system handle.
constexpr std::chrono::seconds kDrainLimit{2};
constexpr std::chrono::milliseconds kCancelInterval{10};

class HandleTable {
public:
    Handle issue(HANDLE system_handle) {
        std::lock_guard lock(mutex_);
        do {
            last_ = last_ == 0 || last_ >= kLastNumber ? kFirstNumber : last_ + kNumberStep;
        } while (entries_.contains(last_));
        entries_.emplace(last_, std::make_shared<HandleEntry>(system_handle));
        return reinterpret_cast<Handle>(last_);
    }

    std::shared_ptr<HandleEntry> find(Handle handle) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == entries_.end() ? nullptr : it->second;
    }

    std::shared_ptr<HandleEntry> take(Handle handle) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == entries_.end()) return nullptr;
        auto entry = std::move(it->second);
        entries_.erase(it);
        return entry;
    }

private:
    mutable std::mutex mutex_;
    std::uintptr_t last_ = 0;
    std::unordered_map<std::uintptr_t, std::shared_ptr<HandleEntry>> entries_;
};

HandleTable& table() {
    static HandleTable instance;
    return instance;
}

}  // namespace

void HandleEntry::close_native() {
    if (native_closed) return;
    native_closed = true;
    ::CloseHandle(native);
    release_claim(native);
}

HandleEntry::~HandleEntry() {
    std::lock_guard lock(users_lock);
    close_native();
}

DeviceUse::DeviceUse(std::shared_ptr<HandleEntry> entry) : entry_(std::move(entry)) {
    if (!entry_) return;
    std::lock_guard lock(entry_->users_lock);
    if (entry_->closed) {
        entry_.reset();  // closed between the lookup and this use
        return;
    }
    ++entry_->users;
}

DeviceUse::~DeviceUse() {
    if (!entry_) return;
    std::lock_guard lock(entry_->users_lock);
    if (--entry_->users == 0) entry_->users_gone.notify_all();
}

Handle issue_handle(HANDLE system_handle) {
    if (system_handle == nullptr || system_handle == INVALID_HANDLE_VALUE) return kInvalidHandle;
    return table().issue(system_handle);
}

DeviceUse use_handle(Handle handle) { return DeviceUse(table().find(handle)); }

HANDLE system_handle(Handle handle) {
    const auto entry = table().find(handle);
    return entry ? entry->native : nullptr;
}

BOOL close_handle(Handle handle) {
    const auto entry = table().take(handle);
    if (!entry) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::unique_lock lock(entry->users_lock);
    entry->closed = true;
    // Ends a read or wait blocked in the driver now rather than at its
    // slice's end, where the driver honours it. Cancelled again and again: a
    // call that saw the handle open just before the close may enter the
    // driver after a first cancel, under the time-outs the close restored,
    // which can be endless.
    const auto limit = std::chrono::steady_clock::now() + kDrainLimit;
    while (entry->users > 0 && std::chrono::steady_clock::now() < limit) {
        ::CancelIoEx(entry->native, nullptr);
        entry->users_gone.wait_for(lock, kCancelInterval, [&] { return entry->users == 0; });
    }
    // Closed now when every call has let go, so that the port can be opened
    // again at once; else by the last call to end.
    if (entry->users == 0) entry->close_native();
    return TRUE;
}

}  // namespace tarvex::os::win32
