// The spy's records (trace/spy_format.h) as calls, and a whole record file
// read into memory (small files: tests, the benchmark of the spy). Large
// files are read with RecordReader (trace/record_reader.h), which this uses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "trace/frame.h"
#include "trace/spy_format.h"

namespace trace::spy {

struct Call {
    RecordKind kind = RecordKind::call;
    std::uint8_t function = 0;
    std::uint8_t flags = 0;
    std::uint64_t started_ns = 0;
    std::uint64_t ended_ns = 0;
    std::int32_t port = -1;
    std::uint32_t thread = 0;
    std::int64_t result = 0;
    std::vector<std::int64_t> args;
    Bytes sent;
    Bytes received;
    std::uint64_t offset = 0;  // where the record starts in the file

    std::string_view name() const;
    bool is(Function f) const { return kind == RecordKind::call && function == static_cast<std::uint8_t>(f); }
};

// Parses one whole record (its checksum already checked) into `call`,
// reusing its buffers; false when its fields do not add up.
bool parse_record(std::span<const std::uint8_t> record, Call& call);

// What a reader meets besides whole records.
struct Problem {
    enum class Kind : std::uint8_t {
        unfinished,  // a record its process did not finish copying: lost, the file is read on
        damaged,     // a record whose length, checksum or fields are wrong: skipped to the next whole record
        torn,        // the file ends inside a record
        unreadable,  // reading the file failed
    };
    Kind kind = Kind::damaged;
    std::uint64_t offset = 0;         // where the problem starts in the file
    std::uint64_t skipped_bytes = 0;  // bytes from there not read as records
    bool resumed = false;             // whole records follow (reading went on after the skipped bytes)
    std::string what;                 // the problem in words, without its offset
    std::string text() const;         // in words, with where it is and what was skipped
};

enum class Ending : std::uint8_t {
    complete,      // every byte belongs to a whole record (or space a process left unused)
    torn,          // the last record is cut short (the process died while writing it)
    damaged,       // a record's length or checksum is wrong: it was skipped, and what follows read on
    not_a_record,  // no header of this format
};

struct RecordFile {
    std::uint16_t version = 0;
    std::vector<Call> calls;
    Ending ending = Ending::complete;  // torn when the file ends in a torn record, else damaged when any was
    // The first torn or damaged record: where it starts, the bytes skipped
    // from there, and the problem in words (empty when complete).
    std::size_t problem_offset = 0;
    std::size_t unread_bytes = 0;
    std::string problem;
    // Where a process stopped while copying a record into its region (see
    // spy_format.h): that record is lost, the rest of the file is read on.
    std::vector<std::size_t> unfinished;
    // Every problem in file order, with the number of whole records before it.
    struct Placed {
        std::size_t after_calls = 0;
        Problem problem;
    };
    std::vector<Placed> problems;
};

RecordFile read_record_file(std::span<const std::uint8_t> bytes);

}  // namespace trace::spy
