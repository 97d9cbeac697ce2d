/*
 * Builds command options and binds each command row to a CLI11 subcommand whose values land in
 * storage owned by a BoundCommand. Each option's text, or its bool for a flag, sits in the slot
 * with the same index as its row. Arguments later finds an option by name and reads the slot at
 * that index, parsing byte options only when they are read.
 */
#include "command_table.h"

#include <stdexcept>
#include <utility>

#include "argument_parsing.h"

namespace orvel::tool {

namespace {

// Sets the common fields only; the public builders then add a default or mark the option required.
OptionRow option_row(std::string name, std::string help, OptionRow::Shape shape, std::string type) {
    OptionRow row;
    row.name = std::move(name);
    row.help = std::move(help);
    row.shape = shape;
    row.type = std::move(type);
    return row;
}

}  // namespace

OptionRow byte_option(std::string name, std::string help, std::string default_value) {
    OptionRow row = option_row(std::move(name), std::move(help), OptionRow::Shape::byte, "HH");
    row.default_value = std::move(default_value);
    return row;
}

OptionRow key_option(std::string name, std::string help) {
    OptionRow row = option_row(std::move(name), std::move(help), OptionRow::Shape::key, "KEY");
    row.required = true;
    return row;
}

OptionRow value_option(std::string name, std::string help, std::string type, std::string default_value) {
    OptionRow row = option_row(std::move(name), std::move(help), OptionRow::Shape::value, std::move(type));
    row.default_value = std::move(default_value);
    return row;
}

OptionRow required_value(std::string name, std::string help, std::string type) {
    OptionRow row = option_row(std::move(name), std::move(help), OptionRow::Shape::value, std::move(type));
    row.required = true;
    return row;
}

OptionRow flag_option(std::string name, std::string help) {
    // A flag takes no value, so it has no type text.
    return option_row(std::move(name), std::move(help), OptionRow::Shape::flag, {});
}

std::string example(std::string_view command_line) { return "Example:\n  " + std::string(command_line); }

Arguments::Arguments(std::span<const OptionRow> options, std::span<const std::string> texts,
                     std::span<const bool> flags)
    : options_(options), texts_(texts), flags_(flags) {}

// A linear search by exact name, whose index matches texts_ and flags_ because both were built in
// row order; a name not in the row is a programming error and throws std::logic_error.
std::size_t Arguments::index(std::string_view name) const {
    for (std::size_t i = 0; i < options_.size(); ++i) {
        if (options_[i].name == name) return i;
    }
    throw std::logic_error("the command has no option " + std::string(name));
}

const std::string& Arguments::text(std::string_view name) const { return texts_[index(name)]; }

bool Arguments::flag(std::string_view name) const { return flags_[index(name)]; }

// Parses the text as hex with 0xFF as the largest accepted value, so the cast to a byte cuts
// nothing.
std::uint8_t Arguments::byte(std::string_view name) const {
    return static_cast<std::uint8_t>(parse_hex_value(name, text(name), 0xFF));
}

// texts_ is sized once and never resized, and flags_ is a fixed array, so the addresses handed to
// CLI11 stay valid while this object lives; the row must outlive it too, since only a reference is
// kept.
BoundCommand::BoundCommand(CLI::App& app, const CommandRow& row)
    : row_(row),
      app_(app.add_subcommand(row.name, row.help)),
      texts_(row.options.size()),
      flags_(std::make_unique<bool[]>(row.options.size())) {
    if (!row.footer.empty()) app_->footer(row.footer);
    for (std::size_t i = 0; i < row.options.size(); ++i) {
        const OptionRow& o = row.options[i];
        // The default is stored before add_option, so capture_default_str reads it for the help
        // text.
        texts_[i] = o.default_value;
        if (o.shape == OptionRow::Shape::flag) {
            app_->add_flag(o.name, flags_[i], o.help);
            continue;
        }
        std::string help = o.help;
        if (o.shape == OptionRow::Shape::byte) help += " (hex byte)";
        if (o.shape == OptionRow::Shape::key) help += " (8 bytes, 16 hex digits)";
        CLI::Option* option = app_->add_option(o.name, texts_[i], help);
        if (o.default_in_help && !o.default_value.empty()) option->capture_default_str();
        if (o.required) option->required();
        // get_option finds only options already added to this subcommand, so the needed option
        // must come earlier in the row.
        if (!o.needs.empty()) option->needs(app_->get_option(o.needs));
        option->type_name(o.type);
    }
}

Arguments BoundCommand::arguments() const {
    return Arguments(row_.options, texts_, std::span<const bool>(flags_.get(), row_.options.size()));
}

void add_commands(CLI::App& app, std::span<const CommandRow> rows, std::vector<std::unique_ptr<BoundCommand>>& bound) {
    // Each BoundCommand is heap-allocated, so the storage CLI11 writes into does not move as the
    // vector grows.
    for (const CommandRow& row : rows) bound.push_back(std::make_unique<BoundCommand>(app, row));
}

}  // namespace orvel::tool
