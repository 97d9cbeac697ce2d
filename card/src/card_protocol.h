// The reader's wire protocol and the card's instruction bytes, named once.
#pragma once

#include <cstddef>
#include <cstdint>

#include <orvel_common/reader_wire.h>

namespace orvel::protocol {

// The wire and the card's instruction bytes (orvel_common/reader_wire.h).
using wire::kApduHeaderSize;
using wire::kBlockHeaderSize;
using wire::kBlockStart;
using wire::kFrameTerminator;
using wire::kMaxReplyBytes;
using wire::kMaxReplyCharacters;
using wire::kPowerDownParameter;
using wire::kPowerUpParameters;
using wire::kReaderCardInput;
using wire::kReaderCardOutput;
using wire::kReaderPowerDown;
using wire::kReaderPowerUp;
using wire::kSw1ResponseAvailable;

using wire::kClaIso;
using wire::kClaProprietary;
using wire::kClaSecureMessaging;

using wire::kInsCreateFile;
using wire::kInsCredit;
using wire::kInsDebit;
using wire::kInsGetInfo;
using wire::kInsGetResponse;
using wire::kInsReadBalance;
using wire::kInsReadBinary;
using wire::kInsReadRecord;
using wire::kInsSelectFile;
using wire::kInsSelectKeyFile;
using wire::kInsSelectPurseKey;
using wire::kInsSetProtection;
using wire::kInsSetStatus;
using wire::kInsUpdateBinary;
using wire::kInsVerify;
using wire::kInsWriteBinary;

// ---- Command block -------------------------------------------------------
inline constexpr std::size_t kApduOffset = kBlockHeaderSize;
inline constexpr std::size_t kLnOffset = 1;
inline constexpr int kMinBlockLength = 1;
inline constexpr int kMaxBlockLength = static_cast<int>(wire::kMaxBlockLength);
// What OrvelSendFrame writes after a block: its check character and a 0x00.
inline constexpr std::size_t kBlockTrailerBytes = 2;
// Every block and reply is built in a buffer of this size on the stack.
inline constexpr std::size_t kWorkBufferSize = 256;

// ---- Reply ---------------------------------------------------------------
// The caller's reply buffer holds a reply's bytes and a 0x00.
inline constexpr std::size_t kReplyBufferSize = kMaxReplyBytes + 1;
// A reply that never brings its terminator is drained for at most this many
// characters, so a babbling line cannot hold the caller forever.
inline constexpr std::size_t kMaxDrainedCharacters = 4096;
// A reader tolerates one failed one-byte read per reply, not per character.
inline constexpr int kFailedReadsAllowed = 1;

inline constexpr std::size_t kReplyStatusOffset = 2;
inline constexpr std::size_t kReplyDataOffset = 3;
inline constexpr std::size_t kReplyFollowUpLeOffset = 4;  // SW2 of "0x61 Le"
inline constexpr std::size_t kMinReplyBytes = 3;          // header and reader status
// A reply block: block start, LN, what LN counts, the check character.
inline constexpr std::size_t kBlockBytesOutsideLn = 3;  // block start, LN, check character
inline constexpr std::size_t kMinSoundBlockBytes = kBlockBytesOutsideLn;

inline constexpr std::uint8_t kReaderStatusOk = wire::kStatusOk;
inline constexpr std::uint8_t kReaderStatusAccepted = wire::kStatusCardError;

// Fixed Le of the follow-up that fetches the key-file selection's answer.
inline constexpr std::uint8_t kKeyFileResponseLength = 0x0C;

// ---- MAC -----------------------------------------------------------------
inline constexpr std::size_t kMacTextLength = 16;  // 8 MAC bytes as hex text
inline constexpr std::size_t kMacBytes = 8;
inline constexpr std::size_t kMacSentOffset = 5;     // MAC bytes 5..7 go with the command
inline constexpr std::size_t kMacCheckedOffset = 0;  // MAC bytes 0..2 come back from the card
inline constexpr std::size_t kMacPartLength = 3;

// ---- Data limits ---------------------------------------------------------
// A card-output exchange carries at most 121 data bytes back.
inline constexpr int kMaxReadLength = static_cast<int>(wire::kMaxResponseData);

}  // namespace orvel::protocol
