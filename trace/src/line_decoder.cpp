/*
 * Turns a stream of recorded spy calls into Events handed to a sink. Each call may be shown as a
 * call event, while the bytes written and read on each port are assembled into frames ending at
 * kFrameEnd. These are parsed and shown as numbered command and reply exchanges, with APDU or ATR
 * content split out. Per-port assembly state lives in PortState for at most kMaxPorts ports, and
 * the least recently used port is dropped first. One Event is kept pending and passed to the sink
 * only when the next is started or a call or problem ends, so callers can fill it after add
 * returns.
 */
#include "trace/line_decoder.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "trace/card_words.h"
#include "trace/frame_text.h"
#include "trace/result_meanings.h"
#include "wall_clock.h"

namespace trace {

namespace {

using spy::Call;
using spy::Function;

// The listed functions get no "= result" and no result meaning in their call event; every other
// function gets both.
bool returns_nothing(const Call& call) {
    switch (static_cast<Function>(call.function)) {
        case Function::COM_Initialize:
        case Function::DCB_Clear:
        case Function::DebugSetting:
        case Function::Make_1Byte_BCC:
        case Function::Make_2Byte_BCC:
        case Function::Bcd_To_Ascii:
        case Function::Ascii_To_HexStr:
        case Function::Ascii_To_Bcd:
        case Function::HexStr_To_Ascii:
        case Function::make_crc_table:
        case Function::make_crc32_table:
        case Function::Make_CRC:
        case Function::Make_CRC32:
        case Function::Make_CRC32Bin:
        case Function::Long_To_ByteLSBMSB:
        case Function::Long_To_ByteMSBLSB: return true;
        default: return false;
    }
}

// "#3 ": the exchange's number on its port. (Built in place: GCC 12 warns
// wrongly about `"#" + std::string` at -O3.)
std::string tag(std::size_t frame) {
    char text[32];
    std::snprintf(text, sizeof text, "#%zu ", frame);
    return text;
}

// Shows nanoseconds as milliseconds to three decimals, for example 1234567 ns gives "1.235 ms".
std::string milliseconds(std::uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}

struct PortState {
    Bytes sent_text;      // characters of the command being written (at most kMaxFrameText)
    Bytes received_text;  // characters of the reply being read (at most kMaxFrameText)
    ParsedFrame command;  // the last whole command
    // Count of commands completed on this port, used as the exchange number in tags; it stays 0
    // until the first command ends.
    std::size_t frame = 0;
    // End of the write that finished the last command; reply latency is measured from it.
    std::uint64_t command_end_ns = 0;
    // End of the last call that completed a command or delivered a reply byte; gaps are measured
    // from it.
    std::uint64_t last_byte_ns = 0;
    // Value of the decoder's use counter when the port was last touched, so the least recently
    // used port can be found.
    std::uint64_t last_use = 0;
};

// A character of a frame being assembled: kept while there is room.
void keep(Bytes& text, std::uint8_t c) {
    // Characters past kMaxFrameText are dropped, but callers still see the frame-end byte, so an
    // overlong frame still closes.
    if (text.size() < kMaxFrameText) text.push_back(c);
}

}  // namespace

class LineDecoder::Impl {
public:
    Impl(const DecodeOptions& options, Sink sink) : options_(options), sink_(std::move(sink)) {}

    // The first call's start becomes the origin that all event times are made relative to.
    void call(const Call& call) {
        if (!started_) {
            started_ = true;
            origin_ = call.started_ns;
            last_ns_ = origin_;
        }
        // add converts times to wall time using the thread of the call being decoded.
        thread_ = call.thread;
        decode(call);
        // last_ns_ only moves forward, so problem events and port eviction use the latest end seen
        // even when calls end out of order.
        last_ns_ = std::max(last_ns_, call.ended_ns);
        // Sends this call's last event now rather than holding it until the next call.
        flush();
    }

