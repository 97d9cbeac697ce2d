// The reader's block formats as the driver uses them: command blocks built
// from APDUs, and the card's answer or the ATR taken out of a reply block.
// Pure functions; the exchange itself is the card library's
// (OrvelSendFrame, OrvelRcvFrame).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include <orvel_common/reader_wire.h>

namespace ifd {

// The reader's wire: blocks, reader commands, status, the debit's layout.
using namespace orvel::wire;
inline constexpr std::uint8_t kReaderStatusOk = kStatusOk;

// The card's debit (kInsDebit, kDebitApduSize): CLA, INS 34, P1, the amount's three bytes (most
// significant first) where P2, P3 and the first data byte stand, and four
// data bytes; ten bytes in all, as OrvelDebit sends them. Read as an ISO
// case they make no sense: an amount whose middle byte is 04 looks like case
// 4 with Lc 4 (1024 to 1279 would lose the last data byte), an amount 0 or
// a multiple of 65536 with the first data byte 01 or 03 like an
// extended-length APDU.

inline constexpr std::size_t kMaxCarriedApdu = kMaxBlockLength - kBlockHeaderSize;  // 123: Lc 118 at most
// The reply buffer holds a reply block and OrvelRcvFrame's 0x00.
inline constexpr std::size_t kReplyBufferSize = kMaxReplyBytes + 1;

// OrvelSendFrame writes the check character and a 0x00 behind the block.
using BlockBuffer = std::array<std::uint8_t, kMaxBlockLength + 2>;
using ReplyBuffer = std::array<std::uint8_t, kReplyBufferSize>;

struct CommandBlock {
    BlockBuffer bytes{};
    std::size_t length = 0;
    std::span<std::uint8_t> block() { return std::span(bytes).first(length); }
};

// Why an APDU is not sent: fewer than the four header bytes, an
// extended-length APDU (T=0 carries short ones only), or more than one
// block or one reply can carry.
enum class ApduRefusal { malformed, extended_length, too_long };

// The command block of an APDU. The card gets the APDU's bytes as they
// stand, in a card-input exchange, unless the APDU is exactly one of ISO
// 7816-4's short cases, which T=0 carries in its own way:
//   case 1  CLA INS P1 P2               card-input with P3 00;
//   case 2  CLA INS P1 P2 Le            card-output with Le;
//   case 3  CLA INS P1 P2 Lc data       card-input, as it stands;
//   case 4  CLA INS P1 P2 Lc data Le    card-input without Le: the card
//           answers 61xx and the sender fetches the data with GET RESPONSE.
// Bytes that fit no case (Lc disagreeing with the length, P3 00 followed by
// bytes that are no extended-length APDU) go as they stand. So does the
// card's debit, whatever its bytes read like: it is laid out in the card's
// own way (see kDebitApduSize).
std::variant<CommandBlock, ApduRefusal> command_block(std::span<const std::uint8_t> apdu);

// The power blocks: up 60 04 6E 02 00 00, down 60 02 4D 00.
CommandBlock power_up_block();
CommandBlock power_down_block();

// Why a reply gives no answer. The first three follow OrvelRcvFrame's
// results; a malformed reply is an accepted one whose layout makes no sense
// (no 0x60 start, an LN that leaves no room for SW1 SW2 or runs past the
// reply).
enum class ReplyFault { send_failed, no_reply, refused, malformed };

// The card's answer (its data, then SW1 SW2) from a reply block that
// OrvelRcvFrame judged with `received` (0 accepted, 1 none, 2 refused).
std::variant<std::span<const std::uint8_t>, ReplyFault> card_answer(int received, std::span<const std::uint8_t> reply);

// Whether a power-down reply reports the card unpowered: nothing, or why
// not. Powering needs reader status 0x00 itself, as Gcr400PowerOff has it:
// another accepted status is `refused`.
std::optional<ReplyFault> power_down_fault(int received, std::span<const std::uint8_t> reply);

// The ATR as the reader gives it: the bytes after the reader status of a
// power-up reply, none or any number (check_atr judges them). As for the
// power-down, the reader status must be 0x00.
std::variant<std::span<const std::uint8_t>, ReplyFault> power_up_atr(int received, std::span<const std::uint8_t> reply);

}  // namespace ifd
