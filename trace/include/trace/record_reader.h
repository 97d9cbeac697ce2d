// Reading a record file (trace/spy_format.h) front to back, one record at a
// time, in bounded memory whatever the file's size: the reader holds at
// most one record of kMaxRecordSize and one region granule read ahead
// (kReaderBufferSize, about 2.1 MiB).
//
// A damaged record (an impossible length, a wrong checksum, fields that do
// not add up) is reported with its offset, and reading resumes at the next
// offset where a whole record with a correct checksum starts; space a
// process left unused is skipped to the next multiple of the region granule
// (version 2), a record it did not finish is reported lost. The search for
// the next record checks a candidate's fixed fields first and hashes at most
// 64 bytes per byte it passes over, plus two records of kMaxRecordSize: its
// work is linear in the file's size whatever the file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "trace/spy_format.h"
#include "trace/spy_record.h"

namespace trace::spy {

inline constexpr std::size_t kReaderBufferSize = kMaxRecordSize + kRegionGranule;

// Where a record's bytes come from, front to back.
class RecordSource {
public:
    virtual ~RecordSource() = default;
    // Up to into.size() bytes; 0 at the end or on an error.
    virtual std::size_t read(std::span<std::uint8_t> into) = 0;
    // Why reading stopped before the end; empty when it did not.
    virtual std::string error() const { return {}; }
};

class SpanSource final : public RecordSource {
public:
    explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t read(std::span<std::uint8_t> into) override;

private:
    std::span<const std::uint8_t> bytes_;
};

class RecordReader {
public:
    explicit RecordReader(RecordSource& source);

    // Reads the file's header. False when the source holds no record of a
    // version this reader knows; header_problem() then says why.
    bool read_header();
    const std::string& header_problem() const { return header_problem_; }
    std::uint16_t version() const { return version_; }

    enum class Next : std::uint8_t { call, problem, end };
    // The next whole record into `call` (its buffers reused), or the next
    // problem met, or the end of the file.
    Next next(Call& call, Problem& problem);

    std::uint64_t offset() const { return offset_; }  // bytes of the file consumed so far

    // Reads on to the end: each whole record to on_call, each problem met
    // to on_problem (the objects are reused from one to the next).
    template <class OnCall, class OnProblem>
    void read_to_end(OnCall&& on_call, OnProblem&& on_problem) {
        Call call;
        Problem problem;
        for (;;) {
            switch (next(call, problem)) {
                case Next::end: return;
                case Next::call: on_call(call); break;
                case Next::problem: on_problem(problem); break;
            }
        }
    }

private:
    std::size_t available() const { return end_ - begin_; }
    const std::uint8_t* at() const { return buffer_.data() + begin_; }
    bool fill(std::size_t want);
    void consume(std::size_t n);
    bool trustworthy_record_here(std::size_t& hash_budget);
    bool find_record_before(std::uint64_t limit);
    void skip_to_next_record(Problem& problem);
    bool skip_unused_space(Problem& problem);

    RecordSource& source_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t offset_ = 0;  // file offset of buffer_[begin_] (files beyond 4 GiB on 32-bit machines too)
    bool source_ended_ = false;
    bool failure_reported_ = false;
    std::uint16_t version_ = 0;
    std::size_t granule_ = 0;
    std::uint32_t (*checksum_)(std::span<const std::uint8_t>) = nullptr;
    std::string header_problem_;
};

}  // namespace trace::spy
