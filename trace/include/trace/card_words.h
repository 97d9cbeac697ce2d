// What the bytes of a card exchange mean: instruction names, the fields of
// an APDU as the card library lays them out, and the card's status words
// SW1 SW2 with their ISO 7816-4 meanings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <orvel_common/reader_wire.h>

namespace trace {

// The card's instruction bytes and status words.
using namespace orvel::wire;

// The payload of a card exchange: CLA INS P1 P2 P3, then data. The debit
// block of this card carries its 3-byte amount where P2, P3 and the first
// data byte stand elsewhere.
struct Apdu {
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0, p3 = 0;
    std::span<const std::uint8_t> data;
    bool complete = false;  // at least the 5 header bytes
};
Apdu split_apdu(std::span<const std::uint8_t> payload);

// Whether this card-output exchange is the GET RESPONSE follow-up (INS C0,
// P1 P2 00 00) rather than the information read that shares its INS.
bool is_get_response(std::uint8_t reader_command, const Apdu& apdu);

// "SELECT FILE", "READ BINARY", ..., or "INS 5A" for an unknown one.
std::string instruction_name(std::uint8_t reader_command, const Apdu& apdu);

// How the card's answer counts.
enum class StatusClass : std::uint8_t {
    success,             // 90 00
    response_available,  // 61 xx: xx bytes wait for GET RESPONSE
    warning,             // 62 xx: done, with a warning (for example end of file reached)
    refusal,             // everything else: the card did not do it
};

struct StatusMeaning {
    StatusClass kind = StatusClass::refusal;
    std::string text;  // "file or application not found"
};

StatusMeaning status_meaning(std::uint8_t sw1, std::uint8_t sw2);
inline StatusMeaning status_meaning(std::uint16_t sw) {
    return status_meaning(static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw));
}

// "6A 82"
std::string status_text(std::uint16_t sw);

}  // namespace trace
