// A call still running on a port when another thread closes it ends with
// false and never reaches the device opened next, whatever handle value the
// system gives that device. Two simulators, each behind its own
// line_driver.sh: one on ORVEL_QUIET_PORT that nothing is sent to, and one
// with a card on ORVEL_TEST_PORT.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "orvel.h"
#include "tarvex.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLongReadTimeoutMs = 60000;
constexpr auto kCloseAfter = 500ms;
// The stale call ends well before its own time-out would end it.
constexpr auto kEndsWithin = 10s;
constexpr unsigned char kUntouched = 0xEE;

int port_from(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? std::atoi(value) : -1;
}

enum class StaleCall { read, wait };

struct CloseCase {
    const char* name;
    StaleCall call;
    bool same_port;  // the stale call's port is opened again, else the card's port is opened next
};

constexpr CloseCase kCloseCases[] = {
    {"ReadThenNextPort", StaleCall::read, false},
    {"ReadThenSamePort", StaleCall::read, true},
    {"WaitThenNextPort", StaleCall::wait, false},
};

class CloseRace : public ::testing::TestWithParam<CloseCase> {
protected:
    void SetUp() override {
        card_port_ = port_from("ORVEL_TEST_PORT");
        quiet_port_ = port_from("ORVEL_QUIET_PORT");
        if (card_port_ < 0 || quiet_port_ < 0) GTEST_SKIP() << "needs two simulators: run through line_driver.sh";
    }
    void TearDown() override {
        if (card_port_ < 0) return;
        Gcr400PowerOff(card_port_);
        COM_Close(card_port_);
        COM_Close(quiet_port_);
    }
    int card_port_ = -1;
    int quiet_port_ = -1;
};

TEST_P(CloseRace, StaleCallEndsAndLeavesTheNextDeviceAlone) {
    const CloseCase& c = GetParam();
    const int stale_port = c.same_port ? card_port_ : quiet_port_;
    COM_Initialize(stale_port, 9600, 8, 'N', 1, kLongReadTimeoutMs);
    ASSERT_EQ(COM_Open(stale_port), 1);

    unsigned char byte = kUntouched;
    std::atomic<bool> result{true};
    std::atomic<bool> ended{false};
    std::thread stale([&] {
        result = c.call == StaleCall::read ? COM_Read(stale_port, &byte, 1) : WaitRxEvent(stale_port);
        ended = true;
    });
    std::this_thread::sleep_for(kCloseAfter);
    EXPECT_FALSE(ended) << "the call ended before the close";

    const auto closed_at = Clock::now();
    EXPECT_TRUE(COM_Close(stale_port));
    COM_Initialize(card_port_, 9600, 8, 'N', 1, 1000);
    ASSERT_EQ(COM_Open(card_port_), 1);
    // The reply's bytes are the card's: none may go to the stale call.
    EXPECT_EQ(Gcr400PowerOn(card_port_), 0);

    stale.join();
    const auto ended_after = Clock::now() - closed_at;
    EXPECT_FALSE(result) << "the stale call succeeded after its port was closed";
    EXPECT_EQ(byte, kUntouched) << "the stale read took a byte";
    EXPECT_LT(ended_after, kEndsWithin);
    EXPECT_EQ(Gcr400PowerOff(card_port_), 0);
}

INSTANTIATE_TEST_SUITE_P(Port, CloseRace, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
