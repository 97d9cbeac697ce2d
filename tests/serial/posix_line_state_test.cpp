// The two termios interfaces of the POSIX layer, each on its own, on a
// pseudo-terminal (which takes every rate but forces 8 data bits and no
// parity): termios2 takes any rate, classic termios the standard rates and
// refuses the others without touching the device. The automatic choice
// between them is covered through the seam (posix_seam_test.cpp), which an
// emulator without termios2 (qemu-user) runs on the classic path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "posix/line_state.h"
#include "pty_pair.h"

namespace {

namespace posix = tarvex::posix;
using posix::Access;
using posix::LineState;
using testing_support::PtyPair;

// Bundles one termios interface's entry points as function pointers, so each parameterised test
// runs the same checks on termios2 and on classic termios; takes_any_rate tells check() whether a
// rate without a B<rate> constant must be accepted or refused.
struct Interface {
    const char* name;
    Access (*make_raw)(int);
    Access (*read)(int, LineState&);
    Access (*apply)(int, const LineState&);
    bool takes_any_rate;
};

// Lets gtest print a parameter by its name in test output instead of dumping the struct's bytes.
void PrintTo(const Interface& i, std::ostream* os) { *os << i.name; }

const Interface kTermios2{"termios2", posix::termios2::make_raw, posix::termios2::read_line_state,
                          posix::termios2::apply_line_state, true};
const Interface kClassic{"classic", posix::classic::make_raw, posix::classic::read_line_state,
                         posix::classic::apply_line_state, false};

class LineStateInterface : public testing::TestWithParam<Interface> {
protected:
    // The slave is opened without becoming the controlling terminal and without blocking; an
    // interface answering unavailable skips the test, and then a known start state is applied,
    // which the refusal checks later compare against: 19200 with one stop bit, 8 data bits and no
    // parity.
    void SetUp() override {
        fd_ = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd_, 0);
        LineState probe;
        if (GetParam().read(fd_, probe) == Access::unavailable) {
            GTEST_SKIP() << GetParam().name << " is not answered here (an emulator without it)";
        }
        LineState start;
        start.baud = 19200;
        ASSERT_EQ(GetParam().apply(fd_, start), Access::done);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // Reads the state back through the interface under test, so each check sees what that
    // interface reports; EXPECT is used because gtest's ASSERT macros cannot appear in a function
    // that returns a value.
    LineState now() const {
        LineState s;
        EXPECT_EQ(GetParam().read(fd_, s), Access::done);
        return s;
    }

