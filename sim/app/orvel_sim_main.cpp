// orvel-sim: the simulated reader and card on a fresh pseudo-terminal.
// Prints the line to export (TARVEX_COM<n>=<slave path>) and serves one client
// after another until SIGINT or SIGTERM (or, with --control, the end of its
// standard input).
#include <CLI/CLI.hpp>

#include <orvel_common/device_names.h>
#include <trace/line_decoder.h>
#include <trace/pcapng.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_channel.h"
#include "program_run.h"
#include "sim/fault_rule.h"
#include "sim/replay.h"
#include "sim/simulator.h"

namespace {

// Parses hex digits, two a byte, either case.
std::optional<sim::Bytes> parse_hex(const std::string& text) {
    // An odd length fails before any digit is read; empty text gives zero bytes, which --atr
    // accepts.
    if (text.size() % 2 != 0) return std::nullopt;
    sim::Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = text[i + j];
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else
                return std::nullopt;
            // Each digit shifts in four bits: "3f" gives 3, then (3 << 4) | 15 = 63.
            value = value << 4 | digit;
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// Parses 16 hex digits into 8 bytes.
std::optional<sim::Key8> parse_key(const std::string& text) {
    const auto bytes = parse_hex(text);
    // Exactly 16 digits: 14 or 18 digits parse as hex but still fail here.
    if (!bytes || bytes->size() != 8) return std::nullopt;
    sim::Key8 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// A CLI11 option that takes 8 bytes as 16 hex digits into target.
void add_key_option(CLI::App& app, const std::string& name, sim::Key8& target, const std::string& help) {
    // The callback runs inside app.parse, and its ValidationError makes the parse fail with exit
    // status 2. It captures target by reference, so target must outlive parsing, and it copies
    // name for the message.
    app.add_option_function<std::string>(
           name,
           [&target, name](const std::string& text) {
               auto key = parse_key(text);
               if (!key) throw CLI::ValidationError(name, "expects 16 hex digits");
               target = *key;
           },
           help)
        ->type_name("HEX");
}

// What a power-up reply carries after the reader status.
constexpr std::size_t kMaxAtrBytes = 123;

// Exit statuses, listed in --help.
constexpr int kExitStopped = 0;   // stopped by SIGINT or SIGTERM (or --help)
constexpr int kExitNoPty = 1;     // the pseudo-terminal could not be set up
constexpr int kExitUsage = 2;     // an unknown option or a bad value
constexpr int kExitDiverged = 3;  // --replay: the application parted from the record, or left some of it unused
// With a program after --, its own exit status otherwise.

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated card reader with an electronic-purse card in it, on a pseudo-terminal"};
    sim::SimulatorOptions options;
    // Used for the printed variable or the program's port; --replay replaces it with the record's
    // port.
    int port = 7;
    bool trace = false;
    // Kept apart from options and copied in after parsing, at the same point as the seed.
    std::uint32_t balance = options.card.balance;
    std::optional<std::uint64_t> seed;
    app.add_option("--port", port, "port number shown in the line to export (TARVEX_COM<port>)")
        ->check(CLI::Range(0, 200))
        ->type_name("N");
    app.add_flag("--trace", trace, "print every frame in and out, decoded, one line each");
    std::string pcapng_path;
    app.add_option("--pcapng", pcapng_path,
                   "write the APDUs and answers (and the ATR at power-up) as a pcapng capture for Wireshark")
        ->type_name("OUT");
    app.add_option("--baud", options.baud, "pace replies at this line rate (10 bits a byte); 0 = unpaced")
        ->check(CLI::Range(0u, 4'000'000u))
        ->type_name("RATE");
    add_key_option(app, "--serial", options.card.serial, "card serial number (8 bytes)");
    add_key_option(app, "--key-a", options.card.auth_key_a, "authentication key, first half");
    add_key_option(app, "--key-b", options.card.auth_key_b, "authentication key, second half");
    add_key_option(app, "--mac-key-a", options.card.mac_key_a, "MAC key, first half");
    add_key_option(app, "--mac-key-b", options.card.mac_key_b, "MAC key, second half");
    add_key_option(app, "--code-key", options.card.code_key, "key of the VERIFY code");
    app.add_option("--balance", balance, "initial purse balance")
        ->check(CLI::Range(0u, sim::kMaxBalance))
        ->type_name("N");
    // Left unset without --seed, and then passed on unset as options.random_seed.
    app.add_option("--seed", seed, "seed of the card randoms (repeatable runs)")->type_name("N");
    app.add_option_function<std::string>(
           "--atr",
           [&options](const std::string& text) {
               auto bytes = parse_hex(text);
               // Any number of bytes from 0 to 123 passes; the bytes are not checked as an answer
               // to reset.
               if (!bytes || bytes->size() > kMaxAtrBytes) {
                   throw CLI::ValidationError("--atr", "expects 0 to 123 bytes as hex digits");
               }
               options.card.answer_to_reset = std::move(*bytes);
           },
           "the card's answer to reset, sent as it is (well formed or not), 0 to 123 bytes; "
           "default 3B0453494D31")
        ->type_name("HEX");
    std::vector<sim::FaultRule> faults;
    app.add_option_function<std::vector<std::string>>(
           "--fault",
           [&faults](const std::vector<std::string>& texts) {
               // Every value given for the option is parsed here; one bad SPEC fails the whole
               // parse.
               for (const auto& text : texts) {
                   auto parsed = sim::parse_fault_rule(text);
                   if (!parsed.rule) throw CLI::ValidationError("--fault", parsed.error);
                   faults.push_back(*parsed.rule);
               }
           },
           "fault on the line, KIND[:ARG..][@WHEN], repeatable: no-reply, stall:MS[:POS], "
           "stall-twice:MS[:POS[:POS2]], cut[:POS], status:HH, wrong-mac, corrupt[:POS[:C]], late:MS; "
           "WHEN is an exchange number, next (default) or cmd=HH,cla=HH,ins=HH,times=K. "
           "Example: --fault no-reply@ins=34")
        ->type_name("SPEC");
    std::string replay_path;
    app.add_option("--replay", replay_path,
                   "answer from a spy record instead of the card model: each frame the application writes gets "
                   "the reply recorded for the same request, with its timing and faults")
        ->type_name("RECORD");
    bool no_delay = false;
    app.add_flag("--no-delay", no_delay,
                 "with --replay: send recorded replies at once, keeping only the pauses the application timed "
                 "out over");
    // Stop unless given; app.count below tells whether it was given, which the value alone cannot.
    sim::DivergenceMode on_divergence = sim::DivergenceMode::stop;
    app.add_option("--on-divergence", on_divergence,
                   "with --replay, once the application sends other than the record: stop (answer nothing more), "
                   "model (the card model answers from there) or next (go on with the next recorded reply)")
        ->transform(
            CLI::CheckedTransformer(std::map<std::string, sim::DivergenceMode>{{"stop", sim::DivergenceMode::stop},
                                                                               {"model", sim::DivergenceMode::model},
                                                                               {"next", sim::DivergenceMode::next}},
                                    CLI::ignore_case))
        ->type_name("stop|model|next");
    bool control = false;
    app.add_flag("--control", control,
                 "read commands on standard input (fault SPEC, clear-faults, exchanges; one answer line each) "
                 "and stop at its end");
    app.footer(
        "Prints TARVEX_COM<port>=<pseudo-terminal> on its first line, then serves one client after another.\n"
        "With -- PROGRAM ARGS..., runs the program with that variable set instead of printing it, and stops\n"
        "when the program ends.\n"
        "Exit status: 0 stopped by SIGINT or SIGTERM (with --control, also the end of standard input);\n"
        "1 the pseudo-terminal could not be set up; "
        "2 usage (an unknown option or a bad value, or a record that cannot be replayed);\n"
        "3 with --replay, the application parted from the record or left recorded requests unanswered;\n"
        "with a program, otherwise its exit status (128 + N when signal N ended it); 2 when it cannot start.");
    app.set_version_flag("--version", "orvel-sim " ORVEL_VERSION, "print the version and exit");
    // Everything after the first -- is the program and its arguments, split
    // off before parsing: an option taking several values (--fault) would
    // otherwise end at the -- and leave the program's options to this parser.
    std::vector<std::string> program;
    // Stays argc when there is no --. For `orvel-sim --trace -- app -x`, i is 2, so the parser
    // sees only argv[0..1] and program is {"app", "-x"}.
    int own_arguments = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--") {
            own_arguments = i;
            program.assign(argv + i + 1, argv + argc);
            break;
        }
    }
    // A -- that ends the command line names nothing to run.
    if (own_arguments < argc && program.empty()) {
        std::cerr << "orvel-sim: -- names no program to run (see orvel-sim --help)\n";
        return kExitUsage;
    }
    try {
        // CLI11 sees only the arguments before the --.
        app.parse(own_arguments, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return kExitStopped;
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << '\n';
        return kExitStopped;
    } catch (const CLI::ParseError& error) {
        // CLI11's own codes (105, 109, ...) would be undocumented: one status for every usage error.
        std::cerr << "orvel-sim: " << error.what() << " (see orvel-sim --help)\n";
        return kExitUsage;
    }
    if (control && !program.empty()) {
        // Both would read this standard input.
        std::cerr << "orvel-sim: --control does not go with a program after -- (see orvel-sim --help)\n";
        return kExitUsage;
    }
    options.card.balance = balance;
    options.random_seed = seed;
    // These two only change a replay, so without --replay they are a usage error rather than
    // ignored.
    if ((no_delay || app.count("--on-divergence") > 0) && replay_path.empty()) {
        std::cerr << "orvel-sim: --no-delay and --on-divergence go with --replay (see orvel-sim --help)\n";
        return kExitUsage;
    }

    // The replay: the record's port (the one given, or the first written
    // to), answered from its own thread by the simulator.
    std::shared_ptr<sim::Replayer> replayer;
    if (!replay_path.empty()) {
        sim::ReplayScript script;
        try {
            // The port goes to the record only when --port was given; otherwise nullopt lets the
            // record choose it.
            script =
                sim::script_from_file(replay_path, app.count("--port") > 0 ? std::optional<int>(port) : std::nullopt);
        } catch (const std::exception& error) {
            std::cerr << "orvel-sim: --replay: " << error.what() << "\n";
            return kExitUsage;
        }
        // Problems in the record are reported but stop nothing; only a record with no request is
        // refused.
        for (const auto& problem : script.problems) std::cerr << "orvel-sim: --replay: " << problem << "\n";
        if (script.exchanges.empty()) {
            std::cerr << "orvel-sim: --replay: " << replay_path << " holds no request"
                      << (app.count("--port") > 0 ? " on port " + std::to_string(port) : std::string()) << "\n";
            return kExitUsage;
        }
        // From here on the record's port is the port shown or mapped.
        port = script.port;
        // The card's authentication key, when given, lets a fresh challenge replay.
        std::optional<sim::Replayer::AuthKey> key;
        // Both halves are needed; one alone gives the replayer no key.
        if (app.count("--key-a") > 0 && app.count("--key-b") > 0) {
            key = sim::Replayer::AuthKey{options.card.auth_key_a, options.card.auth_key_b};
        }
        replayer = std::make_shared<sim::Replayer>(std::move(script), on_divergence, key);
        // Copies of the shared pointer live in this callback and in main, which reads the
        // replayer's counts at the end. nullopt leaves the frame to the card model with no note; a
        // switch to the model that comes with a divergence returns a reply carrying only that
        // note, marked by_model; any other answer is turned into a reply by Replayer::scripted
        // with the --no-delay choice.
        options.script = [replayer, no_delay](std::span<const std::uint8_t> raw) -> std::optional<sim::ScriptedReply> {
            const auto answer = replayer->answer(raw);
            if (answer.divergence) std::cerr << "orvel-sim: " << answer.divergence->text << std::endl;
            if (answer.source == sim::Replayer::Source::model) {
                if (!answer.divergence) return std::nullopt;
                sim::ScriptedReply note;
                note.note = answer.divergence->text;
                note.by_model = true;
                return note;
            }
            return sim::Replayer::scripted(answer, no_delay);
        };
    }

    // One lock for every line on standard output (trace, control answers and the port line) and
    // for the capture writes, so output from different threads never interleaves.
    std::mutex out_mutex;
    if (trace) {
        options.trace = [&out_mutex](const std::string& line) {
            std::lock_guard lock(out_mutex);
            std::cout << line << std::endl;
        };
    }

    // The capture: one packet per APDU each way, flushed as it is written,
    // dated by the wall clock like `orvel trace`'s capture of the same
    // session, so that the two line up.
    std::ofstream capture_file;
    std::optional<trace::PcapngWriter> capture;
    if (!pcapng_path.empty()) {
        // trunc starts the capture over on each run.
        capture_file.open(pcapng_path, std::ios::binary | std::ios::trunc);
        if (!capture_file) {
            std::cerr << "orvel-sim: --pcapng: cannot write " << pcapng_path << "\n";
            return kExitUsage;
        }
        // The flush puts on disk whatever the writer wrote when constructed, before any frame
        // arrives.
        capture.emplace(capture_file);
        capture_file.flush();
        options.on_frame = [&out_mutex, &capture, &capture_file](const sim::FrameRecord& record) {
            // Frames that did not parse are left out of the capture.
            if (!record.parsed.ok()) return;
            sim::Bytes wire = record.reply_wire;
            // The trailing frame end byte is taken off before the reply is parsed as a frame.
            if (!wire.empty() && wire.back() == trace::kFrameEnd) wire.pop_back();
            const trace::ParsedFrame reply = trace::parse_frame(wire, trace::HexDigits::either_case);
            const trace::ExchangePdus pdus =
                trace::exchange_pdus(record.parsed, reply.ok() ? std::span<const std::uint8_t>(reply.block)
                                                               : std::span<const std::uint8_t>());
            // Nanoseconds since the epoch by the wall clock.
            const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count());
            // Held over both packets and the flush, so one exchange's command and reply stay
            // adjacent in the file and share one time stamp.
            std::lock_guard lock(out_mutex);
            if (pdus.command != trace::Event::Pdu::none) {
                capture->packet(now, trace::pdu_kind(pdus.command), pdus.command_bytes);
            }
            if (pdus.reply != trace::Event::Pdu::none)
                capture->packet(now, trace::pdu_kind(pdus.reply), pdus.reply_bytes);
            capture_file.flush();
        };
    }

