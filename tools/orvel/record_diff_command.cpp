/*
 * Compares two records with trace::diff_records and prints the outcome as text or as a single JSON
 * line: print_record_diff sets the decode gap, reports per-side problems to the error stream, then
 * hands the result to print_text or print_json. Both printers share the same pieces: a Parting is
 * written as the common calls before it and then each side's calls from that point on, and the
 * helper parting follows when there is one. The exit status is the usage status for an unreadable
 * side or a failed write, and otherwise depends only on whether the records matched.
 */
#include "record_diff_command.h"

#include <nlohmann/json.hpp>

#include <array>
#include <ostream>

#include <trace/record_diff.h>

#include "event_output.h"
#include "exit_status.h"

namespace orvel::tool {

namespace {

// Indexed by side, 0 and 1, in the same order as Parting::from and the names arrays.
constexpr std::array<const char*, 2> kSideNames = {"first", "second"};

// A negative port stands for the calls that carry no port, so the sentence reads "on the calls
// without a port" in place of "on COMn".
std::string port_name(int port) { return port >= 0 ? "COM" + std::to_string(port) : "the calls without a port"; }

std::string plural(std::size_t n, const char* one, const char* many) {
    // The count is written as digits and the noun is chosen by the count: 1 gives "1 call", while
    // 0 and 2 give "0 calls" and "2 calls".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The bytes a helper took and gave, which its line leaves out: "in 6008...
// out 3630...", each cut at 32 bytes.
std::string helper_bytes(const trace::Event& e) {
    // Only the "sent" and "received" fields are used; every other field is skipped, and a space
    // pair separates the two parts when both are present.
    std::string text;
    for (const auto& [key, value] : e.fields) {
        if (key != "sent" && key != "received") continue;
        // Each value is cut to its first 64 characters, and "..." is added only when something was
        // dropped.
        text += std::string(text.empty() ? "" : "  ") + (key == "sent" ? "in " : "out ") + value.substr(0, 64) +
                (value.size() > 64 ? "..." : "");
    }
    return text;
}

// A call's events, the first line led by its number on its port.
void print_call(std::ostream& out, const trace::DiffCall& c) {
    // The lead is padded to at least 9 characters, with at least one space after the bracket: "
    // [3]" (5 chars) becomes 9 wide, while "  [12345678]" (12) becomes 13.
    std::string lead = "  [" + std::to_string(c.number) + "]";
    lead.resize(std::max<std::size_t>(lead.size() + 1, 9), ' ');
    for (const trace::Event& e : c.events) {
        out << lead << event_line(e);
        // Only portless call events get their bytes added, because event_line leaves those bytes
        // out.
        if (e.kind == trace::Event::Kind::call && e.port < 0) {
            if (const std::string bytes = helper_bytes(e); !bytes.empty()) out << "  " << bytes;
        }
        out << '\n';
        // After the first event, the lead becomes blanks of the same width, so a call's later
        // events line up under the first one without repeating the number.
        lead.assign(lead.size(), ' ');
    }
}

nlohmann::ordered_json call_json(const trace::DiffCall& c) {
    nlohmann::ordered_json j;
    j["call"] = c.number;
    j["function"] = std::string(c.call.name());
    j["events"] = nlohmann::ordered_json::array();
    // The events are converted in order with event_json, which keeps the JSON aligned with the
    // text output.
    for (const trace::Event& e : c.events) j["events"].push_back(event_json(e));
    return j;
}

nlohmann::ordered_json calls_json(const std::vector<trace::DiffCall>& calls) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& c : calls) j.push_back(call_json(c));
    return j;
}

void print_parting(std::ostream& out, const trace::Parting& p, const NamedRecord& first, const NamedRecord& second) {
    if (!p.before.empty()) {
        out << "before it, in both:\n";
        for (const auto& c : p.before) print_call(out, c);
    }
    const std::array<const NamedRecord*, 2> names = {&first, &second};
    for (int s = 0; s < 2; ++s) {
        out << "the " << kSideNames[s] << " record (" << names[s]->name << ")";
        // An empty list means that side ended before this call number, so a single line takes the
        // place of its calls.
        if (p.from[s].empty()) {
            out << " has no call " << p.number << " on " << port_name(p.port) << '\n';
            continue;
        }
        out << " from there:\n";
        for (const auto& c : p.from[s]) print_call(out, c);
    }
}

void print_text(std::ostream& out, const trace::RecordDiff& d, const NamedRecord& first, const NamedRecord& second) {
    if (d.outcome == trace::RecordDiff::Outcome::same) {
        out << "the same " << plural(d.equal_calls, "call", "calls") << " (" << plural(d.ports, "port", "ports")
            << ")\n";
        return;
    }
    const trace::Parting& p = d.parting;
    // The port wording switches between singular and plural: "its call"/"it" for a single port,
    // and "their call"/"them" for the portless calls. The number of equal calls is p.number - 1,
    // so a parting at call 4 reads "after 3 equal calls".
    out << "the records part ways on " << port_name(p.port) << " at " << (p.port >= 0 ? "its" : "their") << " call "
        << p.number << ", after " << plural(p.number - 1, "equal call", "equal calls") << " on "
        << (p.port >= 0 ? "it" : "them") << " (" << d.equal_calls << " in all):\n  " << p.what << '\n';
    print_parting(out, p, first, second);
    // The helper parting is printed after the port parting because it happened earlier, before the
    // line parted.
    if (d.helpers) {
        out << "the calls without a port parted before the line did, at their call " << d.helpers->number << ":\n  "
            << d.helpers->what << '\n';
        print_parting(out, *d.helpers, first, second);
    }
}

nlohmann::ordered_json parting_json(const trace::Parting& p) {
    nlohmann::ordered_json j;
    j["port"] = p.port;
    j["call"] = p.number;
    j["difference"] = p.what;
    j["before"] = calls_json(p.before);
    j["first"] = calls_json(p.from[0]);
    j["second"] = calls_json(p.from[1]);
    return j;
}

void print_json(std::ostream& out, const trace::RecordDiff& d) {
    nlohmann::ordered_json j;
    j["result"] = d.outcome == trace::RecordDiff::Outcome::same ? "same" : "different";
    j["equal_calls"] = d.equal_calls;
    j["ports"] = d.ports;
    if (d.outcome == trace::RecordDiff::Outcome::different) {
        // update merges the parting's keys (port, call, difference, before, first, second) into
        // the top-level object instead of nesting them.
        j.update(parting_json(d.parting));
        if (d.helpers) j["helpers"] = parting_json(*d.helpers);
    }
    out << json_line(j) << '\n';
}

}  // namespace

int print_record_diff(const NamedRecord& first, const NamedRecord& second, const DiffOutput& options, std::ostream& out,
                      std::ostream& err) {
    trace::DiffOptions diff;
    // Milliseconds are turned into nanoseconds, so the default of 20 ms becomes 20,000,000 ns.
    diff.decode.gap_ns = static_cast<std::uint64_t>(options.gap_ms) * 1000000u;
    const trace::RecordDiff d = trace::diff_records(first.source, second.source, diff);
    const std::array<const NamedRecord*, 2> names = {&first, &second};
    // An unreadable side stops the comparison, and d.side indicates which name to give in the
    // message.
    if (d.outcome == trace::RecordDiff::Outcome::unreadable) {
        err << "orvel trace: " << names[d.side]->name << ": " << d.problem << '\n';
        return kExitUsage;
    }
    // Problems found while reading either side are only reported; the comparison still prints.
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
    // The stream is checked after the flush, which catches write errors on buffered output, for
    // example a closed pipe.
    if (!out) {
        err << "orvel trace: writing the comparison failed\n";
        return kExitUsage;
    }
    return d.outcome == trace::RecordDiff::Outcome::same ? kExitOk : kExitCommandFailed;
}

}  // namespace orvel::tool
