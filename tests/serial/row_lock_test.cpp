// One port from two threads against the fake seam, which counts every call:
// open, close and the line configuration of a row are serialised, so a
// second COM_Open gives -99 and a second COM_Close releases nothing.
// Labelled concurrency: the tsan preset runs it under ThreadSanitizer.
#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "fake_port_fixture.h"

namespace tarvex::testing_fake {
namespace {

constexpr int kRounds = 200;

// Runs f(0) and f(1) on two threads released at the same moment. The gate
// spins rather than parks: std::latch of the MinGW build's C++ runtime can
// miss its wake-up and leave a thread waiting for good.
template <typename F>
void at_once(F f) {
    std::atomic<int> arrived{0};
    std::array<std::thread, 2> threads;
    for (int i = 0; i < 2; ++i) {
        threads[static_cast<std::size_t>(i)] = std::thread([&, i] {
            arrived.fetch_add(1);
            while (arrived.load() < 2) std::this_thread::yield();
            f(i);
        });
    }
    for (auto& t : threads) t.join();
}

using RowLock = FakePort;

TEST_F(RowLock, SecondOpenGivesMinus99AndSecondCloseReleasesNothing) {
    COM_Initialize(kPort, 9600, 8, 'N', 1, 100);
    for (int round = 0; round < kRounds; ++round) {
        fake::clear_calls();
        std::array<int, 2> opened{};
        at_once([&](int i) { opened[static_cast<std::size_t>(i)] = COM_Open(kPort); });
        std::ranges::sort(opened);
        ASSERT_EQ(opened, (std::array<int, 2>{-99, 1})) << "round " << round;
        ASSERT_EQ(fake::calls_of(Fn::CreateFileA).size(), 1u) << "round " << round;
        const os::Handle device = fake::calls_of(Fn::CreateFileA)[0].result_handle;

        std::array<bool, 2> closed{};
        at_once([&](int i) { closed[static_cast<std::size_t>(i)] = COM_Close(kPort); });
        EXPECT_EQ(closed, (std::array<bool, 2>{true, true}));
        const auto releases = fake::calls_of(Fn::CloseHandle);
        ASSERT_EQ(std::ranges::count(releases, device, &fake::Call::handle), 1) << "round " << round;
        ASSERT_EQ(fake::live_handles(), 0u) << "device and both events released, once each";
    }
}

TEST_F(RowLock, SettingRacingCloseAndReopenLeavesAConsistentRow) {
    COM_Initialize(kPort, 9600, 8, 'N', 1, 100);
    ASSERT_EQ(COM_Open(kPort), 1);
    at_once([&](int i) {
        for (int round = 0; round < kRounds; ++round) {
            if (i == 0) {
                COM_Setting(kPort, 19200, 8, 'N', 1, round % 3 == 0 ? -1 : 100);
                COM_Initialize(kPort, 9600, 8, 'N', 1, 100);
                DCB_Clear(kPort);
            } else {
                COM_Close(kPort);
                COM_Open(kPort);
                unsigned char b = 0;
                COM_Read(kPort, &b, 1);
            }
        }
    });
    COM_Close(kPort);
    EXPECT_FALSE(IsOpened(kPort));
    EXPECT_EQ(fake::live_handles(), 0u);
}

}  // namespace
}  // namespace tarvex::testing_fake
