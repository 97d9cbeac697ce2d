// The reader's block formats as the driver uses them: command blocks built
// from APDUs (the T=0 case split), and the card's answer or the ATR taken
// out of a reply block. Pure functions; the exchange itself is the card
// library's (OrvelSendFrame, OrvelRcvFrame).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace ifd {

inline constexpr std::uint8_t kBlockStart = 0x60;
inline constexpr std::uint8_t kReaderPowerUp = 0x6E;
inline constexpr std::uint8_t kReaderPowerDown = 0x4D;
inline constexpr std::uint8_t kReaderCardInput = 0xDA;   // CLA INS P1 P2 P3 and data to the card
inline constexpr std::uint8_t kReaderCardOutput = 0xDB;  // CLA INS P1 P2 Le, data from the card
inline constexpr std::uint8_t kReaderStatusOk = 0x00;

inline constexpr std::size_t kBlockHeaderSize = 3;  // block start, LN, reader command
inline constexpr std::size_t kApduHeaderSize = 5;   // CLA INS P1 P2 P3
inline constexpr std::size_t kMaxBlockLength = 126;
inline constexpr std::size_t kMaxCommandData = kMaxBlockLength - kBlockHeaderSize - kApduHeaderSize;  // 118
// A reply block holds at most 127 bytes: the header and status (3), the
// card's data, SW1 SW2 and the check character.
inline constexpr std::size_t kMaxReplyBytes = 127;
inline constexpr std::size_t kReplyBufferSize = kMaxReplyBytes + 1;          // and OrvelRcvFrame's 0x00
inline constexpr std::size_t kMaxResponseData = kMaxReplyBytes - 3 - 2 - 1;  // 121
inline constexpr std::size_t kMaxAtrSize = 33;

// OrvelSendFrame writes the check character and a 0x00 behind the block.
using BlockBuffer = std::array<std::uint8_t, kMaxBlockLength + 2>;
using ReplyBuffer = std::array<std::uint8_t, kReplyBufferSize>;

struct CommandBlock {
    BlockBuffer bytes{};
    std::size_t length = 0;
    std::span<std::uint8_t> block() { return std::span(bytes).first(length); }
};

// Why an APDU is not sent: not an APDU at all, an extended-length APDU
// (T=0 carries short ones only), or more than one block can carry.
enum class ApduRefusal { malformed, extended_length, too_long };

// The T=0 case split. Case 1 (header only) and case 3 (Lc and data) go as a
// card-input exchange, case 1 with P3 0x00; case 2 (Le only) as a
// card-output exchange; case 4 (Lc, data, Le) as the card-input exchange
// with Le dropped: the card answers 61xx and whoever sent the APDU fetches
// the data with GET RESPONSE.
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

struct Atr {
    std::array<std::uint8_t, kMaxAtrSize> bytes{};
    std::size_t length = 0;
    std::span<const std::uint8_t> view() const { return std::span(bytes).first(length); }
};

// The minimal ATR, reported when the reader's power-up reply carries none:
// direct convention, no interface bytes (so T=0), no historical bytes.
inline constexpr std::array<std::uint8_t, 2> kDefaultAtr = {0x3B, 0x00};

// The ATR from a power-up reply: the bytes after the reader status, when
// they look like one (2 to 33 bytes, starting with 3B or 3F); otherwise the
// default ATR. As for the power-down, the reader status must be 0x00.
std::variant<Atr, ReplyFault> power_up_atr(int received, std::span<const std::uint8_t> reply);

}  // namespace ifd
