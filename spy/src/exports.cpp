// The 38 exports of the serial library: each forwards its call unchanged to
// the real library and records it.
#include <tarvex.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "call_record.h"
#include "real_library.h"

using tarvex_spy::CallRecord;
using trace::spy::Function;

// The real function of the same name, looked up once.
#define REAL(name) static const auto real = reinterpret_cast<decltype(&::name)>(tarvex_spy::real_symbol(#name))

namespace {

// Negative counts become 0, so no negative size turns into a huge size_t.
std::size_t positive(std::int64_t count) { return count > 0 ? static_cast<std::size_t>(count) : 0; }

// A byte count of a helper's contract, cut to what a record keeps (so no
// sum overflows a 32-bit size_t).
std::size_t bounded(std::uint64_t count) {
    // Capping at kMaxDataBytes + 1, not at kMaxDataBytes, still lets CallRecord::block see an
    // oversized count, cut it and set kTruncated. Cutting to exactly the limit would lose that
    // flag.
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, trace::spy::kMaxDataBytes + 1));
}

// clamp_count(-5, 127) gives 0 and clamp_count(300, 127) gives 127.
std::size_t clamp_count(int count, int most) { return static_cast<std::size_t>(std::clamp(count, 0, most)); }

}  // namespace

extern "C" {

void COM_Initialize(int port, int baud, int dataBits, char parity, char stopBits, int readTimeoutMs) {
    // The static real is resolved on the first call and before the record begins, so a missing
    // library aborts before any record is started.
    REAL(COM_Initialize);
    CallRecord r(Function::COM_Initialize, port);
    // parity and stopBits are recorded as their character codes, in argument order after port.
    for (int a : {port, baud, dataBits, static_cast<int>(parity), static_cast<int>(stopBits), readTimeoutMs}) r.arg(a);
    real(port, baud, dataBits, parity, stopBits, readTimeoutMs);
    // A void call has no result; done() stamps the end time so the record's duration leaves out
    // what the destructor does.
    r.done();
}

int COM_Setting(int port, int baud, int dataBits, char parity, char stopBits, int readTimeoutMs) {
    REAL(COM_Setting);
    CallRecord r(Function::COM_Setting, port);
    for (int a : {port, baud, dataBits, static_cast<int>(parity), static_cast<int>(stopBits), readTimeoutMs}) r.arg(a);
    // result() stamps the end time, stores the value widened to 64 bits and passes it back
    // unchanged.
    return r.result(real(port, baud, dataBits, parity, stopBits, readTimeoutMs));
}

void DCB_Clear(int port) {
    REAL(DCB_Clear);
    CallRecord r(Function::DCB_Clear, port);
    r.arg(port);
    real(port);
    r.done();
}

void DebugSetting(int port, int value) {
    REAL(DebugSetting);
    CallRecord r(Function::DebugSetting, port);
    r.arg(port);
    r.arg(value);
    real(port, value);
    r.done();
}

// The functions that take a port and nothing else.
#define PORT_ONLY(type, name)               \
    type name(int port) {                   \
        REAL(name);                         \
        CallRecord r(Function::name, port); \
        r.arg(port);                        \
        return r.result(real(port));        \
    }

// Each expansion records the port as its only argument and the return value, with no data blocks;
// bool returns are stored as 0 or 1.
PORT_ONLY(bool, Get_DebugFlag)
PORT_ONLY(bool, IsOpened)
PORT_ONLY(int, COM_Open)
PORT_ONLY(bool, COM_Close)
PORT_ONLY(int, COM_RxBuffer_Clear)
PORT_ONLY(int, COM_TxBuffer_Clear)
PORT_ONLY(uint32_t, Get_RxBufferSize)
PORT_ONLY(uint32_t, Get_TxBufferSize)
PORT_ONLY(bool, WaitRxEvent)
PORT_ONLY(int, SetRxEvent)

void* GetCommHandle(int port) {
    REAL(GetCommHandle);
    CallRecord r(Function::GetCommHandle, port);
    r.arg(port);
    void* handle = real(port);
    // The handle is recorded only as its integer value. The record's data blocks stay empty.
    r.result(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(handle)));
    return handle;
}

