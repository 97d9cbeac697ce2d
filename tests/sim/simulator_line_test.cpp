// The simulator on a pseudo-terminal, driven through the real serial and
// card libraries: power, information, selection, the two-phase pattern, the
// keyed commands, line faults and one client after another.
#include <gtest/gtest.h>
#include <orvel.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <tarvex.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "hex.h"
#include "sim/simulator.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using sim_test::hex;

// Port that the simulator maps and that every SimulatedLine test opens; the parallel test uses
// ports from 20 upward and the program test uses port 9.
constexpr int kPort = 7;
// T of the port: a one-byte read waits at most 500 + T = 900 ms. The faults
// below stall for clearly more or give up clearly later than that.
constexpr int kReadTimeoutMs = 400;
// One stall of 1300 ms outlasts a single 900 ms read wait, so it costs one failed read; the fault
// table shows the client survives one such stall but loses the reply to a second.
constexpr auto kStall = 1300ms;
// Because 2700 ms is later than the 1800 ms give-up, the reply arrives only after the client has
// failed, and the next command reads it.
constexpr auto kLate = 2700ms;  // the client gives up after two failed reads, 1800 ms

// Fixed master key, used only by the key-change test to derive the system key.
const sim::Key8 kMasterKey = {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x30, 0x21};

// Copies n bytes starting at p into a Bytes vector, so fixed C output buffers can be compared with
// hex() values; n must not exceed the buffer's size.
Bytes bytes_of(const unsigned char* p, std::size_t n) { return Bytes(p, p + n); }

// Each test gets a fresh simulator with a fixed random seed and an open port, so card state never
// carries from one test to the next.
class SimulatedLine : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimulatorOptions options;
        options.random_seed = 2024;
        simulator = std::make_unique<sim::Simulator>(std::move(options));
        // The port is mapped before open_port runs, since the open is asserted to succeed.
        simulator->map_port(kPort);
        open_port();
    }
    // Only the port is closed here; the simulator goes away with the fixture.
    void TearDown() override { COM_Close(kPort); }

    // Same line settings as every client in this file: 9600 baud, 8 data bits, no parity, 1 stop
    // bit and the kReadTimeoutMs read time-out. Because this helper returns void, a failed ASSERT
    // only leaves the helper, and the calling test carries on.
    void open_port() {
        COM_Initialize(kPort, 9600, 8, 'N', 1, kReadTimeoutMs);
        ASSERT_EQ(COM_Open(kPort), 1);
    }
    // Fetches the 8-byte serial number with selector 0xA1, which the trace shows as GET INFO P2 A1
    // Le 08. The card must already be powered. On a non-zero result the failure is recorded, and
    // the zeroed buffer is still returned.
    Bytes serial_number() {
        unsigned char out[16] = {};
        EXPECT_EQ(OrvelGetInfo(kPort, 0x80, 0x02, 0xA1, out), 0);
        return bytes_of(out, 8);
    }
    // Returns a snapshot of the model's card, used to take keys before a command and to check its
    // effects after.
    sim::CardState card() const { return simulator->card(); }

    std::unique_ptr<sim::Simulator> simulator;
};

TEST_F(SimulatedLine, PowerInformationAndSelectionInTwoPhases) {
    ASSERT_EQ(Gcr400PowerOn(kPort), 0);
    EXPECT_EQ(serial_number(), hex("1032547698BADCFE"));
    ASSERT_EQ(OrvelSelFil(kPort, 0x00, 0x00, 0x02, 0x3F01), 0);
    ASSERT_EQ(Gcr400PowerOff(kPort), 0);

    // One frame is recorded per exchange, in order: power-up, serial read, SELECT, its follow-up
    // fetch and power-down. This agrees with exchange_count below.
    auto frames = simulator->frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].parsed.block, hex("60 04 6E 02 00 00"));
    EXPECT_EQ(frames[2].parsed.block, hex("60 08 DA 00 A4 00 00 02 3F 01"));
    // The selection announced 6 bytes; the follow-up asked for exactly them.
    EXPECT_EQ(frames[2].reply_block, sim::make_reply_block(0x00, hex("61 06")));
    EXPECT_EQ(frames[3].parsed.block, hex("60 06 DB 00 C0 00 00 06"));
    // The fetched data is the 6 announced bytes (2 + 1 + 2 + 1), then the status word 90 00.
    EXPECT_EQ(frames[3].reply_block, sim::make_reply_block(0x00, hex("3F01 38 0000 00 9000")));
    EXPECT_EQ(frames[4].parsed.block, hex("60 02 4D 00"));
    // Once powered off, a later card exchange would be refused, as in the next test.
    EXPECT_FALSE(card().powered);
    EXPECT_EQ(simulator->exchange_count(), 5u);
}

