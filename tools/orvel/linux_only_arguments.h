// The options and commands that only the Linux build of orvel has (the
// simulator, the line trace of a simulated session, the port listing and
// probe over sysfs, the recording spy and its decoder). The Windows build
// names them when they are used, rather than calling them unknown.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvel::tool {

// The names, options first, as the help text lists them: "--sim, --trace, ...".
std::string linux_only_names_text();

// The first argument (after the program name) that is a Linux-only option
// ("--sim", or "--sim=..." ) or command, as it was given.
std::optional<std::string_view> first_linux_only_argument(std::span<char* const> arguments);

// '"--sim" is available only in the Linux build of orvel.'
std::string linux_only_sentence(std::string_view argument);

}  // namespace orvel::tool
