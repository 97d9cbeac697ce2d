// One library call as the tool reports it: what it did, the result code and
// its meaning, the values returned, and (with --trace) the frames on the
// line. Printed as one readable line or as one JSON object per line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "argument_parsing.h"

namespace orvel::tool {

struct StepValue {
    std::string name;
    Bytes bytes;
    std::optional<long long> number;  // also shown in decimal (balances, amounts)
};

struct TracedFrame {
    bool to_reader = true;
    Bytes block;            // decoded block, check character included
    std::string described;  // one readable line
    // A reply to a card exchange: the card's SW1 SW2 and the response data
    // before them.
    std::optional<std::uint16_t> sw;
    Bytes response_data;
};

// What the card said during a step: the status word that decides it (the
// first refusal, else the last one) and its meaning.
struct CardAnswer {
    std::uint16_t sw = 0;
    std::string meaning;
    bool refused = false;
};

struct StepResult {
    std::string action;    // what the step did, e.g. "select file 3F01"
    std::string function;  // the library function called
    int code = 0;
    std::string meaning;
    bool ok = false;
    std::vector<StepValue> values;
    std::string note;  // a check the tool made itself, when it failed
    std::vector<TracedFrame> frames;
    std::optional<CardAnswer> card;  // when the line was seen (--sim, or through the spy)
    double milliseconds = 0;
};

// Fills meaning and ok from the function's result code and, where the line
// was seen, from what the card answered: the library does not judge SW1 SW2,
// the tool does, and a card's refusal fails the step. A read's data is the
// card's response data, without the status word behind it.
void judge(StepResult& step);
void judge(StepResult& step);

// "  3. read the serial number   OrvelGetInfo   0  information read  serial=..."
void print_step_line(std::ostream& out, int number, const StepResult& step, bool with_frames);

// {"step":3,"action":...,"function":...,"result":0,"ok":true,"meaning":...,
//  "values":{...},"frames":[...],"ms":...} on one line.
void print_step_json(std::ostream& out, int number, const StepResult& step, bool with_frames);

}  // namespace orvel::tool