// Without Gcr400PowerOn, the first card command gets kStatusNotPowered in byte 2 of the reply
// block and the library returns 2. Only one frame is recorded, so the refusal is not retried.
TEST_F(SimulatedLine, CardExchangeWithoutPowerIsRefused) {
    unsigned char out[16] = {};
    EXPECT_EQ(OrvelGetInfo(kPort, 0x80, 0x02, 0xA1, out), 2);
    ASSERT_EQ(simulator->frames().size(), 1u);
    EXPECT_EQ(simulator->frames()[0].reply_block[2], sim::kStatusNotPowered);
}

// The start snapshot supplies authentication key halves A and B in that order. After success, the
// two keys the library derived must equal the card's session keys.
TEST_F(SimulatedLine, AuthenticationKeepsTheDerivedKeysAsSessionKeys) {
    const auto start = card();
    unsigned char dk1[9] = {};
    unsigned char dk2[9] = {};
    ASSERT_EQ(OrvelInfoFile(kPort, start.auth_key_a.data(), start.auth_key_b.data(), dk1, dk2), 0);
    const auto after = card();
    EXPECT_EQ(bytes_of(dk1, 8), Bytes(after.session_key1.begin(), after.session_key1.end()));
    EXPECT_EQ(bytes_of(dk2, 8), Bytes(after.session_key2.begin(), after.session_key2.end()));
    // Swapped halves are another key.
    EXPECT_EQ(OrvelInfoFile(kPort, start.auth_key_b.data(), start.auth_key_a.data(), dk1, dk2), 3);
}

// Both protected writes take the two MAC key halves in the order A, B. The refused write passes
// them as B, A, which returns 5 and leaves the earlier DEADBEEF in place.
TEST_F(SimulatedLine, ProtectedWritesAndCreationCheckBothMacs) {
    const auto start = card();
    ASSERT_EQ(Gcr400PowerOn(kPort), 0);
    ASSERT_EQ(OrvelSelFil(kPort, 0x00, 0x00, 0x02, sim::kFileData), 0);
    const unsigned char data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(OrvelUpdBin(kPort, 0x04, 0x00, 0x00, 4, data, start.mac_key_a.data(), start.mac_key_b.data()), 0);
    const Bytes written = card().files.at(sim::kFileData).contents;
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), hex("DEADBEEF"));

    const unsigned char other[4] = {1, 2, 3, 4};
    EXPECT_EQ(OrvelWrBin(kPort, 0x04, 0x00, 0x00, 4, other, start.mac_key_b.data(), start.mac_key_a.data()), 5);
    EXPECT_EQ(card().files.at(sim::kFileData).contents[0], 0xDE) << "a refused MAC writes nothing";

    // The 0x20 argument shows up as the new file's size, 32 bytes, in the check two lines below.
    ASSERT_EQ(OrvelCreate(kPort, 0x80, 0x00, 0x0F, 0x0100, 0x01, 0x00, 0x20, 0, 0, 0, nullptr, start.mac_key_a.data(),
                          start.mac_key_b.data()),
              0);
    ASSERT_TRUE(card().files.contains(0x0100));
    EXPECT_EQ(card().files.at(0x0100).contents.size(), 0x20u);
}

