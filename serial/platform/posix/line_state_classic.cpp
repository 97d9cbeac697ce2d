// Classic termios access through the C library (<termios.h>): the standard
// rates only, each set with cfsetspeed from its B<rate> constant.
#include <termios.h>

#include "line_state.h"
#include "termios_fields.h"

namespace tarvex::posix::classic {
namespace {

struct CLibrary {
    using State = ::termios;
    static constexpr bool kMayBeMissing = false;

    static bool get(int fd, State& t) { return ::tcgetattr(fd, &t) == 0; }
    static bool set(int fd, const State& t) {
        return retry_on_eintr([&] { return ::tcsetattr(fd, TCSANOW, &t); }) == 0;
    }
    static std::uint32_t rate_of(const State& t) { return standard_rate(static_cast<unsigned>(::cfgetospeed(&t))); }
    // Input and output at the same rate; a rate without a constant is refused.
    static bool put_rate(State& t, std::uint32_t rate) {
        const unsigned code = standard_rate_code(rate);
        return code != 0 && ::cfsetspeed(&t, static_cast<speed_t>(code)) == 0;
    }
};

}  // namespace

Access make_raw(int fd) { return make_raw_with<CLibrary>(fd); }
Access read_line_state(int fd, LineState& out) { return read_with<CLibrary>(fd, out); }
Access apply_line_state(int fd, const LineState& wanted) { return apply_with<CLibrary>(fd, wanted); }

}  // namespace tarvex::posix::classic
