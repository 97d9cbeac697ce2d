// The shipped library on pseudo-terminals: open and close, transfers and their
// time-outs, queues, the receive event and ACK_Check, end to end.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <climits>
#include <future>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "tarvex.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing_support::map_port;
using testing_support::PtyPair;
using testing_support::unmap_port;
using Bytes = std::vector<std::uint8_t>;

// A late margin added to upper time limits; timed calls must never finish early.
constexpr long long kLateMarginMs = 400;
// The two reply bytes ACK_Check scenarios use.
constexpr unsigned char kAck = 0x06, kNak = 0x15;

// Whole milliseconds since a steady_clock point, truncated, so a wall-clock change cannot skew a
// timing check.
long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

class PtyPort : public testing::Test {
protected:
    // Port 5, mapped to this fixture's pty slave for each test.
    static constexpr int kPort = 5;
    // The T of COM_Initialize; the timing tests expect a read of n bytes to be allowed 500 * n + T
    // ms.
    static constexpr int kReadTimeoutMs = 100;

    // Configures the port but does not open it; tests call open() or first reconfigure with
    // COM_Initialize.
    void SetUp() override {
        map_port(kPort, pty_.slave_path());
        COM_Initialize(kPort, 9600, 8, 'N', 1, kReadTimeoutMs);
    }
    // Closes even if the test never opened or already closed, since closing a closed port returns
    // true.
    void TearDown() override {
        COM_Close(kPort);
        unmap_port(kPort);
    }

    // COM_Open reports success as 1; anything else fails the test.
    void open() { ASSERT_EQ(COM_Open(kPort), 1); }

