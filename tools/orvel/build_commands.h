// What one build of orvel adds around the card commands every build has.
// simulator_commands.cpp is the Linux build: the built-in simulated reader
// and card (--sim, demo), the line trace of it, the port listing and probe,
// the recording spy and its decoder. without_simulator.cpp is the Windows
// build, for real COM ports only, which names those when they are used.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "command_table.h"
#include "step_runner.h"

namespace orvel::tool {

// The first lines of orvel --help, and what follows the list of commands.
std::string program_description();
std::string program_footer();

// The options of orvel itself that this build adds to --port, --baud,
// --timeout and --json.
void add_build_options(CLI::App& app, GlobalOptions& global);

// Commands that run alone, listed before the card commands (the demo) and
// after them (the machine's own ports).
std::span<const CommandRow> commands_before_card_commands();
std::span<const CommandRow> commands_after_card_commands();

// A command that reads the rest of the command line itself (orvel spy, orvel
// trace), or an argument this build refuses before anything is parsed: the
// exit status. Nothing when the call is for the table's commands.
std::optional<int> run_before_parsing(std::span<char*> arguments);

// Lets the build change the help of the commands once they are all added.
void adapt_help(CLI::App& app);

// What the card commands see the line through: the simulator with --sim,
// else a tap on the port. Throws ArgumentError when it cannot be had.
std::unique_ptr<FrameSource> open_frame_source(const GlobalOptions& global, const LineSettings& line);

}  // namespace orvel::tool
