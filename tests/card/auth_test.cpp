// Key-file selection, authentication and the authenticated selection of
// 0x3F01 against a scripted card: the exact blocks, where the challenge comes
// from, the cryptogram check, the derived keys (computed with OpenSSL) and
// the card's power after every result.
#include <gtest/gtest.h>

#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth_card_responder.h"
#include "card_line.h"
#include "key_buffer.h"
#include "line_faults.h"
#include "orvel.h"
#include "scripted_reader.h"

// ---- The system generator as the library sees it -------------------------
//
// The program defines its own getrandom, which the card library's objects
// linked into it call instead of the C library's. It forwards to the kernel
// unless a test has queued bytes or a failure.
namespace {

// Process-wide state that the getrandom below reads and the fixture sets, and every access holds
// the mutex. Each call first spends one pending failure, otherwise hands out the front queued
// entry, otherwise goes to the kernel. calls counts every call, whether it failed or not.
struct GeneratorControl {
    std::mutex mutex;
    std::deque<std::vector<std::uint8_t>> queued;
    int failures = 0;
    int calls = 0;
};

// A function-local static is built on first use, so getrandom works even if it is called before
// the program's other static objects are initialized.
GeneratorControl& generator() {
    static GeneratorControl control;
    return control;
}

}  // namespace

// A queued entry answers exactly one call, whatever its length. With 8 bytes queued and 16 asked
// for, 8 are copied and 8 is returned. With 12 queued and 8 asked for, 8 are copied and the other
// 4 are dropped. flags is only passed on to the kernel.
extern "C" __attribute__((visibility("default"))) ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    auto& control = generator();
    {
        std::lock_guard lock(control.mutex);
        ++control.calls;
        if (control.failures > 0) {
            --control.failures;
            // A failure reports itself the way the system call does: errno set to EIO and -1
            // returned.
            errno = EIO;
            return -1;
        }
        if (!control.queued.empty()) {
            auto bytes = std::move(control.queued.front());
            control.queued.pop_front();
            const std::size_t n = std::min(length, bytes.size());
            std::memcpy(buffer, bytes.data(), n);
            return static_cast<ssize_t>(n);
        }
    }
    // The lock is already released here. The kernel is reached through syscall rather than
    // getrandom, which in this program would call this function again.
    return syscall(SYS_getrandom, buffer, length, flags);
}

namespace card_test {
namespace {

using testing_support::hex_frame;

class AuthTest : public CardLineTest {
protected:
    // The generator state outlives each test, so it is reset here. Otherwise bytes queued but
    // never drawn in one test would become the next test's challenge.
    void SetUp() override {
        CardLineTest::SetUp();
        std::lock_guard lock(generator().mutex);
        generator().queued.clear();
        generator().failures = 0;
        generator().calls = 0;
    }

    static void queue_generator_bytes(std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(generator().mutex);
        generator().queued.push_back(std::move(bytes));
    }
    // Sets the number of failing calls rather than adding to it.
    static void fail_generator(int times) {
        std::lock_guard lock(generator().mutex);
        generator().failures = times;
    }
    static int generator_calls() {
        std::lock_guard lock(generator().mutex);
        return generator().calls;
    }

    // The derived keys land in the fixture's buffers, which start filled with the sentinel so a
    // test can tell whether OrvelAuth wrote them.
    int authenticate(const Block& key_a, const Block& key_b) {
        return OrvelAuth(kPort, key_a.data(), key_b.data(), derived1.data(), derived2.data());
    }