    void problem(const spy::Problem& problem) {
        // Problems belong to no thread, so their wall time is converted with thread 0.
        thread_ = 0;
        // An unfinished record, or damage after which reading resumed, means calls went missing
        // and is shown as lost; any other problem is shown as the end of the line.
        const bool lost = problem.kind == spy::Problem::Kind::unfinished ||
                          (problem.kind == spy::Problem::Kind::damaged && problem.resumed);
        Event& e = add(lost ? Event::Kind::lost : Event::Kind::end, last_ns_, -1);
        e.text = problem.text();
        e.fields.emplace_back("problem", problem.what);
        e.numbers.emplace_back("offset", static_cast<std::int64_t>(problem.offset));
        // An unfinished record reports no byte count. Other problems report bytes skipped when
        // reading resumed, or bytes left unread when it stopped.
        if (problem.kind != spy::Problem::Kind::unfinished) {
            e.numbers.emplace_back(problem.resumed ? "skipped_bytes" : "unread_bytes",
                                   static_cast<std::int64_t>(problem.skipped_bytes));
        }
        flush();
    }

private:
    void decode(const Call& call) {
        // A session record sets up the wall clock and describes the process. The pid comes from
        // the first argument, or 0 when there is none, and the program and real library names come
        // from the received and sent bytes.
        if (call.kind == spy::RecordKind::session) {
            clock_.learn(call);
            Event& e = add(Event::Kind::session, call.started_ns, -1);
            const std::string program(call.received.begin(), call.received.end());
            const std::string real(call.sent.begin(), call.sent.end());
            const std::int64_t pid = call.args.empty() ? 0 : call.args[0];
            e.text = "process " + std::to_string(pid) + " " + program + " (real library " + real + ")";
            e.numbers.emplace_back("pid", pid);
            e.fields.emplace_back("program", program);
            e.fields.emplace_back("real_library", real);
            return;
        }
        const bool transfer = call.is(Function::COM_Read) || call.is(Function::COM_Write) ||
                              call.is(Function::COM_RxBuffer_Clear) || call.is(Function::Get_RxBufferSize) ||
                              call.is(Function::Get_TxBufferSize);
        const bool nested = (call.flags & spy::kNested) != 0;
        // The block and hex helpers touch no port: shown with the transfers.
        const bool helper = call.port < 0;
        // Nested calls are never shown on their own, and transfers and port-less helpers only with
        // every_call. Port bytes are still decoded below for every call, nested or not.
        if (!nested && ((!transfer && !helper) || options_.every_call)) add_call(call);
        if (call.is(Function::COM_Write)) written(call);
        if (call.is(Function::COM_Read)) read(call);
        // Clearing the receive queue abandons any partly read reply on that port.
        if (call.is(Function::COM_RxBuffer_Clear)) discard(call.port, call.started_ns, "receive queue cleared");
    }

    // The event being filled in; the one before it goes to the sink first.
    Event& add(Event::Kind kind, std::uint64_t at_ns, int port) {
        // event_ is the only event buffer, so the previous event must go out before it is reused.
        // The returned reference holds only until the next add, and every field is reset because
        // the buffer still carries the last event.
        flush();
        pending_ = true;
        Event& e = event_;
        e.kind = kind;
        // Times before the origin are clamped to zero rather than wrapping around.
        e.time_ns = at_ns >= origin_ ? at_ns - origin_ : 0;
        e.wall_ns = clock_.at(at_ns, thread_);
        e.port = port;
        e.frame = 0;
        e.text.clear();
        e.block.clear();
        e.fields.clear();
        e.numbers.clear();
        e.pdu = Event::Pdu::none;
        e.pdu_bytes.clear();
        return e;
    }

    void flush() {
        if (!pending_) return;
        pending_ = false;
        sink_(event_);
    }

    // Finds or creates a port's state; creating one when kMaxPorts are already followed first
    // evicts the least recently used. Every lookup stamps last_use with the next counter value.
    PortState& port_state(int port_number) {
        auto found = ports_.find(port_number);
        if (found == ports_.end()) {
            if (ports_.size() >= kMaxPorts) forget_a_port();
            found = ports_.emplace(port_number, PortState{}).first;
        }
        found->second.last_use = ++uses_;
        return found->second;
    }

    // Called only when ports_ already holds kMaxPorts entries. Before the state is erased, any
    // partial reply of the evicted port is reported as incomplete.
    void forget_a_port() {
        const auto oldest = std::min_element(ports_.begin(), ports_.end(), [](const auto& a, const auto& b) {
            return a.second.last_use < b.second.last_use;
        });
        discard(oldest->first, last_ns_, "more ports in use than are followed at once");
        ports_.erase(oldest);
    }

