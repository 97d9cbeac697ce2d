// Leaves a tty at a rate that has no B<rate> constant, as a Linux program can
// through termios2: the state another program may leave a device in before
// the library opens it.
#pragma once

#include <cstdint>
#include <string>

namespace line_scenarios {

// Sets the tty at path to rate (input and output) through BOTHER; false when
// the tty or the kernel does not take it.
bool set_unnamed_rate(const std::string& path, std::uint32_t rate);

}  // namespace line_scenarios