bool COM_Read(int port, unsigned char* buf, uint32_t count) {
    REAL(COM_Read);
    CallRecord r(Function::COM_Read, port);
    r.arg(port);
    r.arg(buf);
    r.arg(static_cast<std::int64_t>(count));
    // An explicitly empty in-block, so the buffer's contents are only ever recorded as data that
    // came out.
    r.sent(nullptr, 0);
    // A null buf takes no snapshot and records no bytes. Otherwise at most kMaxDataBytes + 1 bytes
    // are compared and recorded.
    const std::size_t kept = buf != nullptr ? bounded(count) : 0;
    // The buffer as it was: on a failed read, what changed is what arrived.
    unsigned char small[64];
    std::vector<unsigned char> large;
    unsigned char* before = small;
    if (kept > sizeof small) {
        large.resize(kept);
        before = large.data();
    }
    if (kept > 0) std::memcpy(before, buf, kept);
    // The end time is stamped before the comparison and copying, so they do not lengthen the
    // recorded call.
    const bool ok = r.result(real(port, buf, count));
    if (ok) {
        r.received(buf, kept);
    } else {
        std::size_t arrived = kept;
        while (arrived > 0 && buf[arrived - 1] == before[arrived - 1]) --arrived;
        // kPartialRead marks that the out-block holds only the changed prefix of a failed read.
        r.flag(trace::spy::kPartialRead);
        r.received(buf, arrived);
    }
    return ok;
}

bool COM_Write(int port, const unsigned char* buf, uint32_t count) {
    REAL(COM_Write);
    CallRecord r(Function::COM_Write, port);
    r.arg(port);
    r.arg(buf);
    r.arg(static_cast<std::int64_t>(count));
    // The outgoing bytes are copied before the real call. count is only recorded here and is
    // passed on unchanged.
    r.sent(buf, bounded(count));
    return r.result(real(port, buf, count));
}

bool ACK_Check(int port, const unsigned char* msg, unsigned char* reply, int count) {
    REAL(ACK_Check);
    CallRecord r(Function::ACK_Check, port);
    r.arg(port);
    r.arg(msg);
    r.arg(reply);
    r.arg(count);
    // msg is recorded only when reply is non-null, for count bytes, with negative counts giving
    // nothing.
    r.sent(reply != nullptr ? msg : nullptr, bounded(positive(count)));
    const bool ok = r.result(real(port, msg, reply, count));
    // Four bytes of reply are recorded when msg is non-null or count is not positive. Otherwise
    // the out-block is empty.
    r.received(msg != nullptr || count <= 0 ? reply : nullptr, 4);
    return ok;
}

// Block helpers: the block in, then the block with what the helper stored
// behind it.
#define MAKE_CHECK(name, count_type, extra)                    \
    void name(unsigned char* block, count_type count) {        \
        REAL(name);                                            \
        CallRecord r(Function::name, -1);                      \
        r.arg(block);                                          \
        r.arg(static_cast<std::int64_t>(count));               \
        const std::size_t n = bounded(positive(count));        \
        r.sent(block, n);                                      \
        real(block, count);                                    \
        r.done();                                              \
        r.received(block, bounded(positive(count) + (extra))); \
    }
// Check helpers record the block plus the extra check bytes after it before calling; a count of 0
// or less records nothing. Block helpers have no port and record -1. For example, Check_CRC32 with
// count 10 records 14 bytes.
#define CHECK_CHECK(name, count_type, extra)                                     \
    bool name(const unsigned char* block, count_type count) {                    \
        REAL(name);                                                              \
        CallRecord r(Function::name, -1);                                        \
        r.arg(block);                                                            \
        r.arg(static_cast<std::int64_t>(count));                                 \
        r.sent(count > 0 ? block : nullptr, bounded(positive(count) + (extra))); \
        return r.result(real(block, count));                                     \
    }

// The make helpers record count bytes in and count + extra bytes out. Make_1Byte_BCC with count 10
// records 10 in and 12 out.
MAKE_CHECK(Make_1Byte_BCC, int, 2)
MAKE_CHECK(Make_2Byte_BCC, int, 3)
CHECK_CHECK(Check_1Byte_BCC, int, 1)
CHECK_CHECK(Check_2Byte_BCC, int, 2)

void Make_CRC(unsigned char* block, int count) {
    REAL(Make_CRC);
    CallRecord r(Function::Make_CRC, -1);
    r.arg(block);
    r.arg(count);
    // A count outside 0 to 65535 records two empty blocks. A count of 100 records 100 bytes in and
    // 102 out.
    const bool in_range = count >= 0 && count <= 65535;
    r.sent(in_range ? block : nullptr, clamp_count(count, 65535));
    real(block, count);
    r.done();
    r.received(in_range ? block : nullptr, clamp_count(count, 65535) + 2);
}