    void add_call(const Call& call) {
        Event& e = add(Event::Kind::call, call.started_ns, call.port);
        const std::string name(call.name());
        std::string args;
        for (std::size_t i = 0; i < call.args.size(); ++i) {
            if (i > 0) args += ", ";
            args += std::to_string(call.args[i]);
        }
        const bool returns = !returns_nothing(call);
        std::string meaning = returns ? result_meaning(name, static_cast<int>(call.result)) : std::string();
        // A meaning that only says the result is unknown is dropped rather than shown.
        if (meaning.starts_with("result of an unknown")) meaning.clear();
        e.text = name + "(" + args + ")";
        if (returns) e.text += " = " + std::to_string(call.result);
        if (!meaning.empty()) e.text += " " + meaning;
        // The duration is the call's end minus its start, for example 2500000 ns reads "2.500 ms".
        e.text += " in " + milliseconds(call.ended_ns - call.started_ns);
        e.fields.emplace_back("function", name);
        e.fields.emplace_back("meaning", meaning);
        if (returns) e.numbers.emplace_back("result", call.result);
        e.numbers.emplace_back("duration_ns", static_cast<std::int64_t>(call.ended_ns - call.started_ns));
        for (std::size_t i = 0; i < call.args.size(); ++i)
            e.numbers.emplace_back("arg" + std::to_string(i), call.args[i]);
        if (!call.sent.empty()) e.fields.emplace_back("sent", to_hex(call.sent));
        if (!call.received.empty()) e.fields.emplace_back("received", to_hex(call.received));
    }

    void written(const Call& call) {
        PortState& port = port_state(call.port);
        // One write may carry several frames: bytes collect until each kFrameEnd, and every end
        // byte closes a command.
        for (auto c : call.sent) {
            if (c != kFrameEnd) {
                keep(port.sent_text, c);
                continue;
            }
            // A new command makes any unfinished reply to the previous one stale, so it is
            // reported before the exchange number moves on.
            discard(call.port, call.started_ns, "a new command was sent");
            port.command = parse_frame(port.sent_text);
            port.sent_text.clear();
            ++port.frame;
            // Both times use the write's end, so latency and the first gap count from when the
            // command left.
            port.command_end_ns = call.ended_ns;
            port.last_byte_ns = call.ended_ns;
            Event& e = add(Event::Kind::command, call.started_ns, call.port);
            e.frame = port.frame;
            e.text = tag(port.frame) + "> " + describe_command(port.command);
            describe_frame(e, port.command);
            if (port.command.ok()) {
                // Only a well-formed command gets PDU details. The empty reply span means only the
                // command side is filled here.
                const ExchangePdus pdus = exchange_pdus(port.command, {});
                e.pdu = pdus.command;
                e.pdu_bytes = pdus.command_bytes;
                if (e.pdu == Event::Pdu::command_apdu) {
                    const Apdu apdu = split_apdu(e.pdu_bytes);
                    e.fields.emplace_back("instruction", instruction_name(port.command.reader_command(), apdu));
                    e.numbers.emplace_back("ins", apdu.ins);
                    e.numbers.emplace_back("p1", apdu.p1);
                    e.numbers.emplace_back("p2", apdu.p2);
                    e.numbers.emplace_back("p3", apdu.p3);
                }
            }
        }
        // A zero result is a failed write. The byte count comes from the third argument, or 0 when
        // there are fewer than three.
        if (!call.result) {
            Event& e = add(Event::Kind::timeout, call.started_ns, call.port);
            e.text = "write of " + std::to_string(call.args.size() > 2 ? call.args[2] : 0) + " bytes failed after " +
                     milliseconds(call.ended_ns - call.started_ns);
            e.numbers.emplace_back("waited_ns", static_cast<std::int64_t>(call.ended_ns - call.started_ns));
        }
    }

