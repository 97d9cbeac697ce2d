// Two readers on two lines, driven from two threads at once through one
// copy of the driver (it tells pcscd it is thread-safe): each reads its own
// card's serial number. Also run under ThreadSanitizer (label concurrency).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ifd_driver.h"
#include "sim/simulator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::driver;

constexpr DWORD kT0 = 0;

// Powers the card up and reads its serial number `rounds` times; the last
// answer, or nothing on the first failure.
Bytes read_serials(DWORD lun, int rounds) {
    std::array<UCHAR, MAX_ATR_SIZE> atr{};
    DWORD atr_length = atr.size();
    if (driver().power(lun, IFD_POWER_UP, atr.data(), &atr_length) != IFD_SUCCESS) return {};
    Bytes last;
    for (int i = 0; i < rounds; ++i) {
        UCHAR apdu[] = {0x80, 0xC0, 0x02, 0xA1, 0x08};
        std::array<UCHAR, 32> rx{};
        DWORD length = rx.size();
        SCARD_IO_HEADER t0{kT0, 0};
        if (driver().transmit(lun, t0, apdu, sizeof apdu, rx.data(), &length, nullptr) != IFD_SUCCESS) return {};
        last.assign(rx.begin(), rx.begin() + length);
    }
    return last;
}

TEST(IfdTwoReaders, SideBySide) {
    const std::array<Bytes, 2> serials = {Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17},
                                          Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}};
    std::vector<std::unique_ptr<sim::Simulator>> simulators;
    const std::array<DWORD, 2> luns = {0x00A00000, 0x00A10000};
    for (std::size_t i = 0; i < 2; ++i) {
        sim::SimulatorOptions options;
        std::copy(serials[i].begin(), serials[i].end(), options.card.serial.begin());
        simulators.push_back(std::make_unique<sim::Simulator>(std::move(options)));
    }
    // Opened side by side too: each picks a port and maps it.
    std::array<RESPONSECODE, 2> opened{};
    {
        std::array<std::thread, 2> threads;
        for (std::size_t i = 0; i < 2; ++i) {
            threads[i] = std::thread([&, i] {
                const std::string name = simulators[i]->slave_path() + ":9600-8N1-100ms";
                opened[i] = driver().create_by_name(luns[i], const_cast<char*>(name.c_str()));
            });
        }
        for (auto& t : threads) t.join();
    }
    ASSERT_EQ(opened[0], IFD_SUCCESS);
    ASSERT_EQ(opened[1], IFD_SUCCESS);

    std::array<Bytes, 2> got;
    {
        std::array<std::thread, 2> threads;
        for (std::size_t i = 0; i < 2; ++i) {
            threads[i] = std::thread([&, i] { got[i] = read_serials(luns[i], 20); });
        }
        for (auto& t : threads) t.join();
    }
    for (std::size_t i = 0; i < 2; ++i) {
        Bytes expected = serials[i];
        expected.insert(expected.end(), {0x90, 0x00});
        EXPECT_EQ(got[i], expected) << "reader " << i;
        EXPECT_EQ(driver().close(luns[i]), IFD_SUCCESS);
    }
}

}  // namespace
