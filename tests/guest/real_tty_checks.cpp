// The serial library on a real driver, inside the test guest: time-outs and
// the read budget, queue sizes and purges, the receive event, exclusive
// open, every line setting as the driver holds it, settings a driver
// refuses, and the low-latency flag put back at close.
//
// The device is the port ORVEL_GUEST_PORT (mapped by TARVEX_COM<n>), with
// the simulated reader on the host at its other end; ORVEL_GUEST_DRIVER
// names the driver, for the checks whose answer depends on it.
#include <gtest/gtest.h>

#include <tarvex.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver_readback.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous upper margin: the guest runs under TCG on a shared host.
constexpr long kLateMarginMs = 2000;
// Must not be the number in ORVEL_GUEST_PORT; the exclusive-open test points its TARVEX_COM
// variable at the same device.
constexpr int kSpareCom = 150;  // a second COM number mapped to the same device

struct Target {
    int port = 0;
    std::string device;
    std::string driver;
};

// Takes the port number and driver name from the environment, then the device path from
// TARVEX_COM<port>; any unset variable or an empty path gives nullopt, which makes the fixture
// skip.
std::optional<Target> target() {
    const char* port = std::getenv("ORVEL_GUEST_PORT");
    const char* driver = std::getenv("ORVEL_GUEST_DRIVER");
    if (!port || !driver) return std::nullopt;
    Target t{std::atoi(port), "", driver};
    const char* device = std::getenv(("TARVEX_COM" + std::to_string(t.port)).c_str());
    if (!device || !*device) return std::nullopt;
    t.device = device;
    return t;
}

