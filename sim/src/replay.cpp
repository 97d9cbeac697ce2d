#include "sim/replay.h"

#include <trace/frame_text.h>
#include <trace/record_reader.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "sim/card.h"
#include "sim/frame.h"

namespace sim {

namespace {

using trace::spy::Call;
using trace::spy::Function;

// Characters that arrived this close to the first of a piece go out with it.
constexpr std::chrono::nanoseconds kMergeWindow = std::chrono::milliseconds(5);

std::chrono::nanoseconds since(std::uint64_t from_ns, std::uint64_t at_ns) {
    return std::chrono::nanoseconds(at_ns > from_ns ? static_cast<std::int64_t>(at_ns - from_ns) : 0);
}

// "#3 > card-input  SELECT FILE ...": the request as `orvel trace` shows it.
std::string describe_request(std::size_t number, std::span<const std::uint8_t> request) {
    auto text = request;
    if (!text.empty() && text.back() == trace::kFrameEnd) text = text.first(text.size() - 1);
    char tag[32];
    std::snprintf(tag, sizeof tag, "#%zu > ", number);
    return tag + trace::describe_command(trace::parse_frame(text));
}

class FileSource final : public trace::spy::RecordSource {
public:
    explicit FileSource(const std::string& path) : file_(path, std::ios::binary), path_(path) {}
    bool is_open() const { return file_.is_open(); }
    std::size_t read(std::span<std::uint8_t> into) override {
        file_.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
        return static_cast<std::size_t>(file_.gcount());
    }
    std::string error() const override { return file_.bad() ? "reading " + path_ + " failed" : std::string(); }

private:
    std::ifstream file_;
    std::string path_;
};

}  // namespace

std::string_view describe(ReplyEnding ending) {
    switch (ending) {
        case ReplyEnding::complete: return "reply";
        case ReplyEnding::silence: return "no reply";
        case ReplyEnding::cut: return "reply cut short";
        case ReplyEnding::hang_up: return "hang-up";
    }
    return "unknown";
}

void ScriptBuilder::call(const Call& call) {
    ++calls_;
    // Transfers the library made within another call (nested) moved
    // characters on the line as well: taken like the decoder takes them.
    if (call.kind != trace::spy::RecordKind::call) return;
    if (!wanted_ && call.is(Function::COM_Write) && !call.sent.empty()) wanted_ = call.port;
    if (!wanted_ || call.port != *wanted_) return;
    if ((call.flags & trace::spy::kNested) != 0) last_nested_ns_ = call.started_ns;
    if (call.is(Function::COM_Initialize)) {
        if (call.args.size() >= 6) read_timeout_ms_ = call.args[5];
    } else if (call.is(Function::COM_Setting)) {
        // Applied to the open port (1): its T holds from there on.
        if (call.result == 1 && call.args.size() >= 6) read_timeout_ms_ = call.args[5];
    } else if (call.is(Function::COM_Write)) {
        written(call);
    } else if (call.is(Function::COM_Read)) {
        read(call);
    } else if (call.is(Function::ACK_Check)) {
        acknowledged(call);
    } else if (call.is(Function::COM_RxBuffer_Clear) && call.result == 0) {
        // A purge refused on an open port: the line went away under it.
        hung_up(call.started_ns);
    }
}

void ScriptBuilder::written(const Call& call) {
    if (call.result == 0) {
        // A write refused: the line hung up after the last reply began.
        hung_up(call.started_ns);
        request_text_.clear();
        return;
    }
    for (const auto c : call.sent) {
        if (request_text_.size() < 2 * kMaxFrameBytes + 64) request_text_.push_back(c);
        if (c != kFrameEnd) continue;
        close_exchange();
        RecordedExchange exchange;
        exchange.number = script_.exchanges.size() + 1;
        exchange.offset = call.offset;
        exchange.call = calls_;
        exchange.request = std::move(request_text_);
        request_text_.clear();
        current_ = std::move(exchange);
        request_end_ns_ = call.ended_ns;
        timed_out_ = false;
        hung_up_ = false;
    }
}

void ScriptBuilder::read(const Call& call) {
    if (!current_) return;
    if (!call.received.empty()) {
        // A failed read's characters came some time before it gave up: as
        // early as it began, so that the application has them before its
        // own time-out.
        const auto at = since(request_end_ns_, call.result != 0 ? call.ended_ns : call.started_ns);
        auto& pieces = current_->reply;
        if (!pieces.empty() && !timed_out_ && at - pieces.back().after < kMergeWindow) {
            pieces.back().bytes.insert(pieces.back().bytes.end(), call.received.begin(), call.received.end());
        } else {
            const auto floor = pieces.empty() ? std::chrono::nanoseconds(0) : pieces.back().after;
            pieces.push_back({std::max(at, floor), Bytes(call.received.begin(), call.received.end()), timed_out_});
        }
        timed_out_ = false;
    }
    if (call.result == 0) {
        timed_out_ = true;
        // A read that failed in less than half its time-out did not time
        // out: the line went away.
        const std::int64_t count = call.args.size() >= 3 ? call.args[2] : 1;
        if (since(call.started_ns, call.ended_ns) < read_timeout(count) / 2) hung_up(call.ended_ns);
    }
}

std::chrono::nanoseconds ScriptBuilder::read_timeout(std::int64_t count) const {
    return std::chrono::milliseconds(500 * count + std::max<std::int64_t>(read_timeout_ms_, 0));
}

void ScriptBuilder::acknowledged(const Call& call) {
    // The reads and writes ACK_Check makes are in the record when the
    // library's own calls pass through the spy (nested, recorded before the
    // call that made them). Those of the Windows DLL do not: its calls
    // within itself never reach the spy, so the record holds ACK_Check
    // alone, with the message it sends again and the answer of its last
    // attempt. What the line did is rebuilt from them and the call's
    // length: each attempt that found nothing took a whole read time-out,
    // the others got a byte at once. No answer at all: one read failing
    // over the whole call (a hang-up when that was short). Otherwise the
    // attempts that timed out first, then the acknowledgement; or the wrong
    // answer, the message sent again after each, for the attempts left.
    if (last_nested_ns_ && *last_nested_ns_ >= call.started_ns) return;
    // Refused before reading or writing: no answer buffer, or no message to send again.
    if (call.args.size() >= 4 && (call.args[2] == 0 || (call.args[1] == 0 && call.args[3] > 0))) return;
    const std::uint8_t answer = call.received.empty() ? 0 : call.received[0];
    Call read_call;
    read_call.port = call.port;
    read_call.offset = call.offset;
    read_call.args = {call.port, 0, 1};
    read_call.function = static_cast<std::uint8_t>(Function::COM_Read);
    if (call.result == 0 && answer == 0) {
        read_call.started_ns = call.started_ns;
        read_call.ended_ns = call.ended_ns;
        read(read_call);
        return;
    }
    constexpr std::int64_t kAttempts = 3;
    const auto timeout = read_timeout(1);
    const std::int64_t timed_out =
        std::min<std::int64_t>(since(call.started_ns, call.ended_ns) / timeout, kAttempts - 1);
    const auto timeout_ns = static_cast<std::uint64_t>(timeout.count());
    std::uint64_t at_ns = call.started_ns;
    for (std::int64_t i = 0; i < timed_out; ++i) {
        read_call.started_ns = at_ns;
        at_ns += timeout_ns;
        read_call.ended_ns = at_ns;
        read(read_call);
    }
    read_call.result = 1;
    read_call.received = {answer};
    if (call.result != 0) {
        read_call.started_ns = read_call.ended_ns = call.ended_ns;
        read(read_call);
        return;
    }
    read_call.started_ns = read_call.ended_ns = at_ns;
    Call write_call = read_call;
    write_call.function = static_cast<std::uint8_t>(Function::COM_Write);
    write_call.args = {call.port, 0, static_cast<std::int64_t>(call.sent.size())};
    write_call.received.clear();
    write_call.sent = call.sent;
    for (std::int64_t i = timed_out; i < kAttempts; ++i) {
        read(read_call);
        if (!call.sent.empty()) written(write_call);
    }
}

void ScriptBuilder::hung_up(std::uint64_t at_ns) {
    if (!current_ || hung_up_) return;
    hung_up_ = true;
    current_->hang_up_after = since(request_end_ns_, at_ns);
}

void ScriptBuilder::close_exchange() {
    if (!current_) return;
    RecordedExchange& exchange = *current_;
    if (hung_up_) {
        exchange.ending = ReplyEnding::hang_up;
    } else if (exchange.reply.empty()) {
        exchange.ending = ReplyEnding::silence;
    } else {
        exchange.ending = exchange.reply.back().bytes.back() == kFrameEnd ? ReplyEnding::complete : ReplyEnding::cut;
    }
    script_.exchanges.push_back(std::move(exchange));
    current_.reset();
}

void ScriptBuilder::problem(const trace::spy::Problem& problem) { script_.problems.push_back(problem.text()); }

ReplayScript ScriptBuilder::finish() {
    close_exchange();
    script_.port = wanted_.value_or(-1);
    return std::move(script_);
}

ReplayScript script_from_record(const trace::spy::RecordFile& file, std::optional<int> port) {
    ScriptBuilder builder(port);
    auto problem = file.problems.begin();
    for (std::size_t i = 0; i <= file.calls.size(); ++i) {
        for (; problem != file.problems.end() && problem->after_calls == i; ++problem)
            builder.problem(problem->problem);
        if (i < file.calls.size()) builder.call(file.calls[i]);
    }
    return builder.finish();
}

ReplayScript script_from_file(const std::string& path, std::optional<int> port) {
    std::error_code kind_error;
    if (std::filesystem::is_directory(path, kind_error))
        throw std::runtime_error(path + " is a directory, not a record");
    FileSource source(path);
    if (!source.is_open()) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    trace::spy::RecordReader reader(source);
    if (!reader.read_header()) {
        std::string problem = path + ": " + reader.header_problem();
        // The decoded text of --trace is the likeliest file given by mistake.
        if (problem.find("not a spy record") != std::string::npos) {
            problem +=
                "; a replay needs the record `orvel spy --record FILE -- PROGRAM` writes (the text of "
                "`orvel --trace` or `orvel-sim --trace` is for reading)";
        }
        throw std::runtime_error(problem);
    }
    ScriptBuilder builder(port);
    reader.read_to_end([&](const trace::spy::Call& call) { builder.call(call); },
                       [&](const trace::spy::Problem& problem) { builder.problem(problem); });
    return builder.finish();
}

Replayer::Replayer(ReplayScript script, DivergenceMode mode, std::optional<AuthKey> key)
    : script_(std::move(script)), mode_(mode), key_(key) {}

namespace {

// The APDU of a card-input frame (characters, terminator included).
std::optional<Bytes> card_input_apdu(std::span<const std::uint8_t> request) {
    if (request.empty() || request.back() != kFrameEnd) return std::nullopt;
    const ParsedFrame frame = parse_frame(request.first(request.size() - 1));
    if (!frame.ok() || frame.reader_command() != kReaderCardInput) return std::nullopt;
    return Bytes(frame.payload().begin(), frame.payload().end());
}

constexpr std::uint8_t kInsSelectKeyFile = 0x28;
constexpr std::size_t kApduHeader = 5;
constexpr std::size_t kChallengeBytes = 8;
constexpr std::size_t kCryptogramBytes = 4;
constexpr std::size_t kCardRandomBytes = 8;

}  // namespace

bool Replayer::fresh_challenge(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> received) {
    const auto a = card_input_apdu(expected);
    const auto b = card_input_apdu(received);
    if (!a || !b || a->size() != kApduHeader + kChallengeBytes || b->size() != a->size()) return false;
    if ((*a)[1] != kInsSelectKeyFile) return false;
    return std::equal(a->begin(), a->begin() + kApduHeader, b->begin());
}

const RecordedExchange* Replayer::with_new_cryptogram(const RecordedExchange& exchange) {
    if (!pending_challenge_ || !key_) return &exchange;
    // The recorded reply, whole and sound: 60 LN 00, cryptogram, card random, SW, check character.
    Bytes characters;
    for (const auto& piece : exchange.reply)
        characters.insert(characters.end(), piece.bytes.begin(), piece.bytes.end());
    if (characters.empty() || characters.back() != kFrameEnd) return &exchange;
    const ParsedFrame reply =
        parse_frame(std::span(characters).first(characters.size() - 1), trace::HexDigits::either_case);
    constexpr std::size_t kDataAt = 3;
    if (!reply.ok() || reply.block.size() != kDataAt + kCryptogramBytes + kCardRandomBytes + 2 ||
        reply.block[2] != kStatusOk) {
        return &exchange;
    }
    Block8 card_random{};
    std::copy_n(reply.block.begin() + kDataAt + kCryptogramBytes, kCardRandomBytes, card_random.begin());
    const KeyFileAnswer answer = answer_key_file_selection(card_random, *pending_challenge_, key_->a, key_->b);
    pending_challenge_.reset();
    Bytes block = reply.block;
    std::copy(answer.cryptogram.begin(), answer.cryptogram.end(), block.begin() + kDataAt);
    std::uint8_t check = 0;
    for (const auto b : block) check ^= b;
    block.push_back(check);
    const Bytes wire = encode_wire(block);
    if (wire.size() != characters.size()) return &exchange;
    // The same characters at the same times, the new ones in place of the old.
    rewritten_ = exchange;
    std::size_t at = 0;
    for (auto& piece : rewritten_.reply) {
        for (auto& c : piece.bytes) c = wire[at++];
    }
    return &rewritten_;
}

Replayer::Answer Replayer::answer(std::span<const std::uint8_t> request) {
    ++frames_;
    Answer answer;
    if (diverged_ && mode_ != DivergenceMode::next) {
        answer.source = mode_ == DivergenceMode::model ? Source::model : Source::nothing;
        return answer;
    }
    const bool left = next_ < script_.exchanges.size();
    const RecordedExchange* expected = left ? &script_.exchanges[next_] : nullptr;
    if (expected && std::ranges::equal(expected->request, request)) {
        ++next_;
        answer.source = Source::recorded;
        answer.exchange = with_new_cryptogram(*expected);
        return answer;
    }
    if (expected && key_ && fresh_challenge(expected->request, request)) {
        // The application drew another challenge: the card's cryptogram for
        // it comes with the reply that carries the recorded one.
        const auto apdu = card_input_apdu(request);
        Block8 challenge{};
        std::copy_n(apdu->begin() + kApduHeader, kChallengeBytes, challenge.begin());
        pending_challenge_ = challenge;
        ++next_;
        answer.source = Source::recorded;
        answer.exchange = with_new_cryptogram(*expected);
        return answer;
    }
    diverged_ = true;
    Divergence divergence;
    divergence.frame = frames_;
    divergence.received.assign(request.begin(), request.end());
    char where[160];
    if (expected) {
        divergence.expected = *expected;
        std::snprintf(where, sizeof where,
                      "replay diverged at frame %zu of port %d (record offset %llu, call %zu): ", frames_, script_.port,
                      static_cast<unsigned long long>(expected->offset), expected->call);
        divergence.text = std::string(where) + "expected " + describe_request(expected->number, expected->request) +
                          "; received " + describe_request(frames_, request);
    } else {
        std::snprintf(where, sizeof where,
                      "replay diverged at frame %zu of port %d: the record holds only %zu: ", frames_, script_.port,
                      script_.exchanges.size());
        divergence.text = std::string(where) + "received " + describe_request(frames_, request);
    }
    answer.divergence = std::move(divergence);
    if (mode_ == DivergenceMode::model) {
        answer.source = Source::model;
    } else if (mode_ == DivergenceMode::next && expected) {
        ++next_;
        answer.source = Source::recorded;
        answer.exchange = expected;
    }
    return answer;
}

ScriptedReply Replayer::scripted(const Answer& answer, bool no_delay) {
    ScriptedReply reply;
    if (answer.divergence) reply.note = answer.divergence->text;
    if (answer.source != Source::recorded || answer.exchange == nullptr) return reply;
    std::chrono::nanoseconds shift{0};  // the pauses dropped so far
    std::chrono::nanoseconds last{0};
    for (const auto& piece : answer.exchange->reply) {
        if (no_delay && !piece.after_timeout) shift += piece.after - last;
        last = piece.after;
        reply.pieces.push_back({piece.after - shift, piece.bytes});
    }
    reply.hang_up = answer.exchange->ending == ReplyEnding::hang_up;
    if (reply.hang_up) {
        reply.hang_up_at = no_delay ? (reply.pieces.empty() ? std::chrono::nanoseconds(0) : reply.pieces.back().at)
                                    : std::max(answer.exchange->hang_up_after, last);
    }
    return reply;
}

}  // namespace sim
