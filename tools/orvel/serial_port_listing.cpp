// Reading /sys/class/tty and /dev/serial/by-id. Every path is resolved by
// hand from the links sysfs keeps (class entry, device, driver), so the
// listing reads the same under a mocked /sys as on the machine.
#include "serial_port_listing.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <orvel_common/device_names.h>

#include "port_line.h"

#ifndef _WIN32
// Walked by find_com, which reads every variable in the environment rather than asking for
// particular names.
extern char** environ;  // the C library declares it under _WIN32
#endif

namespace orvel::tool {
namespace {

namespace fs = std::filesystem;

using common::kMaxPort;
const fs::path kClassTty = "/sys/class/tty";
const fs::path kById = "/dev/serial/by-id";

// Matches only at position 0; an empty prefix always matches.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// A name matches when a known prefix is followed by one or more digits and nothing else: "ttyUSB0"
// matches, while "ttyS", "ttyUSB0a" and "ttySAC0" do not.
bool is_serial_name(const std::string& name) {
    for (std::string_view prefix : {"ttyS", "ttyUSB", "ttyACM", "ttyAMA"}) {
        if (starts_with(name, prefix) && name.size() > prefix.size() &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            return true;
        }
    }
    return false;
}

// The first line of a sysfs attribute, or nothing.
std::optional<std::string> attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    // An empty or missing file makes getline fail, and that yields nullopt. Trailing spaces are
    // stripped so that numbers parse.
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

// The whole text must be a decimal int: "12" parses, but "12x" and "" do not. from_chars also
// accepts a leading minus.
std::optional<int> number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    int value = 0;
    const auto* end = text->data() + text->size();
    const auto [p, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc{} || p != end) return std::nullopt;
    return value;
}

// Where the link at `link` points, as a normal absolute path.
std::optional<fs::path> follow(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    // A relative target is resolved against the link's own directory, so "../../devices/x/ttyUSB0"
    // under /sys/class/tty becomes /sys/devices/x/ttyUSB0.
    return (target.is_absolute() ? target : link.parent_path() / target).lexically_normal();
}

// The driver bound to the device or, for the serial core's own port and
// controller devices, to the first ancestor that has a real one.
std::string driver_of(fs::path device) {
    // The walk stops at /sys/devices or at the root ("/" has no relative path), so it never leaves
    // the device tree.
    for (; device.has_relative_path() && device != "/sys/devices"; device = device.parent_path()) {
        if (auto driver = follow(device / "driver")) {
            const std::string name = driver->filename().string();
            // A "port" or "ctrl" driver is passed over, and the walk goes on upward to the
            // hardware driver, such as the 8250 or USB one.
            if (name != "port" && name != "ctrl") return name;
        }
    }
    return {};
}

// The USB device the port hangs off: the nearest ancestor with idVendor.
std::optional<fs::path> usb_device_of(fs::path device) {
    // The same bounded walk upward as driver_of; the first ancestor with an idVendor file is the
    // USB device.
    for (; device.has_relative_path() && device != "/sys/devices"; device = device.parent_path()) {
        std::error_code ec;
        if (fs::exists(device / "idVendor", ec)) return device;
    }
    return std::nullopt;
}

std::string by_id_name(const std::string& name) {
    std::error_code ec;
    // A missing by-id directory sets ec and yields an empty loop. The first link whose target
    // filename equals the tty name wins, in directory order.
    for (const auto& entry : fs::directory_iterator(kById, ec)) {
        std::error_code link_ec;
        const fs::path target = fs::read_symlink(entry.path(), link_ec);
        if (!link_ec && target.filename() == name) return entry.path().string();
    }
    return {};
}

// The COM number whose TARVEX_COM<n> names this device (directly or by a
// link to it), else the serial library's default COM<k+1> for ttyS<k>
// when no variable moved that number elsewhere.
void find_com(SerialPortEntry& port) {
    std::optional<int> best;
    // Each entry has the form NAME=VALUE. Entries without '=' or without the variable prefix are
    // skipped.
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        constexpr std::string_view kPrefix = common::kPortVariablePrefix;
        const auto equals = entry.find('=');
        if (!starts_with(entry, kPrefix) || equals == std::string::npos) continue;
        // The digits between the prefix and '=' give the COM number: "TARVEX_COM3=/dev/ttyUSB0"
        // gives 3. A suffix that is not numeric, or a number outside 0..kMaxPort, is ignored.
        const auto n = number(entry.substr(kPrefix.size(), equals - kPrefix.size()));
        if (!n || *n < 0 || *n > kMaxPort) continue;
        const std::string value = entry.substr(equals + 1);
        std::error_code ec;
        const fs::path target = fs::read_symlink(value, ec);
        // A variable names this port by its /dev path, by its by-id path, or by any link whose
        // target filename is the tty name.
        const bool names_it = value == port.device || (!port.by_id.empty() && value == port.by_id) ||
                              (!ec && target.filename() == port.name);
        // When several variables name the same device, the lowest COM number is reported.
        if (names_it && (!best || *n < *best)) best = n;
    }
    if (best) {
        port.com = best;
        port.com_source = common::port_variable(*best);
        return;
    }
    if (starts_with(port.name, "ttyS")) {
        const auto k = number(port.name.substr(4));
        // ttyS<k> defaults to COM<k+1> only while device_path_for still maps that number to
        // /dev/ttyS<k>: ttyS2 is COM3 unless TARVEX_COM3 points elsewhere.
        if (k && *k + 1 <= kMaxPort && device_path_for(*k + 1) == port.device) {
            port.com = *k + 1;
            port.com_source = "default";
        }
    }
}

