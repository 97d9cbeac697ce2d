#include "trace/record_diff.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "trace/frame.h"

namespace trace {

namespace {

using spy::Function;

std::string both(const std::string& first, const std::string& second) {
    return first + " in the first record, " + second + " in the second";
}

// Where two byte strings first differ, in words; empty when they are equal.
std::string bytes_difference(const char* what, const Bytes& a, const Bytes& b) {
    const auto [at_a, at_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (at_a == a.end() && at_b == b.end()) return {};
    const auto at = static_cast<std::size_t>(at_a - a.begin());
    std::string text = std::string(what) + " differ from byte " + std::to_string(at + 1) + ": ";
    auto rest = [at](const Bytes& bytes) {
        if (at >= bytes.size()) return std::to_string(bytes.size()) + " bytes and no more";
        const std::size_t shown = std::min<std::size_t>(bytes.size() - at, 8);
        return to_hex(std::span(bytes).subspan(at, shown), " ") + (at + shown < bytes.size() ? " ..." : "");
    };
    return text + both(rest(a), rest(b));
}

// What a call's result says once what differs between runs is left out.
std::int64_t comparable_result(const spy::Call& call) {
    if (call.is(Function::GetCommHandle)) return call.result != 0 ? 1 : 0;  // a handle: null or not
    return call.result;
}

// The memory a call kept for the comparison takes, roughly: its bytes, their
// hex in its events, and its fixed parts.
std::size_t weight(const DiffCall& c) {
    std::size_t bytes = 512 + c.call.sent.size() + c.call.received.size();
    for (const Event& e : c.events) {
        bytes += sizeof(Event) + e.text.size() + e.block.size() + e.pdu_bytes.size();
        for (const auto& [key, value] : e.fields) bytes += key.size() + value.size() + 64;
    }
    return bytes;
}

// An equal call kept to show before a parting: its bytes are in its events,
// and a call that moved much data keeps a bounded part of them (the first
// kContextEvents events, each field cut at kContextField characters), so
// that the context held per port stays small whatever the calls carried.
constexpr std::size_t kContextEvents = 32;
constexpr std::size_t kContextField = 1024;

DiffCall as_context(DiffCall c) {
    c.call.sent = Bytes();
    c.call.received = Bytes();
    if (c.events.size() > kContextEvents) {
        const std::size_t dropped = c.events.size() - kContextEvents + 1;
        c.events.resize(kContextEvents - 1);
        Event more = c.events.back();
        more.kind = Event::Kind::call;
        more.frame = 0;
        more.text = "... and " + std::to_string(dropped) + " more events of this call";
        more.fields.clear();
        more.numbers.clear();
        more.block.clear();
        more.pdu = Event::Pdu::none;
        more.pdu_bytes.clear();
        c.events.push_back(std::move(more));
    }
    for (Event& e : c.events) {
        for (auto& [key, value] : e.fields) {
            if (value.size() > kContextField) value = value.substr(0, kContextField) + "...";
        }
        if (e.text.size() > kContextField) e.text = e.text.substr(0, kContextField) + "...";
        e.block.shrink_to_fit();
        e.pdu_bytes.clear();
    }
    return c;
}

// One record read call by call, each with what the decoder shows for it.
class Side {
public:
    Side(spy::RecordSource& source, const DecodeOptions& options)
        : reader_(source), decoder_(options, [this](const Event& e) { events_.push_back(e); }) {}

    bool open(std::string& problem) {
        if (reader_.read_header()) return true;
        problem = reader_.header_problem();
        return false;
    }

    // The next compared call; false at the end. What the decoder showed for
    // calls left out (a session, a nested call) and for damaged stretches
    // goes with the next compared call.
    bool next(DiffCall& out, std::vector<spy::Problem>& problems) {
        for (;;) {
            const auto next = reader_.next(call_, problem_);
            if (next == spy::RecordReader::Next::end) return false;
            if (next == spy::RecordReader::Next::problem) {
                decoder_.problem(problem_);
                problems.push_back(problem_);
                continue;
            }
            decoder_.call(call_);
            if (call_.kind != spy::RecordKind::call || (call_.flags & spy::kNested) != 0) continue;
            out.call = call_;
            out.events = std::move(events_);
            events_.clear();
            return true;
        }
    }

private:
    spy::RecordReader reader_;
    LineDecoder decoder_;
    std::vector<Event> events_;
    spy::Call call_;
    spy::Problem problem_;
};

struct PortTrack {
    std::size_t equal = 0;
    bool parted = false;          // its calls are no longer compared
    int ahead_side = -1;          // the side whose calls wait in `ahead`
    std::deque<DiffCall> ahead;   // calls read on that side, not yet met on the other
    std::deque<DiffCall> recent;  // the last equal calls, as the first record has them
};

}  // namespace

std::string call_difference(const spy::Call& a, const spy::Call& b) {
    if (a.function != b.function) {
        return "function: " + both(std::string(a.name()), std::string(b.name()));
    }
    std::vector<std::string> parts;
    if (a.args.size() != b.args.size()) {
        parts.push_back("arguments: " + both(std::to_string(a.args.size()), std::to_string(b.args.size())));
    } else {
        for (std::size_t i = 0; i < a.args.size(); ++i) {
            if (a.args[i] == b.args[i]) continue;
            parts.push_back("argument " + std::to_string(i + 1) + ": " +
                            both(std::to_string(a.args[i]), std::to_string(b.args[i])));
        }
    }
    const bool line = a.is(Function::COM_Write) || a.is(Function::COM_Read);
    if (auto d = bytes_difference(line ? "bytes written" : "bytes passed in", a.sent, b.sent); !d.empty()) {
        parts.push_back(std::move(d));
    }
    if (auto d = bytes_difference(line ? "bytes read" : "bytes given back", a.received, b.received); !d.empty()) {
        parts.push_back(std::move(d));
    }
    if (comparable_result(a) != comparable_result(b)) {
        parts.push_back("result: " + both(std::to_string(a.result), std::to_string(b.result)));
    }
    std::string text;
    for (const auto& p : parts) text += (text.empty() ? "" : "; ") + p;
    return text;
}

RecordDiff diff_records(spy::RecordSource& first, spy::RecordSource& second, const DiffOptions& options) {
    RecordDiff result;
    std::array<Side, 2> sides = {Side(first, options.decode), Side(second, options.decode)};
    for (int s = 0; s < 2; ++s) {
        if (!sides[s].open(result.problem)) {
            result.outcome = RecordDiff::Outcome::unreadable;
            result.side = s;
            return result;
        }
    }
    const std::size_t shown = options.context + 1;  // the parting call and those after it
    std::map<int, PortTrack> ports;
    std::array<bool, 2> ended{};
    std::array<std::size_t, 2> ahead_bytes{};
    int turn = 1;
    // Where the calls without a port parted, while the ports are compared on.
    std::optional<Parting> helpers;

    // A side's call after the parting on its port: kept while few are.
    auto follow = [shown](Parting& parting, int s, DiffCall& c) {
        auto& from = parting.from[s];
        if (from.empty() || from.size() >= shown) return;
        c.number = from.back().number + 1;
        from.push_back(std::move(c));
    };
    auto parting_at = [&](PortTrack& track, int port, std::size_t number, std::string what) {
        Parting p{port, number, std::move(what), {}, {}};
        p.before.assign(track.recent.begin(), track.recent.end());
        const int s = track.ahead_side;
        const std::size_t kept = std::min(shown, track.ahead.size());
        p.from[s].assign(std::make_move_iterator(track.ahead.begin()),
                         std::make_move_iterator(track.ahead.begin() + static_cast<std::ptrdiff_t>(kept)));
        for (const auto& c : track.ahead) ahead_bytes[s] -= weight(c);
        track.ahead.clear();
        track.parted = true;
        return p;
    };
    auto finish = [&](Parting parting) {
        result.outcome = RecordDiff::Outcome::different;
        result.parting = std::move(parting);
        if (helpers && result.parting.port >= 0) result.helpers = std::move(helpers);
        result.ports = ports.size();
        return result;
    };

    while (!ended[0] || !ended[1]) {
        // The side that has fewer calls waiting reads: it catches up.
        int s = ended[0]                          ? 1
                : ended[1]                        ? 0
                : ahead_bytes[0] < ahead_bytes[1] ? 0
                : ahead_bytes[1] < ahead_bytes[0] ? 1
                                                  : (turn ^= 1);
        DiffCall c;
        if (!sides[s].next(c, result.problems[s])) {
            ended[s] = true;
            continue;
        }
        const int port = c.call.port;
        PortTrack& track = ports[port];
        if (track.parted) {
            if (helpers && port == helpers->port) follow(*helpers, s, c);
            continue;
        }
        if (track.ahead.empty() || track.ahead_side == s) {
            c.number = track.equal + track.ahead.size() + 1;
            track.ahead_side = s;
            ahead_bytes[s] += weight(c);
            track.ahead.push_back(std::move(c));
            if (ahead_bytes[s] > options.max_ahead_bytes) {
                result.outcome = RecordDiff::Outcome::unreadable;
                result.side = s;
                result.problem = "its calls on each port come in an order too far from the other record's (more than " +
                                 std::to_string(options.max_ahead_bytes) + " bytes read ahead)";
                return result;
            }
            continue;
        }
        DiffCall& waiting = track.ahead.front();
        c.number = waiting.number;
        std::string what = s == 0 ? call_difference(c.call, waiting.call) : call_difference(waiting.call, c.call);
        if (what.empty()) {
            ++track.equal;
            ++result.equal_calls;
            ahead_bytes[1 - s] -= weight(waiting);
            track.recent.push_back(as_context(s == 0 ? std::move(c) : std::move(waiting)));
            if (track.recent.size() > options.context) track.recent.pop_front();
            track.ahead.pop_front();
            continue;
        }
        const std::size_t number = c.number;
        Parting parting = parting_at(track, port, number, std::move(what));
        parting.from[s].insert(parting.from[s].begin(), std::move(c));
        if (port < 0) {
            // The block and hex helpers part before the frame they build
            // does: the line is compared on, to show where it parts.
            helpers = std::move(parting);
            continue;
        }
        // The calls after the parting one on its port, each side.
        for (int k = 0; k < 2; ++k) {
            while (parting.from[k].size() < shown && !ended[k]) {
                if (!sides[k].next(c, result.problems[k])) {
                    ended[k] = true;
                } else if (c.call.port == port) {
                    follow(parting, k, c);
                }
            }
        }
        return finish(std::move(parting));
    }

    // Both ended: a port where one side has calls the other has not, a port
    // before the calls without one, else the one whose first extra call came
    // earliest in its record.
    PortTrack* longer = nullptr;
    int longer_port = -1;
    for (auto& [port, track] : ports) {
        if (track.ahead.empty()) continue;
        const bool better =
            !longer || (port >= 0 && longer_port < 0) ||
            ((port >= 0) == (longer_port >= 0) && track.ahead.front().call.offset < longer->ahead.front().call.offset);
        if (better) {
            longer = &track;
            longer_port = port;
        }
    }
    if (longer && (longer_port >= 0 || !helpers)) {
        const int s = longer->ahead_side;
        const std::size_t number = longer->ahead.front().number;
        std::string what = std::string(s == 0 ? "the second" : "the first") + " record has no call " +
                           std::to_string(number) + " on this port (it has " + std::to_string(longer->equal) + ")";
        return finish(parting_at(*longer, longer_port, number, std::move(what)));
    }
    if (helpers) return finish(std::move(*helpers));
    result.ports = ports.size();
    return result;
}

}  // namespace trace
