// The reader's wire protocol and the card's instruction bytes, named once
// for the card library, the reader driver, the decoder and the simulator.
//
// A frame on the line is the hex text of one block followed by 0x03. A block
// is 0x60, LN (the bytes that follow up to the check character), the reader
// command and its parameters, then the check character. A reply block
// carries the reader status, then the card's data and SW1 SW2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvel::wire {

// ---- Blocks and frames ---------------------------------------------------
inline constexpr std::uint8_t kBlockStart = 0x60;
inline constexpr std::uint8_t kFrameTerminator = 0x03;
inline constexpr std::size_t kBlockHeaderSize = 3;  // block start, LN, reader command
inline constexpr std::size_t kApduHeaderSize = 5;   // CLA INS P1 P2 P3
// LN of a command block: 2 * (126 + 1) + 1 = 255 bytes of frame on the line.
inline constexpr std::size_t kMaxBlockLength = 126;
// A reply frame holds at most 254 hex characters before its terminator: a
// block of 127 bytes with its check character.
inline constexpr std::size_t kMaxReplyCharacters = 254;
inline constexpr std::size_t kMaxReplyBytes = kMaxReplyCharacters / 2;
// Card data one reply carries at most: the reply less the header and
// reader status (3), SW1 SW2 (2) and the check character (1).
inline constexpr std::size_t kMaxResponseData = kMaxReplyBytes - 3 - 2 - 1;

// ---- Reader commands -----------------------------------------------------
inline constexpr std::uint8_t kReaderPowerUp = 0x6E;
inline constexpr std::uint8_t kReaderPowerDown = 0x4D;
inline constexpr std::uint8_t kReaderCardInput = 0xDA;   // CLA INS P1 P2 P3, data to the card
inline constexpr std::uint8_t kReaderCardOutput = 0xDB;  // CLA INS P1 P2 Le, data from the card
inline constexpr std::array<std::uint8_t, 3> kPowerUpParameters = {0x02, 0x00, 0x00};
inline constexpr std::uint8_t kPowerDownParameter = 0x00;

// ---- Reader status -------------------------------------------------------
// 0x00 and 0xE7 are what the card library accepts; the others are the
// reader's refusals of a frame.
inline constexpr std::uint8_t kStatusOk = 0x00;
inline constexpr std::uint8_t kStatusCardError = 0xE7;       // card answered other than 90 00 / 61 xx
inline constexpr std::uint8_t kStatusBadCheck = 0xF1;        // check character wrong
inline constexpr std::uint8_t kStatusBadLength = 0xF2;       // LN does not match the block
inline constexpr std::uint8_t kStatusBadText = 0xF3;         // odd length, not hex, too short/long, no 0x60
inline constexpr std::uint8_t kStatusUnknownCommand = 0xF4;  // reader command not known
inline constexpr std::uint8_t kStatusNotPowered = 0xF5;      // card exchange while the card is off
inline constexpr std::uint8_t kStatusBadParameters = 0xF6;   // payload too short for the reader command

// ---- The card's answer ---------------------------------------------------
inline constexpr std::uint16_t kSwSuccess = 0x9000;
inline constexpr std::uint8_t kSw1ResponseAvailable = 0x61;  // 61 xx: xx bytes wait for GET RESPONSE

// ---- Card commands -------------------------------------------------------
inline constexpr std::uint8_t kClaIso = 0x00;
inline constexpr std::uint8_t kClaSecureMessaging = 0x04;  // selects the MAC variant of a write
inline constexpr std::uint8_t kClaProprietary = 0x80;

inline constexpr std::uint8_t kInsSetProtection = 0x14;
inline constexpr std::uint8_t kInsVerify = 0x20;
inline constexpr std::uint8_t kInsSelectKeyFile = 0x28;
inline constexpr std::uint8_t kInsSelectPurseKey = 0x30;
inline constexpr std::uint8_t kInsReadBalance = 0x32;
inline constexpr std::uint8_t kInsDebit = 0x34;
inline constexpr std::uint8_t kInsCredit = 0x36;
inline constexpr std::uint8_t kInsSelectFile = 0xA4;
inline constexpr std::uint8_t kInsReadBinary = 0xB0;
inline constexpr std::uint8_t kInsReadRecord = 0xB2;
// GET RESPONSE (P1 P2 00 00) and the information read share their INS.
inline constexpr std::uint8_t kInsGetResponse = 0xC0;
inline constexpr std::uint8_t kInsGetInfo = 0xC0;
inline constexpr std::uint8_t kInsWriteBinary = 0xD0;
inline constexpr std::uint8_t kInsUpdateBinary = 0xD6;
inline constexpr std::uint8_t kInsSetStatus = 0xD8;
inline constexpr std::uint8_t kInsCreateFile = 0xE0;

// A key change writes two key records of 16 bytes with UPDATE BINARY under
// CLA 0x04: the first to P1 0x81 P2 0x00, the second to P1 0x00 P2 0x03;
// the card keeps each in its slot of the key file.
struct RecordTarget {
    std::uint8_t p1;
    std::uint8_t p2;
};
inline constexpr std::array<RecordTarget, 2> kKeyRecordTargets = {{{0x81, 0x00}, {0x00, 0x03}}};
inline constexpr std::size_t kKeyRecordBytes = 16;

// The debit's own layout: CLA, INS 34, P1, the amount's three bytes (most
// significant first) where P2, P3 and the first data byte stand, and four
// data bytes.
inline constexpr std::size_t kDebitApduSize = 10;

}  // namespace orvel::wire
