// The spy's record file: what the spy writes and the decoder reads.
//
// A file starts with a 16-byte header: the magic "TVXSPYRC", a 16-bit format
// version, the header's own size (16) and, from version 2, the region
// granule G (u32; 0 in version 1). Records follow. All numbers little-endian.
//
// A writer may copy records into a shared mapping of the file rather than
// write() them, so that recording costs no system call and what was copied
// outlives the process however it ends. Each process then appends into
// regions of its own that end on a multiple of G; where a record's length
// would stand, four zero bytes mean "nothing more was written here": the
// reader goes on at the next multiple of G. A record is copied length last,
// so one the process did not finish shows as that zero length with bytes
// after it. A writer that appends with write() never leaves such gaps.
//
// Record:
//   0  u32 length       the whole record, this field and the checksum included
//   4  u8  kind         RecordKind
//   5  u8  function     index in kFunctionNames (calls)
//   6  u8  flags        RecordFlag bits
//   7  u8  arg count    n, at most kMaxArgs
//   8  u64 started      CLOCK_MONOTONIC nanoseconds when the call began (the
//                       session record's args[1] dates them, see RecordKind)
//  16  u64 ended        ... when it returned
//  24  i32 port         the port argument, -1 for functions without one
//  28  u32 thread       the calling thread's id
//  32  i64 result       the function's result (0 for void, 0/1 for bool)
//  40  i64 args[n]      the integer arguments in order; a pointer as 0 (null) or 1
//      u32 sent length, the bytes the call took in (written to the line, or
//          a helper's input)
//      u32 received length, the bytes the call gave out (read from the line,
//          or a helper's output)
//      u32 checksum     over every byte before it: version 2 takes them as
//                       little-endian 64-bit words (the last one padded with
//                       zero bytes), h = (h ^ word) * 0x100000001B3 from
//                       0xCBF29CE484222325, and keeps the low half xor the high
//                       half; version 1 used 32-bit FNV-1a over the bytes
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace trace::spy {

inline constexpr std::array<std::uint8_t, 8> kMagic = {'T', 'V', 'X', 'S', 'P', 'Y', 'R', 'C'};
inline constexpr std::uint16_t kVersion = 2;
inline constexpr std::uint16_t kFirstVersion = 1;  // still read
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint32_t kRegionGranule = 1u << 16;
inline constexpr std::size_t kFixedSize = 40;  // up to the arguments
inline constexpr std::size_t kMinRecordSize = kFixedSize + 12;
inline constexpr std::size_t kMaxArgs = 8;
// Bytes kept of one call's data each way; a longer transfer is cut and flagged.
inline constexpr std::size_t kMaxDataBytes = 1u << 20;
inline constexpr std::size_t kMaxRecordSize = kMinRecordSize + 8 * kMaxArgs + 2 * kMaxDataBytes;

enum class RecordKind : std::uint8_t {
    call = 1,
    // A process began recording: args[0] its pid; args[1], when present,
    // the wall clock in nanoseconds since the Unix epoch (CLOCK_REALTIME;
    // on Windows the system time), read together with `started`: the
    // anchor from which a reader dates the process's monotonic times. A
    // session record with one argument (written before the anchor existed)
    // has none. sent holds the path of the real library, received the
    // program's path.
    session = 2,
};

enum RecordFlag : std::uint8_t {
    kNested = 1,       // made by the real library itself within another recorded call
    kTruncated = 2,    // data cut at kMaxDataBytes
    kPartialRead = 4,  // a failed read: received holds the bytes known to have arrived
};

// The 38 functions in the order of their numbers in a record.
// clang-format off
inline constexpr std::array<std::string_view, 38> kFunctionNames = {
    "COM_Initialize", "COM_Setting", "DCB_Clear", "DebugSetting", "Get_DebugFlag", "IsOpened",
    "GetCommHandle", "COM_Open", "COM_Close", "COM_Read", "COM_Write", "COM_RxBuffer_Clear",
    "COM_TxBuffer_Clear", "Get_RxBufferSize", "Get_TxBufferSize", "WaitRxEvent", "SetRxEvent",
    "ACK_Check", "Make_1Byte_BCC", "Make_2Byte_BCC", "Check_1Byte_BCC", "Check_2Byte_BCC",
    "Bcd_To_Ascii", "Ascii_To_HexStr", "Ascii_To_Bcd", "HexStr_To_Ascii", "make_crc_table",
    "make_crc32_table", "Make_CRC", "Check_CRC", "Make_CRC32", "Check_CRC32", "Make_CRC32Bin",
    "Check_CRC32Bin", "Byte_To_LongLSBMSB", "Byte_To_LongMSBLSB", "Long_To_ByteLSBMSB",
    "Long_To_ByteMSBLSB"};

enum class Function : std::uint8_t {
    COM_Initialize, COM_Setting, DCB_Clear, DebugSetting, Get_DebugFlag, IsOpened,
    GetCommHandle, COM_Open, COM_Close, COM_Read, COM_Write, COM_RxBuffer_Clear,
    COM_TxBuffer_Clear, Get_RxBufferSize, Get_TxBufferSize, WaitRxEvent, SetRxEvent,
    ACK_Check, Make_1Byte_BCC, Make_2Byte_BCC, Check_1Byte_BCC, Check_2Byte_BCC,
    Bcd_To_Ascii, Ascii_To_HexStr, Ascii_To_Bcd, HexStr_To_Ascii, make_crc_table,
    make_crc32_table, Make_CRC, Check_CRC, Make_CRC32, Check_CRC32, Make_CRC32Bin,
    Check_CRC32Bin, Byte_To_LongLSBMSB, Byte_To_LongMSBLSB, Long_To_ByteLSBMSB,
    Long_To_ByteMSBLSB,
};
// clang-format on

// Version 1's: 32-bit FNV-1a over the bytes.
inline constexpr std::uint32_t checksum_v1(std::span<const std::uint8_t> bytes) {
    std::uint32_t hash = 2166136261u;
    for (auto b : bytes) hash = (hash ^ b) * 16777619u;
    return hash;
}

// Little-endian fields: one load or store on a little-endian machine.
template <typename T>
inline void put_le(std::uint8_t* at, T v) {
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = 0; i < sizeof v; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    } else {
        std::memcpy(at, &v, sizeof v);
    }
}
template <typename T>
inline T get_le(const std::uint8_t* at) {
    T v = 0;
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = sizeof v; i > 0; --i) v = static_cast<T>(v << 8 | at[i - 1]);
    } else {
        std::memcpy(&v, at, sizeof v);
    }
    return v;
}
inline void put_u16(std::uint8_t* at, std::uint16_t v) { put_le(at, v); }
inline void put_u32(std::uint8_t* at, std::uint32_t v) { put_le(at, v); }
inline void put_u64(std::uint8_t* at, std::uint64_t v) { put_le(at, v); }
inline std::uint32_t get_u32(const std::uint8_t* at) { return get_le<std::uint32_t>(at); }
inline std::uint64_t get_u64(const std::uint8_t* at) { return get_le<std::uint64_t>(at); }

// The record checksum of version 2: eight bytes a step, so that it costs a
// recorded call little.
inline std::uint32_t checksum(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = 0xCBF29CE484222325u;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) hash = (hash ^ get_u64(bytes.data() + i)) * 0x100000001B3u;
    if (i < bytes.size()) {
        std::array<std::uint8_t, 8> tail{};
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(), tail.begin());
        hash = (hash ^ get_u64(tail.data())) * 0x100000001B3u;
    }
    return static_cast<std::uint32_t>(hash ^ hash >> 32);
}

inline std::array<std::uint8_t, kHeaderSize> file_header() {
    std::array<std::uint8_t, kHeaderSize> header{};
    for (std::size_t i = 0; i < kMagic.size(); ++i) header[i] = kMagic[i];
    put_u16(header.data() + 8, kVersion);
    put_u16(header.data() + 10, static_cast<std::uint16_t>(kHeaderSize));
    put_u32(header.data() + 12, kRegionGranule);
    return header;
}

}  // namespace trace::spy
