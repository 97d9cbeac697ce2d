// System key derivation and key change against a scripted card: the system
// key and the key records computed independently with OpenSSL, the exact
// key-write blocks, the relations between the two records, and the card's
// power after every result.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <vector>

#include "auth_card_responder.h"
#include "card_line.h"
#include "des_reference.h"
#include "key_buffer.h"
#include "line_faults.h"
#include "orvel.h"
#include "scripted_reader.h"

namespace card_test {
namespace {

using Record = std::array<std::uint8_t, 16>;

constexpr auto kUp = Step::power_up;
constexpr auto kDown = Step::power_down;
constexpr auto kInfo = Step::get_info;
constexpr auto kKey = Step::select_key_file;
constexpr auto kKeyGr = Step::key_file_response;
constexpr auto kWrite = Step::update_binary;

const Block kMasterKey{0x8C, 0xA6, 0x4D, 0xE9, 0xC1, 0xB1, 0x23, 0xA7};

// The record layout, built here from its definition.
Record plain_record(const Block& system_key, std::uint8_t p1, std::uint8_t p2) {
    // Bytes 0 to 2 stay zero, byte 3 is the complement of the XOR of the eight key bytes, 4 to 11
    // hold the key, 12 and 13 hold P1 and P2, and 14 and 15 hold the sum of bytes 0 to 13, high
    // byte first.
    Record r{};
    std::uint8_t x = 0;
    for (auto b : system_key) x ^= b;
    r[3] = static_cast<std::uint8_t>(~x);
    std::copy(system_key.begin(), system_key.end(), r.begin() + 4);
    r[12] = p1;
    r[13] = p2;
    // At most 14 × 255 = 3570, so the sum always fits the two bytes it is stored in.
    const unsigned sum = std::accumulate(r.begin(), r.begin() + 14, 0u);
    r[14] = static_cast<std::uint8_t>(sum >> 8);
    r[15] = static_cast<std::uint8_t>(sum);
    return r;
}

// Each half on its own: D(k2, E(k1, D(k2, x))), and back with E(k2, D(k1, E(k2, y))).
Record encipher(const Record& plain, const SessionKeys& keys) {
    Record out;
    // The 16-byte record is treated as two independent 8-byte halves at offsets 0 and 8, with
    // nothing carried from one half to the next.
    for (std::size_t half = 0; half < 16; half += 8) {
        const Block b =
            des_reference::tdes_decrypt(std::span(plain).subspan(half).first<8>(), keys.derived2, keys.derived1);
        std::copy(b.begin(), b.end(), out.begin() + half);
    }
    return out;
}

// The inverse of encipher, used to read back the records the library wrote, taking the same key
// order.
Record decipher(std::span<const std::uint8_t> enciphered, const SessionKeys& keys) {
    Record out;
    for (std::size_t half = 0; half < 16; half += 8) {
        const Block b = des_reference::tdes_encrypt(enciphered.subspan(half).first<8>(), keys.derived2, keys.derived1);
        std::copy(b.begin(), b.end(), out.begin() + half);
    }
    return out;
}

// Eight header bytes carrying P1 and P2, followed by the 16 enciphered record bytes, so the record
// starts at offset 8.
Bytes key_write_block(std::uint8_t p1, std::uint8_t p2, const Record& enciphered) {
    Bytes block{0x60, 0x16, 0xDA, 0x04, 0xD6, p1, p2, 0x10};
    block.insert(block.end(), enciphered.begin(), enciphered.end());
    return block;
}

class SystemKeyTest : public CardLineTest {
protected:
    // The expected system key is computed with the DES reference from the scripted card's serial,
    // never with the library's own cipher.
    Block system_key() const { return des_reference::des_encrypt(card.serial, kMasterKey); }

    // Keeps only the update-binary blocks, in the order they were sent, so the two record writes
    // can be compared one by one.
    std::vector<Bytes> key_writes() const {
        std::vector<Bytes> writes;
        for (const auto& b : blocks()) {
            if (step_of(b) == kWrite) writes.push_back(b);
        }
        return writes;
    }

