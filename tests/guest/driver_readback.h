// What a serial driver itself holds for a device, read on a descriptor of
// its own beside the library's: the line settings (termios2), the serial
// flags (TIOCGSERIAL) and, for a USB adapter, its latency timer in sysfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace guest_checks {

struct DriverLine {
    std::uint32_t baud = 0;
    int data_bits = 0;
    char parity = '?';  // N, O, E, M or S
    int stop_bits = 0;
};

// The line as the driver reports it; empty when the device does not open.
std::optional<DriverLine> read_driver_line(const std::string& device);

// ASYNC_LOW_LATENCY of the device; empty when the driver has no serial
// settings or the device does not open.
std::optional<bool> read_low_latency(const std::string& device);
// Sets or clears ASYNC_LOW_LATENCY by hand, as another program would.
bool write_low_latency(const std::string& device, bool on);

// /sys/class/tty/<name>/device/latency_timer in ms; empty where there is none.
std::optional<int> read_latency_timer(const std::string& device);

}  // namespace guest_checks
