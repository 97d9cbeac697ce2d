// Faults written as text (orvel-sim --fault and its control channel): each
// form parses to the fault it names, and every malformed one is refused with
// a message instead of being half applied.
#include <gtest/gtest.h>

#include "sim/fault_rule.h"

namespace {

using sim::FaultKind;
using When = sim::FaultRule::When;

// One accepted text form and the rule it must give. Fields that do not apply to a row's kind or
// trigger are left at 0 or -1 there, because the test skips them for that row.
struct RuleCase {
    const char* name;
    const char* text;
    FaultKind kind;
    long long delay_ms;
    std::size_t position;
    std::size_t position2;
    std::uint8_t status_or_char;  // reader_status: the status; corrupt_char: the replacement
    When when;
    std::size_t exchange;
    int cmd, cla, ins;  // -1: field not set
    // Compared only for match triggers; every row here that is not a match uses 1.
    int times;
};

class ParseFaultRule : public ::testing::TestWithParam<RuleCase> {};

// Parses the text and compares only the fields that the kind and the trigger make meaningful; the
// ASSERT stops the test before `*parsed.rule` is read when parsing failed, and prints the parser's
// own error as the reason.
TEST_P(ParseFaultRule, GivesTheNamedFault) {
    const auto& c = GetParam();
    auto parsed = sim::parse_fault_rule(c.text);
    ASSERT_TRUE(parsed.rule.has_value()) << parsed.error;
    const auto& rule = *parsed.rule;
    EXPECT_EQ(rule.fault.kind, c.kind);
    // Forms without a delay put 0 here, so they also check that no delay is parsed in.
    EXPECT_EQ(rule.fault.delay.count(), c.delay_ms);
    EXPECT_EQ(rule.fault.position, c.position);
    // The second position is compared only for stall_twice; other kinds leave it unchecked.
    if (c.kind == FaultKind::stall_twice) {
        EXPECT_EQ(rule.fault.position2, c.position2);
    }
    if (c.kind == FaultKind::reader_status) {
        EXPECT_EQ(rule.fault.status, c.status_or_char);
    }
    if (c.kind == FaultKind::corrupt_char) {
        EXPECT_EQ(rule.fault.replacement, c.status_or_char);
    }
    EXPECT_EQ(rule.when, c.when);
    // The exchange number is checked only for the `@N` form; `@next` and a missing `@` both give
    // When::next with no number to compare.
    if (c.when == When::exchange) {
        EXPECT_EQ(rule.exchange, c.exchange);
    }
    if (c.when == When::match) {
        // Maps an unset optional byte to -1, so a field the text left out compares equal to the
        // table's -1 rather than to some byte value.
        auto field = [](const std::optional<std::uint8_t>& v) { return v ? int(*v) : -1; };
        EXPECT_EQ(field(rule.match.reader_command), c.cmd);
        EXPECT_EQ(field(rule.match.cla), c.cla);
        EXPECT_EQ(field(rule.match.ins), c.ins);
        EXPECT_EQ(rule.times, c.times);
    }
}

// Expected position for a bare "cut": the row cut_default checks that leaving out the position
// gives SIZE_MAX, not 0.
constexpr std::size_t kDefaultCut = SIZE_MAX;

// Worked rows: "stall:900:10@3" is a 900 delay at position 10 on exchange 3; "stall:1300@next"
// shows the default stall position is 4; a bare "corrupt" defaults to position 6; "status:e7"
// shows lowercase hex is taken for the status byte; "wrong-mac@cla=04,ins=D6,times=2" leaves cmd
// unset.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseFaultRule,
    ::testing::Values(
        RuleCase{"no_reply_default_next", "no-reply", FaultKind::no_reply, 0, 0, 0, 0, When::next, 0, -1, -1, -1, 1},
        RuleCase{"no_reply_at_exchange", "no-reply@12", FaultKind::no_reply, 0, 0, 0, 0, When::exchange, 12, -1, -1, -1,
                 1},
        RuleCase{"stall_default_position", "stall:1300@next", FaultKind::stall_once, 1300, 4, 0, 0, When::next, 0, -1,
                 -1, -1, 1},
        RuleCase{"stall_at_position", "stall:900:10@3", FaultKind::stall_once, 900, 10, 0, 0, When::exchange, 3, -1, -1,
                 -1, 1},
        RuleCase{"stall_twice_positions", "stall-twice:800:2:9", FaultKind::stall_twice, 800, 2, 9, 0, When::next, 0,
                 -1, -1, -1, 1},
        RuleCase{"cut_default", "cut", FaultKind::cut_reply, 0, kDefaultCut, 0, 0, When::next, 0, -1, -1, -1, 1},
        RuleCase{"cut_at", "cut:7", FaultKind::cut_reply, 0, 7, 0, 0, When::next, 0, -1, -1, -1, 1},
        RuleCase{"status_hex", "status:6F@2", FaultKind::reader_status, 0, 0, 0, 0x6F, When::exchange, 2, -1, -1, -1,
                 1},
        RuleCase{"status_lowercase_hex", "status:e7", FaultKind::reader_status, 0, 0, 0, 0xE7, When::next, 0, -1, -1,
                 -1, 1},
        RuleCase{"wrong_mac_on_command", "wrong-mac@cla=04,ins=D6,times=2", FaultKind::wrong_mac, 0, 0, 0, 0,
                 When::match, 0, -1, 0x04, 0xD6, 2},
        RuleCase{"match_reader_command_only", "no-reply@cmd=6E", FaultKind::no_reply, 0, 0, 0, 0, When::match, 0, 0x6E,
                 -1, -1, 1},
        RuleCase{"corrupt_default", "corrupt", FaultKind::corrupt_char, 0, 6, 0, 0, When::next, 0, -1, -1, -1, 1},
        RuleCase{"corrupt_with_char", "corrupt:3:G", FaultKind::corrupt_char, 0, 3, 0, 'G', When::next, 0, -1, -1, -1,
                 1},
        RuleCase{"late", "late:2500@ins=34", FaultKind::late_reply, 2500, 0, 0, 0, When::match, 0, -1, -1, 0x34, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A text the parser must refuse, with a piece of the message it must give; only that substring is
// checked, so wording around it may change.
struct BadCase {
    const char* name;
    const char* text;
    const char* message_part;
};

class RefuseFaultRule : public ::testing::TestWithParam<BadCase> {};

// The rule must be empty and the error must contain the expected piece; find gives npos when it
// does not, and the full error is printed then.
TEST_P(RefuseFaultRule, SaysWhy) {
    const auto& c = GetParam();
    auto parsed = sim::parse_fault_rule(c.text);
    EXPECT_FALSE(parsed.rule.has_value());
    EXPECT_NE(parsed.error.find(c.message_part), std::string::npos) << parsed.error;
}

// Edge cases: the empty text is refused as an unknown fault with empty quotes; "late:600001" is
// one past the 600000 limit; "no-reply@0" is refused because exchanges count from 1; "no-reply@3x"
// shows a number with trailing characters is not read as 3.
INSTANTIATE_TEST_SUITE_P(Malformed, RefuseFaultRule,
                         ::testing::Values(BadCase{"empty", "", "unknown fault ''"},
                                           BadCase{"unknown_kind", "explode", "unknown fault 'explode'"},
                                           BadCase{"stall_without_delay", "stall", "takes 1 to 2 arguments"},
                                           BadCase{"delay_not_a_number", "late:soon", "the delay (ms)"},
                                           BadCase{"delay_too_long", "late:600001", "from 0 to 600000"},
                                           BadCase{"negative_position", "cut:-1", "the position"},
                                           BadCase{"argument_on_no_reply", "no-reply:5", "takes 0 arguments"},
                                           BadCase{"status_one_digit", "status:7", "two hex digits"},
                                           BadCase{"status_not_hex", "status:ZZ", "two hex digits"},
                                           BadCase{"corrupt_with_word", "corrupt:1:GG", "one printable character"},
                                           BadCase{"exchange_zero", "no-reply@0", "counted from 1"},
                                           BadCase{"unknown_match_field", "no-reply@p1=00", "not an exchange number"},
                                           BadCase{"match_byte_too_long", "no-reply@ins=D6D6", "two hex digits"},
                                           BadCase{"times_zero", "no-reply@ins=D6,times=0", "times must be"},
                                           BadCase{"trailing_garbage_in_number", "no-reply@3x",
                                                   "not an exchange number"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
