// The tool's commands as rows of a table: name, help, footer, options, and
// what the command runs. The card commands run in order on one open port;
// a command that runs alone (the demo, the port listing) gets the whole call.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "card_commands.h"
#include "port_line.h"

namespace orvel::tool {

// The options of orvel itself, which every command takes before or after it.
struct GlobalOptions {
    std::string port = "1";
    std::string baud = "9600";
    std::string timeout = "500";
    bool sim = false;
    bool json = false;
    bool trace = false;
    bool pace = false;
};

// One option of a command. Every value is taken as text and checked by the
// tool's own parsers when the command is prepared, so each refusal is one
// sentence that names the option, with its own exit status.
struct OptionRow {
    enum class Shape {
        byte,   // a hex byte: "(hex byte)" in its help, shown as HH with its default
        key,    // 8 bytes as 16 hex digits, shown as KEY
        value,  // any other text, shown as `type`
        flag,   // present or not
    };
    std::string name;  // "--cla", or "data" for a positional argument
    std::string help;
    Shape shape = Shape::value;
    std::string type;  // for a value
    std::string default_value;
    bool default_in_help = true;  // shown as [value] when not empty
    bool required = false;
    std::string needs;  // an option of the same command that must be given with this one
};

OptionRow byte_option(std::string name, std::string help, std::string default_value);
OptionRow key_option(std::string name, std::string help);  // required
OptionRow value_option(std::string name, std::string help, std::string type, std::string default_value = {});
OptionRow required_value(std::string name, std::string help, std::string type);
OptionRow flag_option(std::string name, std::string help);

// The values given to one command, read by option name.
class Arguments {
public:
    Arguments(std::span<const OptionRow> options, std::span<const std::string> texts, std::span<const bool> flags);
    const std::string& text(std::string_view name) const;
    bool flag(std::string_view name) const;
    std::uint8_t byte(std::string_view name) const;  // a byte option, checked

private:
    std::size_t index(std::string_view name) const;  // throws std::logic_error for a name not in the row
    std::span<const OptionRow> options_;
    std::span<const std::string> texts_;
    std::span<const bool> flags_;
};

// A card command whose arguments have been checked, ready to run on a line.
using PreparedCommand = std::function<StepResult(const CardLine&)>;

// Everything a command that runs alone is given.
struct Session {
    const GlobalOptions& global;
    LineSettings line;
    std::ostream& out;
};

// Checks the arguments (throws ArgumentError) and binds them.
using PrepareCard = PreparedCommand (*)(const Arguments&);
// Runs the whole call and returns the exit status.
using RunAlone = int (*)(const Arguments&, const Session&);

struct CommandRow {
    std::string name;
    std::string help;
    std::string footer;  // examples, and what else the command's help says
    std::vector<OptionRow> options;
    std::variant<PrepareCard, RunAlone> runs;
};

// "Example:\n  orvel --sim power-on": the footer of a card command.
std::string example(std::string_view command_line);

// A row put on the command line: its subcommand and the values given to it.
class BoundCommand {
public:
    BoundCommand(CLI::App& app, const CommandRow& row);
    const CommandRow& row() const { return row_; }
    CLI::App* app() const { return app_; }
    Arguments arguments() const;

private:
    const CommandRow& row_;
    CLI::App* app_;
    std::vector<std::string> texts_;
    std::unique_ptr<bool[]> flags_;  // CLI11 binds a flag to a bool
};

// Adds each row as a subcommand of `app`, in order.
void add_commands(CLI::App& app, std::span<const CommandRow> rows, std::vector<std::unique_ptr<BoundCommand>>& bound);

}  // namespace orvel::tool