std::optional<SerialPortEntry> describe_port(const std::string& name) {
    const auto entry = follow(kClassTty / name);
    if (!entry) return std::nullopt;
    const auto device = follow(*entry / "device");
    if (!device) return std::nullopt;  // a virtual terminal, not a line
    // The 8250 driver registers every possible ttyS; the empty ones say type 0.
    if (starts_with(name, "ttyS")) {
        const auto type = number(attribute(*entry / "type"));
        // Only a type of exactly 0 drops the port; a type that is missing or unreadable keeps it.
        if (type && *type == 0) return std::nullopt;
    }
    SerialPortEntry port;
    port.name = name;
    port.device = "/dev/" + name;
    port.driver = driver_of(*device);
    if (const auto usb = usb_device_of(*device)) {
        port.vendor_id = attribute(*usb / "idVendor").value_or("");
        port.product_id = attribute(*usb / "idProduct").value_or("");
        port.manufacturer = attribute(*usb / "manufacturer").value_or("");
        port.product = attribute(*usb / "product").value_or("");
        port.serial_number = attribute(*usb / "serial").value_or("");
    }
    // Only adapters that expose latency_timer get a value; for all others it stays empty.
    port.latency_ms = number(attribute(*device / "latency_timer"));
    port.by_id = by_id_name(name);
    find_com(port);
    return port;
}

}  // namespace

std::vector<SerialPortEntry> list_serial_ports() {
    std::vector<SerialPortEntry> ports;
    std::error_code ec;
    // Elsewhere than Linux there is no /sys/class/tty: the loop finds nothing.
    for (const auto& entry : fs::directory_iterator(kClassTty, ec)) {
        const std::string name = entry.path().filename().string();
        if (!is_serial_name(name)) continue;
        if (auto port = describe_port(name)) ports.push_back(std::move(*port));
    }
    // The sort is by plain string order, so "ttyS10" comes before "ttyS2".
    std::ranges::sort(ports, [](const auto& a, const auto& b) { return a.name < b.name; });
    return ports;
}

std::string latency_udev_rule(const std::string& driver) {
    // An empty driver falls back to ftdi_sio in the rule.
    return "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"" +
           (driver.empty() ? std::string("ftdi_sio") : driver) + "\", ATTR{latency_timer}=\"1\"";
}

void print_ports(std::ostream& out, const std::vector<SerialPortEntry>& ports) {
    if (ports.empty()) {
        out << "No serial devices found in /sys/class/tty.\n";
        return;
    }
    for (const auto& p : ports) {
        out << p.device;
        if (!p.driver.empty()) out << "  driver " << p.driver;
        if (!p.vendor_id.empty()) out << "  USB " << p.vendor_id << ':' << p.product_id;
        out << '\n';
        if (!p.manufacturer.empty() || !p.product.empty()) {
            out << "  " << p.manufacturer << (p.manufacturer.empty() ? "" : " ") << p.product << '\n';
        }
        if (!p.serial_number.empty()) out << "  serial number " << p.serial_number << '\n';
        if (!p.by_id.empty()) out << "  by-id " << p.by_id << '\n';
        if (p.com) {
            // A variable-sourced number shows the variable's name, while "default" is printed as
            // "the default".
            out << "  COM" << *p.com << " (" << (p.com_source == "default" ? "the default" : p.com_source) << ")\n";
        } else {
            // The suggested value is the by-id path when there is one, since it survives
            // re-plugging; otherwise it is the /dev path.
            out << "  no COM number: open it as COMn with TARVEX_COMn=" << (p.by_id.empty() ? p.device : p.by_id)
                << '\n';
        }
        if (p.latency_ms) {
            out << "  latency_timer " << *p.latency_ms << " ms\n";
            // With kLowLatencyMs at 1, a common 16 ms timer triggers the warning and the rule.
            if (*p.latency_ms > kLowLatencyMs) {
                out << "  warning: the adapter holds every reply up to " << *p.latency_ms
                    << " ms. The serial library asks for low latency at each open; to set it for good, put this line "
                       "in\n"
                       "  /etc/udev/rules.d/99-serial-latency.rules and plug the adapter in again:\n"
                       "    "
                    << latency_udev_rule(p.driver) << '\n';
            }
        }
    }
}

nlohmann::ordered_json ports_json(const std::vector<SerialPortEntry>& ports) {
    auto list = nlohmann::ordered_json::array();
    // Empty strings become JSON null, so every key is always present.
    auto text_or_null = [](const std::string& s) {
        return s.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(s);
    };
    for (const auto& p : ports) {
        nlohmann::ordered_json j;
        j["device"] = p.device;
        j["driver"] = text_or_null(p.driver);
        j["vendor_id"] = text_or_null(p.vendor_id);
        j["product_id"] = text_or_null(p.product_id);
        j["manufacturer"] = text_or_null(p.manufacturer);
        j["product"] = text_or_null(p.product);
        j["serial_number"] = text_or_null(p.serial_number);
        j["by_id"] = text_or_null(p.by_id);
        j["com"] = p.com ? nlohmann::ordered_json(*p.com) : nlohmann::ordered_json();
        j["com_source"] = text_or_null(p.com_source);
        j["latency_timer_ms"] = p.latency_ms ? nlohmann::ordered_json(*p.latency_ms) : nlohmann::ordered_json();
        // latency_warning is always a boolean, while udev_rule appears only when the warning is
        // true.
        j["latency_warning"] = p.latency_ms && *p.latency_ms > kLowLatencyMs;
        if (p.latency_ms && *p.latency_ms > kLowLatencyMs) j["udev_rule"] = latency_udev_rule(p.driver);
        list.push_back(std::move(j));
    }
    return nlohmann::ordered_json{{"ports", list}};
}

}  // namespace orvel::tool
