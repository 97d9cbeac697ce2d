// The lock of a device's receive side: held for each non-blocking step (a
// copy from the read-ahead buffer, one read(2), a count, a flush), never
// across a wait. Taking it free costs one atomic exchange, inline, so that a
// read served from the buffer stays a few dozen instructions. One port runs
// one call at a time, so it is contended only by a close from another
// thread or by a caller that breaks that rule; a waiter yields, then naps.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace tarvex::posix {

class ReceiveGate {
public:
    bool try_lock() noexcept { return !flag_.test_and_set(std::memory_order_acquire); }
    void lock() noexcept {
        for (int tries = 0; !try_lock(); ++tries) {
            if (tries < kYields) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    static constexpr int kYields = 64;
    std::atomic_flag flag_;  // clear when constructed
};

}  // namespace tarvex::posix