    ScriptedCard card;
    Buffer9 derived1 = sentinel_buffer();
    Buffer9 derived2 = sentinel_buffer();
};

// ---- OrvelSelFK ----------------------------------------------------------

// The follow-up asks for 12 bytes with CLA 0x80 whatever Le the first reply
// announced.
class SelectKeyFileBlocksTest : public AuthTest, public ::testing::WithParamInterface<std::uint8_t> {};

// The first frame counts 14 bytes after its length byte: DA 80 28 12 34 08, where 12 34 are the P1
// and P2 passed in and 08 is the challenge length, then the eight challenge bytes. The follow-up
// counts 6: DB 80 C0 00 00 0C, so Le stays 0x0C = 12, the 4-byte cryptogram plus the 8-byte card
// random.
TEST_P(SelectKeyFileBlocksTest, SendsChallengeThenFixedFollowUp) {
    card.announced_length = GetParam();
    card.attach(reader());
    const Block challenge{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};
    // Each buffer is one byte longer than what OrvelSelFK fills, so a sentinel left in the last
    // byte shows that no terminator was written.
    std::array<unsigned char, 5> cryptogram;
    std::array<unsigned char, 9> card_random;
    cryptogram.fill(kSentinel);
    card_random.fill(kSentinel);

    ASSERT_EQ(OrvelSelFK(kPort, 0x12, 0x34, challenge.data(), cryptogram.data(), card_random.data()), 0);

    const auto frames = reader().frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], hex_frame({0x60, 0x0E, 0xDA, 0x80, 0x28, 0x12, 0x34, 0x08, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5,
                                    0xC6, 0xC7}));
    EXPECT_EQ(frames[1], hex_frame({0x60, 0x06, 0xDB, 0x80, 0xC0, 0x00, 0x00, 0x0C}));

    // Reply bytes 3..6 are the cryptogram and 7..14 the card random, with no
    // terminator after either.
    const auto expected_cryptogram = card.cryptogram_for(challenge);
    EXPECT_TRUE(std::equal(expected_cryptogram.begin(), expected_cryptogram.end(), cryptogram.begin()));
    EXPECT_EQ(cryptogram[4], kSentinel);
    EXPECT_TRUE(std::equal(card.card_random.begin(), card.card_random.end(), card_random.begin()));
    EXPECT_EQ(card_random[8], kSentinel);
}

// 0x00 and 0x20 lie below and above the fixed 0x0C, and 0x05 is shorter than the reply.
INSTANTIATE_TEST_SUITE_P(AnnouncedLength, SelectKeyFileBlocksTest, ::testing::Values(0x00, 0x05, 0x0C, 0x20));

// Each OrvelSelFK stage has its own result: 1 when the selection send fails, 2 when its reply is
// refused, 3 when the follow-up send fails, 4 when the follow-up reply is refused.
// fail_write_after counts the writes that succeed before one fails, so 0 stops the selection and 1
// stops the follow-up.
struct SelFkCase {
    const char* name;
    int fail_write_after;  // -1: no write fails
    std::optional<Step> refused;
    int expected;
    std::vector<Step> conversation;
};
// Lets googletest print the case's name instead of its raw bytes.
void PrintTo(const SelFkCase& c, std::ostream* os) { *os << c.name; }

class SelectKeyFileResultTest : public AuthTest, public ::testing::WithParamInterface<SelFkCase> {};

