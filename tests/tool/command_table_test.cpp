// The tool's command table as a user meets it: every row is a command of
// orvel with its help, its options and something to run; and the Windows
// build's list of what only the Linux build has names exactly what the Linux
// build adds.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "build_commands.h"
#include "card_command_table.h"
#include "line_record_commands.h"
#include "linux_only_arguments.h"
#include "tool_process.h"

namespace {

using orvel::tool::CommandRow;
using tool_test::run_orvel;

std::vector<const CommandRow*> every_row() {
    std::vector<const CommandRow*> rows;
    for (auto table : {orvel::tool::commands_before_card_commands(), orvel::tool::card_commands(),
                       orvel::tool::commands_after_card_commands()}) {
        for (const CommandRow& row : table) rows.push_back(&row);
    }
    return rows;
}

std::vector<std::string> every_name() {
    std::vector<std::string> names;
    for (const CommandRow* row : every_row()) names.push_back(row->name);
    return names;
}

std::vector<std::string> card_command_names() {
    std::vector<std::string> names;
    for (const CommandRow& row : orvel::tool::card_commands()) names.push_back(row.name);
    return names;
}

const CommandRow& row_named(const std::string& name) {
    for (const CommandRow* row : every_row()) {
        if (row->name == name) return *row;
    }
    throw std::logic_error("no row " + name);
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

bool has_handler(const CommandRow& row) {
    return std::visit([](auto run) { return run != nullptr; }, row.runs);
}

// The first line of the example in a card command's footer, as arguments.
std::vector<std::string> example_arguments(const std::string& footer) {
    const std::string marker = "Example:\n  orvel ";
    const auto at = footer.find(marker);
    if (at == std::string::npos) return {};
    std::istringstream line(
        footer.substr(at + marker.size(), footer.find('\n', at + marker.size()) - at - marker.size()));
    std::vector<std::string> args;
    for (std::string word; line >> word;) args.push_back(word);
    return args;
}

class CommandRows : public testing::TestWithParam<std::string> {};

TEST_P(CommandRows, IsACommandWithHelpOptionsAndAHandler) {
    const CommandRow& row = row_named(GetParam());
    EXPECT_FALSE(row.help.empty());
    EXPECT_TRUE(has_handler(row)) << row.name << " runs nothing";

    const auto top = run_orvel({"--help"});
    EXPECT_NE(top.out.find("  " + row.name + " "), std::string::npos) << top.out;
    // CLI11 lists the command's help beside its name; its first words are enough.
    EXPECT_NE(top.out.find(row.help.substr(0, 30)), std::string::npos) << top.out;

    const auto help = run_orvel({row.name, "--help"});
    EXPECT_EQ(help.exit_status, 0) << help.err;
    for (const auto& option : row.options) {
        EXPECT_NE(help.out.find(option.name), std::string::npos) << row.name << " --help lacks " << option.name;
    }
}

// A card command's example runs against the simulator: its handler reads
// only options its row has, and the arguments it checks are the ones given.
class CardCommandExample : public testing::TestWithParam<std::string> {};

TEST_P(CardCommandExample, RunsOnTheSimulator) {
    const CommandRow& row = row_named(GetParam());
    const auto args = example_arguments(row.footer);
    ASSERT_FALSE(args.empty()) << row.name << " has no example:\n" << row.footer;
    ASSERT_NE(std::find(args.begin(), args.end(), row.name), args.end()) << row.footer;
    const auto run = run_orvel(args);
    EXPECT_EQ(run.exit_status, 0) << row.footer << "\n" << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandRows, testing::ValuesIn(every_name()), test_name);
// The others run alone, on the machine's own ports or a session of their own.
INSTANTIATE_TEST_SUITE_P(Table, CardCommandExample, testing::ValuesIn(card_command_names()), test_name);

TEST(CommandTable, NamesAreUnique) {
    std::set<std::string> names;
    for (const CommandRow* row : every_row()) EXPECT_TRUE(names.insert(row->name).second) << row->name;
    for (const auto& command : orvel::tool::line_record_commands()) {
        EXPECT_TRUE(names.insert(std::string(command.name)).second) << command.name;
    }
}

// The Windows build names these when they are used; one left out of its list
// would be "not a command of orvel" there instead.
TEST(CommandTable, TheWindowsBuildNamesEverythingOnlyThisBuildAdds) {
    std::set<std::string> added;
    CLI::App app;
    orvel::tool::GlobalOptions global;
    orvel::tool::add_build_options(app, global);
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_name() != "--help") added.insert(option->get_name());
    }
    for (auto table : {orvel::tool::commands_before_card_commands(), orvel::tool::commands_after_card_commands()}) {
        for (const CommandRow& row : table) added.insert(row.name);
    }
    for (const auto& command : orvel::tool::line_record_commands()) added.insert(std::string(command.name));

    std::set<std::string> named;
    std::istringstream text(orvel::tool::linux_only_names_text());
    for (std::string name; std::getline(text >> std::ws, name, ',');) named.insert(name);
    EXPECT_EQ(added, named);
}

}  // namespace