    void read(const Call& call) {
        PortState& port = port_state(call.port);
        for (auto c : call.received) {
            // The check uses the whole call's end time, so only the first byte of a read can raise
            // a gap, and only while a reply is partly assembled. With gap_ns at 50 ms, a read
            // ending 80 ms after the last byte gives one "80.000 ms" gap.
            if (!port.received_text.empty() && call.ended_ns - port.last_byte_ns > options_.gap_ns) {
                Event& e = add(Event::Kind::gap, call.ended_ns, call.port);
                e.frame = port.frame;
                e.text = tag(port.frame) + milliseconds(call.ended_ns - port.last_byte_ns) + " without a byte, after " +
                         std::to_string(port.received_text.size()) + " characters of the reply";
                e.numbers.emplace_back("gap_ns", static_cast<std::int64_t>(call.ended_ns - port.last_byte_ns));
                e.numbers.emplace_back("after_characters", static_cast<std::int64_t>(port.received_text.size()));
            }
            // Every byte updates this, the frame-end byte included, so later bytes of the same
            // read see no gap.
            port.last_byte_ns = call.ended_ns;
            if (c != kFrameEnd) {
                keep(port.received_text, c);
                continue;
            }
            reply(call, port);
        }
        // A zero result is a read timeout. It reports what this call received and how much of the
        // reply has been assembled so far.
        if (!call.result) {
            const std::int64_t wanted = call.args.size() > 2 ? call.args[2] : 0;
            Event& e = add(Event::Kind::timeout, call.started_ns, call.port);
            e.frame = port.frame;
            e.text = tag(port.frame) + "read of " + std::to_string(wanted) + " bytes timed out after " +
                     milliseconds(call.ended_ns - call.started_ns) + ", " + std::to_string(call.received.size()) +
                     " arrived" +
                     (port.received_text.empty()
                          ? ""
                          : " (" + std::to_string(port.received_text.size()) + " characters of a reply so far)");
            e.numbers.emplace_back("wanted", wanted);
            e.numbers.emplace_back("arrived", static_cast<std::int64_t>(call.received.size()));
            e.numbers.emplace_back("waited_ns", static_cast<std::int64_t>(call.ended_ns - call.started_ns));
        }
    }

    void reply(const Call& call, PortState& port) {
        // Replies are parsed with HexDigits::either_case, unlike commands. A reply that fails to
        // parse is shown with its raw characters and marked as refused.
        const ParsedFrame frame = parse_frame(port.received_text, HexDigits::either_case);
        Event& e = add(Event::Kind::reply, call.ended_ns, call.port);
        e.frame = port.frame;
        // Before any command on this port, command_end_ns is 0, so the latency is the read's end
        // time.
        e.numbers.emplace_back("latency_ns", static_cast<std::int64_t>(call.ended_ns - port.command_end_ns));
        if (!frame.ok()) {
            e.text =
                tag(port.frame) + "< bad reply: " + std::string(describe(frame.error)) +
                " (the card library refuses it): " + std::string(port.received_text.begin(), port.received_text.end());
            e.fields.emplace_back("error", std::string(describe(frame.error)));
            e.fields.emplace_back("library", "refused");
        } else {
            e.text = tag(port.frame) + "< " + describe_reply(port.command, frame.block);
            describe_frame(e, frame);
            // The reader status is block byte 2, or 0 when the block is too short.
            const std::uint8_t status = frame.block.size() > 2 ? frame.block[2] : 0;
            e.numbers.emplace_back("reader_status", status);
            // Only OK and card-error statuses count as accepted, the same split describe_reply
            // uses.
            const bool accepted = status == kStatusOk || status == kStatusCardError;
            e.fields.emplace_back("library", accepted ? "accepted" : "refused");
            if (port.command.ok()) {
                const ExchangePdus pdus = exchange_pdus(port.command, frame.block);
                e.pdu = pdus.reply;
                e.pdu_bytes = pdus.reply_bytes;
                // The status word packs the last two response bytes as SW1 times 256 plus SW2, for
                // example 90 00 gives 36864.
                if (e.pdu == Event::Pdu::response_apdu && e.pdu_bytes.size() >= 2) {
                    const std::uint8_t sw1 = e.pdu_bytes[e.pdu_bytes.size() - 2];
                    const std::uint8_t sw2 = e.pdu_bytes.back();
                    const StatusMeaning meaning = status_meaning(sw1, sw2);
                    e.numbers.emplace_back("sw", sw1 << 8 | sw2);
                    e.fields.emplace_back("sw_meaning", meaning.text);
                    // meaning.kind is cast to index this table, so the order of the kinds must
                    // match these names.
                    static constexpr const char* kClasses[] = {"success", "response available", "warning", "refusal"};
                    e.fields.emplace_back("sw_class", kClasses[static_cast<int>(meaning.kind)]);
                    e.fields.emplace_back("data", to_hex(std::span(e.pdu_bytes).first(e.pdu_bytes.size() - 2)));
                }
            }
        }
        // Cleared after both good and bad replies, so the next reply starts empty.
        port.received_text.clear();
    }

    static void describe_frame(Event& e, const ParsedFrame& frame) {
        e.block = frame.block;
        e.fields.emplace_back("block", to_hex(frame.block));
        if (!frame.ok()) e.fields.emplace_back("error", std::string(describe(frame.error)));
        // Byte 2 of any block, command or reply, is recorded under reader_command when the block
        // has one.
        if (frame.block.size() > 2) e.numbers.emplace_back("reader_command", frame.block[2]);
    }

