// The USB adapter unplugged under a waiting call, inside the test guest: a
// card command in flight and a bare COM_Read with a long time-out each end
// within a second of the device vanishing, without using the CPU while they
// wait, and once the adapter is back the same COM number opens and works.
//
// The host unplugs and replugs the adapter when the guest asks with a line
// `@@host unplug` or `@@host replug` on its console (standard output here).
// The simulator on the host never answers a VERIFY (INS 20), so that
// command is the one in flight.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <orvel.h>
#include <tarvex.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kVanishedWithinMs = 1000;
constexpr int kLongTimeoutMs = 30000;

long ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

// CPU time of the calling thread.
std::chrono::microseconds thread_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) +
           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(t.tv_nsec));
}

void ask_host(const char* what) { std::cout << "\n@@host " << what << std::endl; }

bool wait_for(const std::function<bool()>& done, milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// What a call under test reports once it returned.
struct Ended {
    int result = -1;
    Clock::time_point at;
    std::chrono::microseconds cpu{};
};

struct UnplugCase {
    const char* name;
    // The call on an open port, and its result once the line is gone.
    std::function<int(int port)> call;
    int result_when_gone;
};

void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

class Unplug : public testing::TestWithParam<UnplugCase> {
protected:
    void SetUp() override {
        const char* port = std::getenv("ORVEL_GUEST_PORT");
        const char* unplug = std::getenv("ORVEL_GUEST_UNPLUG");
        if (!port || !unplug) GTEST_SKIP() << "the host does not unplug this device (ORVEL_GUEST_UNPLUG unset)";
        port_ = std::atoi(port);
        device_ = std::getenv(("TARVEX_COM" + std::to_string(port_)).c_str());
    }
    bool present() const { return ::access(device_.c_str(), F_OK) == 0; }

    int port_ = 0;
    std::string device_;
};

TEST_P(Unplug, TheCallEndsAtOnceAndTheSamePortWorksAfterTheReplug) {
    const auto& c = GetParam();
    COM_Initialize(port_, 9600, 8, 'N', 1, kLongTimeoutMs);
    ASSERT_EQ(COM_Open(port_), 1);
    std::atomic<bool> returned{false};
    auto call = std::async(std::launch::async, [&] {
        const auto cpu_before = thread_cpu();
        Ended e;
        e.result = c.call(port_);
        e.at = Clock::now();
        e.cpu = thread_cpu() - cpu_before;
        returned = true;
        return e;
    });
    std::this_thread::sleep_for(milliseconds(500));
    if (returned) {
        FAIL() << "the call ended before the unplug, with " << call.get().result << ": nothing was in flight";
    }
    const auto asked = Clock::now();
    ask_host("unplug");
    ASSERT_TRUE(wait_for([&] { return !present(); }, std::chrono::seconds(10))) << device_ << " never vanished";
    const auto vanished = Clock::now();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "still waiting 5 s after the unplug";
    const Ended e = call.get();
    const long after_vanish = ms_between(vanished, e.at);
    std::cout << "returned " << ms_between(asked, e.at) << " ms after the unplug was asked, " << after_vanish
              << " ms after the node vanished; CPU while waiting " << e.cpu.count() << " us over "
              << ms_between(asked, e.at) + 500 << " ms\n";
    EXPECT_EQ(e.result, c.result_when_gone);
    EXPECT_LE(after_vanish, kVanishedWithinMs);
    // Asleep in the kernel all along: a poll loop would burn tens of ms.
    EXPECT_LT(e.cpu, std::chrono::milliseconds(50)) << "the wait used the CPU";

    unsigned char byte = 0;
    const auto later = Clock::now();
    EXPECT_FALSE(COM_Read(port_, &byte, 1));
    EXPECT_LE(ms_between(later, Clock::now()), 200) << "a read on the vanished device waited";
    COM_Close(port_);

    ask_host("replug");
    ASSERT_TRUE(wait_for([&] { return present(); }, std::chrono::seconds(15))) << device_ << " never came back";
    int opened = 0;
    // The node appears a moment before the driver takes opens.
    wait_for(
        [&] {
            opened = COM_Open(port_);
            if (opened != 1) COM_Close(port_);
            return opened == 1;
        },
        std::chrono::seconds(5));
    ASSERT_EQ(opened, 1) << "the same COM number did not open after the replug";
    EXPECT_EQ(Gcr400PowerOn(port_), 0) << "the reader does not answer after the replug";
    Gcr400PowerOff(port_);
    COM_Close(port_);
}

INSTANTIATE_TEST_SUITE_P(Table, Unplug,
                         testing::Values(UnplugCase{"CardCommandInFlight",
                                                    [](int port) {
                                                        const std::array<unsigned char, 8> code{};
                                                        return OrvelVerify(port, 0x00, 0x00, code.data());
                                                    },
                                                    2},  // reply missing: the line is gone
                                         UnplugCase{"BareReadWithALongTimeout",
                                                    [](int port) {
                                                        unsigned char byte = 0;
                                                        return COM_Read(port, &byte, 1) ? 1 : 0;
                                                    },
                                                    0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
