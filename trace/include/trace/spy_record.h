// Reading the spy's record file (trace/spy_format.h) back into calls. A file
// cut short or damaged yields the whole records before the damage and says
// where it is; nothing after it is guessed at.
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
    std::size_t offset = 0;  // where the record starts in the file

    std::string_view name() const;
    bool is(Function f) const { return kind == RecordKind::call && function == static_cast<std::uint8_t>(f); }
};

enum class Ending : std::uint8_t {
    complete,      // every byte belongs to a whole record
    torn,          // the last record is cut short (the process died while writing it)
    damaged,       // a record's length or checksum is wrong: reading stopped there
    not_a_record,  // no header of this format
};

struct RecordFile {
    std::uint16_t version = 0;
    std::vector<Call> calls;
    Ending ending = Ending::complete;
    std::size_t problem_offset = 0;  // where the torn or damaged record starts
    std::size_t unread_bytes = 0;    // bytes from there to the end
    std::string problem;             // in words, empty when complete
    // Where a process stopped while copying a record into its region (see
    // spy_format.h): that record is lost, the rest of the file is read on.
    std::vector<std::size_t> unfinished;
};

RecordFile read_record_file(std::span<const std::uint8_t> bytes);

}  // namespace trace::spy
