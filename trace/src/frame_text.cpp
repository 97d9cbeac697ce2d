/*
 * Turns parsed reader frames into one-line text for a trace. describe_command picks a layout by
 * reader command and splits card input/output payloads into APDU header fields. describe_reply
 * reads the reader status at byte 2 of the reply block and interprets the bytes after it against
 * the command it answers; for card exchanges it takes the last two bytes as the status word.
 * reader_status_text gives words for refusal statuses, and hex_byte formats single bytes for both.
 */
#include "trace/frame_text.h"

#include <algorithm>
#include <cstdio>

#include "trace/card_words.h"

namespace trace {

namespace {

// Formats one byte as two uppercase hex digits, for example 0x0A gives "0A". The four-character
// buffer holds the two digits plus the terminator.
std::string hex_byte(std::uint8_t b) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

}  // namespace

// Any status not listed gives an empty view. describe_reply relies on that emptiness to fall
// through to its normal layout.
std::string_view reader_status_text(std::uint8_t status) {
    switch (status) {
        case kStatusBadCheck: return "bad check character";
        case kStatusBadLength: return "LN does not match";
        case kStatusBadText: return "not a frame";
        case kStatusUnknownCommand: return "unknown reader command";
        case kStatusNotPowered: return "card not powered";
        case kStatusBadParameters: return "bad parameters";
        default: return "";
    }
}

// A frame that failed to parse is shown only by its error. Otherwise the reader command chooses
// the layout, and a command with no layout of its own prints its byte and the raw payload.
std::string describe_command(const ParsedFrame& frame) {
    if (!frame.ok()) return "bad frame: " + std::string(describe(frame.error));
    auto payload = frame.payload();
    switch (frame.reader_command()) {
        case kReaderPowerUp: return "power up " + to_hex(payload, " ");
        case kReaderPowerDown: return "power down " + to_hex(payload, " ");
        case kReaderCardInput:
        case kReaderCardOutput: {
            const bool input = frame.reader_command() == kReaderCardInput;
            std::string line = input ? "card-input  " : "card-output ";
            const Apdu apdu = split_apdu(payload);
            // When split_apdu finds the payload too short for a header, the raw payload is shown
            // instead of fields.
            if (!apdu.complete) return line + "short APDU " + to_hex(payload, " ");
            line += instruction_name(frame.reader_command(), apdu);
            line += " CLA " + hex_byte(apdu.cla) + " INS " + hex_byte(apdu.ins) + " P1 " + hex_byte(apdu.p1);
            if (apdu.ins == kInsDebit && input) {  // the debit block has no P2 / Lc
                // A block cut short has fewer than the amount's three bytes.
                line += " amount " + to_hex(payload.subspan(3, std::min<std::size_t>(3, payload.size() - 3)));
                // After CLA, INS, P1 and the three amount bytes, anything from payload byte 6 on
                // is data: a 9-byte payload shows amount bytes 3 to 5 and data bytes 6 to 8.
                if (payload.size() > 6) line += " data " + to_hex(payload.subspan(6));
                return line;
            }
            // P3 is labelled Lc when data goes to the card and Le when it comes back, so the label
            // follows the direction.
            line += " P2 " + hex_byte(apdu.p2) + (input ? " Lc " : " Le ") + hex_byte(apdu.p3);
            if (!apdu.data.empty()) line += " data " + to_hex(apdu.data);
            return line;
        }
        default: return "reader command " + hex_byte(frame.reader_command()) + " " + to_hex(payload, " ");
    }
}

std::string describe_reply(const ParsedFrame& command, std::span<const std::uint8_t> reply) {
    // Without byte 2 there is no status to show.
    if (reply.size() < 3) return "nothing";
    const std::uint8_t status = reply[2];
    auto rest = reply.subspan(3);
    std::string line = "status " + hex_byte(status);
    // Only statuses other than OK and card error are refusals. A bad command explains a refusal by
    // its own parse error; otherwise the status words do, and a refusal status without words falls
    // through to the normal layout.
    if (status != kStatusOk && status != kStatusCardError) {
        if (!command.ok()) return line + " (refused: " + std::string(describe(command.error)) + ")";
        const auto text = reader_status_text(status);
        if (!text.empty()) return line + " (refused: " + std::string(text) + ")";
    }
    // Without a well-formed command the reply cannot be read by reader command, so only the status
    // is shown.
    if (!command.ok()) return line;
    switch (command.reader_command()) {
        case kReaderPowerUp: return rest.empty() ? line : line + " ATR " + to_hex(rest);
        case kReaderCardInput:
        case kReaderCardOutput:
            // The last two bytes after the status are SW1 and SW2, and anything before them is
            // response data: rest 01 02 90 00 gives data from 01 02 and SW 90 00. Fewer than two
            // bytes add nothing.
            if (rest.size() >= 2) {
                if (rest.size() > 2) line += " data " + to_hex(rest.first(rest.size() - 2));
                const std::uint8_t sw1 = rest[rest.size() - 2];
                const std::uint8_t sw2 = rest[rest.size() - 1];
                line += " SW " + hex_byte(sw1) + " " + hex_byte(sw2) + " (" + status_meaning(sw1, sw2).text + ")";
            }
            return line;
        default: return rest.empty() ? line : line + " " + to_hex(rest);
    }
}

}  // namespace trace
