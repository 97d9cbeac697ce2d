// The card model driven directly, against values computed independently of
// it (openssl enc on the command line). The ciphers it computes with are
// checked on their own in tests/cipher/des_reference_test.cpp.
#include <gtest/gtest.h>

#include "des_reference.h"
#include "hex.h"
#include "sim/card.h"

namespace {

using sim::Bytes;
using sim_test::array_of;
using sim_test::hex;

// The four 8-byte inputs and the three expected results are fixed vectors; KeyRecords below reuses
// the two derived keys as its session keys.
TEST(KeyFileAnswer, DerivesBothKeysAndTheCryptogram) {
    const auto answer =
        sim::answer_key_file_selection(array_of<8>("0011223344556677"), array_of<8>("8899AABBCCDDEEFF"),
                                       array_of<8>("0102030405060708"), array_of<8>("1112131415161718"));
    EXPECT_EQ(answer.derived_key1, array_of<8>("A03C47D98E0C1A62"));
    EXPECT_EQ(answer.derived_key2, array_of<8>("273936769C982F23"));
    // bytes 4..7 of the check value 6BEA069178B54D4A
    EXPECT_EQ(answer.cryptogram, (array_of<4>("78B54D4A")));
}

// ---- the card, one APDU at a time ---------------------------------------

class PoweredCard : public ::testing::Test {
protected:
    // Every test starts powered, since an unpowered card answers only 0x6985, as UnpoweredCard
    // shows.
    void SetUp() override { card.power_up(); }

    // The tests write APDUs in hex with spaces between fields, which hex() accepts.
    sim::CardResponse run(std::string_view apdu) { return card.exchange(hex(apdu)); }
    // Runs a command, then GET RESPONSE for what it announced.
    sim::CardResponse run_two_phase(std::string_view apdu, std::uint8_t get_response_cla = 0x00) {
        auto first = run(apdu);
        // A 61 xx status means xx bytes are waiting. The follow-up is GET RESPONSE (INS C0, P1 and
        // P2 00) with Le set to xx and the class the caller chose. Any other status is returned as
        // the final answer.
        if (first.sw1() != 0x61) return first;
        const Bytes follow = {get_response_cla, 0xC0, 0x00, 0x00, first.sw2()};
        return card.exchange(follow);
    }
    // SELECT with a two-byte file id; the card answers 61 xx, so success means the GET RESPONSE
    // that follows ended in 9000.
    void select(std::string_view id) {
        ASSERT_EQ(run_two_phase(std::string("00A4000002") + std::string(id)).status, 0x9000);
    }
    // Reads a file straight from the card state, bypassing the APDU path, so a test can check what
    // a command actually stored.
    const Bytes& contents(std::uint16_t id) const { return card.state().files.at(id).contents; }