    // The scripted card supplies the serial, the key-file keys and the session keys that the
    // expected values are built from. Each test must attach it to reader() before calling the
    // library.
    ScriptedCard card;
};

// ---- OrvelMakeSysKey -----------------------------------------------------

TEST_F(SystemKeyTest, MakeSysKeyGivesTheSerialNumberUnderTheMasterKeyTwice) {
    card.attach(reader());
    Buffer9 key1 = sentinel_buffer(), key2 = sentinel_buffer(), serial = sentinel_buffer();

    ASSERT_EQ(OrvelMakeSysKey(kPort, kMasterKey.data(), key1.data(), key2.data(), serial.data()), 0);

    const auto sent = blocks();
    ASSERT_EQ(steps_of(sent), (std::vector<Step>{kUp, kInfo, kDown}));
    // The second block sent is the info request, and it is compared byte for byte.
    EXPECT_EQ(sent[1], (Bytes{0x60, 0x06, 0xDB, 0x80, 0xC0, 0x02, 0xA1, 0x08}));
    EXPECT_EQ(key1, terminated(system_key()));
    // Both key outputs get the same derived key, and each is followed by its 0x00 terminator.
    EXPECT_EQ(key2, key1);
    EXPECT_EQ(serial, terminated(card.serial));
}

// refused is the step the card refuses, times is how many occurrences in a row it refuses from the
// first, expected is the return code and conversation is the steps sent.
struct MakeSysKeyCase {
    const char* name;
    Step refused;
    int times;
    int expected;
    std::vector<Step> conversation;
};
void PrintTo(const MakeSysKeyCase& c, std::ostream* os) { *os << c.name; }

class MakeSysKeyResultTest : public SystemKeyTest, public ::testing::WithParamInterface<MakeSysKeyCase> {};

TEST_P(MakeSysKeyResultTest, PowersOffWhateverHappened) {
    const auto& c = GetParam();
    card.refuse(c.refused, 1, c.times);
    card.attach(reader());
    Buffer9 key1 = sentinel_buffer(), key2 = sentinel_buffer(), serial = sentinel_buffer();

    EXPECT_EQ(OrvelMakeSysKey(kPort, kMasterKey.data(), key1.data(), key2.data(), serial.data()), c.expected);
    EXPECT_EQ(steps_of(blocks()), c.conversation);
    // On failure all three outputs must still hold the sentinel, so a failing call writes none of
    // them.
    if (c.expected == 0) {
        EXPECT_EQ(key1, terminated(system_key()));
    } else {
        EXPECT_EQ(key1, sentinel_buffer());
        EXPECT_EQ(key2, sentinel_buffer());
        EXPECT_EQ(serial, sentinel_buffer());
    }
}

// One refused power-up is retried and the call succeeds. Two refused power-ups return 1, and a
// refused serial read returns 2. Every case ends with a power-down.
INSTANTIATE_TEST_SUITE_P(Results, MakeSysKeyResultTest,
                         ::testing::Values(MakeSysKeyCase{"power_up_retried_once", kUp, 1, 0, {kUp, kUp, kInfo, kDown}},
                                           // Powered off even though the power-up failed.
                                           MakeSysKeyCase{"power_up_fails_twice", kUp, 2, 1, {kUp, kUp, kDown}},
                                           MakeSysKeyCase{"serial_read_refused", kInfo, 1, 2, {kUp, kInfo, kDown}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- OrvelChangeKey ------------------------------------------------------

TEST_F(SystemKeyTest, ChangeKeyWritesBothRecordsEncipheredUnderTheSessionKeys) {
    card.attach(reader());

    ASSERT_EQ(OrvelChangeKey(kPort, card.key_a.data(), card.key_b.data(), kMasterKey.data()), 0);

    EXPECT_EQ(steps_of(blocks()), (std::vector<Step>{kUp, kInfo, kKey, kKeyGr, kWrite, kWrite, kDown}));
    // The session keys derived from the card's random in this session are what the records must be
    // enciphered under.
    const auto keys = card.session_keys();
    const auto writes = key_writes();
    ASSERT_EQ(writes.size(), 2u);
    // The first record goes out with P1 P2 = 81 00 and the second with 00 03. Each is built with
    // its own P1 and P2, so the check bytes differ.
    EXPECT_EQ(writes[0], key_write_block(0x81, 0x00, encipher(plain_record(system_key(), 0x81, 0x00), keys)));
    EXPECT_EQ(writes[1], key_write_block(0x00, 0x03, encipher(plain_record(system_key(), 0x00, 0x03), keys)));
}

TEST_F(SystemKeyTest, ChangeKeyRecordsCarryWhatMakeSysKeyDerives) {
    card.attach(reader());
    Buffer9 key1 = sentinel_buffer(), key2 = sentinel_buffer(), serial = sentinel_buffer();
    ASSERT_EQ(OrvelMakeSysKey(kPort, kMasterKey.data(), key1.data(), key2.data(), serial.data()), 0);
    reader().reset();
    ASSERT_EQ(OrvelChangeKey(kPort, card.key_a.data(), card.key_b.data(), kMasterKey.data()), 0);

    const auto keys = card.session_keys();
    const auto writes = key_writes();
    ASSERT_EQ(writes.size(), 2u);
    // subspan(8) skips the header of key_write_block, leaving the 16 enciphered record bytes.
    const Record first = decipher(std::span(writes[0]).subspan(8), keys);
    const Record second = decipher(std::span(writes[1]).subspan(8), keys);

    // Only the first 8 bytes of key1 are compared, because its ninth byte is the terminator and
    // not part of the key.
    EXPECT_TRUE(std::equal(key1.begin(), key1.begin() + 8, first.begin() + 4));
    EXPECT_TRUE(std::equal(key1.begin(), key1.begin() + 8, second.begin() + 4));
    // Equal check bytes and keys; only P1 P2 and the sum differ, by 0x81 + 0x00
    // against 0x00 + 0x03.
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 12, second.begin()));
    // Both records are identical up to byte 11, so the sums differ only by P1 + P2: 0x81 − 0x03 =
    // 0x7E. Neither sum can wrap.
    const int first_sum = first[14] << 8 | first[15];
    const int second_sum = second[14] << 8 | second[15];
    EXPECT_EQ(first_sum - second_sum, 0x7E);
    // No chaining: the first enciphered halves are the same in both writes.
    EXPECT_TRUE(std::equal(writes[0].begin() + 8, writes[0].begin() + 16, writes[1].begin() + 8));
}

// refused lists each refused step with the occurrence to refuse. up_refusals is the number of
// refused power-ups in a row. fail_write_after is the number of sends that pass before one fails.
// wrong_key alters key_a.
struct ChangeKeyCase {
    const char* name;
    std::vector<std::pair<Step, int>> refused;  // step, occurrence
    int up_refusals;
    int fail_write_after;  // -1: no write fails
    bool wrong_key;
    int expected;
    std::vector<Step> conversation;
};
void PrintTo(const ChangeKeyCase& c, std::ostream* os) { *os << c.name; }

class ChangeKeyResultTest : public SystemKeyTest, public ::testing::WithParamInterface<ChangeKeyCase> {};

TEST_P(ChangeKeyResultTest, ResultAndPowerState) {
    const auto& c = GetParam();
    for (const auto& [step, occurrence] : c.refused) card.refuse(step, occurrence);
    if (c.up_refusals > 0) card.refuse(kUp, 1, c.up_refusals);
    // With 4, the power-up, info, key-file selection and key-file response sends pass, and the
    // first key write fails on the line before the card sees it.
    if (c.fail_write_after >= 0) fail_writes(1, c.fail_write_after);
    card.attach(reader());
    Block key_a = card.key_a;
    // Flipping one bit of key_a keeps its length but breaks the authentication against the card's
    // keys.
    if (c.wrong_key) key_a[3] ^= 0x40;

    EXPECT_EQ(OrvelChangeKey(kPort, key_a.data(), card.key_b.data(), kMasterKey.data()), c.expected);
    EXPECT_EQ(steps_of(blocks()), c.conversation);
}

// Return codes rise with how far the call got: 1 after the power-up, 2 before any key write, 3 at
// the first write and 4 at the second. The conversations show after which failures no power-down
// is sent.
INSTANTIATE_TEST_SUITE_P(
    Results, ChangeKeyResultTest,
    ::testing::Values(
        ChangeKeyCase{
            "power_up_retried_once", {}, 1, -1, false, 0, {kUp, kUp, kInfo, kKey, kKeyGr, kWrite, kWrite, kDown}},
        // Not powered off after a failed power-up.
        ChangeKeyCase{"power_up_fails_twice", {}, 2, -1, false, 1, {kUp, kUp}},
        ChangeKeyCase{"serial_read_refused", {{kInfo, 1}}, 0, -1, false, 2, {kUp, kInfo, kDown}},
        // A failed authentication leaves the card powered.
        ChangeKeyCase{"authentication_fails", {}, 0, -1, true, 2, {kUp, kInfo, kKey, kKeyGr}},
        ChangeKeyCase{"key_file_selection_refused", {{kKey, 1}}, 0, -1, false, 2, {kUp, kInfo, kKey}},
        // The key write powers the card off itself.
        ChangeKeyCase{"first_write_refused", {{kWrite, 1}}, 0, -1, false, 3, {kUp, kInfo, kKey, kKeyGr, kWrite, kDown}},
        ChangeKeyCase{"first_write_send_fails", {}, 0, 4, false, 3, {kUp, kInfo, kKey, kKeyGr, kDown}},
        ChangeKeyCase{
            "second_write_refused", {{kWrite, 2}}, 0, -1, false, 4, {kUp, kInfo, kKey, kKeyGr, kWrite, kWrite, kDown}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace card_test