    // pty delivery is asynchronous: wait until the receive queue holds n.
    static bool wait_rx(std::uint32_t n) {
        // Polls every 2 ms for up to 2 s, requiring exactly n; if more than n arrive it waits out
        // the 2 s and returns false.
        const auto until = Clock::now() + milliseconds(2000);
        while (Clock::now() < until) {
            if (Get_RxBufferSize(kPort) == n) return true;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return false;
    }

    PtyPair pty_;
};

// A second COM_Open of an open port gives -99 and leaves it open; closing twice is true both
// times, and the handle is null once closed.
TEST_F(PtyPort, OpenTwiceCloseReopen) {
    open();
    EXPECT_TRUE(IsOpened(kPort));
    EXPECT_NE(GetCommHandle(kPort), nullptr);
    EXPECT_EQ(COM_Open(kPort), -99);
    EXPECT_TRUE(IsOpened(kPort));
    EXPECT_TRUE(COM_Close(kPort));
    EXPECT_FALSE(IsOpened(kPort));
    EXPECT_EQ(GetCommHandle(kPort), nullptr);
    EXPECT_TRUE(COM_Close(kPort));
    EXPECT_EQ(COM_Open(kPort), 1) << "the device was released";
}

// Another port number mapped to the same device gives 0, the same as a missing device, and the
// first port stays open.
TEST_F(PtyPort, SameDeviceUnderAnotherPortNumberIsBusy) {
    open();
    constexpr int kOther = 6;
    map_port(kOther, pty_.slave_path());
    EXPECT_EQ(COM_Open(kOther), 0);
    EXPECT_FALSE(IsOpened(kOther));
    unmap_port(kOther);
}

// A missing device gives 0 and leaves no handle; COM0 with its mapping removed names no device at
// all.
TEST_F(PtyPort, NonexistentDeviceGivesZero) {
    constexpr int kMissing = 9;
    map_port(kMissing, "/nonexistent/tty");
    EXPECT_EQ(COM_Open(kMissing), 0);
    EXPECT_FALSE(IsOpened(kMissing));
    EXPECT_EQ(GetCommHandle(kMissing), nullptr);
    unmap_port(kMissing);
    // Removes any COM0 mapping so the check below sees the unmapped case.
    unmap_port(0);
    EXPECT_EQ(COM_Open(0), 0) << "COM0 without a mapping names no device";
}

struct RefusedCase {
    const char* name;
    int data_bits;
    char parity;
    char stop_bits;
};

class RefusedAtOpen : public PtyPort, public testing::WithParamInterface<RefusedCase> {};

// Each refused configuration gives -1 and leaves the port closed; a valid configuration then opens
// at once, proving the device was released.
TEST_P(RefusedAtOpen, GivesMinusOneAndClosesAgain) {
    const auto& c = GetParam();
    COM_Initialize(kPort, 9600, c.data_bits, c.parity, c.stop_bits, 0);
    EXPECT_EQ(COM_Open(kPort), -1);
    EXPECT_FALSE(IsOpened(kPort));
    COM_Initialize(kPort, 9600, 8, 'N', 1, 0);
    EXPECT_EQ(COM_Open(kPort), 1) << "the refused open released the device";
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedAtOpen,
                         testing::Values(RefusedCase{"ByteSizeZero", 0, 'N', 1},
                                         RefusedCase{"OneAndHalfStopBitsWithEight", 8, 'N', 0},
                                         RefusedCase{"SevenBitsOnPty", 7, 'N', 1},
                                         RefusedCase{"EvenParityOnPty", 8, 'E', 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused COM_Setting gives -1 but keeps the port open with its previous state; an accepted one
// gives 1 and reading still works.
TEST_F(PtyPort, SettingRefusedKeepsThePortWorking) {
    open();
    EXPECT_EQ(COM_Setting(kPort, 9600, 7, 'N', 1, kReadTimeoutMs), -1);
    EXPECT_TRUE(IsOpened(kPort));
    EXPECT_EQ(COM_Setting(kPort, 115200, 8, 'N', 2, kReadTimeoutMs), 1);
    pty_.write_master(Bytes{0x33});
    unsigned char b = 0;
    EXPECT_TRUE(COM_Read(kPort, &b, 1));
    EXPECT_EQ(b, 0x33);
}

// 500 * 4 + 100 = 2100 ms: the read fails after at least that long yet still stores the two bytes
// that came and takes them from the queue.
TEST_F(PtyPort, ReadOfTwoOfFourBytesTimesOutWithTheTwoInTheBuffer) {
    open();
    pty_.write_master(Bytes{0xA1, 0xA2});
    std::array<unsigned char, 4> buf{};
    const auto start = Clock::now();
    EXPECT_FALSE(COM_Read(kPort, buf.data(), 4));
    const auto took = elapsed_ms(start);
    EXPECT_GE(took, 500 * 4 + kReadTimeoutMs) << "never early";
    EXPECT_LT(took, 500 * 4 + kReadTimeoutMs + kLateMarginMs);
    EXPECT_EQ(buf[0], 0xA1);
    EXPECT_EQ(buf[1], 0xA2);
    EXPECT_EQ(Get_RxBufferSize(kPort), 0u) << "the two bytes left the queue";
}

// With T = 0 a one-byte read is allowed 500 * 1 + 0 = 500 ms and must take 500 to 900 ms.
TEST_F(PtyPort, OneByteReadTimeOutBounds) {
    COM_Initialize(kPort, 9600, 8, 'N', 1, 0);
    open();
    unsigned char b = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(COM_Read(kPort, &b, 1));
    const auto took = elapsed_ms(start);
    EXPECT_GE(took, 500);
    EXPECT_LT(took, 500 + kLateMarginMs);
}

// ---- Read time-out constants outside 0..2^31 - 500*n ------------------------------

// A read of n bytes never takes longer than 500*n + T clamped at 0, whatever
// T is: a negative T does not wrap into a wait of weeks.
struct BudgetCase {
    // A case name for test names.
    const char* name;
    // The time-out constant T; with count 1, -1 gives 500 - 1 = 499 ms, while -500 and INT_MIN
    // give 0 or less, clamped to 0.
    int t;
    bool by_setting;  // T given with COM_Setting on a port opened with T = 100
    bool live;        // the port sends a frame first and the peer answers it with `peer`
    Bytes peer;       // otherwise: what the peer sent before the read
    // Bytes asked for; buf holds at most 8.
    std::uint32_t count;
    // What COM_Read must return.
    bool result;
    long long budget_ms;  // a read that times out takes at least this long
};

// Wider than kLateMarginMs because the live case includes a round trip through a second thread.
constexpr long long kGenerousLateMs = 2000;

class ReadBudget : public PtyPort, public testing::WithParamInterface<BudgetCase> {};

TEST_P(ReadBudget, NeverEarlyNeverPastTheClampedBudget) {
    const auto& c = GetParam();
    // A by_setting case opens with T = 100 and then applies T through COM_Setting, so both ways of
    // passing T are covered.
    COM_Initialize(kPort, 9600, 8, 'N', 1, c.by_setting ? kReadTimeoutMs : c.t);
    open();
    if (c.by_setting) {
        ASSERT_EQ(COM_Setting(kPort, 9600, 8, 'N', 1, c.t), 1);
    }
    // The frame the port sends in the live case; the peer thread answers only if it reads back
    // exactly these bytes.
    const Bytes frame = {0x36, 0x30, 0x03};
    std::future<void> peer;
    if (c.live) {
        ASSERT_TRUE(COM_Write(kPort, frame.data(), static_cast<std::uint32_t>(frame.size())));
        // The peer reads the frame from the master and only then answers, so the reply arrives
        // after the read has started.
        peer = std::async(std::launch::async, [&] {
            if (pty_.read_master(frame.size(), milliseconds(2000)) == frame) pty_.write_master(c.peer);
        });
    } else if (!c.peer.empty()) {
        pty_.write_master(c.peer);
        // Waits until the peer's bytes are queued, so a zero budget still finds them waiting.
        ASSERT_TRUE(wait_rx(static_cast<std::uint32_t>(c.peer.size())));
    }
    std::array<unsigned char, 8> buf{};
    const auto start = Clock::now();
    EXPECT_EQ(COM_Read(kPort, buf.data(), c.count), c.result);
    const auto took = elapsed_ms(start);
    if (!c.result) {
        EXPECT_GE(took, c.budget_ms) << "never early";
    } else {
        // A successful read must have returned exactly what the peer sent.
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.count), c.peer);
    }
    // Every case, success or not, must end within budget_ms + 2000, so a negative T that wrapped
    // into a huge wait fails here.
    EXPECT_LT(took, c.budget_ms + kGenerousLateMs);
}

// INT_MAX with a byte waiting must return true at once, so the large budget causes no overflow
// that blocks; a zero budget still returns a byte already queued.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadBudget,
    testing::Values(BudgetCase{"MinusOneWaits499", -1, false, false, {}, 1, false, 499},
                    BudgetCase{"Minus500ReturnsAtOnce", -500, false, false, {}, 1, false, 0},
                    BudgetCase{"IntMinReturnsAtOnce", INT_MIN, false, false, {}, 1, false, 0},
                    BudgetCase{"IntMinWaitingByteIsStillRead", INT_MIN, false, false, {0x5A}, 1, true, 0},
                    BudgetCase{"IntMaxWaitingByte", INT_MAX, false, false, {0x5A}, 1, true, 0},
                    BudgetCase{"SettingMinus500ReturnsAtOnce", -500, true, false, {}, 1, false, 0},
                    BudgetCase{
                        "SettingMinus500ThenALiveExchange", -500, true, true, {0x36, 0x30, 0x30, 0x03}, 4, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A zero count succeeds without touching the buffer, so a null pointer is accepted.
TEST_F(PtyPort, ReadOfZeroBytesIsTrue) {
    open();
    EXPECT_TRUE(COM_Read(kPort, nullptr, 0));
}

// Budget is 500 * 3 + 100 = 1600 ms; ending under 1000 ms shows the read ends when the three bytes
// arrive about 30 ms in.
TEST_F(PtyPort, ReadReturnsOnceTheBytesArrive) {
    open();
    auto writer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(milliseconds(30));
        pty_.write_master(Bytes{1, 2, 3});
    });
    std::array<unsigned char, 3> buf{};
    const auto start = Clock::now();
    EXPECT_TRUE(COM_Read(kPort, buf.data(), 3));
    EXPECT_LT(elapsed_ms(start), 1000);
    EXPECT_EQ(buf, (std::array<unsigned char, 3>{1, 2, 3}));
}

TEST_F(PtyPort, WriteReachesTheOtherSide) {
    open();
    const Bytes msg = {0x36, 0x30, 0x03};
    EXPECT_TRUE(COM_Write(kPort, msg.data(), 3));
    EXPECT_EQ(pty_.read_master(3, milliseconds(2000)), msg);
}

// Counting leaves the bytes in the queue for the read; an empty transmit queue counts 0 and
// SetRxEvent succeeds on an open port.
TEST_F(PtyPort, RxBufferSizeCountsWithoutConsuming) {
    open();
    pty_.write_master(Bytes{7, 8, 9});
    ASSERT_TRUE(wait_rx(3));
    EXPECT_EQ(Get_RxBufferSize(kPort), 3u);
    std::array<unsigned char, 3> buf{};
    EXPECT_TRUE(COM_Read(kPort, buf.data(), 3));
    EXPECT_EQ(buf, (std::array<unsigned char, 3>{7, 8, 9}));
    EXPECT_EQ(Get_TxBufferSize(kPort), 0u);
    EXPECT_NE(SetRxEvent(kPort), 0);
}

// After the receive purge nothing remains, so the one-byte read fails after its 500 + 100 ms
// budget.
TEST_F(PtyPort, PurgesEmptyTheQueues) {
    open();
    pty_.write_master(Bytes{1, 2, 3, 4});
    ASSERT_TRUE(wait_rx(4));
    EXPECT_NE(COM_RxBuffer_Clear(kPort), 0);
    EXPECT_EQ(Get_RxBufferSize(kPort), 0u);
    EXPECT_NE(COM_TxBuffer_Clear(kPort), 0);
    unsigned char b = 0;
    EXPECT_FALSE(COM_Read(kPort, &b, 1)) << "the purged bytes are gone";
}

// An empty queue is only counted, not flushed: the purge still succeeds,
// and a byte that comes after it is read. A closed port purges nothing.
TEST_F(PtyPort, PurgeOfAnEmptyQueueKeepsWhatComesAfter) {
    // The purge on an empty queue returns nonzero; the byte sent after it must still be read.
    open();
    EXPECT_NE(COM_RxBuffer_Clear(kPort), 0);
    pty_.write_master(Bytes{0x42});
    unsigned char b = 0;
    ASSERT_TRUE(COM_Read(kPort, &b, 1));
    EXPECT_EQ(b, 0x42);
    COM_Close(kPort);
    // On the closed port the purge returns 0.
    EXPECT_EQ(COM_RxBuffer_Clear(kPort), 0);
}

// After a one-byte read the rest of what arrived waits in the serial
// layer's read-ahead buffer, not in the kernel: it still counts, wakes
// WaitRxEvent and is dropped by the purge, as bytes in the queue are.
TEST_F(PtyPort, BytesReadAheadOfOneByteReadsStayInTheReceiveQueue) {
    // Five bytes are queued before the first read, so the layer may read ahead of the one-byte
    // reads.
    open();
    pty_.write_master(Bytes{1, 2, 3, 4, 5});
    ASSERT_TRUE(wait_rx(5));
    unsigned char b = 0;
    ASSERT_TRUE(COM_Read(kPort, &b, 1));
    EXPECT_EQ(b, 1);
    EXPECT_EQ(Get_RxBufferSize(kPort), 4u);
    ASSERT_TRUE(COM_Read(kPort, &b, 1));
    EXPECT_EQ(b, 2);
    EXPECT_EQ(Get_RxBufferSize(kPort), 3u);
    // Run on another thread so a wait that blocks despite buffered bytes is caught by the 2 s
    // limit.
    auto waiter = std::async(std::launch::async, [] { return WaitRxEvent(kPort); });
    ASSERT_EQ(waiter.wait_for(milliseconds(2000)), std::future_status::ready) << "the buffered bytes end the wait";
    EXPECT_TRUE(waiter.get());
    EXPECT_NE(COM_RxBuffer_Clear(kPort), 0);
    EXPECT_EQ(Get_RxBufferSize(kPort), 0u);
    const auto start = Clock::now();
    EXPECT_FALSE(COM_Read(kPort, &b, 1)) << "the purged bytes are gone";
    // 500 * 1 + 100 = 600 ms: the read finds nothing, not even in the read-ahead buffer.
    EXPECT_GE(elapsed_ms(start), 500 + kReadTimeoutMs) << "and the read waited its whole time-out";
}

// The wait is entered before the byte is sent 100 ms later; the byte ends it and is then read.
TEST_F(PtyPort, WaitRxEventEndsWhenACharacterArrives) {
    open();
    auto writer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(milliseconds(100));
        pty_.write_master(Bytes{0x55});
    });
    EXPECT_TRUE(WaitRxEvent(kPort));
    unsigned char b = 0;
    EXPECT_TRUE(COM_Read(kPort, &b, 1));
    EXPECT_EQ(b, 0x55);
}

