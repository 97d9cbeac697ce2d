/*
 * LineTap stands in as the card library's serial line on a real port. It passes each clear, write
 * and read on to the line that was in place when it was built, and describes each one as a spy
 * Call. It feeds that Call to a LineDecoder, just as a recorded spy call would be decoded. The
 * decoder's callback turns frames, time-outs and incomplete replies into TracedFrames, which
 * gather in frames_ until take_frames hands them over. Construction installs the tap and the
 * destructor installs nullptr in its place.
 */
#include "line_tap.h"

#include <chrono>
#include <utility>

namespace orvel::tool {

namespace {

// steady_clock is monotonic, so started_ns and ended_ns give a transfer's duration, not a
// wall-clock time.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Builds the Call every transfer shares, with args {port, 1, count}; clear_received replaces these
// args with {port} alone.
trace::spy::Call transfer(trace::spy::Function function, int port, std::size_t count) {
    trace::spy::Call call;
    call.function = static_cast<std::uint8_t>(function);
    call.port = port;
    call.args = {port, 1, static_cast<std::int64_t>(count)};
    call.started_ns = now_ns();
    return call;
}

// A frame, a time-out or an abandoned reply, as a step shows it.
bool shown(const trace::Event& e) {
    using Kind = trace::Event::Kind;
    return e.kind == Kind::command || e.kind == Kind::reply || e.kind == Kind::timeout || e.kind == Kind::incomplete;
}

}  // namespace

// line_ is bound before the body installs this tap, so transfers go on to the previous line
// instead of coming back into the tap.
LineTap::LineTap()
    : line_(orvel::tarvex_serial_line()), decoder_({}, [this](const trace::Event& e) {
          if (!shown(e)) return;
          TracedFrame& frame =
              frames_.emplace_back(TracedFrame{e.kind == trace::Event::Kind::command, e.block, e.text, {}, {}});
          // The last two bytes of a response APDU are the status word, and the bytes before them
          // are the data: for example, bytes 6F 00 90 00 give sw 0x9000 and response_data 6F 00.
          if (e.pdu == trace::Event::Pdu::response_apdu && e.pdu_bytes.size() >= 2) {
              const std::size_t n = e.pdu_bytes.size();
              frame.sw = static_cast<std::uint16_t>(e.pdu_bytes[n - 2] << 8 | e.pdu_bytes[n - 1]);
              frame.response_data.assign(e.pdu_bytes.begin(), e.pdu_bytes.end() - 2);
          }
      }) {
    orvel::install_serial_line(this);
}

LineTap::~LineTap() { orvel::install_serial_line(nullptr); }

void LineTap::decode(trace::spy::Call& call) {
    // ended_ns is taken after the line call has returned, so the decoded timing covers the real
    // transfer.
    call.ended_ns = now_ns();
    decoder_.call(call);
}

void LineTap::clear_received(int port) {
    trace::spy::Call call = transfer(trace::spy::Function::COM_RxBuffer_Clear, port, 0);
    call.args = {port};
    line_.clear_received(port);
    decode(call);
}

bool LineTap::write(int port, std::span<const unsigned char> bytes) {
    trace::spy::Call call = transfer(trace::spy::Function::COM_Write, port, bytes.size());
    call.sent.assign(bytes.begin(), bytes.end());
    const bool ok = line_.write(port, bytes);
    call.result = ok ? 1 : 0;
    decode(call);
    return ok;
}

bool LineTap::read(int port, std::span<unsigned char> bytes) {
    trace::spy::Call call = transfer(trace::spy::Function::COM_Read, port, bytes.size());
    const bool ok = line_.read(port, bytes);
    call.result = ok ? 1 : 0;
    // The card library reads one byte at a time: a failed read got none.
    if (ok) call.received.assign(bytes.begin(), bytes.end());
    decode(call);
    return ok;
}

// std::exchange returns the gathered frames and leaves frames_ empty, so each frame is handed out
// once.
std::vector<TracedFrame> LineTap::take_frames() { return std::exchange(frames_, {}); }

}  // namespace orvel::tool
