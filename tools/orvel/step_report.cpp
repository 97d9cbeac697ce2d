/*
 * Judges a finished step from its library result code and, when frames were seen, from the card's
 * status words, then prints it as one readable line or one JSON object. judge must run before
 * either printer, since it fills meaning, card and ok, and may drop or replace the "data" value
 * that both printers show.
 */
#include "step_report.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>

#include <trace/card_words.h>
#include <trace/result_meanings.h>

namespace orvel::tool {

namespace {

// Each status word overwrites the answer, so the last one wins unless a refusal stops the scan: 61
// 10 then 90 00 gives 90 00, while 6A 82 then 90 00 gives 6A 82. Frames without a status word are
// skipped, and with none at all the result is empty.
std::optional<CardAnswer> card_answer(const std::vector<TracedFrame>& frames) {
    std::optional<CardAnswer> answer;
    for (const auto& frame : frames) {
        if (!frame.sw) continue;
        const trace::StatusMeaning meaning = trace::status_meaning(*frame.sw);
        answer = CardAnswer{*frame.sw, meaning.text, meaning.kind == trace::StatusClass::refusal};
        if (answer->refused) break;  // what follows a refusal answers a command the card never took
    }
    return answer;
}

}  // namespace

void judge(StepResult& step) {
    step.meaning = trace::result_meaning(step.function, step.code);
    step.card = card_answer(step.frames);
    // Success is the function's own success code, which need not be zero.
    const bool library_ok = step.code == trace::success_code(step.function);
    if (library_ok && step.card && step.card->refused) {
        step.meaning = "the card answered " + trace::status_text(step.card->sw) + ": " + step.card->meaning;
        // What the library copied out is the status word, not data the card gave.
        std::erase_if(step.values, [](const StepValue& value) { return value.name == "data"; });
    } else if (library_ok && step.card) {
        // The data of the last reply that carried any, as the card sent it.
        for (auto& value : step.values) {
            if (value.name != "data") continue;
            // Walks from the newest frame back and takes the first one with a status word, even
            // when its response data is empty.
            for (auto it = step.frames.rbegin(); it != step.frames.rend(); ++it) {
                if (it->sw) {
                    value.bytes = it->response_data;
                    break;
                }
            }
        }
    }
    // A step with no seen line has no card answer, so only the code and the note decide it.
    step.ok = library_ok && step.note.empty() && !(step.card && step.card->refused);
}

void print_step_line(std::ostream& out, int number, const StepResult& step, bool with_frames) {
    // snprintf truncates instead of overflowing when action and function run long; the widths pad
    // them to 38 and 22 columns.
    char head[160];
    std::snprintf(head, sizeof head, "%3d. %-38s %-22s %3d  ", number, step.action.c_str(), step.function.c_str(),
                  step.code);
    out << head << (step.ok ? "" : "FAILED: ") << step.meaning;
    for (const auto& value : step.values) {
        out << "  " << value.name << '=' << to_hex(value.bytes);
        if (value.number) out << " (" << *value.number << ')';
    }
    // A refusal is already spelled out in meaning, so the SW suffix is added only for an accepted
    // answer.
    if (step.card && !step.card->refused) {
        out << "  SW " << trace::status_text(step.card->sw) << " (" << step.card->meaning << ')';
    }
    if (!step.note.empty()) out << "  [" << step.note << ']';
    out << '\n';
    if (with_frames) {
        for (const auto& frame : step.frames) {
            out << (frame.to_reader ? "        -> " : "        <- ") << frame.described << '\n';
        }
    }
}

void print_step_json(std::ostream& out, int number, const StepResult& step, bool with_frames) {
    nlohmann::ordered_json j;
    j["step"] = number;
    j["action"] = step.action;
    j["function"] = step.function;
    j["result"] = step.code;
    j["ok"] = step.ok;
    j["meaning"] = step.meaning;
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    nlohmann::ordered_json numbers = nlohmann::ordered_json::object();
    for (const auto& value : step.values) {
        values[value.name] = to_hex(value.bytes);
        if (value.number) numbers[value.name] = *value.number;
    }
    j["values"] = values;
    // values is always written, even as an empty object; numbers only when some value carries one.
    if (!numbers.empty()) j["numbers"] = numbers;
    if (step.card) {
        char sw[8];
        // For example 0x6A82 becomes "6A82", four digits plus the terminator.
        std::snprintf(sw, sizeof sw, "%04X", step.card->sw);
        j["sw"] = sw;
        j["sw_meaning"] = step.card->meaning;
    }
    if (!step.note.empty()) j["note"] = step.note;
    if (with_frames) {
        nlohmann::ordered_json frames = nlohmann::ordered_json::array();
        for (const auto& frame : step.frames) {
            frames.push_back({{"direction", frame.to_reader ? "to reader" : "from reader"},
                              {"block", to_hex(frame.block)},
                              {"decoded", frame.described}});
        }
        j["frames"] = frames;
    }
    // Rounds to three decimals: 12.3456789 ms is written as 12.346.
    j["ms"] = std::round(step.milliseconds * 1000.0) / 1000.0;
    out << j.dump() << '\n';
}

}  // namespace orvel::tool