// Whole milliseconds on the steady clock, truncated toward zero.
long ms_since(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// The reader's power-down command block as the card library sends it (hex
// text, then ETX); the reader answers with a short status block.
constexpr std::array<unsigned char, 11> kFrame = {'6', '0', '0', '2', '4', 'D', '0', '0', '2', 'F', 0x03};

class RealTty : public testing::Test {
protected:
    // A skip here leaves t_.port at 0, so TearDown closes nothing.
    void SetUp() override {
        const auto t = target();
        if (!t) GTEST_SKIP() << "ORVEL_GUEST_PORT, ORVEL_GUEST_DRIVER and TARVEX_COM<n> name no device";
        t_ = *t;
    }
    // Runs after every test, including those that already closed the port themselves.
    void TearDown() override {
        if (t_.port) COM_Close(t_.port);
    }
    // Configures, then opens; stop_bits goes over as the number 1 or 2 in a char, not as a letter.
    // Tests expect 1 for an open, 0 for a busy device and -1 for refused settings.
    int open(int baud, int data_bits, char parity, int stop_bits, int timeout_ms) {
        COM_Initialize(t_.port, baud, data_bits, parity, static_cast<char>(stop_bits), timeout_ms);
        return COM_Open(t_.port);
    }
    // Waits until the receive queue holds something and has stopped growing.
    std::uint32_t settled_rx_count() {
        // Polls every 20 ms for at most 5 s; each change of count restarts the stillness clock,
        // and a non-zero count unchanged for 300 ms ends the wait. Nothing arriving gives 0 after
        // 5 s; a queue still growing at 5 s gives its last count.
        std::uint32_t last = 0;
        const auto start = Clock::now();
        auto still_since = Clock::now();
        while (ms_since(start) < 5000) {
            std::this_thread::sleep_for(milliseconds(20));
            const std::uint32_t now = Get_RxBufferSize(t_.port);
            if (now != last) {
                last = now;
                still_since = Clock::now();
            } else if (now > 0 && ms_since(still_since) >= 300) {
                break;
            }
        }
        return last;
    }
    // Filled from target() in SetUp; a port of 0 means no device was named.
    Target t_;
};

// ---- Time-outs: a read of n bytes that gets none waits 500*n + T ms. ----

struct BudgetCase {
    // Also the test's name, through PrintTo and the name generator.
    const char* name;
    // The T passed to COM_Initialize; negative values shorten the budget.
    int timeout_ms;
    std::uint32_t count;
    // Lower bound on the read's duration, 500*count + T; the upper bound adds kLateMarginMs.
    long budget_ms;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class ReadBudget : public RealTty, public testing::WithParamInterface<BudgetCase> {};

TEST_P(ReadBudget, ASilentLineEndsTheReadOnItsBudget) {
    const auto& c = GetParam();
    ASSERT_EQ(open(9600, 8, 'N', 1, c.timeout_ms), 1);
    // Empties the queue so stray bytes cannot satisfy the read and end it early.
    ASSERT_NE(COM_RxBuffer_Clear(t_.port), 0);
    std::vector<unsigned char> buffer(c.count);
    const auto start = Clock::now();
    EXPECT_FALSE(COM_Read(t_.port, buffer.data(), c.count)) << "nothing was sent, nothing can arrive";
    const long took = ms_since(start);
    EXPECT_GE(took, c.budget_ms) << "never early";
    EXPECT_LE(took, c.budget_ms + kLateMarginMs);
}

// Budgets traced: OneByte 500*1+200 = 700; ThreeBytes 500*3+0 = 1500; NegativeShortens 500*1-300 =
// 200; TakesWhatIsWaiting 500*1-500 = 0, so that read may return at once.
INSTANTIATE_TEST_SUITE_P(Table, ReadBudget,
                         testing::Values(BudgetCase{"OneByte", 200, 1, 700}, BudgetCase{"ThreeBytes", 0, 3, 1500},
                                         BudgetCase{"NegativeShortens", -300, 1, 200},
                                         BudgetCase{"TakesWhatIsWaiting", -500, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Queues: what arrived is counted, read, and purged. ----

TEST_F(RealTty, QueuesCountReadAndPurge) {
    // T of 0 leaves each read a budget of 500 ms per byte.
    ASSERT_EQ(open(9600, 8, 'N', 1, 0), 1);
    ASSERT_NE(COM_RxBuffer_Clear(t_.port), 0);
    ASSERT_TRUE(COM_Write(t_.port, kFrame.data(), kFrame.size()));
    // The reply's length is learned here, not assumed, and is reused below as the expected size of
    // the second answer.
    const std::uint32_t waiting = settled_rx_count();
    ASSERT_GT(waiting, 0u) << "the reader did not answer";
    std::vector<unsigned char> reply(waiting);
    // Reading exactly the counted bytes must leave the receive queue empty.
    ASSERT_TRUE(COM_Read(t_.port, reply.data(), waiting));
    EXPECT_EQ(reply.back(), 0x03) << "the whole block was counted, up to its end mark";
    EXPECT_EQ(Get_RxBufferSize(t_.port), 0u);
    EXPECT_EQ(Get_TxBufferSize(t_.port), 0u) << "the frame has left";

    // A second frame refills the queue with a known count, so the purge below is checked on a
    // queue that really holds data.
    ASSERT_TRUE(COM_Write(t_.port, kFrame.data(), kFrame.size()));
    ASSERT_EQ(settled_rx_count(), waiting) << "the same frame, the same answer";
    EXPECT_NE(COM_RxBuffer_Clear(t_.port), 0);
    EXPECT_EQ(Get_RxBufferSize(t_.port), 0u);
    unsigned char byte = 0;
    // With an empty queue and T of 0, this read waits its 500 ms budget and fails.
    EXPECT_FALSE(COM_Read(t_.port, &byte, 1)) << "the purge left a byte behind";
    EXPECT_NE(COM_TxBuffer_Clear(t_.port), 0);
}

// ---- The receive event. ----

TEST_F(RealTty, WaitRxEventReturnsWhenTheReplyArrives) {
    ASSERT_EQ(open(9600, 8, 'N', 1, 0), 1);
    ASSERT_NE(COM_RxBuffer_Clear(t_.port), 0);
    const auto start = Clock::now();
    // The write comes 300 ms after start, so WaitRxEvent begins on an empty queue and must
    // actually wait.
    std::thread sender([&] {
        std::this_thread::sleep_for(milliseconds(300));
        COM_Write(t_.port, kFrame.data(), kFrame.size());
    });
    const bool arrived = WaitRxEvent(t_.port);
    const long took = ms_since(start);
    sender.join();
    EXPECT_TRUE(arrived);
    EXPECT_GE(took, 300) << "the event came before anything was sent";
    EXPECT_LE(took, 300 + kLateMarginMs);
    // Lets the reply finish arriving, then discards it so the next test starts on an empty queue.
    settled_rx_count();
    COM_RxBuffer_Clear(t_.port);
}

TEST_F(RealTty, WaitRxEventEndsWhenAnotherThreadCloses) {
    ASSERT_EQ(open(9600, 8, 'N', 1, 0), 1);
    ASSERT_NE(COM_RxBuffer_Clear(t_.port), 0);
    const auto start = Clock::now();
    // Closing from another thread must wake the waiter, which then reports false.
    std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(300));
        COM_Close(t_.port);
    });
    EXPECT_FALSE(WaitRxEvent(t_.port));
    const long took = ms_since(start);
    closer.join();
    EXPECT_LE(took, 300 + kLateMarginMs);
    // The close by the other thread must hold after the wait ends.
    EXPECT_FALSE(IsOpened(t_.port));
}

// ---- Exclusive open. ----

TEST_F(RealTty, ASecondOpenOfTheDeviceIsRefusedUntilTheFirstCloses) {
    ASSERT_EQ(open(9600, 8, 'N', 1, 0), 1);
    // Points the spare COM number at the same device node, so the second COM_Open reaches the
    // device the first one holds.
    ASSERT_EQ(::setenv(("TARVEX_COM" + std::to_string(kSpareCom)).c_str(), t_.device.c_str(), 1), 0);
    COM_Initialize(kSpareCom, 9600, 8, 'N', 1, 0);
    EXPECT_EQ(COM_Open(kSpareCom), 0) << "the device was opened twice";
    COM_Close(kSpareCom);
    COM_Close(t_.port);
    // Once the first port is closed, the spare number must open the same device.
    EXPECT_EQ(COM_Open(kSpareCom), 1) << "the close did not give the device back";
    COM_Close(kSpareCom);
}

// ---- Every line setting, as the driver holds it. ----

struct LineCase {
    const char* name;
    int baud;
    int data_bits;
    char parity;
    int stop_bits;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineSettings : public RealTty, public testing::WithParamInterface<LineCase> {};

TEST_P(LineSettings, TheDriverHoldsWhatWasAskedFor) {
    const auto& c = GetParam();
    // T of 0 is enough here; only the settings held by the driver are checked.
    ASSERT_EQ(open(c.baud, c.data_bits, c.parity, c.stop_bits, 0), 1);
    // Reads back through a descriptor of its own, not the library's, so the values come from the
    // driver itself.
    const auto line = guest_checks::read_driver_line(t_.device);
    ASSERT_TRUE(line) << t_.device << " gave no line settings";
    // Compared as a number because TCGETS2 reports the speed directly.
    EXPECT_EQ(line->baud, static_cast<std::uint32_t>(c.baud));
    EXPECT_EQ(line->data_bits, c.data_bits);
    EXPECT_EQ(line->parity, c.parity);
    EXPECT_EQ(line->stop_bits, c.stop_bits);
}

// 57600_8M1 covers mark parity, read back through CMSPAR with PARODD; 9600_7O2 covers CS7, PARODD
// and CSTOPB together.
INSTANTIATE_TEST_SUITE_P(Table, LineSettings,
                         testing::Values(LineCase{"B1200_8N1", 1200, 8, 'N', 1}, LineCase{"B9600_8N1", 9600, 8, 'N', 1},
                                         LineCase{"B19200_8E1", 19200, 8, 'E', 1},
                                         LineCase{"B38400_8O1", 38400, 8, 'O', 1},
                                         LineCase{"B57600_8M1", 57600, 8, 'M', 1},
                                         LineCase{"B115200_8N1", 115200, 8, 'N', 1},
                                         LineCase{"B9600_8N2", 9600, 8, 'N', 2}, LineCase{"B9600_7E1", 9600, 7, 'E', 1},
                                         LineCase{"B9600_7O2", 9600, 7, 'O', 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Settings a driver refuses: COM_Open gives -1 and the port stays closed. ----

struct RefusalCase {
    const char* name;
    const char* driver;
    int baud;
    int data_bits;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedSettings : public RealTty, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedSettings, OpenGivesMinusOneAndThePortStaysClosed) {
    const auto& c = GetParam();
    // Each refusal belongs to one driver; on any other driver the same settings may be accepted,
    // so the case is skipped.
    if (t_.driver != c.driver) GTEST_SKIP() << "a refusal of " << c.driver << ", this is " << t_.driver;
    EXPECT_EQ(open(c.baud, c.data_bits, 'N', 1, 0), -1);
    EXPECT_FALSE(IsOpened(t_.port));
    // The port must still open at ordinary settings after the refused attempt.
    EXPECT_EQ(open(9600, 8, 'N', 1, 0), 1) << "a refusal left the device unusable";
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedSettings,
                         testing::Values(RefusalCase{"FtdiSixDataBits", "ftdi_sio", 9600, 6},
                                         RefusalCase{"Uart16550At256000", "serial8250", 256000, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Low latency: on while open, as found after the close. ----

struct LatencyCase {
    const char* name;
    bool found_on;
};

void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class LowLatency : public RealTty, public testing::WithParamInterface<LatencyCase> {};

TEST_P(LowLatency, OnWhileOpenAndAsFoundAfterTheClose) {
    const auto& c = GetParam();
    // The flag as found before the test; empty means the driver has no serial settings to check.
    const auto at_boot = guest_checks::read_low_latency(t_.device);
    if (!at_boot) GTEST_SKIP() << t_.driver << " has no serial settings";
    // Puts the flag into the case's starting state, off or on, before the library opens the port.
    ASSERT_TRUE(guest_checks::write_low_latency(t_.device, c.found_on));
    // Empty where the device has no latency_timer file; the checks below then expect it to stay
    // empty.
    const auto timer_found = guest_checks::read_latency_timer(t_.device);

    ASSERT_EQ(open(9600, 8, 'N', 1, 0), 1);
    // Whatever the starting state, the flag must be on while the library holds the port.
    EXPECT_EQ(guest_checks::read_low_latency(t_.device), true);
    if (timer_found) {
        EXPECT_EQ(guest_checks::read_latency_timer(t_.device), 1) << "the adapter still holds replies back";
    }
    COM_Close(t_.port);
    // After the close the flag must be back to the state set above, not simply cleared.
    EXPECT_EQ(guest_checks::read_low_latency(t_.device), c.found_on) << "the close changed the driver's flag";
    // The timer must also read as before the open, including staying empty when there was none.
    EXPECT_EQ(guest_checks::read_latency_timer(t_.device), timer_found);

    // Restores the state found at boot for the tests that follow; reached only when no ASSERT
    // above has stopped the test.
    guest_checks::write_low_latency(t_.device, *at_boot);
}

INSTANTIATE_TEST_SUITE_P(Table, LowLatency,
                         testing::Values(LatencyCase{"FoundOffIsPutBack", false}, LatencyCase{"FoundOnStaysOn", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
