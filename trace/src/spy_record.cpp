/*
 * Decodes a spy record file into calls and problems. read_record_file reads the header through a
 * RecordReader over the bytes, then takes records one at a time from next. parse_record turns one
 * record into a Call, and Problem::text phrases what went wrong. A header failure ends the read at
 * once; after that, every call and every problem is kept.
 */
#include "trace/spy_record.h"

#include "trace/record_reader.h"

namespace trace::spy {

std::string_view Call::name() const {
    if (kind == RecordKind::session) return "session";
    return function < kFunctionNames.size() ? kFunctionNames[function] : std::string_view("unknown function");
}

// Fixed fields sit at set offsets, then come the argument words and two length-prefixed byte
// strings (sent, received), which must end exactly where the four-byte checksum begins; e.g. 2
// arguments, 3 bytes sent and none received need a length of kFixedSize + 16 + (4 + 3) + (4 + 0) +
// 4. The checksum itself is not checked here.
bool parse_record(std::span<const std::uint8_t> record, Call& call) {
    const std::uint8_t* at = record.data();
    const std::size_t length = record.size();
    if (length < kMinRecordSize) return false;
    const std::uint8_t kind = at[4];
    if (kind != static_cast<std::uint8_t>(RecordKind::call) && kind != static_cast<std::uint8_t>(RecordKind::session)) {
        return false;
    }
    call.kind = static_cast<RecordKind>(kind);
    call.function = at[5];
    call.flags = at[6];
    const std::size_t args = at[7];
    call.started_ns = get_u64(at + 8);
    call.ended_ns = get_u64(at + 16);
    call.port = static_cast<std::int32_t>(get_u32(at + 24));
    call.thread = get_u32(at + 28);
    call.result = static_cast<std::int64_t>(get_u64(at + 32));
    std::size_t pos = kFixedSize;
    // Cleared because read_record_file passes the same Call for every record; after a false return
    // the Call may hold a mix of new and old fields.
    call.args.clear();
    if (args > kMaxArgs || pos + 8 * args + 4 > length - 4) return false;
    for (std::size_t i = 0; i < args; ++i, pos += 8) call.args.push_back(static_cast<std::int64_t>(get_u64(at + pos)));
    for (Bytes* data : {&call.sent, &call.received}) {
        data->clear();
        if (pos + 4 > length - 4) return false;
        const std::size_t count = get_u32(at + pos);
        pos += 4;
        // Comparing the count with the room left, rather than adding it to pos, keeps a huge count
        // from wrapping around.
        if (count > length - 4 - pos) return false;
        data->assign(at + pos, at + pos + count);
        pos += count;
    }
    return pos == length - 4;
}

std::string Problem::text() const {
    const std::string where = what + " at offset " + std::to_string(offset);
    switch (kind) {
        case Kind::unfinished:
        case Kind::unreadable: return where;
        case Kind::damaged:
            // E.g. damage at offset 100 with 28 bytes skipped reads "resumed at offset 128";
            // damage that never resumed, and a torn end, report the bytes left unread instead.
            if (resumed) {
                return where + ": " + std::to_string(skipped_bytes) + " bytes skipped, reading resumed at offset " +
                       std::to_string(offset + skipped_bytes);
            }
            break;
        case Kind::torn: break;
    }
    return where + ", " + std::to_string(skipped_bytes) + " bytes not read";
}

RecordFile read_record_file(std::span<const std::uint8_t> bytes) {
    RecordFile file;
    SpanSource source(bytes);
    RecordReader reader(source);
    if (!reader.read_header()) {
        file.version = reader.version();
        file.ending = Ending::not_a_record;
        file.unread_bytes = bytes.size();
        file.problem = reader.header_problem();
        return file;
    }
    file.version = reader.version();
    Call call;
    Problem problem;
    for (;;) {
        switch (reader.next(call, problem)) {
            case RecordReader::Next::end: return file;
            case RecordReader::Next::call: file.calls.push_back(call); break;
            case RecordReader::Next::problem:
                // The index is the number of calls read before the problem, which places it among
                // them; unfinished records are also listed by offset and change neither the
                // summary nor the ending.
                file.problems.push_back({file.calls.size(), problem});
                if (problem.kind == Problem::Kind::unfinished) {
                    file.unfinished.push_back(static_cast<std::size_t>(problem.offset));
                    break;
                }
                if (file.problem.empty()) {
                    file.problem_offset = static_cast<std::size_t>(problem.offset);
                    file.unread_bytes = static_cast<std::size_t>(problem.skipped_bytes);
                    file.problem = problem.what;
                }
                // Damage only turns a complete ending into damaged, so a torn ending set earlier
                // stays; any other kind, unreadable included, marks the file torn.
                if (problem.kind == Problem::Kind::damaged) {
                    if (file.ending == Ending::complete) file.ending = Ending::damaged;
                } else {
                    file.ending = Ending::torn;
                }
                break;
        }
    }
}

}  // namespace trace::spy
