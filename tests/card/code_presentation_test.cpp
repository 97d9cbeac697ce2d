// VERIFY and the composite card read against a scripted card: the exact
// blocks, the code enciphered with OpenSSL's DES, and the card's power and
// the caller's buffer after every result.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "auth_card_responder.h"
#include "des_reference.h"
#include "card_line.h"
#include "line_faults.h"
#include "orvel.h"
#include "scripted_reader.h"

namespace card_test {
namespace {

using des_reference::Block;
using testing_support::hex_frame;

constexpr unsigned char kSentinel = 0xEE;
constexpr auto kUp = Step::power_up;
constexpr auto kDown = Step::power_down;
constexpr auto kRdBin = Step::read_binary;
constexpr auto kVerify = Step::verify;
constexpr auto kRdRec = Step::read_record;

// Tests either attach the scripted card or script raw replies on the reader directly, as the first
// VERIFY test does.
class CodePresentationTest : public CardLineTest {
protected:
    ScriptedCard card;
};

// ---- OrvelVerify ---------------------------------------------------------

TEST_F(CodePresentationTest, VerifySendsOneBlockAndTakesAnyAcceptedReply) {
    // A card that refuses the code still gives an accepted reply: result 0.
    reader().script({ok_reply({}, 0x63, 0xC2)});
    // OrvelVerify sends the code as given, without enciphering it. The frame carries these eight
    // bytes after CLA 04, INS 20, P1 00, P2 85 and Lc 08.
    const Block code{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};

    EXPECT_EQ(OrvelVerify(kPort, 0x04, 0x85, code.data()), 0);

    // Waiting until the scripted reply has been taken makes sure the frame list is complete before
    // it is checked.
    ASSERT_TRUE(reader().wait_for_replies(1, std::chrono::seconds(2)));
    const auto frames = reader().frames();
    ASSERT_EQ(frames.size(), 1u);  // no follow-up
    EXPECT_EQ(frames[0], hex_frame({0x60, 0x0E, 0xDA, 0x04, 0x20, 0x00, 0x85, 0x08, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A,
                                    0x69, 0x78}));
}

struct VerifyCase {
    const char* name;
    int fail_write_after;  // -1: no write fails
    bool refused;
    int expected;
    std::vector<Step> conversation;
};
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class VerifyResultTest : public CodePresentationTest, public ::testing::WithParamInterface<VerifyCase> {};

// Unlike OrvelSelFK and OrvelAuth, OrvelVerify powers the card off when it fails, even when its
// own frame never went out.
TEST_P(VerifyResultTest, PowersOffOnFailure) {
    const auto& c = GetParam();
    if (c.refused) card.refuse(kVerify);
    if (c.fail_write_after >= 0) fail_writes(1, c.fail_write_after);
    card.attach(reader());
    const Block code{};
    EXPECT_EQ(OrvelVerify(kPort, 0x00, 0x00, code.data()), c.expected);
    EXPECT_EQ(steps_of(blocks()), c.conversation);
}

INSTANTIATE_TEST_SUITE_P(Results, VerifyResultTest,
                         ::testing::Values(VerifyCase{"accepted", -1, false, 0, {kVerify}},
                                           VerifyCase{"send_fails", 0, false, 1, {kDown}},
                                           VerifyCase{"reply_refused", -1, true, 2, {kVerify, kDown}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- OrvelBCardRead ------------------------------------------------------

TEST_F(CodePresentationTest, CardReadPresentsTheCardDataEncipheredUnderTheKey) {
    // The composite read powers up and reads 8 bytes of card data. It presents that data
    // DES-enciphered under the caller's key through VERIFY, reads record 1, and powers down.
    card.attach(reader());
    const Block key{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    std::array<unsigned char, 9> out;
    out.fill(kSentinel);

    ASSERT_EQ(OrvelBCardRead(kPort, key.data(), out.data()), 0);

    const auto sent = blocks();
    ASSERT_EQ(steps_of(sent), (std::vector<Step>{kUp, kRdBin, kVerify, kRdRec, kDown}));
    EXPECT_EQ(sent[1], (Bytes{0x60, 0x06, 0xDB, 0x00, 0xB0, 0x00, 0x00, 0x08}));
    Bytes verify{0x60, 0x0E, 0xDA, 0x00, 0x20, 0x00, 0x00, 0x08};
    // The expected code is computed with OpenSSL's DES, so this frame checks the library's
    // encipherment byte for byte.
    const Block code = des_reference::des_encrypt(card.card_data, key);
    verify.insert(verify.end(), code.begin(), code.end());
    EXPECT_EQ(sent[2], verify);
    EXPECT_EQ(sent[3], (Bytes{0x60, 0x06, 0xDB, 0x00, 0xB2, 0x01, 0x02, 0x08}));

    EXPECT_TRUE(std::equal(card.record.begin(), card.record.end(), out.begin()));
    EXPECT_EQ(out[8], kSentinel);  // no terminator
}

// What the output buffer holds afterwards: untouched if the card never powered up. After a later
// failure its first four bytes are zeroed and the rest is unchanged. On success it holds the
// record.
enum class OutAfter { untouched, head_cleared, record };

// Refuses the given occurrence of a step, counting from 1, and as many further occurrences as
// times allows.
struct Refusal {
    Step step;
    int occurrence;
    int times;
};

// fail_write_count writes fail after fail_write_after writes have succeeded, and -1 in
// fail_write_after turns write faults off.
struct CardReadCase {
    const char* name;
    std::vector<Refusal> refused;
    int fail_write_after;  // -1: no write fails
    int fail_write_count;
    int expected;
    std::vector<Step> conversation;
    OutAfter out;
};
void PrintTo(const CardReadCase& c, std::ostream* os) { *os << c.name; }

class CardReadResultTest : public CodePresentationTest, public ::testing::WithParamInterface<CardReadCase> {};

TEST_P(CardReadResultTest, ResultPowerStateAndBuffer) {
    const auto& c = GetParam();
    for (const auto& r : c.refused) card.refuse(r.step, r.occurrence, r.times);
    if (c.fail_write_after >= 0) fail_writes(c.fail_write_count, c.fail_write_after);
    card.attach(reader());
    const Block key{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    std::array<unsigned char, 8> out;
    out.fill(kSentinel);

    EXPECT_EQ(OrvelBCardRead(kPort, key.data(), out.data()), c.expected);
    EXPECT_EQ(steps_of(blocks()), c.conversation);

    std::array<unsigned char, 8> expected_out;
    switch (c.out) {
        case OutAfter::untouched: expected_out.fill(kSentinel); break;
        case OutAfter::head_cleared:
            expected_out.fill(kSentinel);
            std::fill_n(expected_out.begin(), 4, 0x00);
            break;
        case OutAfter::record: std::copy(card.record.begin(), card.record.end(), expected_out.begin()); break;
    }
    // Comparing the whole array also checks that the bytes past the cleared head kept their
    // sentinel.
    EXPECT_EQ(out, expected_out);
}

// Results: 1 when power-up fails on its retry or READ BINARY is refused, 2 when VERIFY fails, 3
// when READ RECORD is refused. With fail_write_after 2 the third write, the VERIFY, is lost, and
// two power-downs follow as in the refused case. Once the record is read, power-down trouble never
// changes the result. Even when the fifth and sixth writes fail, so neither power-down frame
// reaches the card, the result is 0 and the record stays.
INSTANTIATE_TEST_SUITE_P(
    Results, CardReadResultTest,
    ::testing::Values(
        CardReadCase{"read", {}, -1, 0, 0, {kUp, kRdBin, kVerify, kRdRec, kDown}, OutAfter::record},
        CardReadCase{"power_up_retried_once",
                     {{kUp, 1, 1}},
                     -1,
                     0,
                     0,
                     {kUp, kUp, kRdBin, kVerify, kRdRec, kDown},
                     OutAfter::record},
        // Never powered: not powered off, buffer untouched.
        CardReadCase{"power_up_fails_twice", {{kUp, 1, 2}}, -1, 0, 1, {kUp, kUp}, OutAfter::untouched},
        CardReadCase{"read_binary_refused", {{kRdBin, 1, 1}}, -1, 0, 1, {kUp, kRdBin, kDown}, OutAfter::head_cleared},
        // VERIFY powers off once itself, the composite read once more.
        CardReadCase{"verify_refused",
                     {{kVerify, 1, 1}},
                     -1,
                     0,
                     2,
                     {kUp, kRdBin, kVerify, kDown, kDown},
                     OutAfter::head_cleared},
        CardReadCase{"verify_send_fails", {}, 2, 1, 2, {kUp, kRdBin, kDown, kDown}, OutAfter::head_cleared},
        CardReadCase{"read_record_refused",
                     {{kRdRec, 1, 1}},
                     -1,
                     0,
                     3,
                     {kUp, kRdBin, kVerify, kRdRec, kDown},
                     OutAfter::head_cleared},
        // The record is read: a failing power-down is retried once and then
        // ignored.
        CardReadCase{"power_down_refused_once",
                     {{kDown, 1, 1}},
                     -1,
                     0,
                     0,
                     {kUp, kRdBin, kVerify, kRdRec, kDown, kDown},
                     OutAfter::record},
        CardReadCase{"power_down_refused_twice",
                     {{kDown, 1, 2}},
                     -1,
                     0,
                     0,
                     {kUp, kRdBin, kVerify, kRdRec, kDown, kDown},
                     OutAfter::record},
        CardReadCase{"power_down_sends_fail_twice", {}, 4, 2, 0, {kUp, kRdBin, kVerify, kRdRec}, OutAfter::record}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace card_test
