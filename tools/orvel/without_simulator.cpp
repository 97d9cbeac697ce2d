// The Windows build of orvel, for real COM ports: no built-in simulator, no
// port listing and no line recording. It names those when they are used
// rather than calling them unknown.
#include <algorithm>
#include <string_view>

#include "build_commands.h"
#include "exit_status.h"
#include "line_tap.h"
#include "linux_only_arguments.h"
#include "refusal.h"

namespace orvel::tool {

std::string program_description() {
    return "orvel: work with an electronic-purse card in a serial card reader.\n"
           "Give one or more commands (each once); they run in order on one open port and stop at the first\n"
           "that fails.";
}

std::string program_footer() {
    return "Ports: port number n opens COMn (as Device Manager lists the adapter).\n"
           "This build is for real COM ports: it has no built-in simulated reader, no port listing and no\n"
           "line recording (" +
           linux_only_names_text() +
           " are in the Linux build only).\n"
           "Exit status: 0 success; 1 a card command failed; 2 usage; 3 malformed hex; 4 wrong length;\n"
           "5 value out of range; 6 port did not open.\n"
           "Examples:\n"
           "  orvel --port 3 --baud 9600 power-on info select 3F01\n"
           "  orvel --port 3 --json power-on balance";
}

void add_build_options(CLI::App&, GlobalOptions&) {}

std::span<const CommandRow> commands_before_card_commands() { return {}; }
std::span<const CommandRow> commands_after_card_commands() { return {}; }

std::optional<int> run_before_parsing(std::span<char*> arguments) {
    const auto linux_only = first_linux_only_argument(arguments);
    if (!linux_only) return std::nullopt;
    const bool json = std::ranges::any_of(arguments.subspan(std::min<std::size_t>(1, arguments.size())),
                                          [](const char* a) { return a == std::string_view("--json"); });
    return refuse(linux_only_sentence(*linux_only), kExitUsage, json);
}

// Examples of the card commands name --sim; without a simulator they name a
// port instead.
void adapt_help(CLI::App& app) {
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        std::string footer = sub->get_footer();
        for (std::size_t at = footer.find("orvel --sim "); at != std::string::npos;
             at = footer.find("orvel --sim ", at)) {
            footer.replace(at, 12, "orvel --port 3 ");
        }
        sub->footer(footer);
    }
}

std::unique_ptr<FrameSource> open_frame_source(const GlobalOptions&, const LineSettings&) {
    return std::make_unique<LineTap>();
}

}  // namespace orvel::tool
