// Where two records of one session part ways: a field record against a
// replay run, or two runs of an application. The calls are compared port by
// port, in order (function, arguments, bytes written and read, result);
// what differs between any two runs is left out: times, thread and process
// ids, the session records (pid, wall clock, program and library paths) and
// the device handle GetCommHandle returns (only whether it is null counts).
// Calls the real library made within another call (kNested) are left out
// too: they belong to the library's build, not to the application.
//
// Both records are read as streams, side by side: what is kept is, per port,
// the last few equal calls (their decoded events, a call that moved much
// data cut to a bounded part) and the calls one side has read ahead of the
// other on that port (at most kMaxDiffAhead bytes of them in all).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trace/line_decoder.h"
#include "trace/record_reader.h"
#include "trace/spy_record.h"

namespace trace {

// Bytes of calls one side may hold read ahead of the other before the
// comparison gives up: records whose ports interleave very differently.
inline constexpr std::size_t kMaxDiffAhead = 256u << 20;

// One call and what `orvel trace --calls` shows for it.
struct DiffCall {
    std::size_t number = 0;  // among the compared calls of its port, from 1
    spy::Call call;
    std::vector<Event> events;
};

struct DiffOptions {
    DecodeOptions decode{.gap_ns = 20'000'000, .every_call = true};
    std::size_t context = 3;  // equal calls shown before the parting, and calls after it each side
    std::size_t max_ahead_bytes = kMaxDiffAhead;
};

// Where two records part on one port (-1: the calls without one): the
// parting call's number on it, what differs in words, the equal calls
// before it (as the first record shows them), and the parting call with
// the calls after it on that port, each side; an empty side has no such
// call (it ended).
struct Parting {
    int port = -1;
    std::size_t number = 0;
    std::string what;
    std::vector<DiffCall> before;
    std::array<std::vector<DiffCall>, 2> from;
};

struct RecordDiff {
    enum class Outcome : std::uint8_t { same, different, unreadable };
    Outcome outcome = Outcome::same;
    std::size_t equal_calls = 0;  // compared equal, all ports
    std::size_t ports = 0;        // ports with calls (calls without a port count as one)

    // different: where. A parting on a port is shown before one among the
    // calls without a port (the block and hex helpers, which part as they
    // build the frame that then parts on the line); `helpers` then holds
    // that one too.
    Parting parting;
    std::optional<Parting> helpers;

    // unreadable: which side (0, 1) holds no record, and why.
    int side = -1;
    std::string problem;

    // Damaged, torn or lost stretches met on each side: reported, then the
    // comparison goes on past them.
    std::array<std::vector<spy::Problem>, 2> problems;
};

// What differs between two calls, in words ("result 1, then 0"); empty when
// they count as the same.
std::string call_difference(const spy::Call& a, const spy::Call& b);

RecordDiff diff_records(spy::RecordSource& first, spy::RecordSource& second, const DiffOptions& options = {});

}  // namespace trace
