// What each library function's result code means, in words: for the tool's
// steps and for the results the decoder infers from the line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trace {

// The meaning of `code` as returned by the library function `function`
// (for example "OrvelSelFil"). Codes a function does not use read as such.
std::string result_meaning(std::string_view function, int code);

// The code that means success for `function`: 1 for the serial library's
// functions (COM_Open, COM_Close, ...), 0 for the card library's.
int success_code(std::string_view function);

struct ResultMeaning {
    std::string_view function;
    int code;
    std::string_view text;
};

// Every function's codes and meanings, in the table's order: what the
// Python package's copy is checked against.
std::vector<ResultMeaning> result_meaning_table();

}  // namespace trace
