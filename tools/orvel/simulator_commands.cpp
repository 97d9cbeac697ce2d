// The Linux build of orvel: the built-in simulated reader and card (--sim,
// --trace, --pace, demo), the machine's own ports (ports, probe) and the
// recording spy with its decoder (spy, trace).
#include <sim/card_state.h>

#include <algorithm>
#include <iostream>
#include <string_view>

#include "argument_parsing.h"
#include "build_commands.h"
#include "demo_session.h"
#include "exit_status.h"
#include "line_record_commands.h"
#include "line_tap.h"
#include "port_commands.h"
#include "simulated_line.h"

namespace orvel::tool {

namespace {

// What --sim and the demo start with, from the simulator itself.
std::string simulated_card_text() {
    // The help text is built from the simulator's own default card, so it follows whatever that
    // card holds.
    const sim::CardState card = sim::default_card();
    auto hex = [](const auto& bytes) { return to_hex(bytes.data(), bytes.size()); };
    return "The simulator's card (--sim, demo): serial number " + hex(card.serial) + ", authentication keys " +
           hex(card.auth_key_a) + " / " + hex(card.auth_key_b) + ",\nMAC keys " + hex(card.mac_key_a) + " / " +
           hex(card.mac_key_b) + ", balance " + std::to_string(card.balance) +
           ";\nfiles 3F01 (application), 0003 card data, 0004 free data, 0005 purse value. It starts powered off.\n";
}

int run_demo_command(const Arguments& a, const Session& s) {
    // The accepted range is 0 to 1000000, and 0 means no exchange is refused.
    const auto refused =
        static_cast<std::size_t>(parse_integer("--refuse-exchange", a.text("--refuse-exchange"), 0, 1000000));
    return run_demo({s.line, s.global.trace, s.global.json, s.global.pace, refused}, s.out, std::cerr);
}

// ports and probe work on the machine's own ports, never on the simulator.
void refuse_simulator_options(std::string_view name, const GlobalOptions& g) {
    // Any one of the three flags is enough for the usage error, which is thrown rather than
    // returned.
    if (g.sim || g.trace || g.pace) {
        throw ArgumentError(
            kExitUsage,
            std::string(name) + " works on the machine's own ports: --sim, --trace and --pace do not apply.");
    }
}

int run_ports_command(const Arguments&, const Session& s) {
    refuse_simulator_options("ports", s.global);
    return run_ports(s.global.json, s.out);
}

int run_probe_command(const Arguments& a, const Session& s) {
    refuse_simulator_options("probe", s.global);
    return run_probe(a.text("--ports"), s.line, s.global.json, s.out);
}

// The option's default, 0, is no exchange: the help does not show it.
OptionRow refuse_exchange_option() {
    OptionRow row = value_option(
        "--refuse-exchange", "let the simulated reader refuse exchange N (from 1) to show a failing step", "N", "0");
    // The row keeps its default of 0 but hides it from the help.
    row.default_in_help = false;
    return row;
}

std::vector<CommandRow> make_demo_commands() {
    return {
        {"demo",
         "Run a complete card session against the built-in simulator.",
         example("orvel demo --trace"),
         {refuse_exchange_option()},
         run_demo_command},
    };
}

std::vector<CommandRow> make_port_commands() {
    // ports lists what sysfs knows; probe sends to each port.
    return {
        {"ports",
         "List the serial devices of this machine and the COM number that opens each.",
         "Reads /sys/class/tty: UARTs with hardware behind them (ttyS*), USB serial adapters (ttyUSB*, ttyACM*)\n"
         "and on-chip UARTs (ttyAMA*), with driver, USB ids, maker, product, serial number, the stable\n"
         "/dev/serial/by-id/ name and the adapter's latency timer. Opens nothing.\n"
         "Examples:\n  orvel ports\n  orvel ports --json",
         {},
         run_ports_command},
        {"probe",
         "Try each port for a reader: powers the card up, then down again.",
         "On each port, at --baud (8 data bits, no parity, 1 stop bit), probe sends the reader's power-up\n"
         "command (Gcr400PowerOn) and waits --timeout for the reply. Where a reader answers, it sends the\n"
         "power-down command (Gcr400PowerOff) afterwards, so a card in it ends powered down. Whatever else\n"
         "is on a port receives those few bytes. Exit status 0 when a reader answered on some port, else 1.\n"
         "Examples:\n  orvel probe\n  orvel probe --ports 1,3 --baud 9600",
         {value_option("--ports",
                       "the COM numbers to try, such as 1,3,5 (default: every port listed by ports that has one)",
                       "LIST")},
         run_probe_command},
    };
}

}  // namespace

std::string program_description() {
    return "orvel: work with an electronic-purse card in a serial card reader, or run the built-in demo.\n"
           "Give one or more commands (each once); they run in order on one open port and stop at the first\n"
           "that fails.";
}

std::string program_footer() {
    return "Ports: port number n opens COMn, the device in the environment variable TARVEX_COM<n>\n"
           "(for example TARVEX_COM3=/dev/ttyUSB0), else /dev/ttyS<n-1>.\n" +
           simulated_card_text() +
           "Exit status: 0 success; 1 a card command failed; 2 usage; 3 malformed hex; 4 wrong length;\n"
           "5 value out of range; 6 port did not open; 7 simulator did not start.\n"
           "Examples:\n"
           "  orvel demo --trace\n"
           "  orvel --port 3 --baud 9600 power-on info select 3F01\n"
           "  orvel --sim --json power-on balance\n"
           "Recording the line: orvel spy [--record FILE] -- PROGRAM ARGS... runs a program under the\n"
           "recording spy of the serial library; orvel trace FILE [--json] [--pcapng OUT] decodes a record;\n"
           "orvel trace --diff A B shows where two records of one session part ways\n"
           "(see orvel spy --help, orvel trace --help).";
}

void add_build_options(CLI::App& app, GlobalOptions& global) {
    app.add_flag("--sim", global.sim, "run against the built-in simulated reader and card instead of a device");
    app.add_flag("--trace", global.trace, "also print the frames on the line, decoded (with --sim and demo)");
    app.add_flag("--pace", global.pace,
                 "with --sim and demo: the simulator answers at the line rate, as a real reader would");
}

std::span<const CommandRow> commands_before_card_commands() {
    // The function-local static is built on first use, so the returned span stays valid for the
    // rest of the program.
    static const std::vector<CommandRow> rows = make_demo_commands();
    return rows;
}

std::span<const CommandRow> commands_after_card_commands() {
    static const std::vector<CommandRow> rows = make_port_commands();
    return rows;
}

// The command name is argument 1. The line-record commands receive the arguments from that name
// on, so "orvel trace rec" runs with a count of 2, {"trace", "rec"}. Anything else returns nullopt
// so that normal parsing continues.
std::optional<int> run_before_parsing(std::span<char*> arguments) {
    if (arguments.size() < 2) return std::nullopt;
    const std::string_view name = arguments[1];
    for (const LineRecordCommand& command : line_record_commands()) {
        if (command.name == name) return command.run(static_cast<int>(arguments.size() - 1), arguments.data() + 1);
    }
    return std::nullopt;
}

// This build adds nothing to the help.
void adapt_help(CLI::App&) {}

std::unique_ptr<FrameSource> open_frame_source(const GlobalOptions& global, const LineSettings& line) {
    // A real port is seen through the tap on the card library's line.
    if (!global.sim) return std::make_unique<LineTap>();
    try {
        // The baud is passed only with --pace; without it the simulator gets 0.
        return std::make_unique<SimulatedLine>(line.port, global.pace ? static_cast<unsigned>(line.baud) : 0);
    } catch (const std::exception& e) {
        // Any exception from starting the simulator becomes an ArgumentError carrying the
        // simulator exit status and its message.
        throw ArgumentError(kExitSimulatorFailed, std::string("--sim: the simulator did not start: ") + e.what() + ".");
    }
}

}  // namespace orvel::tool
