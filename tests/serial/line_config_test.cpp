// Line configuration, COM_Setting and the stored settings, against the fake
// seam: the exact calls, the DCB mapping, each failure row and what it leaves.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fake_port_fixture.h"
#include "port_table.h"

namespace tarvex::testing_fake {
namespace {

using LineConfig = FakePort;

// The expected sequence fixes the open's order: create, event mask, queue sizes, purge, read then
// write the timeouts, read then write the state, one more read of the state, and last the two
// events. Events come only after that last read, so a failure earlier leaves none to release.
TEST_F(LineConfig, OpenMakesTheConfigurationCallsInOrderWithTheirArguments) {
    COM_Initialize(kPort, 19200, 8, 'E', 1, 250);
    ASSERT_EQ(COM_Open(kPort), 1);

    const std::vector<Fn> expected = {Fn::CreateFileA,     Fn::SetCommMask,     Fn::SetupComm,    Fn::PurgeComm,
                                      Fn::GetCommTimeouts, Fn::SetCommTimeouts, Fn::GetCommState, Fn::SetCommState,
                                      Fn::GetCommState,    Fn::CreateEventA,    Fn::CreateEventA};
    ASSERT_EQ(fake::call_sequence(), expected);
    const auto& calls = fake::calls();

    const fake::Call& create = calls[0];
    // kPort opens as COM7 through the device-namespace prefix, with the number written in plain
    // decimal.
    EXPECT_EQ(create.path, "\\\\?\\COM7");
    EXPECT_EQ(create.args, (std::vector<os::Dword>{os::kGenericRead | os::kGenericWrite, 0, os::kOpenExisting,
                                                   os::kFileAttributeNormal}));
    EXPECT_TRUE(create.null_pointers);
    const os::Handle device = create.result_handle;
    EXPECT_EQ(GetCommHandle(kPort), device);
    // Calls 1 to 8 all act on the device just created; the two CreateEventA calls at 9 and 10 take
    // no device handle.
    for (std::size_t i = 1; i <= 8; ++i) EXPECT_EQ(calls[i].handle, device) << fake::fn_name(calls[i].fn);

    EXPECT_EQ(calls[1].args, (std::vector<os::Dword>{os::kEvRxChar}));
    EXPECT_EQ(calls[2].args, (std::vector<os::Dword>{4096, 4096}));
    EXPECT_EQ(calls[3].args, (std::vector<os::Dword>{0x000F}));
    // The read-total constant given to COM_Initialize, 250 here, reaches the device through
    // working_timeouts. The timeouts read at index 4 are not sent back here; they are what a close
    // without COM_Setting restores.
    EXPECT_TRUE(same_timeouts(calls[5].timeouts, working_timeouts(250)));
    for (std::size_t i : {9u, 10u}) {
        EXPECT_EQ(calls[i].args, (std::vector<os::Dword>{1, 0})) << "manual reset, not signalled";
        EXPECT_TRUE(calls[i].null_pointers) << "no security attributes, no name";
    }
}

TEST_F(LineConfig, OnlyTheFourMappedFieldsDifferFromTheDeviceState) {
    // The device starts with flow-control, limit and character fields and a space parity that the
    // settings never name. The DCB sent must equal them in everything except rate, size, parity
    // and stop bits, so the library edits the state it read instead of building a new one.
    os::Dcb& present = fake::device().state;
    present.fOutX = 1;
    present.fRtsControl = 2;
    present.XonLim = 77;
    present.XonChar = 0x11;
    present.EvtChar = 0x7E;
    present.Parity = os::kSpaceParity;
    os::Dcb expected = present;
    expected.BaudRate = 57600;
    expected.ByteSize = 7;
    expected.Parity = os::kOddParity;
    expected.StopBits = os::kTwoStopBits;

    COM_Initialize(kPort, 57600, 7, 'O', 2, 0);
    ASSERT_EQ(COM_Open(kPort), 1);
    const os::Dcb sent = last(Fn::SetCommState).dcb;
    // memcmp compares every byte of the structure, so any field changed besides the four would
    // show up.
    EXPECT_EQ(std::memcmp(&sent, &expected, sizeof sent), 0);
}

TEST_F(LineConfig, PathHasNoLeadingZerosAndCoversTheWholeRange) {
    // 0 and 200 are the first and last rows of the table. fake::reset drops the recorded calls
    // between iterations, so last() finds this iteration's CreateFileA, and COM_Close frees the
    // row for the next one.
    for (int port : {0, 12, 200}) {
        fake::reset();
        COM_Initialize(port, 9600, 8, 'N', 1, 0);
        ASSERT_EQ(COM_Open(port), 1);
        EXPECT_EQ(last(Fn::CreateFileA).path, "\\\\?\\COM" + std::to_string(port));
        COM_Close(port);
    }
}

// ---- The DCB mapping, one row per setting ------------------------------------

struct MappingCase {
    const char* name;
    int baud;
    int data_bits;
    char parity;
    char stop_bits;
    os::Dword want_baud;
    os::Byte want_byte_size;
    os::Byte want_parity;  // the device reports space parity before the call
    os::Byte want_stop_bits;
};

class DcbMapping : public FakePort, public ::testing::WithParamInterface<MappingCase> {};

// Each case changes one input against a 9600 8N1 baseline and checks the four fields that
// SetCommState receives.
TEST_P(DcbMapping, SetCommStateGetsTheMappedFields) {
    const auto& c = GetParam();
    // Space parity on the device shows which rows leave parity alone: they send the device's value
    // back unchanged.
    fake::device().state.Parity = os::kSpaceParity;
    COM_Initialize(kPort, c.baud, c.data_bits, c.parity, c.stop_bits, 0);
    ASSERT_EQ(COM_Open(kPort), 1);
    const os::Dcb sent = last(Fn::SetCommState).dcb;
    EXPECT_EQ(sent.BaudRate, c.want_baud);
    EXPECT_EQ(sent.ByteSize, c.want_byte_size);
    EXPECT_EQ(sent.Parity, c.want_parity);
    EXPECT_EQ(sent.StopBits, c.want_stop_bits);
}

// Short names keep each table row on one line; kS is also the device's parity before the call.
constexpr os::Byte kN = os::kNoParity, kO = os::kOddParity, kE = os::kEvenParity, kM = os::kMarkParity,
                   kS = os::kSpaceParity;
constexpr os::Byte k1 = os::kOneStopBit, k15 = os::kOne5StopBits, k2 = os::kTwoStopBits;

// Rates outside the named list, such as 128000, 230400, 0 and -1, all become 9600. Data bits keep
// only the low byte: 0x108 sends 8, and 0 is sent as 0. Parity letters match in either case, and
// 'S' or '\0' keep the device's parity. A stop code of 2 gives two bits, while 0, 15 and '1'
// (character value 49, not 1) all give one and a half. Only the number 1 gives one bit.
INSTANTIATE_TEST_SUITE_P(
    Table, DcbMapping,
    ::testing::Values(MappingCase{"Baud110", 110, 8, 'N', 1, 110, 8, kN, k1},
                      MappingCase{"Baud300", 300, 8, 'N', 1, 300, 8, kN, k1},
                      MappingCase{"Baud600", 600, 8, 'N', 1, 600, 8, kN, k1},
                      MappingCase{"Baud1200", 1200, 8, 'N', 1, 1200, 8, kN, k1},
                      MappingCase{"Baud2400", 2400, 8, 'N', 1, 2400, 8, kN, k1},
                      MappingCase{"Baud4800", 4800, 8, 'N', 1, 4800, 8, kN, k1},
                      MappingCase{"Baud14400", 14400, 8, 'N', 1, 14400, 8, kN, k1},
                      MappingCase{"Baud19200", 19200, 8, 'N', 1, 19200, 8, kN, k1},
                      MappingCase{"Baud38400", 38400, 8, 'N', 1, 38400, 8, kN, k1},
                      MappingCase{"Baud56000", 56000, 8, 'N', 1, 56000, 8, kN, k1},
                      MappingCase{"Baud57600", 57600, 8, 'N', 1, 57600, 8, kN, k1},
                      MappingCase{"Baud115200", 115200, 8, 'N', 1, 115200, 8, kN, k1},
                      MappingCase{"Baud256000", 256000, 8, 'N', 1, 256000, 8, kN, k1},
                      MappingCase{"Baud9600", 9600, 8, 'N', 1, 9600, 8, kN, k1},
                      MappingCase{"Baud128000Gives9600", 128000, 8, 'N', 1, 9600, 8, kN, k1},
                      MappingCase{"Baud230400Gives9600", 230400, 8, 'N', 1, 9600, 8, kN, k1},
                      MappingCase{"BaudZeroGives9600", 0, 8, 'N', 1, 9600, 8, kN, k1},
                      MappingCase{"BaudMinusOneGives9600", -1, 8, 'N', 1, 9600, 8, kN, k1},
                      MappingCase{"DataBitsLowByteOnly", 9600, 0x108, 'N', 1, 9600, 8, kN, k1},
                      MappingCase{"DataBitsSeven", 9600, 7, 'N', 1, 9600, 7, kN, k1},
                      MappingCase{"DataBitsZeroUnchecked", 9600, 0, 'N', 1, 9600, 0, kN, k1},
                      MappingCase{"ParityUpperE", 9600, 8, 'E', 1, 9600, 8, kE, k1},
                      MappingCase{"ParityLowerE", 9600, 8, 'e', 1, 9600, 8, kE, k1},
                      MappingCase{"ParityUpperO", 9600, 8, 'O', 1, 9600, 8, kO, k1},
                      MappingCase{"ParityLowerO", 9600, 8, 'o', 1, 9600, 8, kO, k1},
                      MappingCase{"ParityUpperM", 9600, 8, 'M', 1, 9600, 8, kM, k1},
                      MappingCase{"ParityLowerM", 9600, 8, 'm', 1, 9600, 8, kM, k1},
                      MappingCase{"ParityLowerN", 9600, 8, 'n', 1, 9600, 8, kN, k1},
                      MappingCase{"ParityLetterSKeepsDevice", 9600, 8, 'S', 1, 9600, 8, kS, k1},
                      MappingCase{"ParityZeroByteKeepsDevice", 9600, 8, '\0', 1, 9600, 8, kS, k1},
                      MappingCase{"StopCodeTwo", 9600, 8, 'N', 2, 9600, 8, kN, k2},
                      MappingCase{"StopCodeZeroIsOneAndHalf", 9600, 5, 'N', 0, 9600, 5, kN, k15},
                      MappingCase{"StopCodeFifteenIsOneAndHalf", 9600, 8, 'N', 15, 9600, 8, kN, k15},
                      MappingCase{"StopCodeAsciiOneIsOneAndHalf", 9600, 8, 'N', '1', 9600, 8, kN, k15}),
    [](const auto& info) { return std::string(info.param.name); });

// Port 199 has a zero-filled row. Traced through the mapping, rate 0 becomes 9600, data bits 0
// stay 0, parity '\0' keeps the device's mark parity, stop code 0 gives one and a half, and the
// read constant is 0.
TEST_F(LineConfig, NeverInitialisedPortUsesTheZeroFilledRow) {
    constexpr int kUntouched = 199;
    fake::device().state.Parity = os::kMarkParity;
    ASSERT_EQ(COM_Open(kUntouched), 1);
    const os::Dcb sent = last(Fn::SetCommState).dcb;
    EXPECT_EQ(sent.BaudRate, 9600u);
    EXPECT_EQ(sent.ByteSize, 0);
    EXPECT_EQ(sent.Parity, os::kMarkParity);
    EXPECT_EQ(sent.StopBits, os::kOne5StopBits);
    EXPECT_EQ(last(Fn::SetCommTimeouts).timeouts.ReadTotalTimeoutConstant, 0u);
    COM_Close(kUntouched);
}

// A zero read constant goes into working_timeouts as it is and is not replaced by another value.
TEST_F(LineConfig, ReadTimeoutConstantZeroIsPassedOn) {
    open_port(9600, 8, 'N', 1, 0);
    EXPECT_TRUE(same_timeouts(fake::device().timeouts, working_timeouts(0)));
}

// ---- COM_Setting: each row of outcomes and the state it leaves ----------------

struct SettingCase {
    const char* name;
    Fn failing;     // the call made to fail; SetCommState means the state is refused
    bool fail_any;  // false: nothing fails
    // result is what COM_Setting returns: 1 when applied, 0 when a call fails before the state is
    // sent, -1 once the state was sent but not confirmed.
    int result;
    // True when the next open applies the new rate and the new read constant.
    bool new_settings_stored;
    // True when the device's read-total constant is the new one right after the call.
    bool new_timeouts_in_force;
    // True when the device's rate is the new one right after the call.
    bool new_state_applied;
};

class SettingOutcome : public FakePort, public ::testing::WithParamInterface<SettingCase> {};

// Old and new values differ, so each assertion shows which one is in force.
constexpr int kOldBaud = 19200, kNewBaud = 57600;
constexpr int kOldT = 100, kNewT = 700;

TEST_P(SettingOutcome, ResultAndStateAfterwards) {
    const auto& c = GetParam();
    open_port(kOldBaud, 8, 'N', 1, kOldT);
    // The flag is set first so that the later check can see COM_Setting left it as it was.
    DebugSetting(kPort, 1);
    const std::size_t live_before = fake::live_handles();
    // The old read event is kept to show that success swaps in fresh events and closes this one
    // first.
    const os::Handle old_read_event = find_row(kPort)->read_record.hEvent;
    if (c.fail_any) fake::fail(c.failing);

    EXPECT_EQ(COM_Setting(kPort, kNewBaud, 8, 'N', 1, kNewT), c.result);

    EXPECT_TRUE(IsOpened(kPort)) << "COM_Setting never closes the port";
    EXPECT_TRUE(Get_DebugFlag(kPort)) << "COM_Setting leaves the debug flag alone";
    EXPECT_EQ(fake::device().timeouts.ReadTotalTimeoutConstant,
              static_cast<os::Dword>(c.new_timeouts_in_force ? kNewT : kOldT));
    EXPECT_EQ(fake::device().state.BaudRate, static_cast<os::Dword>(c.new_state_applied ? kNewBaud : kOldBaud));
    if (c.result == 1) {
        EXPECT_NE(find_row(kPort)->read_record.hEvent, old_read_event) << "fresh events";
        EXPECT_EQ(fake::live_handles(), live_before) << "the old events were released";
        // Two CloseHandle calls, read event first, balance the two new events, so the live handle
        // count does not change.
        const auto closes = fake::calls_of(Fn::CloseHandle);
        ASSERT_EQ(closes.size(), 2u);
        EXPECT_EQ(closes[0].handle, old_read_event);
    } else {
        // On any failure the call creates no event.
        EXPECT_TRUE(fake::calls_of(Fn::CreateEventA).empty());
    }

    // What is stored shows at the next open.
    fake::clear_failures();
    COM_Close(kPort);
    ASSERT_EQ(COM_Open(kPort), 1);
    EXPECT_EQ(last(Fn::SetCommState).dcb.BaudRate, static_cast<os::Dword>(c.new_settings_stored ? kNewBaud : kOldBaud));
    EXPECT_EQ(last(Fn::SetCommTimeouts).timeouts.ReadTotalTimeoutConstant,
              static_cast<os::Dword>(c.new_settings_stored ? kNewT : kOldT));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingOutcome,
    ::testing::Values(SettingCase{"Applied", Fn::SetCommState, false, 1, true, true, true},
                      SettingCase{"SetCommMaskFails", Fn::SetCommMask, true, 0, false, false, false},
                      SettingCase{"SetupCommFails", Fn::SetupComm, true, 0, false, false, false},
                      SettingCase{"PurgeCommFails", Fn::PurgeComm, true, 0, false, false, false},
                      SettingCase{"GetCommTimeoutsFails", Fn::GetCommTimeouts, true, 0, false, false, false},
                      SettingCase{"SetCommTimeoutsFails", Fn::SetCommTimeouts, true, 0, true, false, false},
                      // Applied, but never confirmed by the device.
                      SettingCase{"GetCommStateFails", Fn::GetCommState, true, -1, true, true, true},
                      SettingCase{"StateRefused", Fn::SetCommState, true, -1, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Read back: what the device reports after SetCommState ---------------------

// A device that accepts every state and keeps something else of some.
struct ReadBackCase {
    const char* name;
    int baud;
    int data_bits;
    char parity;
    char stop_bits;
    // keeps edits the state the device holds after SetCommState and stands for fields the device
    // overrides; nullptr keeps everything asked.
    void (*keeps)(os::Dcb&);
    // 1 when the state read back matches the request, -1 when it does not.
    int result;
};

class ReadBack : public FakePort, public ::testing::WithParamInterface<ReadBackCase> {};

// The device is at 4800 7O2 with flow control before COM_Setting.
TEST_P(ReadBack, WhatTheDeviceDidNotTakeIsRefusedAndItsStateRestored) {
    const auto& c = GetParam();
    open_port(4800, 7, 'O', 2, 100);
    fake::device().state.fOutX = 1;
    // The whole state before the call is saved to check that a refusal writes it back byte for
    // byte.
    const os::Dcb before = fake::device().state;
    // keeps is set after the open, so the open's own state is taken exactly as asked.
    fake::device().keeps = c.keeps;

    EXPECT_EQ(COM_Setting(kPort, c.baud, c.data_bits, c.parity, c.stop_bits, 100), c.result);

    const auto sets = fake::calls_of(Fn::SetCommState);
    if (c.result == 1) {
        ASSERT_EQ(sets.size(), 1u);
        // On success the device holds the requested data bits, and the flow control set before the
        // call survives.
        EXPECT_EQ(fake::device().state.ByteSize, static_cast<os::Byte>(c.data_bits));
        EXPECT_EQ(fake::device().state.fOutX, 1u);
    } else {
        ASSERT_EQ(sets.size(), 2u) << "the state asked for, then the one the device had";
        EXPECT_EQ(std::memcmp(&sets[1].dcb, &before, sizeof before), 0);
    }
    EXPECT_TRUE(IsOpened(kPort));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ReadBack,
    ::testing::Values(
        ReadBackCase{"KeepsAll", 56000, 8, 'E', 1, nullptr, 1},
        // A pseudo-terminal: 8 data bits and no parity whatever it is asked.
        ReadBackCase{"EightBitsNoParityFor8E1", 9600, 8, 'E', 1,
                     [](os::Dcb& d) { d.ByteSize = 8, d.Parity = os::kNoParity; }, -1},
        ReadBackCase{"EightBitsNoParityFor7O2", 9600, 7, 'O', 2,
                     [](os::Dcb& d) { d.ByteSize = 8, d.Parity = os::kNoParity; }, -1},
        ReadBackCase{"EightBitsNoParityFor8N1", 9600, 8, 'N', 1,
                     [](os::Dcb& d) { d.ByteSize = 8, d.Parity = os::kNoParity; }, 1},
        // A rate without its own divisor that lands on a neighbour.
        ReadBackCase{"RateLandsElsewhere", 14400, 8, 'N', 1, [](os::Dcb& d) { d.BaudRate = 38400; }, -1},
        ReadBackCase{"RateWithinThreePercent", 56000, 8, 'N', 1, [](os::Dcb& d) { d.BaudRate = 57600; }, 1},
        ReadBackCase{"RateJustOverThreePercent", 256000, 8, 'N', 1, [](os::Dcb& d) { d.BaudRate = 263681; }, -1},
        ReadBackCase{"StopBitsDropped", 9600, 8, 'N', 2, [](os::Dcb& d) { d.StopBits = os::kOneStopBit; }, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineConfig, OpenRefusesAStateTheDeviceDidNotTake) {
    // COM_Open checks the read-back as well: asked for even parity and given none, it returns -1.
    fake::device().keeps = [](os::Dcb& d) { d.Parity = os::kNoParity; };
    COM_Initialize(kPort, 9600, 8, 'E', 1, 100);
    EXPECT_EQ(COM_Open(kPort), -1);
}

// A device left at a rate the platform has no name for: GetCommState cannot
// describe it, so the state applied is the library's own, at the rate asked.
TEST_F(LineConfig, DeviceAtAnUnnamedRateOpensAtTheRequestedRate) {
    // reports_state makes GetCommState fail while the device sits at this rate. Once SetCommState
    // moves it to 19200, the confirming read succeeds and the open returns 1.
    constexpr os::Dword kUnnamedRate = 250000;
    fake::device().state.BaudRate = kUnnamedRate;
    fake::device().reports_state = [](const os::Dcb& d) { return d.BaudRate != kUnnamedRate; };
    COM_Initialize(kPort, 19200, 7, 'E', 2, 100);

    ASSERT_EQ(COM_Open(kPort), 1);

    const os::Dcb sent = last(Fn::SetCommState).dcb;
    // With no state read to edit, the library fills in its own: the length, the four requested
    // fields, binary mode and two different flow-control characters.
    EXPECT_EQ(sent.DCBlength, sizeof(os::Dcb));
    EXPECT_EQ(sent.BaudRate, 19200u);
    EXPECT_EQ(sent.ByteSize, 7);
    EXPECT_EQ(sent.Parity, os::kEvenParity);
    EXPECT_EQ(sent.StopBits, os::kTwoStopBits);
    EXPECT_EQ(sent.fBinary, 1u);
    EXPECT_NE(sent.XonChar, sent.XoffChar) << "a driver refuses equal flow-control characters";
    EXPECT_EQ(fake::device().state.BaudRate, 19200u);
}

TEST_F(LineConfig, SettingOnClosedPortReturnsZeroAndStoresNothing) {
    COM_Initialize(kPort, kOldBaud, 8, 'N', 1, kOldT);
    // The closed port makes no call, and the reopen still applies the old rate, so COM_Setting
    // stored nothing.
    EXPECT_EQ(COM_Setting(kPort, kNewBaud, 8, 'N', 1, kNewT), 0);
    EXPECT_TRUE(fake::calls().empty());
    ASSERT_EQ(COM_Open(kPort), 1);
    EXPECT_EQ(last(Fn::SetCommState).dcb.BaudRate, static_cast<os::Dword>(kOldBaud));
}

TEST_F(LineConfig, SettingOnOpenButUnconfiguredPortConfiguresIt) {
    COM_Initialize(kPort, kOldBaud, 8, 'N', 1, kOldT);
    // SetupComm fails once, which leaves the port open without events. COM_Setting then runs the
    // full configuration and creates the two events an open would.
    fake::fail(Fn::SetupComm, 1);
    ASSERT_EQ(COM_Open(kPort), 0);
    fake::clear_failures();
    EXPECT_EQ(COM_Setting(kPort, kNewBaud, 8, 'N', 1, kNewT), 1);
    EXPECT_EQ(fake::calls_of(Fn::CreateEventA).size(), 2u);
}

TEST_F(LineConfig, CloseAfterSettingRestoresTheEarlierWorkingTimeouts) {
    // The timeouts restored at close are the working ones in force before the last COM_Setting,
    // here those set by the open with kOldT. They are not the ones found before the open.
    fake::device().timeouts = {1, 2, 3, 4, 5};  // as found before the library touched the device
    open_port(kOldBaud, 8, 'N', 1, kOldT);
    ASSERT_EQ(COM_Setting(kPort, kNewBaud, 8, 'N', 1, kNewT), 1);
    COM_Close(kPort);
    EXPECT_TRUE(same_timeouts(fake::device().timeouts, working_timeouts(kOldT)));
}

TEST_F(LineConfig, CloseWithoutSettingRestoresTheTimeoutsFoundAtOpen) {
    // Without COM_Setting, the close writes back exactly what the open read from the device.
    fake::device().timeouts = {1, 2, 3, 4, 5};
    open_port();
    COM_Close(kPort);
    EXPECT_TRUE(same_timeouts(fake::device().timeouts, {1, 2, 3, 4, 5}));
}

// ---- Stored values: debug flag, DCB_Clear --------------------------------------

struct DebugCase {
    const char* name;
    int value;
    bool flag;
};

class DebugFlag : public FakePort, public ::testing::WithParamInterface<DebugCase> {};

// The flag is set to 1 first, so each case shows whether its value clears it. Only 1 keeps it; 2,
// -1 and 257 clear it just as 0 does.
TEST_P(DebugFlag, OnlyOneSetsIt) {
    DebugSetting(kPort, 1);
    DebugSetting(kPort, GetParam().value);
    EXPECT_EQ(Get_DebugFlag(kPort), GetParam().flag);
    EXPECT_TRUE(fake::calls().empty()) << "the flag touches no device";
}

INSTANTIATE_TEST_SUITE_P(Values, DebugFlag,
                         ::testing::Values(DebugCase{"One", 1, true}, DebugCase{"Two", 2, false},
                                           DebugCase{"Zero", 0, false}, DebugCase{"MinusOne", -1, false},
                                           DebugCase{"Large", 257, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// COM_Initialize resets the row's debug flag to false while it stores the settings.
TEST_F(LineConfig, InitializeClearsTheDebugFlagAndTouchesNoDevice) {
    DebugSetting(kPort, 1);
    COM_Initialize(kPort, 9600, 8, 'N', 1, 0);
    EXPECT_FALSE(Get_DebugFlag(kPort));
    EXPECT_TRUE(fake::calls().empty());
}

TEST_F(LineConfig, DcbClearWritesTheDefaultsIntoTheRow) {
    open_port(115200, 7, 'E', 2, 0);
    PortRow* row = find_row(kPort);
    // Filling the row's DCB with 0xFF first proves that DCB_Clear writes every byte. Only the
    // length 28, the rate 9600 and 8 data bits stay non-zero, and the port stays open.
    std::memset(&row->line_state, 0xFF, sizeof row->line_state);
    DCB_Clear(kPort);
    os::Dcb expected{};
    expected.DCBlength = 28;
    expected.BaudRate = 9600;
    expected.ByteSize = 8;
    EXPECT_EQ(std::memcmp(&row->line_state, &expected, sizeof expected), 0);
    EXPECT_TRUE(fake::calls().empty());
    EXPECT_TRUE(IsOpened(kPort));
}

}  // namespace
}  // namespace tarvex::testing_fake
