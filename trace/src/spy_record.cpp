#include "trace/spy_record.h"

#include <algorithm>

namespace trace::spy {

std::string_view Call::name() const {
    if (kind == RecordKind::session) return "session";
    return function < kFunctionNames.size() ? kFunctionNames[function] : std::string_view("unknown function");
}

namespace {

// Parses the record at bytes[0..length); false when its fields do not add up.
bool parse_record(std::span<const std::uint8_t> record, Call& call) {
    const std::uint8_t* at = record.data();
    const std::size_t length = record.size();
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
    if (args > kMaxArgs || pos + 8 * args + 4 > length - 4) return false;
    for (std::size_t i = 0; i < args; ++i, pos += 8) call.args.push_back(static_cast<std::int64_t>(get_u64(at + pos)));
    for (Bytes* data : {&call.sent, &call.received}) {
        if (pos + 4 > length - 4) return false;
        const std::size_t count = get_u32(at + pos);
        pos += 4;
        if (count > length - 4 - pos) return false;
        data->assign(at + pos, at + pos + count);
        pos += count;
    }
    return pos == length - 4;
}

}  // namespace

RecordFile read_record_file(std::span<const std::uint8_t> bytes) {
    RecordFile file;
    if (bytes.size() < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
        file.ending = Ending::not_a_record;
        file.unread_bytes = bytes.size();
        file.problem = "not a spy record (no TVXSPYRC header)";
        return file;
    }
    file.version = static_cast<std::uint16_t>(bytes[8] | bytes[9] << 8);
    const std::size_t header = static_cast<std::size_t>(bytes[10] | bytes[11] << 8);
    const std::size_t granule = file.version >= 2 ? get_u32(bytes.data() + 12) : 0;
    if (file.version < kFirstVersion || file.version > kVersion || header < kHeaderSize || header > bytes.size()) {
        file.ending = Ending::not_a_record;
        file.unread_bytes = bytes.size();
        file.problem = "record format version " + std::to_string(file.version) + " (this decoder reads versions " +
                       std::to_string(kFirstVersion) + " to " + std::to_string(kVersion) + ")";
        return file;
    }
    const auto record_checksum = file.version == 1 ? checksum_v1 : checksum;
    std::size_t pos = header;
    while (pos < bytes.size()) {
        const std::size_t left = bytes.size() - pos;
        auto stop = [&](Ending ending, std::string why) {
            file.ending = ending;
            file.problem_offset = pos;
            file.unread_bytes = left;
            file.problem = std::move(why);
        };
        if (left < 4) {
            stop(Ending::torn, "the last record is cut short (" + std::to_string(left) + " bytes)");
            break;
        }
        const std::size_t length = get_u32(bytes.data() + pos);
        if (length == 0 && granule != 0) {
            // Space a process reserved and did not fill: nothing more was
            // written before the next multiple of the granule. Bytes there
            // are a record that process did not finish.
            const std::size_t next = std::min(bytes.size(), (pos / granule + 1) * granule);
            const auto rest = bytes.subspan(pos, next - pos);
            if (std::ranges::any_of(rest, [](std::uint8_t b) { return b != 0; })) file.unfinished.push_back(pos);
            pos = next;
            continue;
        }
        if (length < kMinRecordSize || length > kMaxRecordSize) {
            stop(Ending::damaged, "a record with an impossible length (" + std::to_string(length) + ")");
            break;
        }
        if (length > left) {
            stop(Ending::torn,
                 "the last record is cut short (" + std::to_string(left) + " of " + std::to_string(length) + " bytes)");
            break;
        }
        const auto record = bytes.subspan(pos, length);
        if (record_checksum(record.first(length - 4)) != get_u32(record.data() + length - 4)) {
            stop(Ending::damaged, "a record whose checksum is wrong");
            break;
        }
        Call call;
        call.offset = pos;
        if (!parse_record(record, call)) {
            stop(Ending::damaged, "a record whose fields do not add up");
            break;
        }
        file.calls.push_back(std::move(call));
        pos += length;
    }
    return file;
}

}  // namespace trace::spy
