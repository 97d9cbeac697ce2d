// The serving thread: splits the byte stream into frames at 0x03, lets the
// reader and card answer, and puts the reply on the line, faults applied.
#include "sim/simulator.h"

#include <orvel_common/device_names.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "client_watch.h"
#include "pty_master.h"
#include "sim/reader.h"

namespace sim {

namespace {

// A frame longer than this without a terminator is garbage: the rest up to
// the next 0x03 is dropped and the frame refused as too long.
constexpr std::size_t kMaxKeptCharacters = 600;
constexpr std::size_t kReadChunk = 256;
// Once the last client has gone, what it wrote is still taken until the line
// has been quiet this long (bytes may still be on their way through the
// pseudo-terminal); then its unfinished frame is dropped and the line made
// ready for the next client, which cannot open before. Short, so that a
// client started right after the last one died finds the port free.
constexpr int kDepartureSettleMs = 5;
// A scripted hang-up waits, at most this many steps, for the client to read
// what it was sent.
constexpr int kHangUpDrainStepMs = 5;
constexpr int kHangUpDrainSteps = 400;
constexpr int kHangUpArrivalSteps = 10;

struct CommandFault {
    FrameMatch match;
    Fault fault;
    int remaining;
};

bool matches(const FrameMatch& match, const ParsedFrame& frame) {
    if (!frame.ok()) return false;
    if (match.reader_command && *match.reader_command != frame.reader_command()) return false;
    auto payload = frame.payload();
    if (match.cla && (payload.empty() || payload[0] != *match.cla)) return false;
    if (match.ins && (payload.size() < 2 || payload[1] != *match.ins)) return false;
    return true;
}

std::uint8_t next_hex_digit(std::uint8_t c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        if (kDigits[i] == c) return static_cast<std::uint8_t>(kDigits[(i + 1) % 16]);
    }
    return '0';
}

std::uint64_t fresh_seed() {
    std::random_device device;
    return static_cast<std::uint64_t>(device()) << 32 | device();
}

}  // namespace

struct Simulator::Impl {
    explicit Impl(SimulatorOptions options)
        : card(std::move(options.card), options.random_seed ? *options.random_seed : fresh_seed()),
          baud(options.baud),
          keep_frames(options.keep_frames),
          trace(std::move(options.trace)),
          on_frame(std::move(options.on_frame)),
          script(std::move(options.script)) {}

    PtyMaster pty;
    WakePipe wake;
    ClientWatch clients{pty.slave_path()};  // used by the serving thread only
    bool client_left = false;               // the last client went away since the line was last reset

    mutable std::mutex mutex;  // guards everything below up to the thread
    mutable std::condition_variable changed;
    Card card;
    std::deque<FrameRecord> records;
    std::size_t exchanges = 0;
    std::map<std::size_t, Fault> exchange_faults;
    std::vector<CommandFault> command_faults;
    unsigned baud;
    std::size_t keep_frames;
    TraceSink trace;
    FrameSink on_frame;
    FrameScript script;  // used by the serving thread only
    bool stopping = false;
    bool hung_up = false;  // the script hung the line up: serving is over

    std::thread thread;

    void serve();
    // Splits bytes into frames at 0x03 and answers each. False once stopping.
    bool take(std::span<const std::uint8_t> bytes, Bytes& text, bool& discarding);
    // After the last client left: takes what it still wrote, drops its
    // unfinished frame, and clears the line for the next client.
    void reset_after_departure(Bytes& text, bool& discarding);
    bool no_client_listens();
    // Sleeps until the pace allows the next byte. False once stopping or
    // once no client listens.
    bool pace_until(std::chrono::steady_clock::time_point until);
    void handle(Bytes raw, bool too_long);
    // Numbers a frame received and parses it (terminator excluded); called
    // with the mutex held.
    void number_frame(FrameRecord& record, Bytes raw, bool too_long);
    // Puts a scripted reply on the line, each piece at its time after `received`.
    void send_scripted(const ScriptedReply& reply, std::chrono::steady_clock::time_point received);
    void handle_scripted(Bytes raw, bool too_long, const ScriptedReply& reply,
                         std::chrono::steady_clock::time_point received);
    Fault take_fault(std::size_t number, const ParsedFrame& frame);
    bool send(std::span<const std::uint8_t> bytes);
    bool pause(std::chrono::milliseconds delay);
    bool is_stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }
};