    // A reader of the trace that goes away must not take the simulator with it.
    std::signal(SIGPIPE, SIG_IGN);
    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop_signals;
    // Blocked before any thread starts: each thread inherits the mask, so SIGINT and SIGTERM stay
    // pending for the sigwait below instead of running their default action, which would end the
    // process.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::optional<int> program_status;
    try {
        // Any exception from here to the end of the block, the simulator's construction included,
        // ends with exit status 1.
        sim::Simulator simulator(std::move(options));
        // Faults from --fault are in place before the port line is printed or the program is
        // started.
        for (const auto& rule : faults) sim::apply_fault_rule(simulator, rule);
        std::optional<sim_app::ProgramRun> run;
        if (program.empty()) {
            std::lock_guard lock(out_mutex);
            // The variable name comes from port_variable, e.g. TARVEX_COM7 for the default port,
            // followed by the slave path.
            std::cout << orvel::common::port_variable(port) << "=" << simulator.slave_path() << std::endl;
        } else {
            // With a program the line is not printed and map_port is called instead; a program
            // that cannot start gives exit status 2, the simulator being destroyed on the way out.
            simulator.map_port(port);
            try {
                run.emplace(program);
            } catch (const std::exception& error) {
                std::cerr << "orvel-sim: " << error.what() << "\n";
                return kExitUsage;
            }
        }
        std::optional<sim_app::ControlChannel> channel;
        if (control) {
            // At end of input the channel sends SIGTERM to this process; as every thread blocks
            // it, it stays pending and wakes the sigwait below like an outside stop.
            channel.emplace(
                simulator,
                [&out_mutex](const std::string& line) {
                    std::lock_guard lock(out_mutex);
                    std::cout << line << std::endl;
                },
                [] { kill(getpid(), SIGTERM); });
        }
        int signal_number = 0;
        // Blocks until SIGINT or SIGTERM is pending; which one does not matter.
        sigwait(&stop_signals, &signal_number);
        // The channel goes first: its destructor joins the reading thread, which uses the
        // simulator, before the simulator stops.
        channel.reset();
        if (run) {
            run->stop();
            // The program's status becomes the exit status unless the replay check below overrides
            // it.
            program_status = run->exit_status();
        }
        simulator.stop();
    } catch (const std::exception& error) {
        std::cerr << "orvel-sim: " << error.what() << "\n";
        return kExitNoPty;
    }
    // Checked after the simulator has stopped.
    if (replayer) {
        const std::size_t recorded = replayer->script().exchanges.size();
        const std::size_t used = replayer->replayed();
        if (used < recorded) {
            std::cerr << "orvel-sim: replay: " << used << " of the " << recorded
                      << " recorded requests were answered\n";
        }
        // A divergence or an unanswered recorded request gives 3, ahead of the program's own
        // status.
        if (replayer->diverged() || used < recorded) return kExitDiverged;
    }
    // 0 when no program ran.
    return program_status.value_or(kExitStopped);
}
