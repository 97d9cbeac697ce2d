#include "trace/record_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace trace::spy {

namespace {

constexpr const char* kUnfinished = "a record the process did not finish writing (lost)";

// Bytes the search for the next record may hash per byte it passes over,
// beyond the two whole records it may always check.
constexpr std::size_t kResyncHashPerByte = 64;

}  // namespace

std::size_t SpanSource::read(std::span<std::uint8_t> into) {
    const std::size_t n = std::min(into.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, into.begin());
    bytes_ = bytes_.subspan(n);
    return n;
}

RecordReader::RecordReader(RecordSource& source) : source_(source), buffer_(kReaderBufferSize) {}

bool RecordReader::fill(std::size_t want) {
    if (available() >= want) return true;
    if (begin_ + want > buffer_.size()) {
        std::memmove(buffer_.data(), at(), available());
        end_ -= begin_;
        begin_ = 0;
    }
    while (available() < want && !source_ended_) {
        const std::size_t n = source_.read(std::span(buffer_).subspan(end_));
        if (n == 0) {
            source_ended_ = true;
        } else {
            end_ += n;
        }
    }
    return available() >= want;
}

void RecordReader::consume(std::size_t n) {
    begin_ += n;
    offset_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
}

bool RecordReader::read_header() {
    if (!fill(1)) {
        const std::string error = source_.error();
        header_problem_ = error.empty() ? "the file is empty: no spy record" : "reading the file failed: " + error;
        return false;
    }
    if (!fill(kHeaderSize) || !std::equal(kMagic.begin(), kMagic.end(), at())) {
        header_problem_ = "not a spy record (no TVXSPYRC header)";
        return false;
    }
    version_ = static_cast<std::uint16_t>(at()[8] | at()[9] << 8);
    const std::size_t header = static_cast<std::size_t>(at()[10] | at()[11] << 8);
    granule_ = version_ >= 2 ? get_u32(at() + 12) : 0;
    if (version_ < kFirstVersion || version_ > kVersion || header < kHeaderSize || !fill(header)) {
        header_problem_ = "record format version " + std::to_string(version_) + " (this decoder reads versions " +
                          std::to_string(kFirstVersion) + " to " + std::to_string(kVersion) + ")";
        return false;
    }
    checksum_ = version_ == 1 ? checksum_v1 : checksum;
    consume(header);
    return true;
}

// Whether a whole record with a correct checksum starts here: cheap checks
// of its fixed part first, the checksum last and within the budget.
bool RecordReader::trustworthy_record_here(std::size_t& hash_budget) {
    const std::size_t length = get_u32(at());
    if (length < kMinRecordSize || length > kMaxRecordSize || length > hash_budget) return false;
    const std::uint8_t kind = at()[4];
    if (kind == static_cast<std::uint8_t>(RecordKind::call)) {
        if (at()[5] >= kFunctionNames.size()) return false;
    } else if (kind != static_cast<std::uint8_t>(RecordKind::session)) {
        return false;
    }
    if (at()[7] > kMaxArgs || !fill(length)) return false;
    // The two data lengths must end exactly at the checksum.
    std::size_t pos = kFixedSize + 8 * std::size_t{at()[7]};
    for (int i = 0; i < 2; ++i) {
        if (pos + 4 > length - 4) return false;
        const std::size_t count = get_u32(at() + pos);
        pos += 4;
        if (count > length - 4 - pos) return false;
        pos += count;
    }
    if (pos != length - 4) return false;
    hash_budget -= length;
    return checksum_({at(), length - 4}) == get_u32(at() + length - 4);
}

// Moves on to the first offset before `limit` where a whole record starts
// (true), else to `limit` or the end of the file.
bool RecordReader::find_record_before(std::uint64_t limit) {
    std::size_t hash_budget = 2 * kMaxRecordSize;
    while (offset_ < limit && fill(kMinRecordSize)) {
        if (trustworthy_record_here(hash_budget)) return true;
        consume(1);
        hash_budget += kResyncHashPerByte;
    }
    if (offset_ < limit) {
        const std::size_t left = static_cast<std::size_t>(std::min<std::uint64_t>(limit - offset_, kReaderBufferSize));
        fill(left);
        consume(std::min(left, available()));
    }
    return false;
}