bool Simulator::Impl::take(std::span<const std::uint8_t> bytes, Bytes& text, bool& discarding) {
    for (const std::uint8_t byte : bytes) {
        if (text.size() < kMaxKeptCharacters) {
            text.push_back(byte);
        } else {
            discarding = true;
        }
        if (byte == kFrameEnd) {
            if (discarding && text.back() != kFrameEnd) text.push_back(kFrameEnd);
            handle(std::move(text), discarding);
            text.clear();
            discarding = false;
            if (is_stopping() || hung_up) return false;
        }
    }
    return true;
}

void Simulator::Impl::reset_after_departure(Bytes& text, bool& discarding) {
    // Taken back first: a client that comes and goes while the line settles
    // is a departure of its own.
    client_left = false;
    std::uint8_t chunk[kReadChunk];
    for (;;) {
        pollfd fd{pty.fd(), POLLIN, 0};
        if (poll(&fd, 1, kDepartureSettleMs) <= 0 || (fd.revents & POLLIN) == 0) break;
        const ssize_t n = read(pty.fd(), chunk, sizeof chunk);
        if (n <= 0 || !take(std::span(chunk, static_cast<std::size_t>(n)), text, discarding)) break;
    }
    // Half a frame from a client that died must not be glued to the next
    // client's first one. Only then may the next client open.
    text.clear();
    discarding = false;
    if (clients.clients() == 0) pty.forget_client();
}

bool Simulator::Impl::no_client_listens() {
    if (clients.take_events()) client_left = true;
    return clients.clients() == 0;
}

void Simulator::Impl::serve() {
    Bytes text;
    bool discarding = false;
    std::uint8_t chunk[kReadChunk];
    for (;;) {
        while (client_left && !hung_up) reset_after_departure(text, discarding);
        if (is_stopping() || hung_up) return;
        pollfd fds[3] = {{pty.fd(), POLLIN, 0}, {wake.read_fd(), POLLIN, 0}, {clients.fd(), POLLIN, 0}};
        int ready = poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0 || is_stopping()) return;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
        // What arrived is taken before the opens and closes are looked at:
        // a client's last frames come before its departure.
        if ((fds[0].revents & POLLIN) != 0) {
            ssize_t n = read(pty.fd(), chunk, sizeof chunk);
            if (n > 0) {
                if (!take(std::span(chunk, static_cast<std::size_t>(n)), text, discarding)) return;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n == 0 || errno != EIO) return;
            // EIO: no slave open at this moment; fall through to wait.
        }
        if ((fds[2].revents & POLLIN) != 0) {
            if (clients.take_events()) client_left = true;
            continue;
        }
        // A hang-up cannot last while the keeper descriptor is open; do not
        // spin if it shows up anyway.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Fault Simulator::Impl::take_fault(std::size_t number, const ParsedFrame& frame) {
    if (auto it = exchange_faults.find(number); it != exchange_faults.end()) {
        Fault fault = it->second;
        exchange_faults.erase(it);
        return fault;
    }
    for (auto it = command_faults.begin(); it != command_faults.end(); ++it) {
        if (matches(it->match, frame)) {
            Fault fault = it->fault;
            if (--it->remaining <= 0) command_faults.erase(it);
            return fault;
        }
    }
    return {};
}

void Simulator::Impl::number_frame(FrameRecord& record, Bytes raw, bool too_long) {
    record.number = ++exchanges;
    if (too_long) {
        record.parsed.error = FrameError::too_long;
    } else {
        record.parsed = parse_frame(std::span(raw).first(raw.size() - 1));
    }
    record.raw = std::move(raw);
}

