// Which device numbers are terminals rather than serial lines: the boundary
// between the virtual consoles and the ttyS ports shares one major number.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <optional>
#include <ostream>

#include "posix/terminal_device.h"

namespace {

using tarvex::posix::Terminal;

// One row of the table: a device number given as its major and minor halves, and the class
// terminal_by_number must report for it, with nullopt for a number that is no terminal of any
// kind.
struct NumberCase {
    const char* name;
    unsigned major_number;
    unsigned minor_number;
    std::optional<Terminal> expected;
};

std::ostream& operator<<(std::ostream& out, const NumberCase& c) { return out << c.name; }

class TerminalByNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(TerminalByNumber, Classifies) {
    const NumberCase& c = GetParam();
    // makedev packs the two halves into one dev_t, so the function under test sees the same packed
    // number a stat of the device would give.
    EXPECT_EQ(tarvex::posix::terminal_by_number(makedev(c.major_number, c.minor_number)), c.expected);
}

// Major 4 holds both sides of the boundary: minors 0 and 63 are virtual consoles, while 64 and 95
// are not; under major 5 only minors 0 and 1 count as terminals.
INSTANTIATE_TEST_SUITE_P(
    Table, TerminalByNumber,
    testing::Values(NumberCase{"DevTty", 5, 0, Terminal::current}, NumberCase{"DevConsole", 5, 1, Terminal::console},
                    NumberCase{"DevPtmx", 5, 2, std::nullopt}, NumberCase{"Tty0", 4, 0, Terminal::virtual_console},
                    NumberCase{"Tty63", 4, 63, Terminal::virtual_console}, NumberCase{"TtyS0", 4, 64, std::nullopt},
                    NumberCase{"TtyS31", 4, 95, std::nullopt}, NumberCase{"Pts3", 136, 3, std::nullopt},
                    NumberCase{"TtyUSB0", 188, 0, std::nullopt}, NumberCase{"TtyACM0", 166, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
