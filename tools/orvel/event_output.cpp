/*
 * Formats one decoded trace event in two ways. As text, it gives milliseconds to three places, the
 * COM port when set, then the event text. As an ordered JSON object, it gives fixed keys first,
 * then the event's own fields and numbers, then text. json_line prints it on one line, replacing
 * bytes that are not UTF-8.
 */
#include "event_output.h"

#include <cstdio>

namespace orvel::tool {

std::string event_line(const trace::Event& e) {
    char time[32];
    // time_ns 12,000,000 gives "      12.000 ms  ", the number right-aligned in twelve columns.
    std::snprintf(time, sizeof time, "%12.3f ms  ", static_cast<double>(e.time_ns) / 1e6);
    std::string line = time;
    if (e.port >= 0) line += "COM" + std::to_string(e.port) + "  ";
    return line + e.text;
}

nlohmann::ordered_json event_json(const trace::Event& e) {
    nlohmann::ordered_json j;
    j["event"] = std::string(trace::kind_name(e.kind));
    j["time_ms"] = static_cast<double>(e.time_ns) / 1e6;
    if (e.wall_ns != 0) j["time_unix_ns"] = e.wall_ns;
    if (e.port >= 0) j["port"] = e.port;
    if (e.frame > 0) j["exchange"] = e.frame;
    for (const auto& [key, value] : e.fields) j[key] = value;
    for (const auto& [key, value] : e.numbers) j[key] = value;
    j["text"] = e.text;
    return j;
}

std::string json_line(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvel::tool
