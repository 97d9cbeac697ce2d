// The commands without authentication end to end, against the simulated
// reader and card on a pseudo-terminal.
#include <gtest/gtest.h>

#ifdef ORVEL_HAVE_SIM

#include <array>
#include <memory>

#include "command_bytes.h"
#include "orvel.h"
#include "sim/simulator.h"
#include "tarvex.h"

namespace card_test {
namespace {

// The simulator maps this port number in SetUp, and every call in these tests passes it.
constexpr int kPort = 9;
// Key pair A and B is the one the MAC tests expect the simulated card to accept.
const Key kMacKeyA{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
const Key kMacKeyB{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
constexpr std::uint16_t kDataFile = 0x0004;
constexpr std::uint16_t kPurseValueFile = 0x0005;
// In read_binary, 0x80 | 5 = 0x85 as P1 reads the purse value record by this short id.
constexpr std::uint8_t kPurseValueShortId = 5;
constexpr std::uint8_t kSelectChild = 0x02;

// A new simulator is made for each test, so files and balance start from the simulator's initial
// card every time.
class SimulatedCardTest : public ::testing::Test {
protected:
    // The port is mapped before COM_Open and the card is powered up last, so every test starts
    // with an open port and a powered card.
    void SetUp() override {
        sim_ = std::make_unique<sim::Simulator>();
        sim_->map_port(kPort);
        COM_Initialize(kPort, 9600, 8, 'N', 1, 50);
        ASSERT_EQ(COM_Open(kPort), 1);
        ASSERT_EQ(Gcr400PowerOn(kPort), 0);
    }
    // Teardown runs in reverse order: the card is powered down before the port closes, and the
    // simulator is destroyed last.
    void TearDown() override {
        Gcr400PowerOff(kPort);
        COM_Close(kPort);
        sim_.reset();
    }
    // Reads the file straight from the simulated card, without going through the library; at()
    // throws if the id is missing.
    Bytes file(std::uint16_t id) const { return sim_->card().files.at(id).contents; }
    // Reads le bytes from offset P1/P2 through the library into a zeroed 128-byte buffer and
    // returns the first le bytes.
    Bytes read_binary(std::uint8_t p1, std::uint8_t p2, std::uint8_t le) {
        std::array<unsigned char, 128> out{};
        EXPECT_EQ(OrvelRdBin(kPort, 0x00, p1, p2, le, out.data()), 0);
        return Bytes(out.begin(), out.begin() + le);
    }
    std::uint32_t balance_read() {
        const Bytes data(4, 0x00);
        std::array<unsigned char, 4> balance{};
        std::array<unsigned char, 3> tail{};
        EXPECT_EQ(OrvelRdBal(kPort, 0x80, 0x01, data.data(), balance.data(), tail.data()), 0);
        // Only the first three balance bytes are used, in big-endian order: 00 01 F4 gives 500.
        return static_cast<std::uint32_t>(balance[0] << 16 | balance[1] << 8 | balance[2]);
    }

    std::unique_ptr<sim::Simulator> sim_;
};

// P2 0x08 puts the 8 bytes at offsets 8 to 15; they are checked both in the card's file and by a
// read through the library.
TEST_F(SimulatedCardTest, MacProtectedWriteIsAcceptedAndLands) {
    ASSERT_EQ(OrvelSelFil(kPort, kSelectChild, 0x00, 0x02, kDataFile), 0);
    const Bytes data = counting(8, 0x70);
    EXPECT_EQ(OrvelUpdBin(kPort, 0x04, 0x00, 0x08, 8, data.data(), kMacKeyA.data(), kMacKeyB.data()), 0);
    const Bytes contents = file(kDataFile);
    EXPECT_EQ(Bytes(contents.begin() + 8, contents.begin() + 16), data);
    EXPECT_EQ(read_binary(0x00, 0x08, 8), data);
}

TEST_F(SimulatedCardTest, MacWriteUnderAWrongKeyGivesFiveAndWritesNothing) {
    ASSERT_EQ(OrvelSelFil(kPort, kSelectChild, 0x00, 0x02, kDataFile), 0);
    const Bytes before = file(kDataFile);
    const Bytes data = counting(8, 0x70);
    // Flipping 0x02 changes bit 1 of the last key byte, so the key really differs and the MAC no
    // longer matches.
    Key wrong = kMacKeyB;
    wrong[7] ^= 0x02;  // bit 0 of a DES key byte is parity only
    EXPECT_EQ(OrvelWrBin(kPort, 0x04, 0x00, 0x00, 8, data.data(), kMacKeyA.data(), wrong.data()), 5);
    EXPECT_EQ(file(kDataFile), before);
}

// The length argument is 15 + 16 = 31, with the 16 bytes of initial contents as the second term.
TEST_F(SimulatedCardTest, CreatedFileIsSelectedWrittenAndReadBack) {
    constexpr std::uint16_t kNewFile = 0x0010;
    const Bytes initial = counting(16, 0x80);
    ASSERT_EQ(OrvelCreate(kPort, 0x84, 0x01, 15 + 16, kNewFile, 0x01, 0x00, 16, 0x0000, 0x0000, 0x0000, initial.data(),
                          kMacKeyA.data(), kMacKeyB.data()),
              0);
    ASSERT_EQ(OrvelSelFil(kPort, kSelectChild, 0x00, 0x02, kNewFile), 0);
    const Bytes patch{0xDE, 0xAD, 0xBE, 0xEF};
    // A plain write (0x00) with null keys patches bytes 4 to 7, which must then be the only bytes
    // that differ from the initial contents.
    ASSERT_EQ(OrvelUpdBin(kPort, 0x00, 0x00, 0x04, 4, patch.data(), nullptr, nullptr), 0);
    Bytes expected = initial;
    std::copy(patch.begin(), patch.end(), expected.begin() + 4);
    EXPECT_EQ(read_binary(0x00, 0x00, 16), expected);
}

TEST_F(SimulatedCardTest, CreditThenDebitThenBalance) {
    const std::uint32_t start = sim_->card().balance;
    // The amount is a 3-byte big-endian value for the credit, while the debit takes its amount as
    // an int (300), so the expected balance is start + 200.
    const Bytes amount{0x00, 0x01, 0xF4};  // 500
    const Bytes data(8, 0x00);
    ASSERT_EQ(OrvelCredit(kPort, 0x80, 0x00, amount.data(), data.data()), 0);
    std::array<unsigned char, 3> out{};
    ASSERT_EQ(OrvelDebit(kPort, 0x80, data.data(), 300, out.data()), 0);
    EXPECT_EQ(out[0], 0x00);  // the card accepted the debit
    EXPECT_EQ(balance_read(), start + 500 - 300);
}

TEST_F(SimulatedCardTest, DebitBeyondTheBalanceIsRefusedByTheCard) {
    const std::uint32_t start = sim_->card().balance;
    const Bytes data(4, 0x00);
    std::array<unsigned char, 3> out{};
    // The library judges only the reader status: the card's refusal shows as
    // status 0xE7 in the bytes handed back, and the balance stays.
    ASSERT_EQ(OrvelDebit(kPort, 0x80, data.data(), static_cast<int>(start) + 1, out.data()), 0);
    EXPECT_EQ(out[0], 0xE7);
    EXPECT_EQ(balance_read(), start);
}

TEST_F(SimulatedCardTest, PurseValueRecordIsWrittenAndReadBack) {
    const Bytes a{0x00, 0x03, 0xE8}, b{0x00, 0x00, 0x64}, c{0x12, 0x34, 0x56}, d{0x00, 0x00, 0x00};
    ASSERT_EQ(
        OrvelUpdatePurseValue(kPort, 0x5A, kPurseValueFile, kPurseValueShortId, a.data(), b.data(), c.data(), d.data()),
        0);
    // 3 + 1 + 3 + 1 + 3 + 1 + 3 + 1 + 4 = 20 bytes, the record length read back. The byte after
    // the first value is the 0x5A passed as the second argument.
    const Bytes expected = cat({a, {0x5A}, b, {0x00}, c, {0x8F}, d, {0xFF}, {0x00, 0x00, 0x00, 0x00}});
    EXPECT_EQ(read_binary(0x80 | kPurseValueShortId, 0x00, 20), expected);
}

TEST_F(SimulatedCardTest, CardInformationBySelector) {
    std::array<unsigned char, 16> out{};
    // The first 8 bytes returned must equal the simulated card's serial, followed by a zero byte
    // at index 8.
    ASSERT_EQ(OrvelGetInfo(kPort, 0x80, 0x02, 0xA1, out.data()), 0);
    const auto serial = sim_->card().serial;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(serial.begin(), serial.end()));
    EXPECT_EQ(out[8], 0x00);
}

}  // namespace
}  // namespace card_test

#else

// Without the simulator build flag, the suite still shows up as one skipped test instead of
// disappearing.
TEST(SimulatedCardTest, NeedsTheSimulator) { GTEST_SKIP() << "built without the simulator"; }

#endif
