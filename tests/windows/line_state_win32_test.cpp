// What the Win32 layer hands to the device, read back through the real API on
// the handle the library holds: the line state and time-outs that opening and
// reconfiguring apply, and the failure to open a device that does not exist.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "line_scenarios.h"
#include "tarvex.h"

namespace {

using line_scenarios::LineScenario;

class LineState : public LineScenario {
protected:
    int read_timeout_ms() const override { return 250; }

    DCB device_state() const {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        EXPECT_TRUE(GetCommState(static_cast<HANDLE>(GetCommHandle(port())), &dcb));
        return dcb;
    }
    COMMTIMEOUTS device_timeouts() const {
        COMMTIMEOUTS t{};
        EXPECT_TRUE(GetCommTimeouts(static_cast<HANDLE>(GetCommHandle(port())), &t));
        return t;
    }
};

// Peer: expect=5A send=5A
// A pseudo-terminal keeps 8 data bits and no parity whatever it is asked, so
// those two fields are left to the fake-seam tests; rate, stop bits and the
// time-outs do reach it.
TEST_F(LineState, OpenAndSettingReachTheDevice) {
    DCB dcb = device_state();
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    COMMTIMEOUTS t = device_timeouts();
    EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 500u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 250u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 500u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);

    ASSERT_EQ(COM_Setting(port(), 19200, 8, 'N', 2, 40), 1);
    dcb = device_state();
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
    EXPECT_EQ(device_timeouts().ReadTotalTimeoutConstant, 40u);

    // An unlisted rate falls back to 9600.
    ASSERT_EQ(COM_Setting(port(), 128000, 8, 'N', 1, 250), 1);
    dcb = device_state();
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    finish();
}

// Peer: expect=5A send=5A
// Each setting either shows in what the device reports afterwards or is
// refused, leaving the device as it was; never 1 for a state the line does
// not run at. (A pseudo-terminal keeps 8 data bits and no parity; Wine sets
// a rate without a Linux constant as 38400 plus a divisor a pty ignores.)
TEST_F(LineState, SettingsTakeEffectOrAreRefused) {
    struct Case {
        int baud;
        int data_bits;
        char parity;
        char stop_bits;
        BYTE want_parity;
        BYTE want_stop_bits;
    };
    constexpr Case kCases[] = {
        {19200, 8, 'N', 1, NOPARITY, ONESTOPBIT},  // what any line takes: must be 1
        {9600, 8, 'E', 1, EVENPARITY, ONESTOPBIT}, {9600, 7, 'O', 2, ODDPARITY, TWOSTOPBITS},
        {14400, 8, 'N', 1, NOPARITY, ONESTOPBIT},  {56000, 8, 'N', 1, NOPARITY, ONESTOPBIT},
        {256000, 8, 'N', 1, NOPARITY, ONESTOPBIT},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.baud << " baud, " << c.data_bits << c.parity << int{c.stop_bits});
        const DCB before = device_state();
        const int result = COM_Setting(port(), c.baud, c.data_bits, c.parity, c.stop_bits, 250);
        const DCB after = device_state();
        if (c.baud == 19200) {
            EXPECT_EQ(result, 1);
        }
        if (result == 1) {
            EXPECT_EQ(after.BaudRate, static_cast<DWORD>(c.baud));
            EXPECT_EQ(after.ByteSize, c.data_bits);
            EXPECT_EQ(after.Parity, c.want_parity);
            EXPECT_EQ(after.StopBits, c.want_stop_bits);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(after.BaudRate, before.BaudRate) << "a refused state leaves the device as it was";
            EXPECT_EQ(after.ByteSize, before.ByteSize);
            EXPECT_EQ(after.Parity, before.Parity);
            EXPECT_EQ(after.StopBits, before.StopBits);
        }
    }

    // COM_Open applies the state the same way; a refusal leaves it closed.
    ASSERT_TRUE(COM_Close(port()));
    COM_Initialize(port(), 9600, 8, 'E', 1, 250);
    const int opened = COM_Open(port());
    if (opened == 1) {
        EXPECT_EQ(device_state().Parity, EVENPARITY);
        ASSERT_TRUE(COM_Close(port()));
    } else {
        EXPECT_EQ(opened, -1);
        EXPECT_FALSE(IsOpened(port()));
    }
    COM_Initialize(port(), 9600, 8, 'N', 1, 250);
    ASSERT_EQ(COM_Open(port()), 1);
    finish();
}

// Peer: --rate=250000 expect=5A send=5A
// A native program left the line at a rate Wine has no name for (its
// GetCommState fails there); the fixture's open still applies 9600.
using UnnamedRate = LineState;
TEST_F(UnnamedRate, DeviceLeftAtAnUnnamedRateOpensAtTheRequestedRate) {
    const DCB dcb = device_state();
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    finish();
}

// No peer: nothing is mapped at this port number.
TEST(MissingDevice, OpenFailsAndHoldsNoHandle) {
    constexpr int kUnmappedPort = 187;
    EXPECT_EQ(COM_Open(kUnmappedPort), 0);
    EXPECT_FALSE(IsOpened(kUnmappedPort));
    EXPECT_EQ(GetCommHandle(kUnmappedPort), nullptr);
    EXPECT_TRUE(COM_Close(kUnmappedPort));
}

}  // namespace
