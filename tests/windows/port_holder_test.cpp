// One side of the exclusivity checks between a Windows program under Wine
// and a native one on the same device (exclusive_access_test.sh): holds the
// port that ORVEL_TEST_PORT names, creates the file ORVEL_HOLD_READY once it
// is open, and closes it when the file ORVEL_HOLD_UNTIL appears. Skipped
// when not started by that script.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "line_scenarios.h"
#include "tarvex.h"

namespace {

// The script releases the holder within seconds; this only ends a holder
// whose script has gone.
constexpr auto kLongestHold = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(20);

TEST(PortHolder, HoldsUntilReleased) {
    const int port = line_scenarios::port_from_environment();
    const char* ready = std::getenv("ORVEL_HOLD_READY");
    const char* until = std::getenv("ORVEL_HOLD_UNTIL");
    if (port < 0 || ready == nullptr || until == nullptr) GTEST_SKIP() << "started by exclusive_access_test.sh";

    COM_Initialize(port, 9600, 8, 'N', 1, 100);
    ASSERT_EQ(COM_Open(port), 1) << "COM" << port;
    std::ofstream(std::filesystem::path(ready)) << "held\n";
    const auto give_up = std::chrono::steady_clock::now() + kLongestHold;
    while (!std::filesystem::exists(until) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(kPoll);
    }
    EXPECT_TRUE(std::filesystem::exists(until)) << "never released";
    EXPECT_TRUE(COM_Close(port));
}

}  // namespace