// From a damaged record to the next offset where a whole record starts, or
// to the end of the file.
void RecordReader::skip_to_next_record(Problem& problem) {
    problem.kind = Problem::Kind::damaged;
    problem.offset = offset_;
    consume(1);
    problem.resumed = find_record_before(SIZE_MAX);
    problem.skipped_bytes = offset_ - problem.offset;
}

// A zero length: space a process reserved and did not fill, up to the next
// multiple of the granule. Zeros alone are skipped; bytes there are a record
// the process did not finish (lost), and another thread's whole records
// may follow it before the granule's end.
bool RecordReader::skip_unused_space(Problem& problem) {
    const std::uint64_t start = offset_;
    const std::size_t stretch = granule_ - static_cast<std::size_t>(offset_ % granule_);
    if (stretch <= kRegionGranule) {
        fill(stretch);
        const std::size_t n = std::min(stretch, available());
        if (std::all_of(at(), at() + n, [](std::uint8_t b) { return b == 0; })) {
            consume(n);
            return false;
        }
        consume(std::min(n, std::size_t{4}));  // its length, zero
        problem = {Problem::Kind::unfinished, start, 0, false, kUnfinished};
        problem.resumed = find_record_before(start + stretch) || fill(1);
        problem.skipped_bytes = offset_ - start;
        return true;
    }
    // A granule larger than the reader holds at once (not one the spy
    // writes): looked at a piece at a time, so nothing is searched.
    std::size_t left = stretch;
    bool written = false;
    while (left > 0 && fill(1)) {
        fill(std::min(left, std::size_t{kRegionGranule}));
        const std::size_t n = std::min(left, available());
        written = written || std::any_of(at(), at() + n, [](std::uint8_t b) { return b != 0; });
        consume(n);
        left -= n;
    }
    problem = {Problem::Kind::unfinished, start, offset_ - start, fill(1), kUnfinished};
    return written;
}

RecordReader::Next RecordReader::next(Call& call, Problem& problem) {
    for (;;) {
        if (!fill(4)) {
            const std::string error = source_.error();
            if (!error.empty()) {
                if (failure_reported_) return Next::end;
                failure_reported_ = true;
                problem = {Problem::Kind::unreadable, offset_ + available(), 0, false,
                           "reading the file failed (" + error + ")"};
                consume(available());
                return Next::problem;
            }
            if (available() == 0) return Next::end;
            problem = {Problem::Kind::torn, offset_, available(), false,
                       "the last record is cut short (" + std::to_string(available()) + " bytes)"};
            consume(available());
            return Next::problem;
        }
        const std::size_t length = get_u32(at());
        if (length == 0 && granule_ != 0) {
            if (skip_unused_space(problem)) return Next::problem;
            continue;
        }
        if (length < kMinRecordSize || length > kMaxRecordSize) {
            problem.what = "a record with an impossible length (" + std::to_string(length) + ")";
            skip_to_next_record(problem);
            return Next::problem;
        }
        if (!fill(length)) {
            // It runs past the end of the file: the last record cut short,
            // unless a whole record follows (then its length was damaged).
            const std::size_t left = available();
            problem.what = "a record with an impossible length (" + std::to_string(length) + ")";
            skip_to_next_record(problem);
            if (!problem.resumed) {
                problem.kind = Problem::Kind::torn;
                problem.what = "the last record is cut short (" + std::to_string(left) + " of " +
                               std::to_string(length) + " bytes)";
            }
            return Next::problem;
        }
        const std::span<const std::uint8_t> record(at(), length);
        if (checksum_(record.first(length - 4)) != get_u32(at() + length - 4)) {
            problem.what = "a record whose checksum is wrong";
            skip_to_next_record(problem);
            return Next::problem;
        }
        if (!parse_record(record, call)) {
            problem.what = "a record whose fields do not add up";
            skip_to_next_record(problem);
            return Next::problem;
        }
        call.offset = offset_;
        consume(length);
        return Next::call;
    }
}

}  // namespace trace::spy