bool Check_CRC(const unsigned char* block, int count) {
    REAL(Check_CRC);
    CallRecord r(Function::Check_CRC, -1);
    r.arg(block);
    r.arg(count);
    // The two bytes after the block are recorded along with it, so count 100 records 102 bytes.
    r.sent(count >= 0 && count <= 65535 ? block : nullptr, clamp_count(count, 65535) + 2);
    return r.result(real(block, count));
}

// Both CRC32 forms record 4 extra bytes after the block.
MAKE_CHECK(Make_CRC32, uint32_t, 4)
CHECK_CHECK(Check_CRC32, uint32_t, 4)
MAKE_CHECK(Make_CRC32Bin, uint32_t, 4)
CHECK_CHECK(Check_CRC32Bin, uint32_t, 4)

void Bcd_To_Ascii(char* dst, const unsigned char* src, int count) {
    REAL(Bcd_To_Ascii);
    CallRecord r(Function::Bcd_To_Ascii, -1);
    r.arg(dst);
    r.arg(src);
    r.arg(count);
    const std::size_t n = bounded(positive(count));
    r.sent(src, n);
    real(dst, src, count);
    r.done();
    // Two characters out per byte in, so count 5 records 5 bytes in and 10 out. The result is
    // capped again through bounded().
    r.received(dst, bounded(2 * static_cast<std::uint64_t>(n)));
}

void Ascii_To_HexStr(char* dst, const unsigned char* src, int count) {
    REAL(Ascii_To_HexStr);
    CallRecord r(Function::Ascii_To_HexStr, -1);
    r.arg(dst);
    r.arg(src);
    r.arg(count);
    // At most 127 bytes in and 2n + 1 out, so count 3 records 3 bytes in and 7 out.
    const std::size_t n = clamp_count(count, 127);
    r.sent(src, n);
    real(dst, src, count);
    r.done();
    r.received(dst, 2 * n + 1);
}

// Hex text to bytes: Ascii_To_Bcd writes count/2 + count%2 bytes,
// HexStr_To_Ascii one more.
#define HEX_DECODE(name, extra)                                 \
    void name(unsigned char* dst, const char* src, int count) { \
        REAL(name);                                             \
        CallRecord r(Function::name, -1);                       \
        r.arg(dst);                                             \
        r.arg(src);                                             \
        r.arg(count);                                           \
        const std::size_t n = clamp_count(count, 256);          \
        r.sent(src, n);                                         \
        real(dst, src, count);                                  \
        r.done();                                               \
        r.received(dst, n / 2 + n % 2 + (extra));               \
    }

// Count 5 records 5 characters in. Ascii_To_Bcd then records 3 bytes out and HexStr_To_Ascii
// records 4.
HEX_DECODE(Ascii_To_Bcd, 0)
HEX_DECODE(HexStr_To_Ascii, 1)

void make_crc_table(void) {
    REAL(make_crc_table);
    CallRecord r(Function::make_crc_table, -1);
    // No arguments or data: the record keeps only the call and its timing.
    real();
    r.done();
}

void make_crc32_table(void) {
    REAL(make_crc32_table);
    CallRecord r(Function::make_crc32_table, -1);
    real();
    r.done();
}

// The four source bytes are recorded as the in-block before the call; the returned value is stored
// as the result.
#define BYTES_TO_LONG(name)                   \
    uint32_t name(const unsigned char* src) { \
        REAL(name);                           \
        CallRecord r(Function::name, -1);     \
        r.arg(src);                           \
        r.sent(src, 4);                       \
        return r.result(real(src));           \
    }

BYTES_TO_LONG(Byte_To_LongLSBMSB)
BYTES_TO_LONG(Byte_To_LongMSBLSB)

#define LONG_TO_BYTES(name, written)                \
    void name(uint32_t value, unsigned char* dst) { \
        REAL(name);                                 \
        CallRecord r(Function::name, -1);           \
        r.arg(static_cast<std::int64_t>(value));    \
        r.arg(dst);                                 \
        real(value, dst);                           \
        r.done();                                   \
        r.received(dst, written);                   \
    }

LONG_TO_BYTES(Long_To_ByteLSBMSB, 5)
LONG_TO_BYTES(Long_To_ByteMSBLSB, 4)

}  // extern "C"
