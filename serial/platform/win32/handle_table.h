// The handles of the Win32 layer. A seam handle is a number of this table's
// own, never the system's handle value: the system hands a closed handle's
// value to the next object it opens, so a call still running with a stale
// value would reach another port's device. Numbers are never reissued while
// live (as the POSIX layer's), and a closed number leads nowhere.
//
// Each call holds a DeviceUse for as long as it uses the system handle.
// Closing a number makes every later use fail, marks the running ones closed
// (they check between slices), cancels their pending I/O and waits a little
// for them to end; the system handle is closed, and the port's claim
// released, when the last use has ended, so its value cannot be reissued
// while a stale call still holds it.
#pragma once

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "comm_api.h"

namespace tarvex::os {

// Bytes this layer took from the device ahead of a caller's request: the
// rest of what was waiting when a read asked for less, or the byte a wait
// for a received character took to learn that it came. They count as
// received everywhere (ClearCommError, PurgeComm, WaitCommEvent) and reach
// the next reads first, so a reader that takes one byte at a time pays one
// system call per arrival, not one per byte. The gate is held for memory
// steps only, never across a system call: a read served from here
// (TakeHeld) takes nothing else.
struct HeldInput {
    static constexpr std::size_t kCapacity = 4096;

    bool try_lock() noexcept { return !gate.test_and_set(std::memory_order_acquire); }
    void lock() noexcept {
        while (!try_lock()) std::this_thread::yield();
    }
    void unlock() noexcept { gate.clear(std::memory_order_release); }

    // With the gate held.
    std::size_t size() const { return end - begin; }
    std::size_t take(unsigned char* dst, std::size_t n) {
        n = std::min(n, size());
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(begin), n, dst);
        begin += n;
        if (begin == end) begin = end = 0;
        return n;
    }
    // Only into an empty store.
    void fill(const unsigned char* src, std::size_t n) {
        n = std::min(n, kCapacity);
        std::copy_n(src, n, bytes.begin());
        begin = 0;
        end = n;
    }
    void clear() { begin = end = 0; }

    HANDLE native = nullptr;  // the device's system handle, for a purge
    std::atomic_flag gate;
    std::array<unsigned char, kCapacity> bytes{};
    std::size_t begin = 0;
    std::size_t end = 0;
};

}  // namespace tarvex::os

namespace tarvex::os::win32 {

// One open device or event.
struct HandleEntry {
    explicit HandleEntry(HANDLE system_handle) : native(system_handle) { held.native = system_handle; }
    ~HandleEntry();
    HandleEntry(const HandleEntry&) = delete;
    HandleEntry& operator=(const HandleEntry&) = delete;

    const HANDLE native;
    std::atomic<bool> closed{false};

    // The calls using the handle, for the close to wait on. A use starts only
    // while the handle is open (checked under the lock), so once a close has
    // seen no users none can start, and the system handle can go at once.
    std::mutex users_lock;
    std::condition_variable users_gone;
    int users = 0;
    bool native_closed = false;  // under users_lock

    // Closes the system handle and releases the port's claim, once; with
    // users_lock held.
    void close_native();

    // Reads of the device, a slice at a time, take this lock, so that bytes
    // reach callers in the order they came.
    std::mutex input_lock;
    // What was taken from the device and not yet read; the next read
    // delivers it first.
    HeldInput held;

    // The count of held bytes, under their gate.
    std::size_t held_count() {
        std::lock_guard gate(held);
        return held.size();
    }
};

// One call's use of a handle: converts to the system handle (nullptr for a
// number that is not open), which stays valid while the use lasts.
class DeviceUse {
public:
    DeviceUse() = default;
    explicit DeviceUse(std::shared_ptr<HandleEntry> entry);
    ~DeviceUse();
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;

    operator HANDLE() const { return entry_ ? entry_->native : nullptr; }
    explicit operator bool() const { return entry_ != nullptr; }
    // True once the handle was closed while this call ran (or was never open).
    bool closed() const { return !entry_ || entry_->closed.load(); }
    // The entry behind an open handle; only on a use that converts to true.
    HandleEntry& entry() const { return *entry_; }

private:
    std::shared_ptr<HandleEntry> entry_;
};

// Issues a number for a system handle (kInvalidHandle for
// INVALID_HANDLE_VALUE or nullptr).
Handle issue_handle(HANDLE system_handle);

// The use of a number for one call.
DeviceUse use_handle(Handle handle);

// The system handle behind a number while it is open, else nullptr. For
// handing out only: nothing keeps it valid after the number is closed.
HANDLE system_handle(Handle handle);

// Closes a number as described above. FALSE with ERROR_INVALID_HANDLE for a
// number that is not open.
BOOL close_handle(Handle handle);

}  // namespace tarvex::os::win32
