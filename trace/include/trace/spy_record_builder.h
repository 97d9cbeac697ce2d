// Records and record files built in memory the way the spy lays them out
// (spy_format.h): for the decoder's tests and benchmarks, which need files
// of every shape without running a program under the spy.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "trace/frame.h"
#include "trace/spy_format.h"

namespace trace::spy {

struct RecordFields {
    RecordKind kind = RecordKind::call;
    Function function = Function::COM_Initialize;
    std::uint8_t flags = 0;
    std::uint64_t started_ns = 0;
    std::uint64_t ended_ns = 0;
    std::int32_t port = -1;
    std::uint32_t thread = 0;
    std::int64_t result = 0;
    std::vector<std::int64_t> args;
    std::span<const std::uint8_t> sent;
    std::span<const std::uint8_t> received;
};

// One whole record, its length and checksum (version 2) filled in.
inline Bytes build_record(const RecordFields& f) {
    Bytes r(kFixedSize, 0);
    r[4] = static_cast<std::uint8_t>(f.kind);
    r[5] = static_cast<std::uint8_t>(f.function);
    r[6] = f.flags;
    r[7] = static_cast<std::uint8_t>(f.args.size());
    put_u64(r.data() + 8, f.started_ns);
    put_u64(r.data() + 16, f.ended_ns);
    put_u32(r.data() + 24, static_cast<std::uint32_t>(f.port));
    put_u32(r.data() + 28, f.thread);
    put_u64(r.data() + 32, static_cast<std::uint64_t>(f.result));
    auto append32 = [&r](std::uint32_t v) {
        r.resize(r.size() + 4);
        put_u32(r.data() + r.size() - 4, v);
    };
    for (const auto a : f.args) {
        r.resize(r.size() + 8);
        put_u64(r.data() + r.size() - 8, static_cast<std::uint64_t>(a));
    }
    for (const auto data : {f.sent, f.received}) {
        append32(static_cast<std::uint32_t>(data.size()));
        r.insert(r.end(), data.begin(), data.end());
    }
    put_u32(r.data(), static_cast<std::uint32_t>(r.size() + 4));
    append32(checksum(r));
    return r;
}

// A process's session record: its pid, and the wall clock read with
// `started_ns` (0: a record of before the anchor, with the pid alone).
inline Bytes build_session_record(std::int64_t pid, std::uint64_t started_ns, std::uint64_t wall_ns,
                                  std::span<const std::uint8_t> real_library = {},
                                  std::span<const std::uint8_t> program = {}) {
    RecordFields f;
    f.kind = RecordKind::session;
    f.function = Function{};
    f.started_ns = started_ns;
    f.ended_ns = started_ns;
    f.thread = static_cast<std::uint32_t>(pid);
    f.args = {pid};
    if (wall_ns != 0) f.args.push_back(static_cast<std::int64_t>(wall_ns));
    f.sent = real_library;
    f.received = program;
    return build_record(f);
}

// The wire frame of a block given from its LN on (LN, reader command or
// status, and what follows): block start and check character added.
inline Bytes wire_frame(std::span<const std::uint8_t> body) {
    Bytes block = {kBlockStart, static_cast<std::uint8_t>(body.size())};
    block.insert(block.end(), body.begin(), body.end());
    std::uint8_t check = 0;
    for (auto b : block) check ^= b;
    block.push_back(check);
    return encode_wire(block);
}

inline Bytes header_bytes() {
    const auto header = file_header();
    return Bytes(header.begin(), header.end());
}

}  // namespace trace::spy
