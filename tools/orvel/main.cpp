// orvel: work with an electronic-purse card in a serial card reader from a
// shell, or watch a whole session against the built-in simulator.
#include <CLI/CLI.hpp>

#include <tarvex.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "build_commands.h"
#include "card_command_table.h"
#include "command_table.h"
#include "exit_status.h"
#include "port_line.h"
#include "refusal.h"

namespace orvel::tool {

namespace {

// The highest COM number --port accepts, as its help text says.
constexpr int kMaxPort = 200;
constexpr long long kMaxReadTimeoutMs = 60000;

// Converts the option strings into LineSettings. Each value is parsed within a bounded range,
// which keeps it within int for the casts. The baud rate must also be one of the serial library's
// rates; otherwise this throws ArgumentError with kExitOutOfRange.
LineSettings check_line_settings(const GlobalOptions& g) {
    LineSettings line;
    line.port = static_cast<int>(parse_integer("--port", g.port, 0, kMaxPort));
    long long baud = parse_integer("--baud", g.baud, 1, 1000000);
    if (!is_supported_baud(baud)) {
        throw ArgumentError(kExitOutOfRange, "--baud: " + g.baud + " is not a rate the serial library sets (" +
                                                 supported_bauds_text() + ").");
    }
    line.baud = static_cast<int>(baud);
    line.read_timeout_ms = static_cast<int>(parse_integer("--timeout", g.timeout, 0, kMaxReadTimeoutMs));
    return line;
}

void add_global_options(CLI::App& app, GlobalOptions& g) {
    app.add_option("--port", g.port, "port number n, 0 to 200 (opens COMn)")->capture_default_str()->type_name("N");
    app.add_option("--baud", g.baud, "line rate (110 ... 256000)")->capture_default_str()->type_name("RATE");
    app.add_option("--timeout", g.timeout,
                   "read time-out constant in ms, 0 to 60000 (a read of n bytes waits 500*n + this)")
        ->capture_default_str()
        ->type_name("MS");
    app.add_flag("--json", g.json, "print each result as one JSON object per line");
    add_build_options(app, g);
}

// The card commands, in order on one open port; a session stops where the
// card stopped following.
int run_card_commands(const GlobalOptions& g, const LineSettings& settings,
                      const std::vector<PreparedCommand>& commands) {
    // The frame source is owned here and is declared before line, so it outlives every step that
    // uses line.frames.
    const std::unique_ptr<FrameSource> frames = open_frame_source(g, settings);
    CardLine line{settings.port, frames.get()};
    StepResult opened = open_port(settings, line.frames);
    if (!opened.ok) {
        const bool left_open = opened.code == 0 && IsOpened(settings.port);
        if (left_open) close_port(settings.port, nullptr);  // opened but not configured: release it
        return refuse(port_open_failure_sentence(settings, open_failure_for(opened.code, left_open)), kExitPortWontOpen,
                      g.json);
    }
    // The status stays kExitOk unless a step fails. The first failing step ends the loop, so later
    // commands do not run. number counts the steps from 1 for the printed output.
    int status = kExitOk;
    int number = 0;
    for (const auto& command : commands) {
        StepResult step = command(line);
        ++number;
        if (g.json) {
            print_step_json(std::cout, number, step, g.trace);
        } else {
            print_step_line(std::cout, number, step, g.trace);
        }
        if (!step.ok) {
            status = kExitCommandFailed;
            break;
        }
    }
    // The port is closed whether or not a step failed. Its result is not printed and does not
    // change the status.
    close_port(settings.port, nullptr);
    return status;
}

// The option called name, on orvel itself or on one of its commands.
const CLI::Option* find_option(const CLI::App& app, const std::string& name) {
    // Searches orvel's own options first, then those of every command (the predicate accepts all
    // of them, given or not), and returns the first match.
    if (const CLI::Option* option = app.get_option_no_throw(name)) return option;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (const CLI::Option* option = sub->get_option_no_throw(name)) return option;
    }
    return nullptr;
}

// CLI11 says "--port: 1 required N missing"; say what the value is instead.
std::optional<std::string> missing_value_sentence(const CLI::App& app, const CLI::ParseError& error) {
    // For example, "--port: 1 required N missing" has its colon at 6, which gives the name
    // "--port". The result is "--port needs a value, N: port number n, 0 to 200 (opens COMn).".
    // Any other error, or a name with no option, gives nullopt.
    const std::string what = error.what();
    const auto colon = what.find(": ");
    if (error.get_name() != "ArgumentMismatch" || colon == std::string::npos ||
        what.find(" missing", colon) == std::string::npos) {
        return std::nullopt;
    }
    const std::string name = what.substr(0, colon);
    const CLI::Option* option = find_option(app, name);
    if (!option) return std::nullopt;
    return name + " needs a value, " + option->get_type_name() + ": " + option->get_description() + ".";
}

// The options of orvel itself, which every command takes before or after
// it: shown in each command's help too.
std::string common_options_help(const CLI::App& app) {
    // Each name is padded with spaces to at least 16 characters, with at least one space after it.
    // For example, "--port N" (8 characters) and "--timeout MS" (12) both become 16, so their
    // descriptions line up.
    std::string text = "Options of every command, before or after it:\n";
    for (const CLI::Option* option : app.get_options()) {
        std::string name = option->get_name(false, true);
        if (name == "-h,--help") continue;
        if (!option->get_type_name().empty()) name += " " + option->get_type_name();
        name.resize(std::max<std::size_t>(name.size() + 1, 16), ' ');
        text += "  " + name + option->get_description() + "\n";
    }
    return text;
}

// The parse error as the one sentence orvel refuses it with.
int refuse_parse_error(const CLI::App& app, const CLI::ParseError& e, bool json) {
    // When no command matched and arguments were left over, the first of them is named as an
    // unknown command. Otherwise the error gets the missing-value sentence, if one fits, and
    // otherwise CLI11's own message.
    std::vector<std::string> unknown = app.remaining();
    if (app.get_subcommands().empty() && !unknown.empty()) {
        return refuse("\"" + unknown.front() + "\" is not a command of orvel (see orvel --help).", kExitUsage, json);
    }
    if (auto sentence = missing_value_sentence(app, e)) return refuse(*sentence, kExitUsage, json);
    return refuse(std::string(e.what()) + " (see orvel --help).", kExitUsage, json);
}

// CLI11 takes each command once; a repeat would otherwise be dropped.
void refuse_leftovers(const CLI::App& app) {
    // Collects the leftovers of orvel and of every given command. A command that was counted more
    // than once adds its own name, so the repeat is refused instead of being silently ignored.
    std::vector<std::string> left = app.remaining();
    for (const CLI::App* sub : app.get_subcommands()) {
        if (sub->count() > 1) left.push_back(sub->get_name());
        for (const auto& arg : sub->remaining()) left.push_back(arg);
    }
    if (!left.empty()) {
        throw ArgumentError(
            kExitUsage, "\"" + left.front() + "\" was not expected: each command can be given once per call of orvel.");
    }
}

// Runs the parsed commands: one that runs alone, or the card commands, each
// checked before the port is opened.
int run_parsed(const CLI::App& app, const std::vector<std::unique_ptr<BoundCommand>>& table, const GlobalOptions& g) {
    // Leftovers and line settings are checked before anything runs, so a bad --baud is refused
    // even for a command that never opens a port.
    refuse_leftovers(app);
    const LineSettings settings = check_line_settings(g);
    std::vector<const BoundCommand*> chosen;
    // The table rows are matched to the parsed commands by their CLI11 app pointer, in the order
    // get_subcommands returns the commands.
    for (const CLI::App* sub : app.get_subcommands()) {
        for (const auto& command : table) {
            if (command->app() == sub) chosen.push_back(command.get());
        }
    }
    for (const BoundCommand* command : chosen) {
        // A RunAlone command given together with any other command throws. Given alone, it runs
        // and its status is returned directly, with no card session.
        if (const auto* alone = std::get_if<RunAlone>(&command->row().runs)) {
            if (chosen.size() > 1) {
                throw ArgumentError(kExitUsage, command->row().name + " runs on its own, without other commands.");
            }
            return (*alone)(command->arguments(), Session{g, settings, std::cout});
        }
    }
    // Every remaining command is prepared before the port opens, so an ArgumentError thrown in
    // preparation reaches run's catch while no port is held.
    std::vector<PreparedCommand> prepared;
    for (const BoundCommand* command : chosen) {
        prepared.push_back(std::get<PrepareCard>(command->row().runs)(command->arguments()));
    }
    return run_card_commands(g, settings, prepared);
}

}  // namespace