    sim::Card card{sim::default_card(), 42};
};

TEST_F(PoweredCard, InformationBlocksHaveTheirFixedLengths) {
    struct Row {
        std::uint8_t p2;
        std::size_t length;
    };
    // Proprietary GET DATA: CLA 80, INS C0, P1 02, P2 picks the block and Le gives its length.
    // Each listed block answers 9000 with exactly that many bytes.
    for (Row row : {Row{0xA0, 8}, Row{0xA1, 8}, Row{0xA2, 8}, Row{0xA3, 4}, Row{0xA4, 13}, Row{0x06, 2}}) {
        const Bytes apdu = {0x80, 0xC0, 0x02, row.p2, static_cast<std::uint8_t>(row.length)};
        auto r = card.exchange(apdu);
        EXPECT_EQ(r.status, 0x9000) << std::hex << int(row.p2);
        EXPECT_EQ(r.data.size(), row.length) << std::hex << int(row.p2);
    }
    EXPECT_EQ(run("80C002A108").data, hex("1032547698BADCFE"));
    EXPECT_EQ(run("80C002A104").status, 0x6C08);  // wrong Le: the card names the length
    // An unknown block is refused with 6A88, and the same command under class 00 with 6E00.
    EXPECT_EQ(run("80C002B008").status, 0x6A88);
    EXPECT_EQ(run("00C002A108").status, 0x6E00);
}

TEST_F(PoweredCard, GetResponseHandsOutPendingDataOnceAndInPieces) {
    // SELECT of 3F01 leaves six bytes waiting; they are fetched as 4 bytes (the 6102 says two are
    // left) and then 2.
    auto first = run("00A40000023F01");
    ASSERT_EQ(first.status, 0x6106);
    auto part = run("00C0000004");
    EXPECT_EQ(part.data, hex("3F013800"));
    EXPECT_EQ(part.status, 0x6102);
    EXPECT_EQ(run("00C0000003").status, 0x6C02);  // more than is left
    // The refused 3-byte fetch kept the data, so the exact 2 still arrive.
    EXPECT_EQ(run("00C0000002").status, 0x9000);
    EXPECT_EQ(run("00C0000002").status, 0x6985);  // nothing left
    EXPECT_EQ(run("00C0000000").status, 0x9000);  // Le 0 with nothing waiting: empty answer
    // Any other command drops what was waiting.
    ASSERT_EQ(run("00A40000020004").status, 0x6106);
    // This GET DATA is the other command: its own answer is discarded, and the six waiting bytes
    // are dropped with it.
    run("80C002A108");
    EXPECT_EQ(run("00C0000006").status, 0x6985);
}

TEST_F(PoweredCard, KeyFileSelectionAnswersThroughAProprietaryGetResponse) {
    // Key-file selection (CLA 80, INS 28, P2 01) with eight data bytes leaves twelve bytes
    // waiting, 0x0C.
    auto first = run("8028000108 8899AABBCCDDEEFF");
    ASSERT_EQ(first.status, 0x610C);
    EXPECT_EQ(run("84C000000C").status, 0x6E00);  // neither 00 nor the selection's class
    auto answer = run("80C000000C");
    ASSERT_EQ(answer.status, 0x9000);
    ASSERT_EQ(answer.data.size(), 12u);
    sim::Block8 random;
    // The answer is the 4-byte cryptogram followed by the 8-byte card random. The test recomputes
    // the expected values from that random, the same eight data bytes and the card's two
    // authentication keys.
    std::copy(answer.data.begin() + 4, answer.data.end(), random.begin());
    const auto& state = card.state();
    const auto expected =
        sim::answer_key_file_selection(random, array_of<8>("8899AABBCCDDEEFF"), state.auth_key_a, state.auth_key_b);
    EXPECT_TRUE(std::equal(expected.cryptogram.begin(), expected.cryptogram.end(), answer.data.begin()));
    // A successful selection opens a session with the derived keys and makes the key file current.
    EXPECT_TRUE(state.session_open);
    EXPECT_EQ(state.session_key1, expected.derived_key1);
    EXPECT_EQ(state.session_key2, expected.derived_key2);
    EXPECT_EQ(state.last_card_random, random);
    EXPECT_EQ(state.current_ef, sim::kFileKeys);

    ASSERT_EQ(run_two_phase("8028000108 8899AABBCCDDEEFF", 0x80).status, 0x9000);
    EXPECT_NE(card.state().last_card_random, random) << "each selection draws a fresh card random";
    // P2 00 instead of 01 is refused with 6A86.
    EXPECT_EQ(run("8028000008 8899AABBCCDDEEFF").status, 0x6A86);
}

// GET RESPONSE takes CLA 00 or the class of the command that left the data,
// as PC/SC stacks (javax.smartcardio among them) send it by themselves after
// 61 xx; any other class is refused and the data stay.
struct GetResponseClassCase {
    const char* name;
    const char* command;
    std::uint8_t get_response_cla;
    std::uint16_t status;
};

class GetResponseClass : public PoweredCard, public ::testing::WithParamInterface<GetResponseClassCase> {};

// The command must announce data with 61 xx, and the fetch then uses the row's class with exactly
// xx as Le. A 6E00 refusal must leave all xx bytes pending, while an accepted fetch must return
// all of them.
TEST_P(GetResponseClass, IsZeroOrTheCommands) {
    const auto& c = GetParam();
    const auto first = run(c.command);
    ASSERT_EQ(first.sw1(), 0x61);
    const auto answer = card.exchange(Bytes{c.get_response_cla, 0xC0, 0x00, 0x00, first.sw2()});
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 0x6E00) {
        EXPECT_EQ(card.state().pending_response.size(), first.sw2()) << "a refused fetch leaves the data";
    } else {
        EXPECT_EQ(answer.data.size(), first.sw2());
    }
}