// OrvelChangeKey is given the current authentication halves and the master key. Afterwards the
// derived system key fills the card's system key and both authentication halves. So authenticating
// with sys1 twice succeeds, and the old pair now gets 3.
TEST_F(SimulatedLine, KeyChangeMakesTheSystemKeyTheNewAuthenticationKey) {
    const auto start = card();
    unsigned char sys1[9] = {};
    unsigned char sys2[9] = {};
    unsigned char serial[9] = {};
    ASSERT_EQ(OrvelMakeSysKey(kPort, kMasterKey.data(), sys1, sys2, serial), 0);
    ASSERT_EQ(OrvelChangeKey(kPort, start.auth_key_a.data(), start.auth_key_b.data(), kMasterKey.data()), 0);
    // Only sys1 is compared as the new key; sys2 and serial are filled in but not checked.
    const Bytes system_key = bytes_of(sys1, 8);
    const auto after = card();
    ASSERT_TRUE(after.system_key.has_value());
    EXPECT_EQ(Bytes(after.system_key->begin(), after.system_key->end()), system_key);
    EXPECT_EQ(Bytes(after.auth_key_a.begin(), after.auth_key_a.end()), system_key);
    EXPECT_EQ(Bytes(after.auth_key_b.begin(), after.auth_key_b.end()), system_key);

    unsigned char dk1[9] = {};
    unsigned char dk2[9] = {};
    EXPECT_EQ(OrvelInfoFile(kPort, sys1, sys1, dk1, dk2), 0);
    EXPECT_EQ(OrvelInfoFile(kPort, start.auth_key_a.data(), start.auth_key_b.data(), dk1, dk2), 3);
}

TEST_F(SimulatedLine, PurseBalanceCreditAndRefusedDebit) {
    ASSERT_EQ(Gcr400PowerOn(kPort), 0);
    const unsigned char data[8] = {};
    unsigned char balance[4] = {};
    unsigned char tail[3] = {};
    // The starting balance is 0x0003E8 = 1000. The tail holds the status word 90 00.
    ASSERT_EQ(OrvelRdBal(kPort, 0x80, 0x01, data, balance, tail), 0);
    EXPECT_EQ(bytes_of(balance, 3), hex("0003E8"));
    EXPECT_EQ(bytes_of(tail, 2), hex("9000"));

    // 0x000100 credits 256, so the balance becomes 1000 + 256 = 1256. The debit of 256 below
    // brings it back to 1000, and the debit of 1001 exceeds it.
    const unsigned char amount[3] = {0x00, 0x01, 0x00};
    ASSERT_EQ(OrvelCredit(kPort, 0x80, 0x00, amount, data), 0);
    EXPECT_EQ(card().balance, 1256u);

    unsigned char out[3] = {};
    ASSERT_EQ(OrvelDebit(kPort, 0x80, data, 256, out), 0);
    EXPECT_EQ(card().balance, 1000u);
    EXPECT_EQ(bytes_of(out, 2), hex("00 00")) << "reader status, then the new balance's high byte";
    // Accepted by the reader (status 0xE7) but refused by the card: no change.
    EXPECT_EQ(OrvelDebit(kPort, 0x80, data, 1001, out), 0);
    EXPECT_EQ(card().balance, 1000u);
    EXPECT_EQ(out[0], sim::kStatusCardError);
}

TEST_F(SimulatedLine, PurseKeySelectionAndPurseValueRecord) {
    ASSERT_EQ(Gcr400PowerOn(kPort), 0);
    const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char head[5] = {};
    unsigned char tail[4] = {};
    // The head returns a 4-byte transaction counter at zero and the tail returns the 1000 balance
    // in 3 bytes, checked against the same hex as the balance read.
    ASSERT_EQ(OrvelSelPK(kPort, 0x80, 0x00, 0x13, 0x00, data, head, tail), 0);
    EXPECT_EQ(bytes_of(head, 4), hex("00000000")) << "transaction counter";
    EXPECT_EQ(bytes_of(tail, 3), hex("0003E8")) << "balance";

    const unsigned char a[3] = {0x01, 0x02, 0x03};
    const unsigned char b[3] = {0x04, 0x05, 0x06};
    const unsigned char c[3] = {0x12, 0x34, 0x56};
    const unsigned char d[3] = {0x00, 0x00, 0x00};
    ASSERT_EQ(OrvelUpdatePurseValue(kPort, 0xAA, sim::kFilePurseValue, 0x05, a, b, c, d), 0);
    // In the stored record, each 3-byte value is followed by one byte, the first of which is the
    // 0xAA argument, and the record ends in four zero bytes.
    EXPECT_EQ(card().files.at(sim::kFilePurseValue).contents, hex("010203 AA 040506 00 123456 8F 000000 FF 00000000"));
    EXPECT_EQ(simulator->frames().back().reply_block[2], sim::kStatusOk) << "the card took the record";
}

