// The serial devices of this machine, as sysfs describes them: real UARTs
// among ttyS* (the placeholders without hardware are left out), USB serial
// adapters (ttyUSB*, ttyACM*) and on-chip UARTs (ttyAMA*), with what the
// driver and the USB descriptors say, the stable /dev/serial/by-id/ name,
// and the COM number that opens each.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvel::tool {

struct SerialPortEntry {
    std::string name;    // ttyUSB0
    std::string device;  // /dev/ttyUSB0
    std::string driver;  // ftdi_sio, cp210x, cdc_acm, serial (8250 on PNP) ...
    // From the USB device, when the port is on one; otherwise empty.
    std::string vendor_id, product_id, manufacturer, product, serial_number;
    std::string by_id;              // /dev/serial/by-id/..., or empty
    std::optional<int> latency_ms;  // the adapter's latency_timer, when it has one
    std::optional<int> com;         // the COM number that opens it
    std::string com_source;         // "TARVEX_COM3" or "default"
};

// Every serial device sysfs lists, sorted by name.
std::vector<SerialPortEntry> list_serial_ports();

// A latency timer above this many ms is worth a warning: every reply waits
// for it in the adapter.
inline constexpr int kLowLatencyMs = 1;

// The udev rule that sets the latency timer of every adapter of this
// driver to 1 ms when it is plugged in.
std::string latency_udev_rule(const std::string& driver);

void print_ports(std::ostream& out, const std::vector<SerialPortEntry>& ports);
nlohmann::ordered_json ports_json(const std::vector<SerialPortEntry>& ports);

}  // namespace orvel::tool
