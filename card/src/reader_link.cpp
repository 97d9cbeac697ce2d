// Reader link: command blocks out as hex-text frames, replies back in, the
// reader-status rule, and card power.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "card_protocol.h"
#include "command_shapes.h"
#include "orvel.h"
#include "secure_wipe.h"
#include "serial_line.h"
#include "tarvex.h"

namespace orvel {
namespace {

using namespace protocol;

// A reply is accepted on reader status 0x00 or 0xE7, or when the card's
// first byte says a response is waiting (0x61), whatever the status.
bool reader_status_accepts(const unsigned char* reply) {
    const std::uint8_t status = reply[kReplyStatusOffset];
    return status == kReaderStatusOk || status == kReaderStatusAccepted ||
           reply[kReplyDataOffset] == kSw1ResponseAvailable;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A reply that begins with the block start is a block as ours are: LN counts
// the bytes after it less the check character, and the XOR of every byte,
// check character included, is 0. Such a reply carries its own proof of
// integrity, so a corrupted character, a lost or extra byte, or a character
// that is no hex digit (decoded as if it were one) is caught here instead
// of reaching the caller as data. Replies that do not begin with 0x60
// carry no such promise and are judged by the status rule alone.
bool sound_block(std::span<const char> text, std::span<const std::uint8_t> decoded) {
    if (decoded.empty() || decoded[0] != kBlockStart) return true;
    if (!std::ranges::all_of(text, is_hex_digit)) return false;
    if (decoded.size() < kMinSoundBlockBytes) return false;
    if (decoded[kLnOffset] != decoded.size() - kBlockBytesOutsideLn) return false;
    std::uint8_t check = 0;
    for (std::uint8_t b : decoded) check ^= b;
    return check == 0;
}

// Power up and down need reader status 0x00 itself, not just an accepted reply.
int power_exchange(int port, std::span<const std::uint8_t> block_bytes) {
    BlockBuffer block{};
    ReplyBuffer reply{};
    std::ranges::copy(block_bytes, block.begin());
    if (OrvelSendFrame(port, block.data(), static_cast<int>(block_bytes.size())) != 0) return 1;
    if (OrvelRcvFrame(port, reply.data()) != 0) return 2;
    return reply[kReplyStatusOffset] == kReaderStatusOk ? 0 : 3;
}

constexpr std::array<std::uint8_t, 6> kPowerUpBlock = {
    kBlockStart, 0x04, kReaderPowerUp, kPowerUpParameters[0], kPowerUpParameters[1], kPowerUpParameters[2]};
constexpr std::array<std::uint8_t, 4> kPowerDownBlock = {kBlockStart, 0x02, kReaderPowerDown, kPowerDownParameter};

}  // namespace
}  // namespace orvel

using namespace orvel::protocol;

int OrvelSendFrame(int port, unsigned char* block, int len) {
    if (block == nullptr || len < kMinBlockLength || len > kMaxBlockLength) return 1;

    std::array<char, kWorkBufferSize> text{};
    Make_1Byte_BCC(block, len);
    Ascii_To_HexStr(text.data(), block, len + 1);
    const std::size_t text_length = 2 * static_cast<std::size_t>(len + 1);
    text[text_length] = static_cast<char>(kFrameTerminator);

    // Whatever is still queued (a late reply to an earlier block) must not be
    // read as the answer to this one.
    orvel::SerialLine& line = orvel::serial_line();
    line.clear_received(port);
    const bool written =
        line.write(port, std::span(reinterpret_cast<const unsigned char*>(text.data()), text_length + 1));
    // The text is the block again, key material included: only what was
    // written of it needs wiping.
    orvel::secure_wipe(text.data(), text_length + 1);
    return written ? 0 : 1;
}

int OrvelRcvFrame(int port, unsigned char* reply) {
    // Nowhere to decode to: the reply is left on the line, unread.
    if (reply == nullptr) return 1;
    std::array<char, kWorkBufferSize> text{};
    std::size_t count = 0;    // characters kept before the terminator
    std::size_t dropped = 0;  // characters of an overlong reply drained and dropped
    int failed_reads = 0;

    orvel::SerialLine& line = orvel::serial_line();
    for (;;) {
        unsigned char byte = 0;
        if (!line.read(port, std::span(&byte, 1))) {
            // The allowance covers the whole reply, not each character.
            if (++failed_reads > kFailedReadsAllowed) return 1;
            continue;
        }
        if (byte == kFrameTerminator) break;
        if (count < kMaxReplyCharacters) {
            text[count++] = static_cast<char>(byte);
        } else if (++dropped >= kMaxDrainedCharacters) {
            return 1;
        }
    }
    // An overlong reply or a half byte is no frame; nothing is written.
    if (dropped > 0 || count % 2 != 0) return 1;

    // Decoded and judged here first: a reply that is no sound block leaves
    // the caller's buffer as it was.
    std::array<std::uint8_t, kReplyBufferSize> decoded{};
    HexStr_To_Ascii(decoded.data(), text.data(), static_cast<int>(count));
    const std::size_t length = count / 2;
    if (!orvel::sound_block(std::span(text).first(count), std::span(decoded).first(length))) return 1;
    std::copy_n(decoded.begin(), length + 1, reply);  // the bytes and the zero byte after them
    // Without a status byte there is nothing to judge: never fall back on
    // whatever the buffer held before.
    if (count / 2 < kMinReplyBytes) return 2;
    return orvel::reader_status_accepts(reply) ? 0 : 2;
}

int Gcr400PowerOn(int port) { return orvel::power_exchange(port, orvel::kPowerUpBlock); }

int Gcr400PowerOff(int port) { return orvel::power_exchange(port, orvel::kPowerDownBlock); }