// Class-80 commands are fetched with 80 or 00, and class-00 commands only with 00; key-file
// selection accepts both. Classes 84 and 04 are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetResponseClass,
    ::testing::Values(GetResponseClassCase{"balance_80_fetched_with_80", "8032000004 00000000", 0x80, 0x9000},
                      GetResponseClassCase{"balance_80_fetched_with_00", "8032000004 00000000", 0x00, 0x9000},
                      GetResponseClassCase{"balance_80_fetched_with_84", "8032000004 00000000", 0x84, 0x6E00},
                      GetResponseClassCase{"balance_00_fetched_with_80", "0032000004 00000000", 0x80, 0x6E00},
                      GetResponseClassCase{"debit_80_fetched_with_80", "8034000003E8 00000000", 0x80, 0x9000},
                      GetResponseClassCase{"purse_key_80_fetched_with_80", "803000000A 0000 0000000000000000", 0x80,
                                           0x9000},
                      GetResponseClassCase{"select_fetched_with_00", "00A40000023F01", 0x00, 0x9000},
                      GetResponseClassCase{"select_fetched_with_80", "00A40000023F01", 0x80, 0x6E00},
                      GetResponseClassCase{"key_file_fetched_with_80", "8028000108 8899AABBCCDDEEFF", 0x80, 0x9000},
                      GetResponseClassCase{"key_file_fetched_with_00", "8028000108 8899AABBCCDDEEFF", 0x00, 0x9000},
                      GetResponseClassCase{"order_80_fetched_with_04", "8014123400", 0x04, 0x6E00}),
    [](const auto& info) { return std::string(info.param.name); });

// MAC-protected UPDATE BINARY of DE AD BE EF at offset 0 of file 0x0004 under
// the default MAC keys: MAC 43E9130D1C2CAB8C.
struct ProtectedWriteCase {
    const char* name;
    const char* apdu;
    std::uint16_t status;
    const char* follow_up;   // data of the follow-up, empty for none
    const char* file_start;  // first four bytes of the file afterwards
};

class ProtectedWrite : public PoweredCard, public ::testing::WithParamInterface<ProtectedWriteCase> {};

// The data file 0004 is selected first. Each APDU carries DE AD BE EF followed by three MAC bytes,
// so Lc is 07. The good row ends in the MAC's last three bytes, 2CAB8C, and answers 6103, leaving
// the first three, 43E913, for GET RESPONSE.
TEST_P(ProtectedWrite, ChecksTheCommandMacAndAnswersTheResponseMac) {
    const auto& c = GetParam();
    select("0004");
    auto first = run(c.apdu);
    EXPECT_EQ(first.status, c.status);
    if (*c.follow_up != 0) {
        EXPECT_EQ(run("00C0000003").data, hex(c.follow_up));
    }
    // Refused writes leave the data file's first four bytes at zero.
    EXPECT_EQ(Bytes(contents(sim::kFileData).begin(), contents(sim::kFileData).begin() + 4), hex(c.file_start));
}

