// One decoded event of a record as `orvel trace` prints it: a line of text
// ("    12.000 ms  COM7  #2 > card-input  SELECT FILE ...") or a JSON object.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include <trace/line_decoder.h>

namespace orvel::tool {

std::string event_line(const trace::Event& e);
nlohmann::ordered_json event_json(const trace::Event& e);
// The object on one line; characters off the line need not be UTF-8.
std::string json_line(const nlohmann::ordered_json& j);

}  // namespace orvel::tool