// T = 10000 gives a one-byte budget of 10500 ms; the hangup 100 ms in must end the read within 2
// s, a later wait must fail, and closing must still succeed.
TEST_F(PtyPort, HangupFailsAPendingReadAndWaitAtOnce) {
    COM_Initialize(kPort, 9600, 8, 'N', 1, 10000);
    open();
    auto unplug = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(milliseconds(100));
        pty_.hang_up();
    });
    unsigned char b = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(COM_Read(kPort, &b, 1));
    EXPECT_LT(elapsed_ms(start), 2000);
    unplug.get();
    EXPECT_FALSE(WaitRxEvent(kPort));
    EXPECT_TRUE(COM_Close(kPort));
}

// ---- ACK_Check ------------------------------------------------------------------

struct AckCase {
    // A case name for test names.
    const char* name;
    Bytes waiting;  // what the peer has sent before the call
    // What ACK_Check must return.
    bool result;
    // How many copies of the message the peer must see; none when the first reply is an ACK or
    // when nothing ever comes.
    int copies_sent;
    // The byte expected in reply[0]: the last byte read, or 0 when nothing came.
    unsigned char reply0;
};

class AckOnPty : public PtyPort, public testing::WithParamInterface<AckCase> {};

TEST_P(AckOnPty, Scenario) {
    const auto& c = GetParam();
    // T = 0 keeps each reply wait short, so the silence case ends quickly.
    COM_Initialize(kPort, 9600, 8, 'N', 1, 0);
    open();
    if (!c.waiting.empty()) {
        pty_.write_master(c.waiting);
        // The whole script of replies is queued before the call, so ACK_Check finds them in order.
        ASSERT_TRUE(wait_rx(static_cast<std::uint32_t>(c.waiting.size())));
    }
    const Bytes msg = {0x60, 0x00, 0x03};
    std::array<unsigned char, 4> reply;
    // Filled with 0xEE so the check shows all four places are overwritten: the first with the
    // reply, the rest with 0.
    reply.fill(0xEE);
    EXPECT_EQ(ACK_Check(kPort, msg.data(), reply.data(), 3), c.result);
    EXPECT_EQ(reply, (std::array<unsigned char, 4>{c.reply0, 0, 0, 0}));
    Bytes expected_sent;
    // The expected output is copies_sent copies of the three-byte message back to back.
    for (int i = 0; i < c.copies_sent; ++i) expected_sent.insert(expected_sent.end(), msg.begin(), msg.end());
    // Collects whatever reached the master within 100 ms, so any extra resend also shows as a
    // mismatch.
    EXPECT_EQ(pty_.drain_master(milliseconds(100)), expected_sent);
}

// Only ACK ends with true; a NAK triggers one resend, three wrong bytes three resends with the
// last byte reported, and silence sends nothing.
INSTANTIATE_TEST_SUITE_P(Scenarios, AckOnPty,
                         testing::Values(AckCase{"AckFirstSendsNothing", {kAck}, true, 0, kAck},
                                         AckCase{"NakThenAckResendsOnce", {kNak, kAck}, true, 1, kAck},
                                         AckCase{"SilenceThreeTimesSendsNothing", {}, false, 0, 0},
                                         AckCase{"ThreeWrongBytesResendThrice", {kNak, kNak, 0x41}, false, 3, 0x41}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
