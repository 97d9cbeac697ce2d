// Threads on the shipped library: sixteen ports at once, one port from two
// threads, a port reopened while a read on it is still ending, and the CRC
// tables filled while other threads compute. Labelled concurrency: the tsan
// preset runs these under ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "tarvex.h"

namespace {

using testing_support::map_port;
using testing_support::PtyPair;

TEST(Concurrency, SixteenPortsAtOnce) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 10;
    constexpr int kFirstPort = 100;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    for (int i = 0; i < kThreads; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        map_port(kFirstPort + i, ptys.back()->slave_path());  // before any thread reads the environment
        COM_Initialize(kFirstPort + i, 115200, 8, 'N', 1, 200);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const int port = kFirstPort + i;
            PtyPair& pty = *ptys[static_cast<std::size_t>(i)];
            for (int round = 0; round < kRounds; ++round) {
                if (COM_Open(port) != 1) {
                    ++failures;
                    continue;
                }
                const std::array<unsigned char, 2> out{static_cast<unsigned char>(i),
                                                       static_cast<unsigned char>(round)};
                if (!COM_Write(port, out.data(), 2)) ++failures;
                const auto echoed = pty.read_master(2, std::chrono::milliseconds(2000));
                pty.write_master(echoed);
                std::array<unsigned char, 2> in{};
                if (!COM_Read(port, in.data(), 2) || in != out) ++failures;
                COM_Close(port);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(Concurrency, OnePortOpenedAndClosedFromTwoThreads) {
    constexpr int kPort = 120;
    constexpr int kRounds = 50;
    PtyPair pty;
    map_port(kPort, pty.slave_path());
    COM_Initialize(kPort, 9600, 8, 'N', 1, 100);
    for (int round = 0; round < kRounds; ++round) {
        std::array<int, 2> opened{};
        std::latch go(2);
        std::array<std::thread, 2> threads;
        for (std::size_t i = 0; i < 2; ++i) {
            threads[i] = std::thread([&, i] {
                go.arrive_and_wait();
                opened[i] = COM_Open(kPort);
                COM_Close(kPort);  // the first of the two closes, the second finds it closed
            });
        }
        for (auto& t : threads) t.join();
        std::ranges::sort(opened);
        // The loser either found the port open (-99) or came after both
        // closes had run and opened it itself (1); never a busy device (0).
        ASSERT_TRUE(opened == (std::array<int, 2>{-99, 1}) || opened == (std::array<int, 2>{1, 1}))
            << "round " << round << ": " << opened[0] << ", " << opened[1];
        ASSERT_FALSE(IsOpened(kPort));
    }
    ASSERT_EQ(COM_Open(kPort), 1) << "the device was released";
    COM_Close(kPort);
}

// The scheduler state of one of this process's threads ('R', 'S', ...), or
// nothing when /proc does not show it.
std::optional<char> thread_state(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto name_end = stat.rfind(')');  // the command name may hold spaces and parentheses
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return std::nullopt;
    return stat[name_end + 2];
}

TEST(Concurrency, ReopenRightAfterClosingUnderAPendingRead) {
    constexpr int kPort = 121;
    constexpr int kRounds = 50;
    constexpr int kLongReadMs = 60000;
    constexpr auto kBlockLimit = std::chrono::seconds(10);
    constexpr int kAsleepLooks = 3;
    PtyPair pty;
    map_port(kPort, pty.slave_path());
    COM_Initialize(kPort, 9600, 8, 'N', 1, kLongReadMs);
    ASSERT_EQ(COM_Open(kPort), 1);
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<pid_t> reader_tid{0};
        bool stale_read = true;
        std::thread reader([&] {
            reader_tid = gettid();
            unsigned char byte = 0;
            stale_read = COM_Read(kPort, &byte, 1);
        });
        // Close only once the read sleeps in the device: a read that began
        // after the reopen would rightly take the byte sent below. Asleep on
        // several looks in a row, not in a brief wait on its way there (an
        // emulator's own locks).
        while (reader_tid.load() == 0) std::this_thread::yield();
        const auto until = std::chrono::steady_clock::now() + kBlockLimit;
        std::optional<char> state;
        int asleep = 0;
        while (asleep < kAsleepLooks && std::chrono::steady_clock::now() < until) {
            state = thread_state(reader_tid.load());
            if (!state) break;
            asleep = *state == 'S' ? asleep + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (asleep < kAsleepLooks) {
            COM_Close(kPort);
            reader.join();
            if (!state) GTEST_SKIP() << "/proc does not show the reading thread's state";
            FAIL() << "round " << round << ": the read never blocked";
        }
        COM_Close(kPort);
        const int reopened = COM_Open(kPort);
        reader.join();
        ASSERT_EQ(reopened, 1) << "round " << round << ": the device was still held by the ending read";
        ASSERT_FALSE(stale_read) << "round " << round;
        const auto sent = static_cast<unsigned char>(round);
        pty.write_master(std::array<std::uint8_t, 1>{sent});
        unsigned char received = 0;
        ASSERT_TRUE(COM_Read(kPort, &received, 1)) << "round " << round << ": the byte went to the closed open";
        ASSERT_EQ(received, sent) << "round " << round;
    }
    COM_Close(kPort);
}

// Reads served from the read-ahead buffer take no lock: a close from another
// thread in the middle of them must wait for the one copying, end the rest,
// and leave every byte taken in order (ASan and TSan see a buffer used
// after its device was released).
TEST(Concurrency, CloseWhileAnotherThreadReadsFromTheBuffer) {
    constexpr int kPort = 122;
    constexpr int kRounds = 20;
    constexpr std::size_t kBytes = 3000;
    constexpr int kStartAfter = 200;
    PtyPair pty;
    map_port(kPort, pty.slave_path());
    COM_Initialize(kPort, 115200, 8, 'N', 1, 200);
    std::vector<std::uint8_t> pattern(kBytes);
    for (std::size_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<std::uint8_t>(i % 251);
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(COM_Open(kPort), 1) << "round " << round;
        pty.write_master(pattern);
        std::atomic<int> taken{0};
        std::atomic<bool> out_of_order{false};
        std::thread reader([&] {
            unsigned char byte = 0;
            for (std::size_t i = 0; i < kBytes && COM_Read(kPort, &byte, 1); ++i) {
                if (byte != pattern[i]) out_of_order = true;
                ++taken;
            }
        });
        while (taken.load() < kStartAfter) std::this_thread::yield();
        COM_Close(kPort);
        reader.join();
        ASSERT_FALSE(out_of_order.load()) << "round " << round;
        unsigned char byte = 0;
        ASSERT_FALSE(COM_Read(kPort, &byte, 1)) << "round " << round << ": a read after the close";
        pty.drain_master(std::chrono::milliseconds(5));
    }
}

TEST(Concurrency, CrcTablesFilledWhileOtherThreadsCompute) {
    // "123456789": CRC-16 0x31C3, CRC-32 register 0x2DFD2D88, once filled.
    constexpr std::array<unsigned char, 9> kText = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    std::atomic<bool> filled{false};
    std::atomic<int> wrong_after_fill{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> computing;
    for (int i = 0; i < 3; ++i) {
        computing.emplace_back([&] {
            while (!stop.load()) {
                const bool was_filled = filled.load();
                std::array<unsigned char, 13> block{};
                std::copy(kText.begin(), kText.end(), block.begin());
                Make_CRC(block.data(), 9);
                const bool crc16_ok = block[9] == 0x31 && block[10] == 0xC3;
                Make_CRC32(block.data(), 9);
                const bool crc32_ok = block[9] == 0x2D && block[10] == 0xFD && block[11] == 0x2D && block[12] == 0x88;
                if (was_filled && !(crc16_ok && crc32_ok)) ++wrong_after_fill;
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        make_crc_table();
        make_crc32_table();
        filled = true;  // refills write the same values: later results must be right
    }
    stop = true;
    for (auto& t : computing) t.join();
    EXPECT_EQ(wrong_after_fill.load(), 0);
}

}  // namespace
