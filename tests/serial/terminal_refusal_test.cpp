// A COM number mapped to a user's terminal rather than a serial line:
// COM_Open gives 0 and leaves the terminal's settings as they were, while a
// pseudo-terminal the program does not run in (the simulator's) still opens.
// Each case runs in a child that has a fresh pty as its controlling terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

#include "controlling_terminal.h"
#include "pty_pair.h"
#include "tarvex.h"

namespace {

using testing_support::in_session_with_terminal;
using testing_support::map_port;
using testing_support::PtyPair;

constexpr int kPort = 7;

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

struct TerminalCase {
    const char* name;
    // The device to map, given the path of the child's controlling terminal.
    std::function<std::string(const std::string&)> device;
    int expected;           // COM_Open's result
    bool must_stay_as_was;  // the device's settings after the open
};

std::ostream& operator<<(std::ostream& out, const TerminalCase& c) { return out << c.name; }

// In the child: "unreachable" when the test itself cannot open the device
// (not there, not for this user), else "<COM_Open result> <kept|changed>".
// Settings a faulty open changed are put back.
std::string open_and_compare(const std::string& device) {
    const int watch = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios before{};
    if (watch < 0 || ::tcgetattr(watch, &before) != 0) return "unreachable";
    map_port(kPort, device);
    COM_Initialize(kPort, 9600, 8, 'N', 1, 100);
    const int opened = COM_Open(kPort);
    COM_Close(kPort);
    termios after{};
    const bool kept = ::tcgetattr(watch, &after) == 0 && same_settings(before, after);
    if (!kept) ::tcsetattr(watch, TCSANOW, &before);
    ::close(watch);
    return std::to_string(opened) + (kept ? " kept" : " changed");
}

class TerminalDevice : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalDevice, OpensOnlyWhenItIsNoUsersTerminal) {
    const TerminalCase& c = GetParam();
    const auto outcome =
        in_session_with_terminal([&](const std::string& own) { return open_and_compare(c.device(own)); });
    ASSERT_TRUE(outcome) << "no child with a controlling terminal could be started";
    if (*outcome == "unreachable") GTEST_SKIP() << c.device("") << " cannot be opened here by this user";
    const std::string expected = std::to_string(c.expected);
    EXPECT_EQ(outcome->substr(0, outcome->find(' ')), expected) << *outcome;
    if (c.must_stay_as_was) {
        EXPECT_TRUE(outcome->ends_with(" kept")) << *outcome;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TerminalDevice,
    testing::Values(TerminalCase{"DevTty", [](const std::string&) { return std::string("/dev/tty"); }, 0, true},
                    TerminalCase{"OwnTerminalByItsPath", [](const std::string& own) { return own; }, 0, true},
                    TerminalCase{"DevConsole", [](const std::string&) { return std::string("/dev/console"); }, 0, true},
                    TerminalCase{"VirtualConsole", [](const std::string&) { return std::string("/dev/tty0"); }, 0,
                                 true},
                    // A pty the program does not run in, as the simulator's: opens, raw.
                    TerminalCase{"AnotherPseudoTerminal",
                                 [](const std::string&) {
                                     static PtyPair other;  // made in the child, which it outlives
                                     return other.slave_path();
                                 },
                                 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