int run(int argc, char** argv) {
    const std::span<char*> arguments(argv, static_cast<std::size_t>(argc));
    // run_before_parsing can end the run with its own status before CLI11 sees the arguments.
    if (const auto status = run_before_parsing(arguments)) return *status;

    CLI::App app{program_description()};
    app.name("orvel");
    // fallthrough passes an option that a command does not know up to orvel, which is how the
    // global options work after a command.
    app.fallthrough();
    app.set_version_flag("--version", "orvel " ORVEL_VERSION, "print the version and exit");
    app.footer(program_footer());
    GlobalOptions g;
    add_global_options(app, g);
    std::vector<std::unique_ptr<BoundCommand>> table;
    for (auto rows : {commands_before_card_commands(), card_commands(), commands_after_card_commands()}) {
        add_commands(app, rows, table);
    }
    adapt_help(app);
    // At least one command is required, with no upper limit.
    app.require_subcommand(1, 0);
    // The common help is built only after every global option has been added, so it lists all of
    // them. It is put ahead of each command's own footer.
    const std::string common_options = common_options_help(app);
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        sub->footer(common_options + "\n" + sub->get_footer());
    }

    // With no arguments, orvel prints the help but returns the usage status rather than success.
    if (argc <= 1) {
        std::cout << app.help();
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // "orvel nonsense --help" names no command: say so rather than print
        // the general help and succeed.
        if (app.get_subcommands().empty() && !app.remaining().empty()) return refuse_parse_error(app, e, g.json);
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        // The version goes to standard output and counts as success.
        std::cout << e.what() << '\n';
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        // Any other parse error is refused as one sentence with kExitUsage.
        return refuse_parse_error(app, e, g.json);
    }
    try {
        return run_parsed(app, table, g);
    } catch (const ArgumentError& e) {
        // An ArgumentError from checking, preparing or running the commands is refused with the
        // status it carries.
        return refuse(e.what(), e.status(), g.json);
    }
}

}  // namespace orvel::tool

int main(int argc, char** argv) { return orvel::tool::run(argc, argv); }
