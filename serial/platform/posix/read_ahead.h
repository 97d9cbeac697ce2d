// A receive buffer in front of a descriptor. Every read(2) lands here, and
// callers get copies of what arrived: a reader that takes one byte at a time
// pays one system call per arrival, not one per byte, and a caller's memory
// is written only with bytes that came, however large the count it gave (a
// read(2) straight into it could be refused with EFAULT, or write past what
// the caller really holds, where the platform checks or fills the whole
// range). Not locked: its owner serialises every use.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvex::posix {

// How the descriptor answered the one read a step made.
enum class SourceState : std::uint8_t {
    open,     // bytes came, or nothing yet (EAGAIN): the line is still there
    hung_up,  // end of file
    failed,   // any other error (EIO: the other side is gone)
};

struct ReadStep {
    std::size_t delivered = 0;  // bytes copied into the caller's span
    SourceState source = SourceState::open;
};

class ReadAhead {
public:
    static constexpr std::size_t kCapacity = 4096;  // a tty's input buffer

    std::size_t size() const { return end_ - begin_; }
    void clear() { begin_ = end_ = 0; }

    // Copies all of dst from the buffer when it holds that many, else
    // nothing: a read served without a system call.
    bool take_all(std::span<std::uint8_t> dst) {
        if (dst.size() > size()) return false;
        if (dst.size() == 1) {  // the usual read, a byte at a time: no copy call
            dst[0] = storage_[begin_++];
            if (begin_ == end_) clear();
        } else {
            take(dst);
        }
        return true;
    }

    // Copies what the buffer holds, up to dst.size(); the count copied.
    std::size_t take(std::span<std::uint8_t> dst) {
        const std::size_t n = std::min(dst.size(), size());
        std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(begin_), n, dst.begin());
        begin_ += n;
        if (begin_ == end_) clear();
        return n;
    }

    // Fills dst from the buffer and, when that is not enough, from one
    // non-blocking read of `source` into the buffer (retried on EINTR).
    // `source(span)` behaves as read(2).
    template <class Source>
    ReadStep read(std::span<std::uint8_t> dst, Source&& source) {
        ReadStep step{take(dst), SourceState::open};
        if (step.delivered == dst.size()) return step;
        ssize_t n = 0;
        do {
            n = source(std::span<std::uint8_t>(storage_));  // the buffer is empty here
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            step.source = SourceState::hung_up;
        } else if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) step.source = SourceState::failed;
        } else {
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            step.delivered += take(dst.subspan(step.delivered));
        }
        return step;
    }

private:
    std::array<std::uint8_t, kCapacity> storage_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace tarvex::posix
