// Replaying a spy record: the exchanges the record shows on one port (the
// request frame the application wrote, and the reply characters it read,
// when they arrived), and a replayer that answers each frame the
// application writes now with the recorded reply, reporting where the
// application parts from the record.
//
// Pure: no I/O but reading the record file; the simulator puts the
// answers on the line (SimulatorOptions::script).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <trace/spy_record.h>

#include "sim/bytes.h"
#include "sim/scripted_reply.h"

namespace sim {

// Characters the application read, and when: their delay after the end of
// the write of the request.
struct ReplyPiece {
    std::chrono::nanoseconds after{0};
    Bytes bytes;
    bool after_timeout = false;  // a read of the application timed out before these arrived
};

enum class ReplyEnding : std::uint8_t {
    complete,  // the reply's terminator arrived
    silence,   // not one character
    cut,       // characters but no terminator
    hang_up,   // the line was hung up: a read failed well before its time-out, or a later write or
               // queue purge on the port failed
};

std::string_view describe(ReplyEnding ending);

struct RecordedExchange {
    std::size_t number = 0;    // the request's number on its port, from 1 (as `orvel trace` numbers it)
    std::uint64_t offset = 0;  // file offset of the record of the write that ended the request
    std::size_t call = 0;      // that record's number among the record's calls, from 1
    Bytes request;             // the request's characters, terminator included
    std::vector<ReplyPiece> reply;
    ReplyEnding ending = ReplyEnding::silence;
    std::chrono::nanoseconds hang_up_after{0};  // hang_up: when the application saw it, after the request
};

struct ReplayScript {
    int port = -1;
    std::vector<RecordedExchange> exchanges;
    std::vector<std::string> problems;  // damaged or lost stretches of the record, in words
};

// Collects the exchanges of one port from the record's calls, in order.
// With no port given, the first port a request is written to is taken.
class ScriptBuilder {
public:
    explicit ScriptBuilder(std::optional<int> port = std::nullopt) : wanted_(port) {}
    void call(const trace::spy::Call& call);
    void problem(const trace::spy::Problem& problem);
    ReplayScript finish();

private:
    void written(const trace::spy::Call& call);
    void read(const trace::spy::Call& call);
    void acknowledged(const trace::spy::Call& call);
    // How long a read of `count` characters waits before it times out.
    std::chrono::nanoseconds read_timeout(std::int64_t count) const;
    void close_exchange();
    void hung_up(std::uint64_t at_ns);

    std::optional<int> wanted_;
    ReplayScript script_;
    std::size_t calls_ = 0;
    // T of the port's COM_Initialize or COM_Setting: a read of n bytes waits 500 n + T ms.
    std::int64_t read_timeout_ms_ = 0;
    Bytes request_text_;
    std::optional<RecordedExchange> current_;
    std::uint64_t request_end_ns_ = 0;
    bool timed_out_ = false;
    bool hung_up_ = false;
    std::optional<std::uint64_t> last_nested_ns_;  // when the last call made within another began
};

// The script of a record read whole.
ReplayScript script_from_record(const trace::spy::RecordFile& file, std::optional<int> port = std::nullopt);

// The script of a record file, read front to back. Throws
// std::runtime_error when the file cannot be read or holds no record.
ReplayScript script_from_file(const std::string& path, std::optional<int> port = std::nullopt);

enum class DivergenceMode : std::uint8_t {
    stop,   // answer nothing from the first divergence on
    model,  // the card model answers from the first divergence on
    next,   // each frame still gets the next recorded reply
};

struct Divergence {
    std::size_t frame = 0;  // the application's frame number on the port, from 1
    // The recorded request expected instead; unset when the record had no more.
    std::optional<RecordedExchange> expected;
    Bytes received;    // what the application wrote, terminator included
    std::string text;  // where, and both frames decoded as `orvel trace` decodes them
};

class Replayer {
public:
    enum class Source : std::uint8_t { recorded, model, nothing };
    struct Answer {
        Source source = Source::nothing;
        const RecordedExchange* exchange = nullptr;  // the recorded exchange answered from (recorded)
        std::optional<Divergence> divergence;        // set on the frame where one was found
    };

    // The authentication key of the recorded card: with it, a key-file
    // selection whose challenge differs from the recorded one (the
    // application draws a fresh one each time) is replayed, the card's
    // cryptogram computed for the new challenge from the recorded card random.
    struct AuthKey {
        Key8 a{};
        Key8 b{};
    };

    Replayer(ReplayScript script, DivergenceMode mode, std::optional<AuthKey> key = std::nullopt);

    // The answer to the next frame the application wrote (terminator included).
    Answer answer(std::span<const std::uint8_t> request);

    // The answer as timed characters for the line. no_delay drops the
    // recorded pauses, except those over which the application's read
    // timed out: they decide what the application saw.
    static ScriptedReply scripted(const Answer& answer, bool no_delay);

    const ReplayScript& script() const { return script_; }
    bool diverged() const { return diverged_; }
    std::size_t replayed() const { return next_; }  // recorded exchanges used so far

private:
    // True when both are key-file selections that differ in their challenge alone.
    static bool fresh_challenge(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> received);
    // The recorded exchange with its cryptogram computed for pending_challenge_,
    // when its reply carries one.
    const RecordedExchange* with_new_cryptogram(const RecordedExchange& exchange);

    ReplayScript script_;
    DivergenceMode mode_;
    std::optional<AuthKey> key_;
    std::optional<Block8> pending_challenge_;  // a fresh challenge whose cryptogram is still to come
    RecordedExchange rewritten_;
    std::size_t next_ = 0;
    std::size_t frames_ = 0;
    bool diverged_ = false;
};

}  // namespace sim
