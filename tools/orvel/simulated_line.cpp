/*
 * Feeds the tool's frame listing from the built-in simulator. The constructor builds a simulator
 * for one port, optionally paced at a baud rate. take_frames drains the frames the simulator
 * recorded into TracedFrame pairs (the command sent, then the reply as the library received it)
 * and keeps running counts of exchanges and bytes. set_card_answer fills in the status word and
 * data when a reply carries a response APDU.
 */
#include "simulated_line.h"

#include <trace/line_decoder.h>

namespace orvel::tool {

void set_card_answer(TracedFrame& reply, const trace::ParsedFrame& command, std::span<const std::uint8_t> block) {
    const trace::ExchangePdus pdus = trace::exchange_pdus(command, block);
    // A reply that is not a response APDU, or that is shorter than the two status bytes, leaves
    // the frame untouched.
    if (pdus.reply != trace::Event::Pdu::response_apdu || pdus.reply_bytes.size() < 2) return;
    const std::size_t n = pdus.reply_bytes.size();
    // The last two bytes form the status word and the rest is data: 6F 10 90 00 gives sw 0x9000
    // and data 6F 10.
    reply.sw = static_cast<std::uint16_t>(pdus.reply_bytes[n - 2] << 8 | pdus.reply_bytes[n - 1]);
    reply.response_data.assign(pdus.reply_bytes.begin(), pdus.reply_bytes.end() - 2);
}

SimulatedLine::SimulatedLine(int port, unsigned pace_baud) {
    sim::SimulatorOptions options;
    // The caller passes the line's baud with --pace and 0 without it.
    options.baud = pace_baud;
    simulator_ = std::make_unique<sim::Simulator>(std::move(options));
    simulator_->map_port(port);
}

std::vector<TracedFrame> SimulatedLine::take_frames() {
    // The simulator records a frame before it writes the reply, so every
    // exchange the library has finished is already here.
    std::vector<sim::FrameRecord> records = simulator_->frames();
    // Clearing after copying hands each recorded exchange out once.
    simulator_->clear_frames();
    std::vector<TracedFrame> frames;
    for (const auto& record : records) {
        // The counters accumulate over every call and are never reset here.
        ++exchanges_;
        sent_bytes_ += record.raw.size();
        received_bytes_ += record.reply_wire.size();
        Bytes sent = record.parsed.block;
        frames.push_back({true, sent, sim::describe_frame_in(record.number, record.parsed), {}, {}});
        // An exchange without reply bytes adds only the command frame.
        if (!record.reply_wire.empty()) {
            TracedFrame reply{false,
                              record.reply_block,
                              sim::describe_reply(record.number, record.parsed, record.reply_block),
                              {},
                              {}};
            // What the library received, which a fault may have changed from what the reader built.
            Bytes wire = record.reply_wire;
            // The trailing frame-end byte is dropped before parsing the received reply.
            if (!wire.empty() && wire.back() == trace::kFrameEnd) wire.pop_back();
            const trace::ParsedFrame received = trace::parse_frame(wire, trace::HexDigits::either_case);
            // The card answer is decoded only when both the command and the received reply parse.
            if (received.ok() && record.parsed.ok()) set_card_answer(reply, record.parsed, received.block);
            frames.push_back(std::move(reply));
        }
    }
    return frames;
}

}  // namespace orvel::tool
