// `orvel ports` (the serial devices of this machine) and `orvel probe`
// (where a reader answers): commands that run on their own, not on one
// open port as the card commands do.
#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <string>

#include "port_line.h"

namespace orvel::tool {

struct PortCommands {
    CLI::App* ports = nullptr;
    CLI::App* probe = nullptr;
    std::string probe_ports;  // --ports LIST
    bool parsed() const { return ports->parsed() || probe->parsed(); }
};

PortCommands add_port_commands(CLI::App& app);

// Runs the parsed one of the two; the line settings give probe its rate and
// time-out. Returns the exit status.
int run_port_commands(const PortCommands& commands, const LineSettings& line, bool json, std::ostream& out);

}  // namespace orvel::tool
