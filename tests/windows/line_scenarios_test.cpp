// Transport behaviour on a real line, the same on every platform layer: each
// test is one scenario, run by line_driver.sh against a native line_peer that
// plays the matching script (listed beside the test in CMakeLists.txt). The
// peer checks what the library put on the line; the test checks results,
// buffers and time-outs. Every scenario ends by sending kEndMarker, so the
// peer's exact expectations also prove nothing extra was sent before it; the
// peer's answer to the marker proves it got that far.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "child_process.h"
#include "line_scenarios.h"
#include "process_cpu.h"
#include "orvel.h"
#include "tarvex.h"

namespace line_scenarios {

int port_from_environment() {
    const char* value = std::getenv("ORVEL_TEST_PORT");
    return value != nullptr && *value != '\0' ? std::atoi(value) : -1;
}

void LineScenario::SetUp() {
    port_ = port_from_environment();
    if (port_ < 0) GTEST_SKIP() << "needs a peer on the line: run through line_driver.sh";
    COM_Initialize(port_, 9600, 8, 'N', 1, read_timeout_ms());
    ASSERT_EQ(COM_Open(port_), 1) << "COM" << port_;
}

void LineScenario::TearDown() {
    if (port_ >= 0) COM_Close(port_);
}

void LineScenario::send(std::initializer_list<unsigned char> bytes) const {
    const std::basic_string<unsigned char> data(bytes);
    ASSERT_TRUE(COM_Write(port_, data.data(), static_cast<std::uint32_t>(data.size())));
}

void LineScenario::finish() const {
    // The peer answers the marker: closing the port discards output the far
    // end has not read yet, so the test waits for proof that it arrived. (No
    // reconfiguring here: that would purge what is still on its way.)
    send({kEndMarker});
    unsigned char echo = 0;
    for (int attempt = 0; attempt < kEndMarkerReads && echo != kEndMarker; ++attempt) {
        COM_Read(port_, &echo, 1);
    }
    EXPECT_EQ(echo, kEndMarker) << "the peer did not reach the end of its script";
}

}  // namespace line_scenarios

