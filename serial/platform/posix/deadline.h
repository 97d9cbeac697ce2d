// A point on the monotonic clock that a transfer must not wait past.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace tarvex::posix {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline never() { return Deadline(); }
    // ms from now: the one clock read a transfer makes before its first wait.
    static Deadline from_now(std::uint64_t ms) {
        Deadline d;
        d.infinite_ = false;
        d.length_ = std::chrono::milliseconds(ms);
        d.at_ = Clock::now() + d.length_;
        return d;
    }

    bool infinite() const { return infinite_; }
    bool passed() const { return !infinite_ && Clock::now() >= at_; }

    // The whole length, for a wait that begins as the deadline is set: no
    // clock read, and never shorter than what is left. nullptr: no limit.
    const timespec* whole(timespec& storage) const {
        if (infinite_) return nullptr;
        return fill(storage, std::chrono::duration_cast<std::chrono::nanoseconds>(length_).count());
    }

    // What is left, for ppoll: rounded up to the nanosecond, never negative;
    // nullptr when there is no limit.
    const timespec* remaining(timespec& storage) const {
        if (infinite_) return nullptr;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(at_ - Clock::now()).count();
        return fill(storage, left < 0 ? 0 : left);
    }

private:
    Deadline() = default;
    static const timespec* fill(timespec& storage, std::int64_t ns) {
        storage.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        storage.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        return &storage;
    }

    bool infinite_ = true;
    Clock::duration length_{};
    Clock::time_point at_{};
};

}  // namespace tarvex::posix