// Lc 02 leaves no room for the MAC, and Lc 08 counts a byte that is not there; both give 6700. A
// wrong MAC byte, or data changed under the old MAC, gives 6988.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectedWrite,
    ::testing::Values(
        ProtectedWriteCase{"good_mac", "04D6000007 DEADBEEF 2CAB8C", 0x6103, "43E913", "DEADBEEF"},
        ProtectedWriteCase{"write_binary_good_mac", "04D0000007 DEADBEEF 1893C7", 0x6103, "3ECB8C", "DEADBEEF"},
        ProtectedWriteCase{"mac_byte_wrong", "04D6000007 DEADBEEF 2CAB8D", 0x6988, "", "00000000"},
        ProtectedWriteCase{"data_changed_under_old_mac", "04D6000007 DEADBEEE 2CAB8C", 0x6988, "", "00000000"},
        ProtectedWriteCase{"mac_bytes_missing", "04D6000002 DEAD", 0x6700, "", "00000000"},
        ProtectedWriteCase{"lc_disagrees", "04D6000008 DEADBEEF 2CAB8C", 0x6700, "", "00000000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoweredCard, CreateFileChecksItsMacAndAddsABinaryFile) {
    // id 0x0100, size 16; MAC F09F2575185B49A2
    const char* create = "80E000000F 0100 01 00 0010 0000 0000 0000 5B49A2";
    // The same command with the MAC's final byte changed is refused with 6988 and creates nothing.
    // The good one carries the last three MAC bytes and answers with the first three.
    EXPECT_EQ(run("80E000000F 0100 01 00 0010 0000 0000 0000 5B49A3").status, 0x6988);
    EXPECT_FALSE(card.state().files.contains(0x0100));
    ASSERT_EQ(run(create).status, 0x6103);
    EXPECT_EQ(run("00C0000003").data, hex("F09F25"));
    ASSERT_TRUE(card.state().files.contains(0x0100));
    EXPECT_EQ(contents(0x0100).size(), 16u);
    EXPECT_EQ(run(create).status, 0x6A89);  // exists already
}

// ---- purse ---------------------------------------------------------------

struct PurseCase {
    const char* name;
    std::uint32_t balance;
    const char* apdu;
    std::uint16_t status;
    std::uint32_t balance_after;
};

class PurseArithmetic : public PoweredCard, public ::testing::WithParamInterface<PurseCase> {};

// The balance is preset by copying the state, editing it and writing it back with set_state. The
// transaction counter must end at 1 exactly when the balance changed; every refused row leaves
// both untouched.
TEST_P(PurseArithmetic, RaisesLowersOrRefusesWithoutChange) {
    const auto& c = GetParam();
    auto state = card.state();
    state.balance = c.balance;
    card.set_state(state);
    EXPECT_EQ(run(c.apdu).status, c.status);
    EXPECT_EQ(card.state().balance, c.balance_after);
    EXPECT_EQ(card.state().transaction_counter, c.balance == c.balance_after ? 0u : 1u);
}

// Worked: a credit of 0x1F4 on 1000 gives 1500. 0xFFFF00 + 0xFF = 0xFFFFFF is the largest balance,
// and one more gives 0x1000000, refused with 9402. Debiting 0xC8 gives 800, with four bytes
// waiting, while 0x3E9 = 1001 exceeds 1000 and gives 9401. Credit data are 12 bytes (1 + 3 + 8),
// so the 11-byte form gives 6700.
INSTANTIATE_TEST_SUITE_P(
    Cases, PurseArithmetic,
    ::testing::Values(
        PurseCase{"credit", 1000, "803600000C 00 0001F4 0000000000000000", 0x9000, 1500},
        PurseCase{"credit_to_the_top", 0xFFFF00, "803600000C 00 0000FF 0000000000000000", 0x9000, 0xFFFFFF},
        PurseCase{"credit_past_the_top", 0xFFFF00, "803600000C 00 000100 0000000000000000", 0x9402, 0xFFFF00},
        PurseCase{"credit_largest_amount_on_empty", 0, "803600000C 00 FFFFFF 0000000000000000", 0x9000, 0xFFFFFF},
        PurseCase{"credit_wrong_lc", 1000, "803600000B 00 0001F4 00000000000000", 0x6700, 1000},
        PurseCase{"debit", 1000, "803400 0000C8 01020304", 0x6104, 800},
        PurseCase{"debit_whole_balance", 1000, "803400 0003E8 01020304", 0x6104, 0},
        PurseCase{"debit_beyond_balance", 1000, "803400 0003E9 01020304", 0x9401, 1000},
        PurseCase{"debit_short_block", 1000, "803400 0000C8 010203", 0x6700, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoweredCard, BalanceAnswersCarryTheBalanceWhereTheLibraryCopiesIt) {
    // read balance: 1 byte, then the balance MSB first
    auto balance = run_two_phase("8032000F04 01020304");
    // The default balance is 0x3E8 = 1000, and the leading byte here equals the command's P2, 0F.
    EXPECT_EQ(balance.data, hex("0F 0003E8"));
    // purse key selection: counter (4), key index, balance (3)
    ASSERT_EQ(run("803400 000064 00000000").status, 0x6104);
    EXPECT_EQ(run("00C0000004").data, hex("000384 01"));  // new balance 900, counter 1
    auto key = run_two_phase("8030000A0A 00 07 1122334455667788");
    EXPECT_EQ(key.data, hex("00000001 0A 000384"));
}

// ---- key records -----------------------------------------------------------

// Session keys of the key-file vector above; system key 0123456789ABCDEF.
constexpr const char* kSessionKey1 = "A03C47D98E0C1A62";
constexpr const char* kSessionKey2 = "273936769C982F23";
// Both records encipher to the same first eight bytes: encipher transforms each half on its own,
// so equal plaintext halves give equal ciphertext.
constexpr const char* kFirstRecord = "04D6810010 DD29604B5494B956B6AB95E8118ADB2B";   // P1 81 P2 00
constexpr const char* kSecondRecord = "04D6000310 DD29604B5494B9565AEC77AB43948179";  // P1 00 P2 03

class KeyRecords : public PoweredCard {
protected:
    // Puts the card straight into an open session with the key-file vector's keys and the key file
    // current, without running a key-file selection.
    void SetUp() override {
        PoweredCard::SetUp();
        auto state = card.state();
        state.session_open = true;
        state.session_key1 = array_of<8>(kSessionKey1);
        state.session_key2 = array_of<8>(kSessionKey2);
        state.current_ef = sim::kFileKeys;
        card.set_state(state);
    }
    // Enciphers a plain record the way the writer does: D(k2, E(k1, D(k2, x))) per half.
    static std::string encipher(const Bytes& record, std::string_view header) {
        std::string apdu(header);
        for (std::size_t half = 0; half < 2; ++half) {
            sim::Block8 x;
            std::copy_n(record.begin() + static_cast<std::ptrdiff_t>(8 * half), 8, x.begin());
            auto y = des_reference::tdes_decrypt(x, array_of<8>(kSessionKey2), array_of<8>(kSessionKey1));
            for (auto b : y) {
                char t[3];
                std::snprintf(t, sizeof t, "%02X", b);
                apdu += t;
            }
        }
        return apdu;
    }
};

TEST_F(KeyRecords, BothRecordsMakeTheSystemKeyTheAuthenticationKey) {
    const auto old_key = card.state().auth_key_a;
    // The first record alone only stores the system key; the second one makes it both
    // authentication keys.
    ASSERT_EQ(run(kFirstRecord).status, 0x9000);
    EXPECT_EQ(card.state().system_key, array_of<8>("0123456789ABCDEF"));
    EXPECT_EQ(card.state().auth_key_a, old_key) << "one record alone changes no key";
    ASSERT_EQ(run(kSecondRecord).status, 0x9000);
    EXPECT_EQ(card.state().auth_key_a, array_of<8>("0123456789ABCDEF"));
    EXPECT_EQ(card.state().auth_key_b, array_of<8>("0123456789ABCDEF"));
}

TEST_F(KeyRecords, AFaultyRecordIsRefusedAndChangesNothing) {
    // The sound plain record; byte 12, 81, is the copy of P1 that the header 04D6810010 must
    // match.
    const Bytes good = hex("000000FF 0123456789ABCDEF 8100 0540");
    struct Row {
        const char* name;
        std::size_t offset;
    };
    for (Row row : {Row{"zero byte", 1}, Row{"check byte", 3}, Row{"key byte", 6}, Row{"P1 copy", 12},
                    Row{"sum high", 14}, Row{"sum low", 15}}) {
        Bytes bad = good;
        // Each row flips the lowest bit of one byte, and every such record is refused with 6A80.
        bad[row.offset] ^= 0x01;
        EXPECT_EQ(run(encipher(bad, "04D6810010")).status, 0x6A80) << row.name;
    }
    EXPECT_EQ(run(encipher(good, "04D6000310")).status, 0x6A80) << "record names another write";
    EXPECT_EQ(run(encipher(good, "04D6820010")).status, 0x6981) << "the record file takes no key records";
    // None of the refused writes may have stored anything: there is no system key, and the key
    // file is still 32 zero bytes.
    EXPECT_FALSE(card.state().system_key.has_value());
    EXPECT_EQ(contents(sim::kFileKeys), Bytes(32, 0x00));
    EXPECT_EQ(run(encipher(good, "04D6810010")).status, 0x9000) << "the unspoilt record itself is sound";
}

TEST_F(KeyRecords, NeedAKeyFileSelectionSinceReset) {
    // power_up ends the session the fixture set up. A plain SELECT of file 0001 does not open a
    // new one, so the record write is refused with 6982.
    card.power_up();
    EXPECT_EQ(run(std::string("00A4000002 0001")).status, 0x6106);
    EXPECT_EQ(run(kFirstRecord).status, 0x6982);
    EXPECT_FALSE(card.state().system_key.has_value());
}

// ---- VERIFY, records, purse-value record ------------------------------------

TEST_F(PoweredCard, RecordFileOpensOnlyAfterTheRightCode) {
    // The record stays locked until VERIFY succeeds; a code that differs only in its last byte
    // gives 6300 and unlocks nothing.
    EXPECT_EQ(run("00B2010208").status, 0x6982);
    EXPECT_EQ(run("0020000008 64710030FF547929").status, 0x6300);
    EXPECT_EQ(run("00B2010208").status, 0x6982);
    EXPECT_EQ(run("0020000008 64710030FF547928").status, 0x9000);
    auto record = run("00B2010208");
    EXPECT_EQ(record.status, 0x9000);
    EXPECT_EQ(record.data, hex("1011121314151617"));
    // Record 5 does not exist, so the card answers 6A83.
    EXPECT_EQ(run("00B2050208").status, 0x6A83);
    card.power_up();
    EXPECT_EQ(run("00B2010208").status, 0x6982) << "a reset forgets the code";
}

TEST_F(PoweredCard, PurseValueRecordNeedsSoundCheckBytes) {
    select("0005");
    // value C 12 34 56 has check byte 8F; value D 00 00 00 has FF
    const char* sound = "00D6850014 010203 AA 040506 00 123456 8F 000000 FF 00000000";
    // Lc 0x14 = 20 bytes in five 4-byte groups; the two commands differ only in the third group's
    // check byte, 8E instead of 8F.
    const char* unsound = "00D6850014 010203 AA 040506 00 123456 8E 000000 FF 00000000";
    EXPECT_EQ(run(unsound).status, 0x6A80);
    // The refused write leaves the first byte of the purse-value file at zero; the sound one
    // stores all 20 bytes as sent.
    EXPECT_EQ(contents(sim::kFilePurseValue)[0], 0x00);
    EXPECT_EQ(run(sound).status, 0x9000);
    EXPECT_EQ(contents(sim::kFilePurseValue), hex("010203 AA 040506 00 123456 8F 000000 FF 00000000"));
}

TEST_F(PoweredCard, ReadBinaryByShortIdAndByCurrentFile) {
    EXPECT_EQ(run("00B0000008").data, hex("C0DE000102030405")) << "card data is current after reset";
    // A P1 with its top bit set selects by short file id (0x83 means id 3), and P2 is the offset,
    // so this reads 4 bytes from offset 8.
    EXPECT_EQ(run("00B0830804").data, hex("06070809"));
    // Only one byte remains from offset 15, so the card answers 6C01, naming that length.
    EXPECT_EQ(run("00B0000F04").status, 0x6C01);
    EXPECT_EQ(run("00B0810008").status, 0x6981) << "the key file is not readable";
    // Short id 0x1E names no file, so the card answers 6A82.
    EXPECT_EQ(run("00B09E0008").status, 0x6A82);
}

// A default-constructed card refuses everything with 6985 until power_up, and power_down leaves it
// unpowered again.
TEST(UnpoweredCard, AnswersNothingButAnError) {
    sim::Card card;
    EXPECT_EQ(card.exchange(hex("80C002A108")).status, 0x6985);
    card.power_up();
    EXPECT_EQ(card.exchange(hex("80C002A108")).status, 0x9000);
    card.power_down();
    EXPECT_FALSE(card.powered());
}

}  // namespace