TEST_P(SelectKeyFileResultTest, ResultAndNoPowerChange) {
    const auto& c = GetParam();
    if (c.refused) card.refuse(*c.refused);
    if (c.fail_write_after >= 0) fail_writes(1, c.fail_write_after);
    card.attach(reader());
    const Block challenge{1, 2, 3, 4, 5, 6, 7, 8};
    std::array<unsigned char, 4> cryptogram;
    std::array<unsigned char, 8> card_random;
    cryptogram.fill(kSentinel);
    card_random.fill(kSentinel);

    EXPECT_EQ(OrvelSelFK(kPort, 0x00, 0x01, challenge.data(), cryptogram.data(), card_random.data()), c.expected);
    EXPECT_EQ(steps_of(blocks()), c.conversation);  // never a power frame
    // On any failure neither output buffer is touched, not even partly.
    if (c.expected != 0) {
        EXPECT_TRUE(std::all_of(cryptogram.begin(), cryptogram.end(), [](auto b) { return b == kSentinel; }));
        EXPECT_TRUE(std::all_of(card_random.begin(), card_random.end(), [](auto b) { return b == kSentinel; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Results, SelectKeyFileResultTest,
    ::testing::Values(SelFkCase{"accepted", -1, {}, 0, {Step::select_key_file, Step::key_file_response}},
                      SelFkCase{"send_fails", 0, {}, 1, {}},
                      SelFkCase{"reply_refused", -1, Step::select_key_file, 2, {Step::select_key_file}},
                      SelFkCase{"follow_up_send_fails", 1, {}, 3, {Step::select_key_file}},
                      SelFkCase{"follow_up_reply_refused",
                                -1,
                                Step::key_file_response,
                                4,
                                {Step::select_key_file, Step::key_file_response}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- OrvelAuth -----------------------------------------------------------

TEST_F(AuthTest, ChallengeIsTheGeneratorsBytesInOrderWithP1P2ZeroOne) {
    // The eight queued bytes must appear after Lc 08, unchanged and in order, and P1 P2 is 00 01.
    queue_generator_bytes({0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18});
    card.attach(reader());

    ASSERT_EQ(authenticate(card.key_a, card.key_b), 0);

    const auto sent = blocks();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0],
              (Bytes{0x60, 0x0E, 0xDA, 0x80, 0x28, 0x00, 0x01, 0x08, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}));
    EXPECT_EQ(sent[1], (Bytes{0x60, 0x06, 0xDB, 0x80, 0xC0, 0x00, 0x00, 0x0C}));
}

// The expected values are the OpenSSL-derived keys from the card random the scripted card sent,
// put in the terminated 9-byte form of the library's buffers.
TEST_F(AuthTest, DerivedKeysAreTheCardRandomUnderBothKeyOrders) {
    card.attach(reader());
    ASSERT_EQ(authenticate(card.key_a, card.key_b), 0);
    const auto keys = card.session_keys();
    EXPECT_EQ(derived1, terminated(keys.derived1));
    EXPECT_EQ(derived2, terminated(keys.derived2));
    EXPECT_NE(keys.derived1, keys.derived2);  // the fixture's key halves differ
}

// The generator is drawn before anything goes to the line, so its failure leaves the reader with
// no frame at all.
TEST_F(AuthTest, FailingGeneratorSendsNothingAndGivesOne) {
    fail_generator(1);
    card.attach(reader());
    EXPECT_EQ(authenticate(card.key_a, card.key_b), 1);
    EXPECT_TRUE(reader().frames().empty());
    EXPECT_EQ(derived1, sentinel_buffer());
    EXPECT_EQ(derived2, sentinel_buffer());
}

// A refused selection still costs a draw: the first call gives 1 after one generator call, and the
// next call draws again. Nothing is queued, so both challenges come from the kernel.
TEST_F(AuthTest, EveryCallDrawsAFreshChallengeAlsoWhenTheSelectionFails) {
    card.refuse(Step::select_key_file);
    card.attach(reader());

    EXPECT_EQ(authenticate(card.key_a, card.key_b), 1);
    EXPECT_EQ(generator_calls(), 1);
    EXPECT_EQ(authenticate(card.key_a, card.key_b), 0);
    EXPECT_EQ(generator_calls(), 2);

    const auto challenges = card.challenges();
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_NE(challenges[0], challenges[1]);
}

// OrvelAuth reports every failure of the key-file exchange as 1, whichever OrvelSelFK stage
// failed, and a cryptogram that does not match as 2. A card that answers with bytes 0..3 of the
// check value gets 2, so the library compares other bytes than those.
struct AuthRejectCase {
    const char* name;
    bool wrong_key;
    bool answer_low_half;  // the card answers bytes 0..3 of the check value
    std::optional<Step> refused;
    int fail_write_after;
    int expected;
};
void PrintTo(const AuthRejectCase& c, std::ostream* os) { *os << c.name; }

class AuthRejectTest : public AuthTest, public ::testing::WithParamInterface<AuthRejectCase> {};

// Whatever the failure, no power frame is sent and both key buffers keep their sentinels.
TEST_P(AuthRejectTest, LeavesDerivedKeysAndPowerAlone) {
    const auto& c = GetParam();
    card.answer_low_half = c.answer_low_half;
    if (c.refused) card.refuse(*c.refused);
    if (c.fail_write_after >= 0) fail_writes(1, c.fail_write_after);
    card.attach(reader());
    Block key_a = card.key_a;
    if (c.wrong_key) key_a[7] ^= 0x02;  // a bit DES does not ignore

    EXPECT_EQ(authenticate(key_a, card.key_b), c.expected);
    EXPECT_EQ(derived1, sentinel_buffer());
    EXPECT_EQ(derived2, sentinel_buffer());
    for (Step step : steps_of(blocks())) {
        EXPECT_NE(step, Step::power_down);
        EXPECT_NE(step, Step::power_up);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rejections, AuthRejectTest,
    ::testing::Values(AuthRejectCase{"wrong_key", true, false, {}, -1, 2},
                      AuthRejectCase{"cryptogram_from_low_half_of_check_value", false, true, {}, -1, 2},
                      AuthRejectCase{"selection_send_fails", false, false, {}, 0, 1},
                      AuthRejectCase{"selection_refused", false, false, Step::select_key_file, -1, 1},
                      AuthRejectCase{"follow_up_send_fails", false, false, {}, 1, 1},
                      AuthRejectCase{"follow_up_refused", false, false, Step::key_file_response, -1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- OrvelInfoFile -------------------------------------------------------

struct InfoFileCase {
    // Each pair refuses a step from its first occurrence on, that many times, so {kUp, 1} fails
    // only the first power-up and lets the retry through.
    const char* name;
    std::vector<std::pair<Step, int>> refused;  // step, times from its first occurrence
    bool wrong_key;
    int expected;
    std::vector<Step> conversation;
};
void PrintTo(const InfoFileCase& c, std::ostream* os) { *os << c.name; }

class InfoFileTest : public AuthTest, public ::testing::WithParamInterface<InfoFileCase> {};

TEST_P(InfoFileTest, ResultAndPowerState) {
    const auto& c = GetParam();
    for (const auto& [step, times] : c.refused) card.refuse(step, 1, times);
    card.attach(reader());
    Block key_a = card.key_a;
    // 0x10 is not the parity bit that DES ignores, so this key really differs.
    if (c.wrong_key) key_a[0] ^= 0x10;

    // Unlike OrvelAuth, OrvelInfoFile powers the card up and selects 0x3F01 before it
    // authenticates, so power frames appear in the conversation.
    EXPECT_EQ(OrvelInfoFile(kPort, key_a.data(), card.key_b.data(), derived1.data(), derived2.data()), c.expected);
    const auto sent = blocks();
    EXPECT_EQ(steps_of(sent), c.conversation);
    if (c.expected == 0) {
        const auto keys = card.session_keys();
        EXPECT_EQ(derived1, terminated(keys.derived1));
        EXPECT_EQ(derived2, terminated(keys.derived2));
        const auto select =
            std::find_if(sent.begin(), sent.end(), [](const Bytes& b) { return step_of(b) == Step::select_file; });
        ASSERT_NE(select, sent.end());
        // The selection frame counts 8 bytes: DA 00 A4 00 00 02, then the file identifier 3F 01.
        EXPECT_EQ(*select, (Bytes{0x60, 0x08, 0xDA, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01}));
    } else {
        EXPECT_EQ(derived1, sentinel_buffer());
        EXPECT_EQ(derived2, sentinel_buffer());
    }
}

// Short names keep each conversation in the tables below on one line.
constexpr auto kUp = Step::power_up;
constexpr auto kDown = Step::power_down;
constexpr auto kSel = Step::select_file;
constexpr auto kGr = Step::get_response;
constexpr auto kKey = Step::select_key_file;
constexpr auto kKeyGr = Step::key_file_response;

// Results: 1 when power-up fails on the retry too, 2 when the selection of 0x3F01 or its
// get-response is refused, and 3 when authentication fails. Result 3 covers both a refused
// key-file selection and a cryptogram mismatch. Each failure after a successful power-up ends with
// one power-down, and success sends none.
INSTANTIATE_TEST_SUITE_P(
    Results, InfoFileTest,
    ::testing::Values(
        // Success leaves the card powered with 0x3F01 selected.
        InfoFileCase{"authenticated", {}, false, 0, {kUp, kSel, kGr, kKey, kKeyGr}},
        InfoFileCase{"power_up_retried_once", {{kUp, 1}}, false, 0, {kUp, kUp, kSel, kGr, kKey, kKeyGr}},
        // Never powered: nothing to power off.
        InfoFileCase{"power_up_fails_twice", {{kUp, 2}}, false, 1, {kUp, kUp}},
        InfoFileCase{"selection_refused", {{kSel, 1}}, false, 2, {kUp, kSel, kDown}},
        InfoFileCase{"selection_follow_up_refused", {{kGr, 1}}, false, 2, {kUp, kSel, kGr, kDown}},
        InfoFileCase{"key_file_selection_refused", {{kKey, 1}}, false, 3, {kUp, kSel, kGr, kKey, kDown}},
        InfoFileCase{"cryptogram_mismatch", {}, true, 3, {kUp, kSel, kGr, kKey, kKeyGr, kDown}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace card_test
