#include "line_tap.h"

#include <chrono>

#include <trace/line_decoder.h>

namespace orvel::tool {

namespace {

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

LineTap::LineTap() : line_(orvel::tarvex_serial_line()) { orvel::install_serial_line(this); }

LineTap::~LineTap() { orvel::install_serial_line(nullptr); }

trace::spy::Call& LineTap::begin(trace::spy::Function function, int port) {
    trace::spy::Call& call = seen_.calls.emplace_back();
    call.function = static_cast<std::uint8_t>(function);
    call.port = port;
    call.started_ns = now_ns();
    return call;
}

void LineTap::clear_received(int port) {
    trace::spy::Call& call = begin(trace::spy::Function::COM_RxBuffer_Clear, port);
    call.args = {port};
    line_.clear_received(port);
    call.ended_ns = now_ns();
}

bool LineTap::write(int port, std::span<const unsigned char> bytes) {
    trace::spy::Call& call = begin(trace::spy::Function::COM_Write, port);
    call.args = {port, 1, static_cast<std::int64_t>(bytes.size())};
    call.sent.assign(bytes.begin(), bytes.end());
    const bool ok = line_.write(port, bytes);
    call.ended_ns = now_ns();
    call.result = ok ? 1 : 0;
    return ok;
}

bool LineTap::read(int port, std::span<unsigned char> bytes) {
    trace::spy::Call& call = begin(trace::spy::Function::COM_Read, port);
    call.args = {port, 1, static_cast<std::int64_t>(bytes.size())};
    const bool ok = line_.read(port, bytes);
    call.ended_ns = now_ns();
    call.result = ok ? 1 : 0;
    // The card library reads one byte at a time: a failed read got none.
    if (ok) call.received.assign(bytes.begin(), bytes.end());
    return ok;
}

std::vector<TracedFrame> LineTap::take_frames() {
    const auto events = trace::decode_line(seen_);
    std::vector<TracedFrame> frames;
    std::size_t seen = 0;
    for (const auto& e : events) {
        const bool command = e.kind == trace::Event::Kind::command;
        if (!command && e.kind != trace::Event::Kind::reply && e.kind != trace::Event::Kind::timeout &&
            e.kind != trace::Event::Kind::incomplete) {
            continue;
        }
        if (seen++ < taken_) continue;
        TracedFrame frame{command, e.block, e.text, {}, {}};
        if (e.pdu == trace::Event::Pdu::response_apdu && e.pdu_bytes.size() >= 2) {
            const std::size_t n = e.pdu_bytes.size();
            frame.sw = static_cast<std::uint16_t>(e.pdu_bytes[n - 2] << 8 | e.pdu_bytes[n - 1]);
            frame.response_data.assign(e.pdu_bytes.begin(), e.pdu_bytes.end() - 2);
        }
        frames.push_back(std::move(frame));
    }
    taken_ = seen;
    return frames;
}

}  // namespace orvel::tool
