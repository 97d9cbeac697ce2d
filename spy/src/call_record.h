// One record being built during a call: the fixed part and the arguments
// before the call, the bytes that go in, then the result and the bytes that
// came out; written when the call returns.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include <trace/spy_format.h>

#include "record_file.h"
#include "spy_os.h"

namespace tarvex_spy {

using trace::spy::Function;
using trace::spy::RecordKind;

inline std::uint64_t now_ns() { return os::monotonic_ns(); }

// Per thread: the calls in progress (the real library calling its own
// exports while serving one of ours) and the thread's id, asked once per
// thread and again after fork() (the child's thread has another id).
struct ThreadState {
    int depth = 0;
    std::uint32_t id = 0;
    std::uint32_t generation = 0;
};
// Initial-exec: the spy is loaded with the program (LD_PRELOAD, or the
// program's own library), so its few bytes sit in the static TLS block and
// reaching them costs no call.
#if defined(__ELF__)
inline thread_local ThreadState this_thread __attribute__((tls_model("initial-exec")));
#else
inline thread_local ThreadState this_thread;
#endif
inline std::atomic<std::uint32_t> fork_generation{1};

inline std::uint32_t current_thread_id() {
    const std::uint32_t generation = fork_generation.load(std::memory_order_relaxed);
    if (this_thread.generation != generation) {
        this_thread.id = os::thread_id();
        this_thread.generation = generation;
    }
    return this_thread.id;
}

class CallRecord {
public:
    // `opening`: the session record written while the file is being opened.
    CallRecord(RecordKind kind, std::uint8_t function, int port, bool opening = false)
        : active_(opening ? file_open() : recording()) {
        const int depth = ++this_thread.depth;
        if (!active_) return;
        size_ = trace::spy::kFixedSize;
        std::uint8_t* at = data();
        std::memset(at, 0, size_);
        at[4] = static_cast<std::uint8_t>(kind);
        at[5] = function;
        at[6] = depth > 1 ? trace::spy::kNested : 0;
        trace::spy::put_u32(at + 24, static_cast<std::uint32_t>(port));
        trace::spy::put_u32(at + 28, current_thread_id());
        trace::spy::put_u64(at + 8, now_ns());
    }
    CallRecord(Function function, int port) : CallRecord(RecordKind::call, static_cast<std::uint8_t>(function), port) {}
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

    ~CallRecord() {
        --this_thread.depth;
        if (!active_) return;
        if (stage_ == Stage::args) sent(nullptr, 0);
        if (stage_ == Stage::sent) received(nullptr, 0);
        trace::spy::put_u64(data() + 16, ended_ != 0 ? ended_ : now_ns());
        reserve(4);
        trace::spy::put_u32(data(), static_cast<std::uint32_t>(size_ + 4));
        trace::spy::put_u32(data() + size_, trace::spy::checksum({data(), size_}));
        size_ += 4;
        write_record({data(), size_});
    }

    void arg(std::int64_t value) {
        if (!active_ || stage_ != Stage::args || data()[7] >= trace::spy::kMaxArgs) return;
        // The arguments always fit the inline buffer: no reserve().
        static_assert(trace::spy::kFixedSize + 8 * trace::spy::kMaxArgs + 12 <= sizeof inline_);
        trace::spy::put_u64(data() + size_, static_cast<std::uint64_t>(value));
        size_ += 8;
        ++data()[7];
    }
    void arg(const void* pointer) { arg(pointer != nullptr ? 1 : 0); }

    // The bytes that go in; null or empty records none.
    void sent(const void* bytes, std::size_t count) { block(Stage::args, bytes, count); }
    // The bytes that came out.
    void received(const void* bytes, std::size_t count) { block(Stage::sent, bytes, count); }

    // Marks the call's end at once, before the bytes out are copied.
    template <typename T>
    T result(T value) {
        ended_ = now_ns();
        if (active_) trace::spy::put_u64(data() + 32, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
        return value;
    }
    void done() { ended_ = now_ns(); }

    void flag(std::uint8_t bit) {
        if (active_) data()[6] |= bit;
    }

private:
    enum class Stage { args, sent, received };

    std::uint8_t* data() { return heap_.empty() ? inline_.data() : heap_.data(); }

    void reserve(std::size_t more) {
        if (size_ + more <= inline_.size() && heap_.empty()) return;
        if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
        heap_.resize(std::max(heap_.size(), size_ + more));
    }

    void block(Stage expected, const void* bytes, std::size_t count) {
        if (!active_) return;
        if (stage_ == Stage::args && expected == Stage::sent) block(Stage::args, nullptr, 0);
        if (stage_ != expected) return;
        if (bytes == nullptr) count = 0;
        if (count > trace::spy::kMaxDataBytes) {
            count = trace::spy::kMaxDataBytes;
            flag(trace::spy::kTruncated);
        }
        reserve(4 + count);
        trace::spy::put_u32(data() + size_, static_cast<std::uint32_t>(count));
        if (count > 0) std::memcpy(data() + size_ + 4, bytes, count);
        size_ += 4 + count;
        stage_ = expected == Stage::args ? Stage::sent : Stage::received;
    }

    bool active_;
    Stage stage_ = Stage::args;
    std::size_t size_ = 0;
    std::uint64_t ended_ = 0;
    std::array<std::uint8_t, 512> inline_;  // most records fit: no allocation
    std::vector<std::uint8_t> heap_;
};

}  // namespace tarvex_spy
