// The tool's card commands: one row each, run in order on one open port.
#pragma once

#include <span>

#include "command_table.h"

namespace orvel::tool {

std::span<const CommandRow> card_commands();

}  // namespace orvel::tool
