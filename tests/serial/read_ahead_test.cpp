// The receive buffer in front of a descriptor, against a scripted source:
// what each request gets, what stays buffered, how often the source is read.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "posix/read_ahead.h"

namespace {

using tarvex::posix::ReadAhead;
using tarvex::posix::SourceState;
using Bytes = std::vector<std::uint8_t>;

// One answer of the scripted descriptor: bytes (served up to the size asked),
// or an errno with no bytes, or end of file.
struct Answer {
    Bytes bytes{};
    int error = 0;
    bool eof = false;
};

// A descriptor that answers from a script; a source asked past the end of
// its script says EAGAIN.
class ScriptedSource {
public:
    explicit ScriptedSource(std::vector<Answer> script) : script_(script.begin(), script.end()) {}

    ssize_t operator()(std::span<std::uint8_t> into) {
        ++calls_;
        largest_ask_ = std::max(largest_ask_, into.size());
        if (script_.empty()) return fail(EAGAIN);
        Answer& a = script_.front();
        if (a.eof) {
            script_.pop_front();
            return 0;
        }
        if (a.error) {
            const int e = a.error;
            script_.pop_front();
            return fail(e);
        }
        const std::size_t n = std::min(into.size(), a.bytes.size());
        std::copy_n(a.bytes.begin(), n, into.begin());
        a.bytes.erase(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (a.bytes.empty()) script_.pop_front();
        return static_cast<ssize_t>(n);
    }

    int calls() const { return calls_; }
    std::size_t largest_ask() const { return largest_ask_; }

private:
    static ssize_t fail(int e) {
        errno = e;
        return -1;
    }
    std::deque<Answer> script_;
    int calls_ = 0;
    std::size_t largest_ask_ = 0;
};

Bytes counting(std::size_t n, std::uint8_t from = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

struct Request {
    std::size_t count;
    Bytes expected;  // what the step delivers
    SourceState source;
    std::size_t buffered_after;
};

struct AheadCase {
    const char* name;
    std::vector<Answer> script;
    std::vector<Request> requests;
    int source_calls;  // over all requests
};

void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }

class ReadAheadSteps : public testing::TestWithParam<AheadCase> {};

TEST_P(ReadAheadSteps, DeliverInOrderAndKeepTheRest) {
    const auto& c = GetParam();
    ScriptedSource source(c.script);
    ReadAhead ahead;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
        const Request& r = c.requests[i];
        Bytes got(r.count, 0xEE);
        const auto step = ahead.read(got, [&](std::span<std::uint8_t> s) { return source(s); });
        got.resize(step.delivered);
        EXPECT_EQ(got, r.expected) << "request " << i;
        EXPECT_EQ(step.source, r.source) << "request " << i;
        EXPECT_EQ(ahead.size(), r.buffered_after) << "request " << i;
    }
    EXPECT_EQ(source.calls(), c.source_calls);
}

const auto kOpen = SourceState::open;

INSTANTIATE_TEST_SUITE_P(
    Table, ReadAheadSteps,
    testing::Values(
        // Five bytes in one arrival: one system call serves five one-byte reads.
        AheadCase{"OneArrivalServesManySingleReads",
                  {{.bytes = counting(5)}},
                  {{1, {0}, kOpen, 4}, {1, {1}, kOpen, 3}, {1, {2}, kOpen, 2}, {1, {3}, kOpen, 1}, {1, {4}, kOpen, 0}},
                  1},
        // Buffered bytes go first, then the source is read for the rest.
        AheadCase{"BufferedBytesComeBeforeNewOnes",
                  {{.bytes = counting(3)}, {.bytes = counting(4, 10)}},
                  {{1, {0}, kOpen, 2}, {4, {1, 2, 10, 11}, kOpen, 2}, {2, {12, 13}, kOpen, 0}},
                  2},
        // A request the buffer fills entirely reads nothing.
        AheadCase{
            "SatisfiedFromTheBufferAlone", {{.bytes = counting(4)}}, {{2, {0, 1}, kOpen, 2}, {2, {2, 3}, kOpen, 0}}, 1},
        AheadCase{"NothingYetIsOpenWithNothing", {}, {{1, {}, kOpen, 0}}, 1},
        AheadCase{"InterruptedReadIsRetried",
                  {{.bytes = {}, .error = EINTR}, {.bytes = counting(2)}},
                  {{1, {0}, kOpen, 1}},
                  2},
        AheadCase{"EndOfFileAfterBufferedBytes",
                  {{.bytes = counting(2)}, {.bytes = {}, .eof = true}},
                  {{1, {0}, kOpen, 1}, {3, {1}, SourceState::hung_up, 0}},
                  2},
        AheadCase{"ErrorIsFailed", {{.bytes = {}, .error = EIO}}, {{1, {}, SourceState::failed, 0}}, 1},
        // A request larger than the buffer takes a buffer's worth per read.
        AheadCase{"LargeRequestTakesABufferfulPerRead",
                  {{.bytes = counting(ReadAhead::kCapacity + 10)}},
                  {{ReadAhead::kCapacity + 10, counting(ReadAhead::kCapacity), kOpen, 0},
                   {10, counting(10, static_cast<std::uint8_t>(ReadAhead::kCapacity)), kOpen, 0}},
                  2},
        // More than the buffer holds is waiting: the rest stays in the kernel.
        AheadCase{"OverflowStaysWithTheSource",
                  {{.bytes = counting(ReadAhead::kCapacity + 2)}},
                  {{1, {0}, kOpen, ReadAhead::kCapacity - 1},
                   {ReadAhead::kCapacity + 1, counting(ReadAhead::kCapacity + 1, 1), kOpen, 0}},
                  2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadAhead, ClearDropsWhatIsBuffered) {
    ScriptedSource source({{.bytes = counting(6)}, {.bytes = counting(1, 50)}});
    ReadAhead ahead;
    Bytes one(1);
    auto src = [&](std::span<std::uint8_t> s) { return source(s); };
    ASSERT_EQ(ahead.read(one, src).delivered, 1u);
    ASSERT_EQ(ahead.size(), 5u);
    ahead.clear();
    EXPECT_EQ(ahead.size(), 0u);
    ASSERT_EQ(ahead.read(one, src).delivered, 1u);
    EXPECT_EQ(one[0], 50) << "the dropped bytes never come back";
}

// The source writes only into the buffer: a caller's count far beyond what
// its memory holds (only what arrives has to fit) never reaches read(2).
TEST(ReadAhead, TheSourceOnlyEverFillsTheBuffer) {
    for (const std::size_t count : {std::size_t{3}, ReadAhead::kCapacity * 4}) {
        ScriptedSource source({{.bytes = counting(10)}});
        ReadAhead ahead;
        Bytes dst(count);
        const auto step = ahead.read(dst, [&](std::span<std::uint8_t> s) {
            EXPECT_NE(s.data(), dst.data()) << "read straight into the caller's memory";
            return source(s);
        });
        EXPECT_EQ(step.delivered, std::min<std::size_t>(count, 10));
        EXPECT_EQ(source.largest_ask(), ReadAhead::kCapacity) << "count " << count;
    }
}

}  // namespace
