// `orvel ports` (the serial devices of this machine) and `orvel probe`
// (where a reader answers): commands that run on their own, not on one
// open port as the card commands do.
#pragma once

#include <iosfwd>
#include <string>

#include "port_line.h"

namespace orvel::tool {

// orvel ports: lists the machine's serial devices. Returns the exit status.
int run_ports(bool json, std::ostream& out);

// orvel probe: tries the ports in `port_list` ("1,3,5"; empty: every listed
// port that has a COM number) at the line settings' rate and time-out.
// Returns the exit status; throws ArgumentError for a bad list.
int run_probe(const std::string& port_list, const LineSettings& line, bool json, std::ostream& out);

}  // namespace orvel::tool
