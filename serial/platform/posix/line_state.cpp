// Chooses the termios interface per call: termios2 where the tty answers it,
// classic termios where it does not. Nothing is remembered, so a descriptor
// always gets the interface its kernel has.
#include "line_state.h"

namespace tarvex::posix {
namespace {

template <class Termios2, class Classic>
bool either(Termios2 with_termios2, Classic with_classic) {
    const Access a = with_termios2();
    return (a == Access::unavailable ? with_classic() : a) == Access::done;
}

}  // namespace

bool make_raw(int fd) {
    return either([&] { return termios2::make_raw(fd); }, [&] { return classic::make_raw(fd); });
}

bool read_line_state(int fd, LineState& out) {
    return either([&] { return termios2::read_line_state(fd, out); },
                  [&] { return classic::read_line_state(fd, out); });
}

bool apply_line_state(int fd, const LineState& wanted) {
    return either([&] { return termios2::apply_line_state(fd, wanted); },
                  [&] { return classic::apply_line_state(fd, wanted); });
}

}  // namespace tarvex::posix
