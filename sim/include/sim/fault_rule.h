// Faults written as text, for the orvel-sim command line (--fault) and its
// control channel: KIND[:ARG[:ARG]][@WHEN].
//
//   KIND            no-reply | stall:MS[:POS] | stall-twice:MS[:POS[:POS2]] |
//                   cut[:POS] | status:HH | wrong-mac | corrupt[:POS[:C]] |
//                   late:MS
//   WHEN            N (exchange number, from 1) | next (the default) |
//                   cmd=HH,cla=HH,ins=HH,times=K (any subset, in any order)
//
// MS are milliseconds, POS character positions (decimal), HH hex bytes, C one
// printable character. "next" is the first exchange after those the
// simulator has received so far.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sim/fault.h"

namespace sim {

class Simulator;

struct FaultRule {
    enum class When : std::uint8_t { next, exchange, match };

    Fault fault;
    When when = When::next;
    std::size_t exchange = 0;  // When::exchange
    FrameMatch match;          // When::match
    int times = 1;             // When::match
};

struct FaultRuleParse {
    std::optional<FaultRule> rule;
    std::string error;  // one line saying what is wrong, when rule is empty
};

FaultRuleParse parse_fault_rule(std::string_view text);

// Puts the rule into the simulator.
void apply_fault_rule(Simulator& simulator, const FaultRule& rule);

}  // namespace sim