    PtyPair pty_;
    int fd_ = -1;
};

struct RateCase {
    std::uint32_t rate;
    bool standard;  // has a B<rate> constant
};

class RateOnInterface : public LineStateInterface {
protected:
    // Two stop bits are asked for along with the rate, so a refusal can be seen to be whole: for
    // 14400 on classic, taken is false, apply must fail, and the read-back must still show 19200
    // and one stop bit.
    void check(const RateCase& c) {
        LineState wanted;
        wanted.baud = c.rate;
        wanted.stop_bits = posix::StopBits::two;
        const bool taken = c.standard || GetParam().takes_any_rate;
        EXPECT_EQ(GetParam().apply(fd_, wanted), taken ? Access::done : Access::failed) << c.rate;
        const LineState after = now();
        if (taken) {
            EXPECT_EQ(after.baud, c.rate);
            EXPECT_EQ(after.stop_bits, posix::StopBits::two);
        } else {
            // Refused as a whole: neither the rate nor the stop bits changed.
            EXPECT_EQ(after.baud, 19200u);
            EXPECT_EQ(after.stop_bits, posix::StopBits::one);
        }
    }
};

TEST_P(RateOnInterface, StandardRatesEverywhereOthersOnlyThroughTermios2) {
    // Standard rates up to 460800: qemu-user carries no higher one through
    // classic termios.
    for (const RateCase c :
         {RateCase{50, true}, RateCase{300, true}, RateCase{9600, true}, RateCase{38400, true}, RateCase{57600, true},
          RateCase{115200, true}, RateCase{230400, true}, RateCase{460800, true}, RateCase{14400, false},
          RateCase{56000, false}, RateCase{250000, false}, RateCase{256000, false}}) {
        check(c);
        // Returns to 19200 after each case, so the next refused rate is compared against the start
        // state rather than the previous rate.
        LineState back;
        back.baud = 19200;
        ASSERT_EQ(GetParam().apply(fd_, back), Access::done);
    }
}

// Each pair asks for something the pty forces away (7 data bits, even parity, mark parity); apply
// must fail and the read-back must still show 19200, 8 bits and no parity.
TEST_P(LineStateInterface, WhatAPtyCannotKeepIsRefusedAndTheStateKept) {
    for (const auto& [bits, parity] :
         {std::pair{std::uint8_t{7}, posix::Parity::none}, std::pair{std::uint8_t{8}, posix::Parity::even},
          std::pair{std::uint8_t{8}, posix::Parity::mark}}) {
        LineState wanted;
        wanted.baud = 9600;
        wanted.byte_size = bits;
        wanted.parity = parity;
        EXPECT_EQ(GetParam().apply(fd_, wanted), Access::failed);
        const LineState after = now();
        EXPECT_EQ(after.baud, 19200u);
        EXPECT_EQ(after.byte_size, 8);
        EXPECT_EQ(after.parity, posix::Parity::none);
    }
}

TEST_P(LineStateInterface, FlowControlAndItsCharactersAreApplied) {
    LineState wanted;
    wanted.baud = 4800;
    wanted.xon_xoff_out = true;
    wanted.xon_xoff_in = true;
    // Characters other than the usual XON/XOFF values, so the check shows they were written and
    // read back rather than being defaults.
    wanted.xon_char = 0x01;
    wanted.xoff_char = 0x02;
    ASSERT_EQ(GetParam().apply(fd_, wanted), Access::done);
    const LineState after = now();
    EXPECT_EQ(after.baud, 4800u);
    EXPECT_TRUE(after.xon_xoff_out);
    EXPECT_TRUE(after.xon_xoff_in);
    EXPECT_EQ(after.xon_char, 0x01);
    EXPECT_EQ(after.xoff_char, 0x02);
}

// The line is first made cooked through the C library, then after make_raw it is inspected with
// tcgetattr, independently of LineState: no canonical mode, echo, signals, CR translation, XON or
// output processing; receiver on and modem lines ignored; VMIN 1 and VTIME 0, so a read waits for
// at least one byte.
TEST_P(LineStateInterface, RawModeAsTheCLibrarySeesIt) {
    termios cooked{};
    ASSERT_EQ(::tcgetattr(fd_, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_oflag |= OPOST;
    ASSERT_EQ(::tcsetattr(fd_, TCSANOW, &cooked), 0);

    ASSERT_EQ(GetParam().make_raw(fd_), Access::done);
    termios raw{};
    ASSERT_EQ(::tcgetattr(fd_, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
}

// /dev/null is not a tty, so neither interface may report done; only classic termios is held to
// answer failed.
TEST_P(LineStateInterface, NotATtyFails) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ASSERT_GE(null_fd, 0);
    LineState s;
    // termios2 may report "unavailable" so that classic termios gets its turn.
    EXPECT_NE(GetParam().read(null_fd, s), Access::done);
    EXPECT_NE(GetParam().apply(null_fd, s), Access::done);
    ::close(null_fd);
    EXPECT_EQ(posix::classic::read_line_state(null_fd, s), Access::failed);
}

// Both suites run once per interface, and the interface's name becomes the suffix of each test
// name.
INSTANTIATE_TEST_SUITE_P(Both, LineStateInterface, testing::Values(kTermios2, kClassic),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Both, RateOnInterface, testing::Values(kTermios2, kClassic),
                         [](const auto& info) { return std::string(info.param.name); });

// What one interface applied, the other reads the same: both name the
// kernel's one state of the tty.
TEST(LineStateInterfaces, AgreeOnTheSameDevice) {
    PtyPair pty;
    const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    LineState probe;
    if (posix::termios2::read_line_state(fd, probe) == Access::unavailable) {
        ::close(fd);
        GTEST_SKIP() << "termios2 is not answered here";
    }
    LineState wanted;
    wanted.baud = 115200;
    wanted.stop_bits = posix::StopBits::two;
    wanted.rts_cts = true;
    // Applied through classic and read through termios2 here, then the reverse below, so a
    // difference in either direction shows.
    ASSERT_EQ(posix::classic::apply_line_state(fd, wanted), Access::done);
    LineState seen;
    ASSERT_EQ(posix::termios2::read_line_state(fd, seen), Access::done);
    EXPECT_EQ(seen.baud, 115200u);
    EXPECT_EQ(seen.stop_bits, posix::StopBits::two);
    EXPECT_TRUE(seen.rts_cts);

    wanted.baud = 57600;
    wanted.stop_bits = posix::StopBits::one;
    ASSERT_EQ(posix::termios2::apply_line_state(fd, wanted), Access::done);
    ASSERT_EQ(posix::classic::read_line_state(fd, seen), Access::done);
    EXPECT_EQ(seen.baud, 57600u);
    EXPECT_EQ(seen.stop_bits, posix::StopBits::one);
    ::close(fd);
}

}  // namespace
