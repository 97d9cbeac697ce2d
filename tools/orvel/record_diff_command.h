// `orvel trace --diff A B`: where two records of one session part ways (a
// field record against a replay run, or two runs of an application), port
// by port and call for call (trace/record_diff.h), with both sides decoded
// as `orvel trace` decodes them.
#pragma once

#include <iosfwd>
#include <string>

#include <trace/record_reader.h>

namespace orvel::tool {

struct DiffOutput {
    bool json = false;
    long long gap_ms = 20;
};

struct NamedRecord {
    trace::spy::RecordSource& source;
    std::string name;  // as the user gave it, for messages
};

// Prints "the same N calls" or the first call where the records part, with
// the equal calls before it and a few after it on each side. Returns the
// exit status: 0 the same, 1 different, 2 a side holds no record.
int print_record_diff(const NamedRecord& first, const NamedRecord& second, const DiffOutput& options, std::ostream& out,
                      std::ostream& err);

}  // namespace orvel::tool
