// Listing serial devices and probing them for a reader.
#include "port_commands.h"

#include <nlohmann/json.hpp>
#include <orvel.h>
#include <tarvex.h>

#include <ostream>
#include <sstream>
#include <vector>

#include "argument_parsing.h"
#include "exit_status.h"
#include "serial_port_listing.h"

namespace orvel::tool {
namespace {

constexpr int kMaxPort = 200;

// "1,3,5" as COM numbers, each checked.
std::vector<int> parse_port_list(const std::string& text) {
    // Splits on commas with getline, so "1,3," yields ports 1 and 3: the trailing comma adds no
    // item. An empty text yields no items, and that throws below.
    std::vector<int> ports;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        ports.push_back(static_cast<int>(parse_integer("--ports", item, 0, kMaxPort)));
    }
    if (ports.empty()) throw ArgumentError(kExitUsage, "--ports needs at least one COM number, such as 1,3.");
    return ports;
}

// reader_status is counted as a reader as well, just as reader is.
enum class Answer { reader, reader_status, silent, send_failed, not_opened };

struct ProbeResult {
    int port = 0;
    std::string device;
    Answer answer = Answer::silent;
    std::string detail;
};

// Both kinds of reader answer print "reader". The return after the switch covers a value outside
// the enum.
const char* answer_word(Answer a) {
    switch (a) {
        case Answer::reader: return "reader";
        case Answer::reader_status: return "reader";
        case Answer::silent: return "silent";
        case Answer::send_failed: return "send-failed";
        case Answer::not_opened: return "not-opened";
    }
    return "silent";
}

ProbeResult probe_port(const LineSettings& base, int port) {
    LineSettings line = base;
    line.port = port;
    ProbeResult result{port, device_path_for(port), Answer::silent, {}};
    // Every probe sets up 8N1 at the given rate first. COM_Open returns 1 for success. A 0 while
    // the port is still open means it opened but was not configured, so it is closed again.
    COM_Initialize(port, line.baud, 8, 'N', 1, line.read_timeout_ms);
    const int opened = COM_Open(port);
    if (opened != 1) {
        const bool left_open = opened == 0 && IsOpened(port);
        if (left_open) COM_Close(port);
        result.answer = Answer::not_opened;
        result.detail = port_open_failure_sentence(line, open_failure_for(opened, left_open));
        return result;
    }
    // The codes from Gcr400PowerOn are read as the detail texts say. Any code not listed leaves
    // the answer silent.
    switch (Gcr400PowerOn(port)) {
        case 0:
            result.answer = Answer::reader;
            result.detail = "a reader answered and powered the card up";
            break;
        case 3:
            result.answer = Answer::reader_status;
            result.detail = "a reader answered, with a status other than success (no card in it?)";
            break;
        case 1:
            result.answer = Answer::send_failed;
            result.detail = "the power-up command could not be sent";
            break;
        default: result.detail = "no reader answered at " + std::to_string(line.baud) + " baud"; break;
    }
    // The card is powered off only after a reader has answered. Each port that opened is closed
    // before the next is tried.
    if (result.answer == Answer::reader || result.answer == Answer::reader_status) Gcr400PowerOff(port);
    COM_Close(port);
    return result;
}

}  // namespace

int run_probe(const std::string& port_list, const LineSettings& line, bool json, std::ostream& out) {
    std::vector<int> ports;
    if (!port_list.empty()) {
        ports = parse_port_list(port_list);
    } else {
        // With no --ports, only listed devices that have a COM number are tried.
        for (const auto& p : list_serial_ports()) {
            if (p.com) ports.push_back(*p.com);
        }
    }
    if (ports.empty()) {
        throw ArgumentError(
            kExitUsage, "no serial device of this machine has a COM number; name the ports to try with --ports 1,3.");
    }
    bool found = false;
    // Every port is probed, even after a reader has been found. The status is kExitOk when any of
    // them answered as a reader.
    for (int port : ports) {
        const ProbeResult r = probe_port(line, port);
        const bool reader = r.answer == Answer::reader || r.answer == Answer::reader_status;
        found = found || reader;
        if (json) {
            out << nlohmann::ordered_json{{"port", r.port},
                                          {"device", r.device},
                                          {"answer", answer_word(r.answer)},
                                          {"reader", reader},
                                          {"detail", r.detail}}
                       .dump()
                << '\n';
        } else {
            out << "COM" << r.port << " (" << r.device << "): " << r.detail << '\n';
        }
    }
    return found ? kExitOk : kExitCommandFailed;
}

// Always returns kExitOk, even when no device is listed.
int run_ports(bool json, std::ostream& out) {
    const auto ports = list_serial_ports();
    if (json) {
        out << ports_json(ports).dump() << '\n';
    } else {
        print_ports(out, ports);
    }
    return kExitOk;
}

}  // namespace orvel::tool
