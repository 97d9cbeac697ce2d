#include "record_diff_command.h"

#include <nlohmann/json.hpp>

#include <array>
#include <ostream>

#include <trace/record_diff.h>

#include "event_output.h"
#include "exit_status.h"

namespace orvel::tool {

namespace {

constexpr std::array<const char*, 2> kSideNames = {"first", "second"};

std::string port_name(int port) { return port >= 0 ? "COM" + std::to_string(port) : "the calls without a port"; }

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A call's events, the first line led by its number on its port.
void print_call(std::ostream& out, const trace::DiffCall& c) {
    std::string lead = "  [" + std::to_string(c.number) + "]";
    lead.resize(std::max<std::size_t>(lead.size() + 1, 9), ' ');
    for (const trace::Event& e : c.events) {
        out << lead << event_line(e) << '\n';
        lead.assign(lead.size(), ' ');
    }
}

nlohmann::ordered_json call_json(const trace::DiffCall& c) {
    nlohmann::ordered_json j;
    j["call"] = c.number;
    j["function"] = std::string(c.call.name());
    j["events"] = nlohmann::ordered_json::array();
    for (const trace::Event& e : c.events) j["events"].push_back(event_json(e));
    return j;
}

nlohmann::ordered_json calls_json(const std::vector<trace::DiffCall>& calls) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& c : calls) j.push_back(call_json(c));
    return j;
}

void print_text(std::ostream& out, const trace::RecordDiff& d, const NamedRecord& first, const NamedRecord& second) {
    if (d.outcome == trace::RecordDiff::Outcome::same) {
        out << "the same " << plural(d.equal_calls, "call", "calls") << " (" << plural(d.ports, "port", "ports")
            << ")\n";
        return;
    }
    out << "the records part ways on " << port_name(d.port) << " at its call " << d.number << ", after "
        << plural(d.number - 1, "equal call", "equal calls") << " on it (" << d.equal_calls << " in all):\n  " << d.what
        << '\n';
    if (!d.before.empty()) {
        out << "before it, in both:\n";
        for (const auto& c : d.before) print_call(out, c);
    }
    const std::array<const NamedRecord*, 2> names = {&first, &second};
    for (int s = 0; s < 2; ++s) {
        out << "the " << kSideNames[s] << " record (" << names[s]->name << ")";
        if (d.from[s].empty()) {
            out << " has no call " << d.number << " on " << port_name(d.port) << '\n';
            continue;
        }
        out << " from there:\n";
        for (const auto& c : d.from[s]) print_call(out, c);
    }
}

void print_json(std::ostream& out, const trace::RecordDiff& d) {
    nlohmann::ordered_json j;
    j["result"] = d.outcome == trace::RecordDiff::Outcome::same ? "same" : "different";
    j["equal_calls"] = d.equal_calls;
    j["ports"] = d.ports;
    if (d.outcome == trace::RecordDiff::Outcome::different) {
        j["port"] = d.port;
        j["call"] = d.number;
        j["difference"] = d.what;
        j["before"] = calls_json(d.before);
        j["first"] = calls_json(d.from[0]);
        j["second"] = calls_json(d.from[1]);
    }
    out << json_line(j) << '\n';
}

}  // namespace

int print_record_diff(const NamedRecord& first, const NamedRecord& second, const DiffOutput& options, std::ostream& out,
                      std::ostream& err) {
    trace::DiffOptions diff;
    diff.decode.gap_ns = static_cast<std::uint64_t>(options.gap_ms) * 1000000u;
    const trace::RecordDiff d = trace::diff_records(first.source, second.source, diff);
    const std::array<const NamedRecord*, 2> names = {&first, &second};
    if (d.outcome == trace::RecordDiff::Outcome::unreadable) {
        err << "orvel trace: " << names[d.side]->name << ": " << d.problem << '\n';
        return kExitUsage;
    }
    for (int s = 0; s < 2; ++s) {
        for (const auto& problem : d.problems[s])
            err << "orvel trace: " << names[s]->name << ": " << problem.text() << '\n';
    }
    if (options.json) {
        print_json(out, d);
    } else {
        print_text(out, d, first, second);
    }
    out.flush();
    if (!out) {
        err << "orvel trace: writing the comparison failed\n";
        return kExitUsage;
    }
    return d.outcome == trace::RecordDiff::Outcome::same ? kExitOk : kExitCommandFailed;
}

}  // namespace orvel::tool
