// `orvel spy -- PROGRAM ARGS...` runs a program under the recording spy of
// the serial library; `orvel trace FILE` decodes such a record.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <trace/record_reader.h>

namespace orvel::tool {

// These commands read their own options from the rest of the command line:
// run(argc, argv) gets argv from the command's name on and returns the exit
// status.
struct LineRecordCommand {
    std::string_view name;
    int (*run)(int argc, char** argv);
};
std::span<const LineRecordCommand> line_record_commands();

// The path of this program's file; empty when the system will not say.
std::string program_path();

// Where the spy library is: TARVEX_SPY_LIBRARY, else lib/tarvex-spy/ beside
// the folder of this program (the build tree and the installed tree alike).
// Empty when none is there.
std::string spy_library_path();

// Decodes the record read from `source`, printing each event as soon as it
// is known. Memory stays under about 32 MiB whatever the record's size: the
// reader's buffer (2.1 MiB), one record of at most 2 MiB and its decoded
// text (with --calls --json every byte of it as hex in JSON, 29 MiB measured
// for records of the largest size), per-port state under 1 MiB. `pcapng_path`
// empty writes no capture. Returns the exit status: 0 for a whole record, 1
// when any of it was damaged, cut short or lost (or an output failed), 2
// when the source holds no record.
struct TraceOutput {
    bool json = false;
    bool every_call = false;
    long long gap_ms = 20;
    std::string pcapng_path;
};
int print_record(trace::spy::RecordSource& source, const TraceOutput& options, std::ostream& out, std::ostream& err);

}  // namespace orvel::tool
