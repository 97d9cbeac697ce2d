// The comparison of two records holds what one record has read ahead of the
// other within its bound: ports that interleave differently compare equal
// while the calls waiting fit, and past the bound the comparison stops and
// says why rather than growing without end.
#include <gtest/gtest.h>

#include <trace/record_diff.h>
#include <trace/spy_record_builder.h>

#include <vector>

namespace {

using trace::Bytes;
using trace::RecordDiff;
using trace::spy::Function;

// A record of `writes` one-byte writes on each of ports 7 and 8: port 7's all
// first, or port 8's all first.
Bytes two_ports_one_after_the_other(int writes, bool seven_first) {
    Bytes file = trace::spy::header_bytes();
    const Bytes byte = {'6'};
    for (const std::int32_t port : seven_first ? std::vector{7, 8} : std::vector{8, 7}) {
        for (int i = 0; i < writes; ++i) {
            trace::spy::RecordFields f;
            f.function = Function::COM_Write;
            f.port = port;
            f.result = 1;
            f.args = {port, 1, 1};
            f.sent = byte;
            const Bytes r = trace::spy::build_record(f);
            file.insert(file.end(), r.begin(), r.end());
        }
    }
    return file;
}

RecordDiff compare(const Bytes& a, const Bytes& b, std::size_t max_ahead_bytes) {
    trace::spy::SpanSource first(a), second(b);
    trace::DiffOptions options;
    options.max_ahead_bytes = max_ahead_bytes;
    return trace::diff_records(first, second, options);
}

TEST(RecordDiff, PortsInAnotherOrderWithinTheBound) {
    const auto d = compare(two_ports_one_after_the_other(200, true), two_ports_one_after_the_other(200, false),
                           trace::kMaxDiffAhead);
    EXPECT_EQ(d.outcome, RecordDiff::Outcome::same) << d.problem << d.parting.what;
    EXPECT_EQ(d.equal_calls, 400u);
    EXPECT_EQ(d.ports, 2u);
}

TEST(RecordDiff, PortsInAnotherOrderPastTheBound) {
    const auto d =
        compare(two_ports_one_after_the_other(200, true), two_ports_one_after_the_other(200, false), 64 * 1024);
    EXPECT_EQ(d.outcome, RecordDiff::Outcome::unreadable);
    EXPECT_NE(d.problem.find("too far from the other record's (more than 65536 bytes read ahead)"), std::string::npos)
        << d.problem;
}

}  // namespace
