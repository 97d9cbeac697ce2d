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

HandleEntry::~HandleEntry() {
    ::CloseHandle(native);
    release_claim(native);
}

DeviceUse::DeviceUse(std::shared_ptr<HandleEntry> entry) : entry_(std::move(entry)) {
    if (!entry_) return;
    std::lock_guard lock(entry_->users_lock);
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
    entry->closed = true;
    std::unique_lock lock(entry->users_lock);
    if (entry->users > 0) {
        // Ends a read or wait blocked in the driver now rather than at its
        // slice's end, where the driver honours it.
        ::CancelIoEx(entry->native, nullptr);
        entry->users_gone.wait_for(lock, kDrainLimit, [&] { return entry->users == 0; });
    }
    return TRUE;  // the system handle goes with the last reference, here or in a late call
}

}  // namespace tarvex::os::win32