namespace {

using line_scenarios::LineScenario;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Generous for a loaded 2-core machine; "not early" is checked exactly.
constexpr long long kLateMarginMs = 3000;
// An idle wait spends less than 1/kIdleCpuShare of the wall time on CPU.
constexpr long long kIdleCpuShare = 40;

class Transport : public LineScenario {
protected:
    int read_timeout_ms() const override { return 100; }
};

// Peer: expect=47 send=AABB expect=5A send=5A
TEST_F(Transport, PartialReadTimesOutAfterFullBudget) {
    std::array<unsigned char, 4> buf{};
    send({'G'});
    const auto start = Clock::now();
    EXPECT_FALSE(COM_Read(port(), buf.data(), 4));
    const long long elapsed = ms_since(start);
    const long long budget = 500 * 4 + read_timeout_ms();
    EXPECT_GE(elapsed, budget);
    EXPECT_LT(elapsed, budget + kLateMarginMs);
    // The two bytes that came are in the buffer and gone from the queue.
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_EQ(buf[1], 0xBB);
    EXPECT_EQ(Get_RxBufferSize(port()), 0u);
    finish();
}

// Peer: expect=47 send=010203 expect=5A send=5A
TEST_F(Transport, WaitingBytesAreCountedAndStayQueued) {
    send({'G'});
    const auto start = Clock::now();
    std::uint32_t waiting = 0;
    while ((waiting = Get_RxBufferSize(port())) < 3 && ms_since(start) < 10000) {
    }
    EXPECT_EQ(waiting, 3u);
    EXPECT_EQ(Get_RxBufferSize(port()), 3u);
    // After a one-byte read the rest of what was waiting, which either layer
    // may now hold itself, still counts, ends a wait at once and reaches the
    // next read in order.
    unsigned char first = 0;
    EXPECT_TRUE(COM_Read(port(), &first, 1));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(Get_RxBufferSize(port()), 2u);
    EXPECT_TRUE(WaitRxEvent(port()));
    std::array<unsigned char, 2> rest{};
    EXPECT_TRUE(COM_Read(port(), rest.data(), 2));
    EXPECT_EQ(rest, (std::array<unsigned char, 2>{2, 3}));
    EXPECT_TRUE(COM_Read(port(), rest.data(), 0));
    finish();
}

class SilentLine : public LineScenario {
protected:
    int read_timeout_ms() const override { return 200; }
};

// Peer: expect=5A send=5A
TEST_F(SilentLine, FrameReadGivesUpAfterTwoByteTimeouts) {
    std::array<unsigned char, 128> reply{};
    const auto start = Clock::now();
    EXPECT_EQ(OrvelRcvFrame(port(), reply.data()), 1);
    const long long elapsed = ms_since(start);
    const long long budget = 2 * (500 + read_timeout_ms());
    EXPECT_GE(elapsed, budget);
    EXPECT_LT(elapsed, budget + kLateMarginMs);
    finish();
}

struct AckCase {
    const char* name;
    bool acknowledged;
    unsigned char last_byte;  // reply[0] on return
    int silent_reads;         // full one-byte time-outs spent waiting
};

// Peer scripts, by case name (the message is "MSG", 4D5347):
//   first_ack:      expect=M send=06 expect=5A send=5A
//   nak_then_ack:   expect=M send=15 expect=M send=06 expect=5A send=5A
//   silent:         expect=M expect=5A send=5A
//   three_wrong:    expect=M (send=15 expect=M) x3 expect=5A send=5A
constexpr AckCase kAckCases[] = {
    {"first_ack", true, 0x06, 0},
    {"nak_then_ack", true, 0x06, 0},
    {"silent", false, 0x00, 3},
    {"three_wrong", false, 0x15, 0},
};

class AckCheck : public LineScenario, public ::testing::WithParamInterface<AckCase> {
protected:
    int read_timeout_ms() const override { return 100; }
};

TEST_P(AckCheck, WaitsAndResends) {
    const AckCase& c = GetParam();
    static constexpr unsigned char kMessage[] = {'M', 'S', 'G'};
    send({'M', 'S', 'G'});
    // Four bytes are the contract; the guard bytes behind them must survive.
    std::array<unsigned char, 8> reply;
    reply.fill(0xEE);
    const auto start = Clock::now();
    EXPECT_EQ(ACK_Check(port(), kMessage, reply.data(), 3), c.acknowledged);
    EXPECT_GE(ms_since(start), c.silent_reads * (500 + read_timeout_ms()));
    EXPECT_EQ(reply, (std::array<unsigned char, 8>{c.last_byte, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
    finish();
}

INSTANTIATE_TEST_SUITE_P(Line, AckCheck, ::testing::ValuesIn(kAckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Read budgets and lines that go away ------------------------------------
//
// One rule on every platform: a read of n bytes waits 500*n + T ms, held to
// 0 at least and to the longest wait the platform honours at most, and a
// read on a line that hangs up (the peer killed, the adapter unplugged) fails
// soon after, without burning CPU while it waits.

constexpr long long kHangupAfterMs = 2000;   // the peer's hangup=, after it got the byte
constexpr long long kNoticeHangupMs = 1000;  // a read fails within this of the hangup

struct BudgetCase {
    const char* name;
    int t;
    std::uint32_t count;
    bool hangup;         // the peer hangs up kHangupAfterMs after the request byte
    long long least_ms;  // the read takes at least this long
    long long most_ms;   // and less than this (plus the late margin when it does not end at a hangup)
};

// Peer scripts: hangup cases expect=47 hangup=2000; the others expect=5A send=5A.
constexpr BudgetCase kBudgetCases[] = {
    {"MinusOneWaits499", -1, 1, false, 499, 499},
    {"Minus500ReturnsAtOnce", -500, 1, false, 0, 0},
    {"IntMinReturnsAtOnce", INT_MIN, 1, false, 0, 0},
    {"IntMaxWaitsUntilTheHangup", INT_MAX, 1, true, kHangupAfterMs, kHangupAfterMs + kNoticeHangupMs},
    {"LargestCountWaitsUntilTheHangup", 100, UINT32_MAX, true, kHangupAfterMs, kHangupAfterMs + kNoticeHangupMs},
    {"MinuteReadEndsAtTheHangup", 60000, 1, true, kHangupAfterMs, kHangupAfterMs + kNoticeHangupMs},
};

class ReadBudget : public LineScenario, public ::testing::WithParamInterface<BudgetCase> {
protected:
    int read_timeout_ms() const override { return GetParam().t; }
};

TEST_P(ReadBudget, NeverEarlyNeverLate) {
    const BudgetCase& c = GetParam();
    if (c.hangup) send({'G'});
    // The count may exceed the buffer: only what arrives is written, and
    // nothing does.
    std::array<unsigned char, 8> buf{};
    const long long cpu_before = line_scenarios::process_cpu_ms();
    const auto start = Clock::now();
    EXPECT_FALSE(COM_Read(port(), buf.data(), c.count));
    const long long elapsed = ms_since(start);
    const long long cpu = line_scenarios::process_cpu_ms() - cpu_before;
    EXPECT_GE(elapsed, c.least_ms) << "never early";
    EXPECT_LT(elapsed, c.most_ms + kLateMarginMs);
    EXPECT_EQ(buf, (std::array<unsigned char, 8>{}));
    if (c.hangup) {
        // Waiting is sleeping: a tenth of a core would already be a spin.
        EXPECT_LT(cpu * 10, elapsed) << cpu << " ms of CPU in " << elapsed << " ms";
        EXPECT_FALSE(COM_Write(port(), buf.data(), 1)) << "the line is gone";
        return;
    }
    ASSERT_EQ(COM_Setting(port(), 9600, 8, 'N', 1, 100), 1);
    finish();
}

INSTANTIATE_TEST_SUITE_P(Line, ReadBudget, ::testing::ValuesIn(kBudgetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Peer: expect=57 pause=1500 send=01 expect=5A send=5A
TEST_F(Transport, WaitRxEventSleepsUntilAByteArrives) {
    send({'W'});
    const auto start = Clock::now();
    EXPECT_TRUE(WaitRxEvent(port()));
    // The peer pauses 1.5 s after the request; the request may reach it a
    // little before the wait begins.
    EXPECT_GE(ms_since(start), 1000);
    unsigned char byte = 0;
    EXPECT_TRUE(COM_Read(port(), &byte, 1));
    EXPECT_EQ(byte, 0x01);
    finish();
}

// Peer: expect=57 hangup=1500
TEST_F(Transport, WaitRxEventFailsWhenTheLineHangsUp) {
    send({'W'});
    const long long cpu_before = line_scenarios::process_cpu_ms();
    const auto start = Clock::now();
    EXPECT_FALSE(WaitRxEvent(port()));
    const long long elapsed = ms_since(start);
    EXPECT_LT(elapsed, 1500 + kNoticeHangupMs + kLateMarginMs);
    EXPECT_LT((line_scenarios::process_cpu_ms() - cpu_before) * 10, elapsed);
}

// A wait on a silent line sleeps: whatever wakes the platform's own wait
// brings, the process spends next to no CPU until COM_Close from another
// thread ends the wait.
// Peer: expect=5A send=5A
TEST_F(Transport, WaitRxEventIdlesOnASilentLine) {
    constexpr auto kSilence = std::chrono::seconds(3);
    std::atomic<bool> woke{true};
    const long long cpu_before = line_scenarios::process_cpu_ms();
    const auto start = Clock::now();
    std::thread waiter([&] { woke = WaitRxEvent(port()); });
    std::this_thread::sleep_for(kSilence);
    const auto closed_at = Clock::now();
    EXPECT_TRUE(COM_Close(port()));
    waiter.join();
    const long long elapsed = ms_since(start);
    const long long cpu = line_scenarios::process_cpu_ms() - cpu_before;
    EXPECT_FALSE(woke) << "the wait ended with an event on a silent line";
    EXPECT_LT(ms_since(closed_at), kLateMarginMs) << "the close did not end the wait";
    EXPECT_LT(cpu * kIdleCpuShare, elapsed) << cpu << " ms of CPU in " << elapsed << " ms";
    ASSERT_EQ(COM_Open(port()), 1);
    finish();
}

// Stop-bit codes other than 1 and 2 (0 and '1' included) mean one and a
// half stop bits, which no UART sends with eight data bits: every layer
// refuses the open rather than putting some other framing on the line.
// Peer: expect=5A send=5A
TEST_F(Transport, OneAndAHalfStopBitsWithEightDataBitsAreRefused) {
    ASSERT_TRUE(COM_Close(port()));
    for (char code : {'\0', '1', '2', '\3'}) {
        COM_Initialize(port(), 9600, 8, 'N', code, 100);
        EXPECT_EQ(COM_Open(port()), -1) << "stop-bits code " << int{code};
        EXPECT_FALSE(IsOpened(port()));
    }
    COM_Initialize(port(), 9600, 8, 'N', 2, 100);
    ASSERT_EQ(COM_Open(port()), 1) << "two stop bits";
    COM_Initialize(port(), 9600, 8, 'N', 1, 100);
    ASSERT_EQ(COM_Setting(port(), 9600, 8, 'N', 1, 100), 1);
    finish();
}

// ---- One process per port ---------------------------------------------------

constexpr const char* kSecondOpenVariable = "ORVEL_SECOND_OPEN";

// Peer: expect=5A send=5A
TEST_F(Transport, SecondProcessIsRefusedWhileThePortIsHeld) {
    EXPECT_EQ(line_scenarios::run_this_program("SecondProcess.Open", kSecondOpenVariable, "refused"), 0)
        << "another process opened the port this one holds";
    ASSERT_TRUE(COM_Close(port()));
    EXPECT_EQ(line_scenarios::run_this_program("SecondProcess.Open", kSecondOpenVariable, "opened"), 0)
        << "the port stayed claimed after it was closed";
    ASSERT_EQ(COM_Open(port()), 1);
    finish();
}

// The second process of the test above; skipped when run on its own.
TEST(SecondProcess, Open) {
    const char* expected = std::getenv(kSecondOpenVariable);
    const int port = line_scenarios::port_from_environment();
    if (expected == nullptr || port < 0) GTEST_SKIP() << "started by SecondProcessIsRefusedWhileThePortIsHeld";
    COM_Initialize(port, 9600, 8, 'N', 1, 100);
    const int opened = COM_Open(port);
    if (std::string(expected) == "refused") {
        EXPECT_EQ(opened, 0);
        EXPECT_FALSE(IsOpened(port));
    } else {
        EXPECT_EQ(opened, 1);
    }
    COM_Close(port);
}

}  // namespace