void Simulator::Impl::handle(Bytes raw, bool too_long) {
    const auto received = std::chrono::steady_clock::now();
    std::optional<ScriptedReply> scripted;
    if (script) scripted = script(raw);
    std::string note;
    if (scripted && scripted->by_model) {
        note = std::move(scripted->note);
    } else if (scripted) {
        handle_scripted(std::move(raw), too_long, *scripted, received);
        return;
    }
    FrameRecord record;
    std::string line_in;
    std::string line_out;
    TraceSink sink;
    FrameSink frame_sink;
    {
        std::lock_guard lock(mutex);
        frame_sink = on_frame;
        number_frame(record, std::move(raw), too_long);
        record.fault = take_fault(record.number, record.parsed);
        if (record.fault.kind == FaultKind::wrong_mac) card.spoil_next_response_mac();
        record.reply_block = answer_frame(record.parsed, card);

        Bytes block = record.reply_block;
        if (record.fault.kind == FaultKind::reader_status) {
            block[2] = record.fault.status;
            std::uint8_t check = 0;
            for (std::size_t i = 0; i + 1 < block.size(); ++i) check ^= block[i];
            block.back() = check;
        }
        Bytes wire = encode_wire(block);
        const std::size_t text_length = wire.size() - 1;  // characters before the terminator
        switch (record.fault.kind) {
            case FaultKind::corrupt_char:
                if (text_length > 0) {
                    auto& c = wire[record.fault.position % text_length];
                    c = record.fault.replacement != 0 ? record.fault.replacement : next_hex_digit(c);
                }
                break;
            case FaultKind::cut_reply: wire.resize(std::min(record.fault.position, text_length)); break;
            case FaultKind::no_reply: wire.clear(); break;
            default: break;
        }
        record.reply_wire = wire;
        if (trace) {
            sink = trace;
            line_in = describe_frame_in(record.number, record.parsed);
            line_out = describe_reply(record.number, record.parsed, block);
            if (record.fault.kind != FaultKind::none) line_out += " [fault: " + describe(record.fault) + "]";
        }
        records.push_back(record);
        while (records.size() > keep_frames) records.pop_front();
    }
    changed.notify_all();
    if (sink) {
        if (!note.empty()) sink(note);
        sink(line_in);
        sink(line_out);
    }
    if (frame_sink) frame_sink(record);

    std::span<const std::uint8_t> wire(record.reply_wire);
    const Fault& fault = record.fault;
    switch (fault.kind) {
        case FaultKind::stall_once: {
            const std::size_t at = std::min(fault.position, wire.size());
            if (send(wire.first(at)) && pause(fault.delay)) send(wire.subspan(at));
            break;
        }
        case FaultKind::stall_twice: {
            const std::size_t first = std::min(fault.position, wire.size());
            const std::size_t second = std::clamp(fault.position2, first, wire.size());
            if (send(wire.first(first)) && pause(fault.delay) && send(wire.subspan(first, second - first)) &&
                pause(fault.delay)) {
                send(wire.subspan(second));
            }
            break;
        }
        case FaultKind::late_reply:
            if (pause(fault.delay)) send(wire);
            break;
        default: send(wire); break;
    }
}

void Simulator::Impl::handle_scripted(Bytes raw, bool too_long, const ScriptedReply& reply,
                                      std::chrono::steady_clock::time_point received) {
    FrameRecord record;
    record.scripted = true;
    for (const auto& piece : reply.pieces) {
        record.reply_wire.insert(record.reply_wire.end(), piece.bytes.begin(), piece.bytes.end());
    }
    // The block as the client would decode it, when the characters hold one.
    const auto end = std::find(record.reply_wire.begin(), record.reply_wire.end(), kFrameEnd);
    const ParsedFrame reply_frame =
        parse_frame(std::span(record.reply_wire.data(), static_cast<std::size_t>(end - record.reply_wire.begin())),
                    trace::HexDigits::either_case);
    if (end != record.reply_wire.end() && reply_frame.ok()) {
        record.reply_block = reply_frame.block;
        record.reply_block.push_back(0);  // stands for the check character, as in a built block
    }
    std::vector<std::string> lines;
    TraceSink sink;
    FrameSink frame_sink;
    {
        std::lock_guard lock(mutex);
        frame_sink = on_frame;
        number_frame(record, std::move(raw), too_long);
        // The card model follows the session, so that it can take over
        // where the script leaves a frame to it; its reply is not sent.
        static_cast<void>(answer_frame(record.parsed, card));
        if (trace) {
            sink = trace;
            if (!reply.note.empty()) lines.push_back(reply.note);
            lines.push_back(describe_frame_in(record.number, record.parsed));
            std::string out;
            if (!record.reply_block.empty()) {
                out = describe_reply(record.number, record.parsed, record.reply_block);
            } else {
                out = "#" + std::to_string(record.number) + " out " +
                      (record.reply_wire.empty() ? std::string("nothing")
                                                 : std::string(record.reply_wire.begin(), record.reply_wire.end()));
            }
            if (reply.hang_up) out += " [then hang-up]";
            lines.push_back(out + " [replayed]");
        }
        records.push_back(record);
        while (records.size() > keep_frames) records.pop_front();
    }
    changed.notify_all();
    for (const auto& line : lines) sink(line);
    if (frame_sink) frame_sink(record);
    send_scripted(reply, received);
}