    // Nothing is reported for an untracked port or when no reply is partly assembled. Otherwise
    // the partial characters are shown and dropped, and the port's other state is kept.
    void discard(int port_number, std::uint64_t at_ns, const char* why) {
        const auto found = ports_.find(port_number);
        if (found == ports_.end()) return;
        PortState& port = found->second;
        if (port.received_text.empty()) return;
        Event& e = add(Event::Kind::incomplete, at_ns, port_number);
        e.frame = port.frame;
        e.text = tag(port.frame) + "reply abandoned after " + std::to_string(port.received_text.size()) +
                 " characters (" + why + "): " + std::string(port.received_text.begin(), port.received_text.end());
        e.fields.emplace_back("characters", std::string(port.received_text.begin(), port.received_text.end()));
        port.received_text.clear();
    }

    const DecodeOptions options_;
    Sink sink_;
    bool started_ = false;
    // Start time of the first call; all event times are measured from it.
    std::uint64_t origin_ = 0;
    std::uint64_t last_ns_ = 0;
    // Thread used when converting the current event's time to wall time.
    std::uint32_t thread_ = 0;
    WallClock clock_;
    std::map<int, PortState> ports_;
    std::uint64_t uses_ = 0;
    // The single event being built, and whether it still has to be sent to the sink.
    Event event_;
    bool pending_ = false;
};

std::string_view kind_name(Event::Kind kind) {
    switch (kind) {
        case Event::Kind::session: return "session";
        case Event::Kind::call: return "call";
        case Event::Kind::command: return "command";
        case Event::Kind::reply: return "reply";
        case Event::Kind::timeout: return "timeout";
        case Event::Kind::gap: return "gap";
        case Event::Kind::incomplete: return "incomplete";
        case Event::Kind::lost: return "lost";
        case Event::Kind::end: return "end";
    }
    // Reached only for a value outside the listed kinds.
    return "unknown";
}

// For card input or output, the command APDU is the whole payload, and the response APDU is the
// reply block after byte 3 when at least two bytes remain. For power-up, the bytes after byte 3
// are the ATR, and any other command gives no PDUs. A 5-byte card reply gives a 2-byte response
// holding only SW1 and SW2.
ExchangePdus exchange_pdus(const ParsedFrame& command, std::span<const std::uint8_t> reply_block) {
    ExchangePdus pdus;
    const std::uint8_t reader_command = command.reader_command();
    const auto rest = reply_block.size() > 3 ? reply_block.subspan(3) : std::span<const std::uint8_t>();
    if (reader_command == kReaderCardInput || reader_command == kReaderCardOutput) {
        pdus.command = Event::Pdu::command_apdu;
        pdus.command_bytes.assign(command.payload().begin(), command.payload().end());
        if (rest.size() >= 2) {
            pdus.reply = Event::Pdu::response_apdu;
            pdus.reply_bytes.assign(rest.begin(), rest.end());
        }
    } else if (reader_command == kReaderPowerUp && !rest.empty()) {
        pdus.reply = Event::Pdu::atr;
        pdus.reply_bytes.assign(rest.begin(), rest.end());
    }
    return pdus;
}

LineDecoder::LineDecoder(const DecodeOptions& options, Sink sink)
    : impl_(std::make_unique<Impl>(options, std::move(sink))) {}
LineDecoder::~LineDecoder() = default;
void LineDecoder::call(const spy::Call& call) { impl_->call(call); }
void LineDecoder::problem(const spy::Problem& problem) { impl_->problem(problem); }

std::vector<Event> decode_line(const spy::RecordFile& file, const DecodeOptions& options) {
    std::vector<Event> events;
    LineDecoder decoder(options, [&events](const Event& e) { events.push_back(e); });
    auto problem = file.problems.begin();
    // The loop runs one past the last call so that problems recorded after every call still reach
    // the decoder. Problems are taken in order, so they must be sorted by after_calls.
    for (std::size_t i = 0; i <= file.calls.size(); ++i) {
        for (; problem != file.problems.end() && problem->after_calls == i; ++problem)
            decoder.problem(problem->problem);
        if (i < file.calls.size()) decoder.call(file.calls[i]);
    }
    return events;
}

}  // namespace trace
