/*
 * Provides the spy and trace subcommands, listed in the table that line_record_commands returns.
 * spy checks that the record path can take a record. It then runs the program with the spy library
 * in LD_PRELOAD and the absolute record path in TARVEX_SPY_FILE, and passes the program's exit
 * status back. trace parses its options, opens each record through RecordInput, and refuses
 * outputs that are the record itself. It then hands two inputs to print_record_diff, or one to
 * print_record. print_record feeds the calls RecordReader reads into a LineDecoder, printing every
 * event and writing APDUs to pcapng when asked.
 */
#include "line_record_commands.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>

#include <trace/line_decoder.h>
#include <trace/pcapng.h>
#include <trace/record_reader.h>
#include <trace/spy_format.h>

#include "event_output.h"
#include "exit_status.h"
#include "record_diff_command.h"
#include "record_input.h"

namespace orvel::tool {

namespace {

// "/usr/bin/orvel" gives "/usr/bin"; when program_path is empty or has no slash, the current
// folder "." is used.
std::string program_dir() {
    const std::string path = program_path();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// stat follows links, so a link to a regular file counts; a missing path and a non-regular file
// both give false.
bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether `path` starts with a record's header.
bool holds_record(const std::string& path) {
    const auto header = trace::spy::file_header();
    // A file shorter than the header fails the read and gives false; the lambda compares bytes as
    // unsigned, so the signedness of char does not matter.
    std::array<char, header.size()> first{};
    std::ifstream in(path, std::ios::binary);
    return in.read(first.data(), first.size()) &&
           std::equal(header.begin(), header.end(), first.begin(),
                      [](std::uint8_t h, char c) { return h == static_cast<std::uint8_t>(c); });
}

// Why the spy could not record into `path`, found before the program runs;
// empty when it can try (a device or a pipe is only known when written).
std::string record_refusal(const std::filesystem::path& path) {
    // The error_code forms never throw; a failed status is treated below as a path that does not
    // exist.
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (std::filesystem::is_directory(status)) return "is a folder";
    if (!std::filesystem::exists(status)) {
        // run_spy passes an absolute path, so the parent is a real folder name.
        const auto folder = path.parent_path();
        if (!std::filesystem::is_directory(folder, error)) return "no such folder (" + folder.string() + ")";
        return {};
    }
    // An existing empty file is accepted because the spy appends to it; a non-empty one must
    // already start with the record header.
    if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(path, error) > 0 &&
        !holds_record(path.string())) {
        return "is not a record of the spy (it holds other data); name a new file";
    }
    return {};
}

int run_spy(int argc, char** argv) {
    CLI::App app{
        "Run PROGRAM under the recording spy of the serial library: every call it makes to\n"
        "libTarvex.so.1 is forwarded unchanged and recorded in FILE (decode it with orvel trace FILE)."};
    app.name("orvel spy");
    std::string record = "tarvex-spy.rec";
    app.add_option("--record", record, "the record file (appended to)")->capture_default_str()->type_name("FILE");
    std::vector<std::string> command;
    app.add_option("command", command, "the program and its arguments, after --")
        ->required()
        ->type_name("PROGRAM ARGS...");
    app.footer("Example:\n  orvel spy --record session.rec -- ./my-terminal --port 3\n  orvel trace session.rec");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the parse error and returns 0 only for help, which maps to
        // kExitOk.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    const std::string spy = spy_library_path();
    if (spy.empty()) {
        std::cerr << "orvel spy: the spy library (tarvex-spy/libTarvex.so.1) is not beside orvel; "
                     "set TARVEX_SPY_LIBRARY to its path.\n";
        return kExitUsage;
    }
    // The program may change its folder before its first call.
    std::error_code error;
    const std::string record_path = std::filesystem::absolute(record, error).string();
    if (error) {
        std::cerr << "orvel spy: " << record << ": " << error.message() << '\n';
        return kExitUsage;
    }
    // Checked before forking, so a bad record path stops the tool before the program runs at all.
    if (const std::string refusal = record_refusal(record_path); !refusal.empty()) {
        std::cerr << "orvel spy: --record " << record << ": " << refusal << "; nothing was run.\n";
        return kExitUsage;
    }
    const char* preload = std::getenv("LD_PRELOAD");
    // The spy goes first, ahead of any earlier preload: LD_PRELOAD="/a.so" becomes "<spy>:/a.so".
    const std::string preloads = preload && *preload ? spy + ":" + preload : spy;
    const pid_t child = ::fork();
    if (child < 0) {
        std::cerr << "orvel spy: fork: " << std::strerror(errno) << '\n';
        return kExitCommandFailed;
    }
    // The environment is set only in the child, so orvel's own environment stays as it was; execvp
    // searches PATH for the program.
    if (child == 0) {
        ::setenv("LD_PRELOAD", preloads.c_str(), 1);
        ::setenv("TARVEX_SPY_FILE", record_path.c_str(), 1);
        std::vector<char*> args;
        // The pointers point into the strings of command, which live until exec replaces the
        // process.
        for (auto& a : command) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Reached only when execvp failed; 127 is the shell's code for a command that could not
        // run, and _exit skips exit handlers and stream buffers copied from the parent.
        std::cerr << "orvel spy: " << command.front() << ": " << std::strerror(errno) << '\n';
        ::_exit(127);
    }
    int status = 0;
    // waitpid is retried while a signal interrupts it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        std::cerr << "orvel spy: " << command.front() << " ended by signal " << WTERMSIG(status);
        // Whether the spy wrote at least the header before the program died.
        if (holds_record(record_path)) {
            std::cerr << "; the record " << record << " holds every call up to it\n";
        } else {
            std::cerr << "; no record was written to " << record << "\n";
        }
        // Follows the shell convention: killed by SIGKILL (9) gives 137.
        return 128 + WTERMSIG(status);
    }
    // The program's own exit status is passed through as orvel's.
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitCommandFailed;
}

// orvel trace --diff A B.
int run_diff(const std::string& first, const std::string& second, const TraceOutput& options) {
    // --calls and --pcapng are rejected in diff mode.
    if (options.every_call || !options.pcapng_path.empty()) {
        std::cerr << "orvel trace: --diff shows every call of the part that differs; --calls and --pcapng do not "
                     "apply\n";
        return kExitUsage;
    }
    // Both records cannot be read from one standard input.
    if (first == "-" && second == "-") {
        std::cerr << "orvel trace: --diff - -: only one of the two records can come from standard input\n";
        return kExitUsage;
    }
    std::array<std::unique_ptr<RecordInput>, 2> inputs;
    const std::array<const std::string*, 2> names = {&first, &second};
    for (std::size_t s = 0; s < 2; ++s) {
        std::string error;
        inputs[s] = RecordInput::open(*names[s], error);
        if (!inputs[s]) {
            std::cerr << "orvel trace: " << error << '\n';
            return kExitUsage;
        }
        // Writing the diff to the record would overwrite what is being read; if a record is
        // standard error, not even a message can be written, so the tool returns silently.
        if (inputs[s]->is_descriptor(STDOUT_FILENO)) {
            std::cerr << "orvel trace: standard output is the record being read; send it elsewhere\n";
            return kExitUsage;
        }
        if (inputs[s]->is_descriptor(STDERR_FILENO)) return kExitUsage;  // nowhere to say so
    }
    try {
        // "-" appears as "standard input" in the diff's labels; an exception while reading either
        // record ends with kExitUsage.
        return print_record_diff({*inputs[0], first == "-" ? "standard input" : first},
                                 {*inputs[1], second == "-" ? "standard input" : second},
                                 {options.json, options.gap_ms}, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "orvel trace: " << e.what() << '\n';
        return kExitUsage;
    }
}

int run_trace(int argc, char** argv) {
    CLI::App app{
        "Decode a record of the spy: the calls, the frames each way with their reader commands,\n"
        "APDUs and status words, the card library's verdict on each reply, time-outs and gaps;\n"
        "or, with --diff, where two records of one session part ways."};
    app.name("orvel trace");
    std::string file;
    TraceOutput options;
    app.add_option("file", file, "the record file, or - for standard input")->type_name("FILE");
    std::vector<std::string> diff;
    // expected(2) makes CLI11 accept exactly two values, so diff[0] and diff[1] both exist
    // whenever it is non-empty.
    app.add_option("--diff", diff, "where two records of one session part ways, call for call (A or B may be -)")
        ->expected(2)
        ->type_name("A B");
    app.add_flag("--json", options.json, "one JSON object per event");
    app.add_flag("--calls", options.every_call, "also every transfer call (COM_Read, COM_Write, ...)");
    // Limited to 0 through 3,600,000 ms, one hour.
    app.add_option("--gap-ms", options.gap_ms, "report pauses within a reply longer than this")
        ->capture_default_str()
        ->check(CLI::Range(0, 3600000))
        ->type_name("MS");
    app.add_option("--pcapng", options.pcapng_path, "also write the APDUs as a pcapng capture for Wireshark")
        ->type_name("OUT");
    app.footer(
        "Exit status: 0 the whole record decoded; 1 some of it damaged, cut short or lost (reported where it is,\n"
        "decoding goes on after it), or an output could not be written; 2 usage, or FILE holds no record\n"
        "(a directory, a device, a file of another kind) or an output is FILE itself.\n"
        "With --diff A B: 0 the same calls on every port; 1 they part ways (the first call that differs is\n"
        "shown with the equal calls before it and a few after it on each side); 2 usage, or A or B holds no\n"
        "record. Times, thread and process ids and device handles may differ between the records.\n"
        "Example:\n  orvel trace --diff field.rec replay.rec");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    // A FILE and --diff cannot be combined.
    if (!diff.empty() && !file.empty()) {
        std::cerr << "orvel trace: either a record FILE or --diff A B, not both\n";
        return kExitUsage;
    }
    if (!diff.empty()) return run_diff(diff[0], diff[1], options);
    if (file.empty()) {
        std::cerr << "orvel trace: name a record FILE, or two with --diff A B (see orvel trace --help)\n";
        return kExitUsage;
    }
    std::string error;
    const std::unique_ptr<RecordInput> input = RecordInput::open(file, error);
    if (!input) {
        std::cerr << "orvel trace: " << error << '\n';
        return kExitUsage;
    }
    // Writing into the record being read would destroy it, or never end.
    if (input->is_descriptor(STDERR_FILENO)) return kExitUsage;  // nowhere to say so
    if (input->is_descriptor(STDOUT_FILENO)) {
        std::cerr << "orvel trace: standard output is the record being read; send it elsewhere\n";
        return kExitUsage;
    }
    if (!options.pcapng_path.empty()) {
        // refuse_output gives the reason the pcapng path cannot be used, such as it being the
        // record itself; empty means it may be written.
        if (const std::string refused = input->refuse_output(options.pcapng_path); !refused.empty()) {
            std::cerr << "orvel trace: --pcapng " << refused << "; name another file\n";
            return kExitUsage;
        }
    }
    try {
        // An exception escaping the decoding ends with kExitCommandFailed.
        return print_record(*input, options, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "orvel trace: " << e.what() << '\n';
        return kExitCommandFailed;
    }
}

}  // namespace

std::string program_path() {
    std::string path(4096, '\0');
    // readlink does not terminate the string; a result filling the whole buffer may be cut short,
    // so it counts as failure along with errors.
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(n));
    return path;
}

std::string spy_library_path() {
    if (const char* chosen = std::getenv("TARVEX_SPY_LIBRARY"); chosen && *chosen) {
        // A TARVEX_SPY_LIBRARY that names no regular file gives empty, with no fallback to the
        // folders beside orvel.
        return is_file(chosen) ? std::string(chosen) : std::string();
    }
    const std::string dir = program_dir();
    // With orvel at /opt/o/bin/orvel, the second candidate is
    // /opt/o/bin/../lib/tarvex-spy/libTarvex.so.1.
    for (const std::string& lib : {std::string(ORVEL_TOOL_BIN_TO_LIB), std::string("../lib")}) {
        const std::string path = dir + "/" + lib + "/tarvex-spy/libTarvex.so.1";
        if (is_file(path)) return path;
    }
    return {};
}

std::span<const LineRecordCommand> line_record_commands() {
    // The static array outlives every call, so the returned span stays valid for the whole
    // program.
    static constexpr LineRecordCommand kCommands[] = {{"spy", run_spy}, {"trace", run_trace}};
    return kCommands;
}

int print_record(trace::spy::RecordSource& source, const TraceOutput& options, std::ostream& out, std::ostream& err) {
    trace::spy::RecordReader reader(source);
    // The header is read first; a source without a valid one is not a record, and that counts as a
    // usage error.
    if (!reader.read_header()) {
        err << "orvel trace: " << reader.header_problem() << '\n';
        return kExitUsage;
    }
    std::ofstream capture_file;
    std::optional<trace::PcapngWriter> capture;
    if (!options.pcapng_path.empty()) {
        // The capture file is truncated, so each run writes a fresh capture.
        capture_file.open(options.pcapng_path, std::ios::binary | std::ios::trunc);
        if (!capture_file) {
            err << "orvel trace: " << options.pcapng_path << ": " << std::strerror(errno) << '\n';
            return kExitUsage;
        }
        // The writer uses capture_file, which is declared first and so is destroyed after it.
        capture.emplace(capture_file);
    }
    trace::DecodeOptions decode;
    // The cast comes before the multiply, so the arithmetic is 64-bit: 250 ms gives 250,000,000
    // ns, and one hour still fits.
    decode.gap_ns = static_cast<std::uint64_t>(options.gap_ms) * 1000000u;
    decode.every_call = options.every_call;
    trace::LineDecoder decoder(decode, [&](const trace::Event& e) {
        // Every decoded event is printed; only events carrying a PDU also go into the capture.
        if (capture && e.pdu != trace::Event::Pdu::none) {
            // Wall-clock time when the record carries it, else time since its start.
            capture->packet(e.wall_ns != 0 ? e.wall_ns : e.time_ns, trace::pdu_kind(e.pdu), e.pdu_bytes);
        }
        out << (options.json ? json_line(event_json(e)) : event_line(e)) << '\n';
    });
    // records counts whole calls decoded; problems counts damaged stretches, and lost_bytes adds
    // up what each one skipped.
    std::size_t records = 0, problems = 0;
    std::uint64_t lost_bytes = 0;
    reader.read_to_end(
        [&](const trace::spy::Call& call) {
            ++records;
            decoder.call(call);
        },
        [&](const trace::spy::Problem& problem) {
            ++problems;
            lost_bytes += problem.skipped_bytes;
            // Each problem goes both to the decoder and to the user on err, and reading continues
            // after it.
            decoder.problem(problem);
            err << "orvel trace: " << problem.text() << '\n';
        });
    // Any damage gives kExitCommandFailed, even though the rest of the record decoded.
    int status = problems == 0 ? kExitOk : kExitCommandFailed;
    if (problems > 0) {
        err << "orvel trace: " << records << " whole records decoded; " << problems
            << (problems == 1 ? " stretch" : " stretches") << " of the record (" << lost_bytes
            << " bytes) damaged, cut short or lost\n";
    }
    if (capture) {
        // The flush comes before the check, so write errors still held in the buffer show in the
        // stream state.
        capture_file.flush();
        if (!capture_file) {
            err << "orvel trace: writing " << options.pcapng_path << " failed\n";
            status = kExitCommandFailed;
        }
    }
    // The decoded output is flushed and checked the same way, so a failed write to standard output
    // also ends with kExitCommandFailed.
    out.flush();
    if (!out) {
        err << "orvel trace: writing the decoded record failed\n";
        status = kExitCommandFailed;
    }
    return status;
}

}  // namespace orvel::tool