void Simulator::Impl::send_scripted(const ScriptedReply& reply, std::chrono::steady_clock::time_point received) {
    for (const auto& piece : reply.pieces) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(received + piece.at - std::chrono::steady_clock::now());
        if (wait.count() > 0 && !pause(wait)) return;
        if (!send(piece.bytes)) return;
    }
    if (reply.hang_up) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(received + reply.hang_up_at -
                                                                       std::chrono::steady_clock::now());
        if (wait.count() > 0 && !pause(wait)) return;
        // What the client was sent before the hang-up reached it on the line
        // that day: the hang-up of a pseudo-terminal would drop it unread.
        // The characters reach the client's queue a moment after they were
        // written: first wait for them to show up (the client may have read
        // them already), then for the client to read them.
        if (!reply.pieces.empty()) {
            for (int i = 0; i < kHangUpArrivalSteps && pty.unread_by_client() == 0; ++i) {
                if (!pause(std::chrono::milliseconds(kHangUpDrainStepMs))) return;
            }
        }
        for (int i = 0; i < kHangUpDrainSteps && pty.unread_by_client() > 0; ++i) {
            if (!pause(std::chrono::milliseconds(kHangUpDrainStepMs))) return;
        }
        pty.hang_up();
        hung_up = true;
    }
}

bool Simulator::Impl::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, delay, [this] { return stopping; });
}

bool Simulator::Impl::send(std::span<const std::uint8_t> bytes) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    // 10 bits a byte: start bit, 8 data bits, stop bit.
    const auto byte_time = baud > 0 ? std::chrono::nanoseconds(10'000'000'000LL / baud) : std::chrono::nanoseconds(0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (is_stopping()) return false;
        // Nobody would read the rest: a client that died mid-reply leaves no
        // half reply behind for the next one.
        if (no_client_listens()) return false;
        std::size_t count = bytes.size() - done;
        if (baud > 0) {
            count = 1;
            if (!pace_until(start + byte_time * static_cast<long long>(done))) return false;
        }
        ssize_t n = write(pty.fd(), bytes.data() + done, count);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The client is not reading; wait for room or for stop.
            pollfd fds[2] = {{pty.fd(), POLLOUT, 0}, {wake.read_fd(), POLLIN, 0}};
            poll(fds, 2, 100);
            continue;
        }
        return false;
    }
    if (baud > 0) return pace_until(start + byte_time * static_cast<long long>(bytes.size()));
    return true;
}

bool Simulator::Impl::pace_until(std::chrono::steady_clock::time_point until) {
    using clock = std::chrono::steady_clock;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
        if (left.count() <= 0) break;
        // A departure is seen at once, not only at the next byte.
        pollfd fds[2] = {{wake.read_fd(), POLLIN, 0}, {clients.fd(), POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) > 0) {
            if (fds[0].revents != 0 || is_stopping() || no_client_listens()) return false;
        }
    }
    std::this_thread::sleep_until(until);  // the part below a millisecond
    return !is_stopping();
}

Simulator::Simulator(SimulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

Simulator::~Simulator() { stop(); }

void Simulator::stop() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->wake.notify();
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

const std::string& Simulator::slave_path() const { return impl_->pty.slave_path(); }

void Simulator::map_port(int port) const {
    setenv(orvel::common::port_variable(port).c_str(), slave_path().c_str(), 1);
}

void Simulator::inject(std::size_t exchange_number, Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->exchange_faults[exchange_number] = fault;
}

void Simulator::inject_on(FrameMatch match, Fault fault, int times) {
    if (times <= 0) return;
    std::lock_guard lock(impl_->mutex);
    impl_->command_faults.push_back({match, fault, times});
}

void Simulator::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->exchange_faults.clear();
    impl_->command_faults.clear();
}

std::vector<FrameRecord> Simulator::frames() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->records.begin(), impl_->records.end()};
}

void Simulator::clear_frames() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
}

std::size_t Simulator::exchange_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->exchanges;
}

bool Simulator::wait_for_exchanges(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->exchanges >= count; });
}

CardState Simulator::card() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->card.state();
}

void Simulator::set_card(CardState state) {
    std::lock_guard lock(impl_->mutex);
    impl_->card.set_state(std::move(state));
}

void Simulator::set_trace(TraceSink sink) {
    std::lock_guard lock(impl_->mutex);
    impl_->trace = std::move(sink);
}

}  // namespace sim