// With the right code key the read returns the first record of kFileRecords, and the card is left
// unpowered afterwards even though no power-off was called here.
TEST_F(SimulatedLine, CardReadNeedsTheRightCodeKey) {
    const auto start = card();
    unsigned char out[8] = {};
    ASSERT_EQ(OrvelBCardRead(kPort, start.code_key.data(), out), 0);
    EXPECT_EQ(bytes_of(out, 8), start.files.at(sim::kFileRecords).records[0]);
    EXPECT_FALSE(card().powered);

    sim::Key8 wrong = start.code_key;
    wrong[7] ^= 0x02;                                        // bit 0 is a parity bit that DES ignores
    ASSERT_EQ(OrvelBCardRead(kPort, wrong.data(), out), 0);  // the library judges no status words
    // With the wrong key, the call still reports 0, and the first two output bytes hold the card's
    // status word 6982 instead of record data.
    EXPECT_EQ(bytes_of(out, 2), hex("6982"));
}

// 0x64 credits 100, so the balance is 1000 + 100 = 1100 = 0x44C. The simulator object outlives the
// close and reopen. No power-on follows the reopen, so the powered state carries over too.
TEST_F(SimulatedLine, TheCardStateOutlivesTheClient) {
    ASSERT_EQ(Gcr400PowerOn(kPort), 0);
    const unsigned char amount[3] = {0x00, 0x00, 0x64};
    const unsigned char data[8] = {};
    ASSERT_EQ(OrvelCredit(kPort, 0x80, 0x00, amount, data), 0);
    COM_Close(kPort);
    open_port();
    unsigned char balance[4] = {};
    unsigned char tail[3] = {};
    ASSERT_EQ(OrvelRdBal(kPort, 0x80, 0x00, data, balance, tail), 0);
    EXPECT_EQ(bytes_of(balance, 3), hex("00044C"));
}

// Raw wire text goes straight through COM_Write, and OrvelRcvFrame collects the refusal. Row 1 is
// not hex. Rows 2 and 3 are hex that fails the check. Row 4 has an odd count of digits, 9. Row 5
// is only the terminator.
TEST_F(SimulatedLine, MalformedFramesGetRefusingStatuses) {
    struct Row {
        const char* wire;
        std::uint8_t status;
    };
    for (Row row : {Row{"ZZ\x03", sim::kStatusBadText}, Row{"60024D002E\x03", sim::kStatusBadCheck},
                    Row{"60024D00\x03", sim::kStatusBadCheck}, Row{"60024D002\x03", sim::kStatusBadText},
                    Row{"\x03", sim::kStatusBadText}}) {
        // strlen sends every character up to and including the 0x03 terminator, with no NUL.
        ASSERT_TRUE(COM_Write(kPort, reinterpret_cast<const unsigned char*>(row.wire), std::strlen(row.wire)));
        unsigned char reply[128] = {};
        EXPECT_EQ(OrvelRcvFrame(kPort, reply), 2) << row.wire;
        EXPECT_EQ(reply[2], row.status) << row.wire;
    }
    // After five refused frames, a well-formed command still works, so a bad frame leaves no stuck
    // state.
    ASSERT_EQ(Gcr400PowerOn(kPort), 0) << "the reader still answers well-formed frames";
}

// ---- faults on the reply of the serial-number read (exchange 2) ----------

struct FaultCase {
    // Used as the test-name suffix, so it must be a valid, unique identifier.
    const char* name;
    sim::Fault fault;
    // Expected return of OrvelGetInfo.
    int result;
    // Checked only when result is 0: whether the delivered serial matches the real one.
    bool serial_intact;
};

