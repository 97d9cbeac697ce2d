// Linux-only options and commands of orvel, named on Windows.
#include "linux_only_arguments.h"

#include <algorithm>
#include <array>

namespace orvel::tool {
namespace {

constexpr std::array<std::string_view, 3> kOptions = {"--sim", "--trace", "--pace"};
constexpr std::array<std::string_view, 5> kCommands = {"demo", "ports", "probe", "spy", "trace"};

// "--sim" for "--sim" and "--sim=1"; the argument itself for a command. None
// of these names is a value any option or command of the Windows build takes
// (values there are numbers and hex), so an argument is judged on its own.
bool is_linux_only(std::string_view argument) {
    const std::string_view name = argument.substr(0, argument.find('='));
    return std::ranges::find(kOptions, name) != kOptions.end() ||
           std::ranges::find(kCommands, argument) != kCommands.end();
}

}  // namespace

std::string linux_only_names_text() {
    std::string text;
    for (std::string_view name : kOptions) text.append(name).append(", ");
    for (std::string_view name : kCommands) text.append(name).append(", ");
    text.resize(text.size() - 2);
    return text;
}

std::optional<std::string_view> first_linux_only_argument(std::span<char* const> arguments) {
    for (const char* argument : arguments.subspan(std::min<std::size_t>(1, arguments.size()))) {
        if (argument != nullptr && is_linux_only(argument)) return std::string_view(argument);
    }
    return std::nullopt;
}

std::string linux_only_sentence(std::string_view argument) {
    const std::string_view name = argument.substr(0, argument.find('='));
    return "\"" + std::string(name) + "\" is available only in the Linux build of orvel (see orvel --help).";
}

}  // namespace orvel::tool