// Reuses the fixture's fresh simulator and open port, with one FaultCase per instance.
class LineFault : public SimulatedLine, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LineFault, ReachesTheClientAsALineWouldDeliverIt) {
    const auto& c = GetParam();
    ASSERT_EQ(Gcr400PowerOn(kPort), 0);
    // Exchange 1 is the power-up, so index 2 puts the fault on the serial-number read, numbered
    // "#2" in the trace.
    simulator->inject(2, c.fault);
    unsigned char out[16] = {};
    EXPECT_EQ(OrvelGetInfo(kPort, 0x80, 0x02, 0xA1, out), c.result);
    if (c.result == 0) {
        EXPECT_EQ(bytes_of(out, 8) == hex("1032547698BADCFE"), c.serial_intact);
    }
    // Still two frames in every case: even a survived stall is recovered by reading again, not by
    // resending the command.
    ASSERT_EQ(simulator->frames().size(), 2u);
    EXPECT_EQ(simulator->frames()[1].fault.kind, c.fault.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LineFault,
    ::testing::Values(FaultCase{"none", sim::Fault{}, 0, true},
                      FaultCase{"one_stall_is_survived", sim::Fault::stall_once(kStall), 0, true},
                      FaultCase{"second_stall_loses_the_reply", sim::Fault::stall_twice(kStall), 2, false},
                      FaultCase{"no_reply", sim::Fault::no_reply(), 2, false},
                      FaultCase{"cut_before_terminator", sim::Fault::cut_reply(), 2, false},
                      FaultCase{"refusing_status", sim::Fault::reader_status(0x6F), 2, false},
                      FaultCase{"card_error_status_is_accepted", sim::Fault::reader_status(0xE7), 0, true},
                      // The reply's check character disagrees: no valid reply.
                      FaultCase{"corrupted_serial_character_is_refused", sim::Fault::corrupt_char(6), 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// inject_on matches the next command by reader command, CLA and INS. Here that is the CLA 0x04
// binary update sent below.
TEST_F(SimulatedLine, WrongResponseMacAfterTheCardWrote) {
    const auto start = card();
    ASSERT_EQ(Gcr400PowerOn(kPort), 0);
    ASSERT_EQ(OrvelSelFil(kPort, 0x00, 0x00, 0x02, sim::kFileData), 0);
    simulator->inject_on({.reader_command = sim::kReaderCardInput, .cla = 0x04, .ins = 0xD6}, sim::Fault::wrong_mac());
    const unsigned char data[2] = {0x55, 0xAA};
    // The card has written 0x55, but the response MAC is wrong, so the library returns 5 even
    // though the data is stored.
    EXPECT_EQ(OrvelUpdBin(kPort, 0x04, 0x00, 0x00, 2, data, start.mac_key_a.data(), start.mac_key_b.data()), 5);
    EXPECT_EQ(card().files.at(sim::kFileData).contents[0], 0x55);
    EXPECT_EQ(OrvelUpdBin(kPort, 0x04, 0x00, 0x00, 2, data, start.mac_key_a.data(), start.mac_key_b.data()), 0)
        << "the fault was for one command only";
}

TEST_F(SimulatedLine, LateReplyIsReadAsTheAnswerToTheNextCommand) {
    ASSERT_EQ(Gcr400PowerOn(kPort), 0);
    // Again exchange 2, the serial read, whose reply is held back by 2700 ms.
    simulator->inject(2, sim::Fault::late_reply(kLate));
    unsigned char out[16] = {};
    EXPECT_EQ(OrvelGetInfo(kPort, 0x80, 0x02, 0xA1, out), 2);
    // The issuer block is asked for, the stale serial-number reply arrives.
    ASSERT_EQ(OrvelGetInfo(kPort, 0x80, 0x02, 0xA0, out), 0);
    EXPECT_EQ(bytes_of(out, 8), hex("1032547698BADCFE"));
}

// The trace callback is guarded by a mutex, and the test holds the same lock while checking, so
// the simulator cannot append mid-check. There are two lines per exchange, in and out; lines[1] is
// not checked.
TEST_F(SimulatedLine, TraceShowsEveryFrameDecoded) {
    std::mutex mutex;
    std::vector<std::string> lines;
    simulator->set_trace([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    ASSERT_EQ(Gcr400PowerOn(kPort), 0);
    serial_number();
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "#1 in  power up 02 00 00");
    EXPECT_EQ(lines[2], "#2 in  card-output GET INFO CLA 80 INS C0 P1 02 P2 A1 Le 08");
    EXPECT_EQ(lines[3], "#2 out status 00 data 1032547698BADCFE SW 90 00 (normal processing)");
}

// A script answers in place of the card model: its characters reach the
// client as they are, the model follows the frames (and answers those the
// script leaves to it, after its note), and a hang-up fails the client's
// next read at once.
TEST(ScriptedSimulator, AnswersFollowsTheModelAndHangsUp) {
    // The full wire reply for a status-0 ATR. cut_info keeps only its first 6 wire bytes, a prefix
    // shorter than the whole reply.
    const Bytes atr_reply = sim::encode_wire(sim::make_reply_block(0x00, hex("3B0453494D31")));
    const Bytes cut_info(atr_reply.begin(), atr_reply.begin() + 6);
    int frames_seen = 0;
    sim::SimulatorOptions options;
    // Called once per frame received. frames_seen picks the answer: frame 1 is split, frame 2 is
    // left to the model, and frame 3 and later get the cut reply plus a hang-up.
    options.script = [&](std::span<const std::uint8_t>) -> std::optional<sim::ScriptedReply> {
        sim::ScriptedReply reply;
        switch (++frames_seen) {
            case 1:  // the power-up, in two pieces
                // The two pieces join to exactly atr_reply, as frames[0].reply_wire confirms
                // below.
                reply.pieces = {{0ms, Bytes(atr_reply.begin(), atr_reply.begin() + 5)},
                                {5ms, Bytes(atr_reply.begin() + 5, atr_reply.end())}};
                return reply;
            case 2:  // the card model answers, after a note
                reply.note = "left to the model";
                reply.by_model = true;
                return reply;
            default:  // part of a reply, then the line goes
                reply.pieces = {{0ms, cut_info}};
                reply.hang_up = true;
                return reply;
        }
    };
    std::mutex mutex;
    std::vector<std::string> lines;
    options.trace = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    sim::Simulator simulator(std::move(options));
    simulator.map_port(kPort);
    COM_Initialize(kPort, 9600, 8, 'N', 1, kReadTimeoutMs);
    ASSERT_EQ(COM_Open(kPort), 1);

    EXPECT_EQ(Gcr400PowerOn(kPort), 0);
    // Although the reply was scripted, the model still processed the power-up frame, so the card
    // counts as powered.
    EXPECT_TRUE(simulator.card().powered) << "the model saw the scripted power-up";
    unsigned char serial[16] = {};
    EXPECT_EQ(OrvelGetInfo(kPort, 0x80, 0x02, 0xA1, serial), 0) << "the model answers a powered card";
    EXPECT_EQ(bytes_of(serial, 8), hex("1032547698BADCFE"));

    // This hand-built power-up is the third frame, so the script's default case answers it.
    const Bytes power_up = sim::encode_wire(hex("60 04 6E 02 00 00 08"));
    EXPECT_TRUE(COM_Write(kPort, power_up.data(), static_cast<std::uint32_t>(power_up.size())));
    unsigned char got[32] = {};
    // Asks for exactly the bytes sent before the hang-up.
    EXPECT_TRUE(COM_Read(kPort, got, static_cast<std::uint32_t>(cut_info.size())))
        << "what came before the hang-up is read";
    EXPECT_EQ(bytes_of(got, cut_info.size()), cut_info);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(COM_Read(kPort, got, 1));
    // A time-out would take 900 ms; the hang-up ends the read far sooner.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
    COM_Close(kPort);

    const auto frames = simulator.frames();
    // One frame each for the scripted power-up, the model's serial read and the raw power-up.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].scripted);
    EXPECT_EQ(frames[0].reply_wire, atr_reply);
    EXPECT_FALSE(frames[1].scripted);
    EXPECT_EQ(frames[2].reply_wire, cut_info);
    std::lock_guard lock(mutex);
    // Seven lines: in and out of #1, the note, then in and out of #2 and #3. This puts the note at
    // lines[2], between #1 out and #2 in.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], "#1 out status 00 ATR 3B0453494D31 [replayed]");
    EXPECT_EQ(lines[2], "left to the model");
    EXPECT_EQ(lines[6], "#3 out " + std::string(cut_info.begin(), cut_info.end()) + " [then hang-up] [replayed]");
}

// Simulators share nothing: many at once, each with its own client thread.
TEST(IndependentSimulators, ServeClientsInParallel) {
    // Sixteen simulators on ports 20 to 35, all mapped on this thread before any client starts.
    constexpr int kCount = 16;
    constexpr int kFirstPort = 20;
    std::vector<std::unique_ptr<sim::Simulator>> simulators;
    for (int i = 0; i < kCount; ++i) {
        simulators.push_back(std::make_unique<sim::Simulator>());
        simulators.back()->map_port(kFirstPort + i);  // before any thread opens a port
    }
    // Starts at -1, so a client whose open failed leaves -1 and fails the check below. Each thread
    // writes only its own element, and all are joined before any is read.
    std::vector<int> results(kCount, -1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kCount; ++i) {
        clients.emplace_back([i, &results] {
            const int port = kFirstPort + i;
            COM_Initialize(port, 9600, 8, 'N', 1, kReadTimeoutMs);
            if (COM_Open(port) != 1) return;
            // Client i credits i five times, so its card must end at 1000 + 5·i. failures sums
            // every return code, so any non-zero code shows up.
            const unsigned char amount[3] = {0x00, 0x00, static_cast<unsigned char>(i)};
            const unsigned char data[8] = {};
            int failures = Gcr400PowerOn(port);
            for (int round = 0; round < 5; ++round) failures += OrvelCredit(port, 0x80, 0x00, amount, data);
            COM_Close(port);
            results[static_cast<std::size_t>(i)] = failures;
        });
    }
    for (auto& client : clients) client.join();
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(results[static_cast<std::size_t>(i)], 0) << i;
        EXPECT_EQ(simulators[static_cast<std::size_t>(i)]->card().balance, 1000u + 5u * static_cast<unsigned>(i)) << i;
    }
}

// ---- the program ----------------------------------------------------------

// Reads from fd until `until` shows up in the text or the time is up.
std::string read_until(int fd, std::string& text, std::string_view until, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(until) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The child's standard output goes into the pipe, and the child then runs the program with
// tracing, port 9 and a balance of 77. If execl fails the child exits with 127, and the first-line
// check below fails.
TEST(OrvelSimProgram, ExportsItsPortTracesAndStopsOnSigterm) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(ORVEL_SIM_PROGRAM, ORVEL_SIM_PROGRAM, "--trace", "--port", "9", "--balance", "77", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    read_until(out[0], text, "\n", 10s);
    const std::string prefix = "TARVEX_COM9=";
    // rfind at position 0 only matches at the very start: the first line must begin with the
    // prefix.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    // The path is the rest of the first line, up to its newline.
    const std::string path = text.substr(prefix.size(), text.find('\n') - prefix.size());
    // The path is exported into this process's environment under the same name before port 9 is
    // opened.
    setenv("TARVEX_COM9", path.c_str(), 1);

    COM_Initialize(9, 9600, 8, 'N', 1, kReadTimeoutMs);
    ASSERT_EQ(COM_Open(9), 1);
    EXPECT_EQ(Gcr400PowerOn(9), 0);
    unsigned char serial[16] = {};
    EXPECT_EQ(OrvelGetInfo(9, 0x80, 0x02, 0xA1, serial), 0);
    EXPECT_EQ(OrvelSelFil(9, 0x00, 0x00, 0x02, 0x3F01), 0);
    const unsigned char data[4] = {};
    unsigned char balance[4] = {};
    unsigned char tail[3] = {};
    EXPECT_EQ(OrvelRdBal(9, 0x80, 0x00, data, balance, tail), 0);
    // 77 = 0x4D: the balance the program was started with.
    EXPECT_EQ(bytes_of(balance, 3), hex("00004D"));
    COM_Close(9);

    // Waits for the trace of the sixth exchange's reply, so the output checked below is complete
    // before the child is stopped.
    read_until(out[0], text, "#6 out", 10s);
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(out[0]);
    // Exit status 0 after SIGTERM shows the program stopped normally rather than being killed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(text.find("#1 in  power up 02 00 00"), std::string::npos) << text;
    EXPECT_NE(text.find("#2 out status 00 data 1032547698BADCFE SW 90 00 (normal processing)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("#3 in  card-input  SELECT FILE CLA 00 INS A4 P1 00 P2 00 Lc 02 data 3F01"), std::string::npos)
        << text;
}

}  // namespace
