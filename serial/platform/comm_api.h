// The platform seam: the Win32 serial calls the port table is written
// against, with the structures they take. Three implementations sit behind
// it, chosen at link time: posix/ (termios), win32/ (forwards to the real
// API) and fake/ (records calls for unit tests). Nothing above this header
// sees a platform type.
#pragma once

#include <cstdint>

namespace tarvex::os {

using Handle = void*;
using Dword = std::uint32_t;
using Word = std::uint16_t;
using Byte = std::uint8_t;
using Bool = int;

inline Handle const kInvalidHandle = reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1));

// CreateFileA
inline constexpr Dword kGenericRead = 0x80000000u;
inline constexpr Dword kGenericWrite = 0x40000000u;
inline constexpr Dword kOpenExisting = 3;
inline constexpr Dword kFileAttributeNormal = 0x80;

// SetCommMask / WaitCommEvent
inline constexpr Dword kEvRxChar = 0x0001;

// PurgeComm
inline constexpr Dword kPurgeTxAbort = 0x0001;
inline constexpr Dword kPurgeRxAbort = 0x0002;
inline constexpr Dword kPurgeTxClear = 0x0004;
inline constexpr Dword kPurgeRxClear = 0x0008;

// Dcb values
inline constexpr Byte kNoParity = 0;
inline constexpr Byte kOddParity = 1;
inline constexpr Byte kEvenParity = 2;
inline constexpr Byte kMarkParity = 3;
inline constexpr Byte kSpaceParity = 4;
inline constexpr Byte kOneStopBit = 0;
inline constexpr Byte kOne5StopBits = 1;
inline constexpr Byte kTwoStopBits = 2;

// The stop bits a UART can send with a byte size: one and a half only with
// five data bits, two with six to eight. Every layer refuses the others, so
// a line state the device cannot take fails the same way everywhere.
constexpr bool stop_bits_fit(Byte stop_bits, Byte byte_size) {
    switch (stop_bits) {
        case kOneStopBit: return true;
        case kOne5StopBits: return byte_size == 5;
        case kTwoStopBits: return byte_size != 5;
        default: return false;
    }
}

// Line state, field for field as the Win32 DCB (28 bytes). Field names keep
// the Win32 spelling so the mapping to the real record stays obvious.
struct Dcb {
    Dword DCBlength;
    Dword BaudRate;
    Dword fBinary : 1;
    Dword fParity : 1;
    Dword fOutxCtsFlow : 1;
    Dword fOutxDsrFlow : 1;
    Dword fDtrControl : 2;
    Dword fDsrSensitivity : 1;
    Dword fTXContinueOnXoff : 1;
    Dword fOutX : 1;
    Dword fInX : 1;
    Dword fErrorChar : 1;
    Dword fNull : 1;
    Dword fRtsControl : 2;
    Dword fAbortOnError : 1;
    Dword fDummy2 : 17;
    Word wReserved;
    Word XonLim;
    Word XoffLim;
    Byte ByteSize;
    Byte Parity;
    Byte StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    Word wReserved1;
};
static_assert(sizeof(Dcb) == 28);

// Whether a device took a line state: what it reports after SetCommState
// has the rate asked for (within 3%, as a UART reaches a rate through an
// integer divisor), the byte size, the parity and the stop bits. Every layer
// reads the state back and applies this one rule, so a device that silently
// keeps something else is refused the same way everywhere.
inline constexpr Dword kRateTolerancePercent = 3;

constexpr bool rate_close_enough(Dword got, Dword wanted) {
    const std::uint64_t diff = got > wanted ? got - wanted : wanted - got;
    return diff * 100 <= std::uint64_t{wanted} * kRateTolerancePercent;
}

constexpr bool line_state_taken(const Dcb& wanted, const Dcb& got) {
    return rate_close_enough(got.BaudRate, wanted.BaudRate) && got.ByteSize == wanted.ByteSize &&
           got.Parity == wanted.Parity && got.StopBits == wanted.StopBits;
}

struct CommTimeouts {
    Dword ReadIntervalTimeout;
    Dword ReadTotalTimeoutMultiplier;
    Dword ReadTotalTimeoutConstant;
    Dword WriteTotalTimeoutMultiplier;
    Dword WriteTotalTimeoutConstant;
};

// The longest total time-out the library asks of this platform for one
// transfer, in ms. Never 0xFFFFFFFF (MAXDWORD), which means something else
// in COMMTIMEOUTS; a platform whose waits cannot be that long defines less
// (Win32: 0x7FFFFFFF, the longest wait Wine's serial driver honours).
// Each implementation of the seam defines it.
extern const Dword kLongestWaitMs;

// Whether a read must clear the device's error state first: a Windows
// driver stops every read after a line error until ClearCommError. A tty
// keeps no such state. Each implementation of the seam defines it.
extern const bool kReadClearsErrorsFirst;

// Bytes a layer has received for a handle and holds in its own memory,
// reached without looking the handle up: from HeldInputOf until
// CloseHandle of that handle. Its user makes sure that no call on it is
// still running when the handle closes.
struct HeldInput;

// The store of a handle's held bytes; nullptr when the layer keeps none,
// and every read then goes through ReadFile.
HeldInput* HeldInputOf(Handle handle);

// Copies count bytes from the held ones into buffer and gives true when
// that many are held; otherwise copies nothing and gives false. No system
// call, no wait, no clock: a read that needs any of them uses ReadFile.
bool TakeHeld(HeldInput* held, void* buffer, Dword count);

// PurgeComm(handle, kPurgeRxClear) through the held store, without the
// lookup; it never waits.
Bool PurgeReceived(HeldInput* held);

struct ComStat {
    Dword flags;  // fCtsHold .. fTxim bits; unused by the library
    Dword cbInQue;
    Dword cbOutQue;
};

struct Overlapped {
    std::uintptr_t Internal;
    std::uintptr_t InternalHigh;
    Dword Offset;
    Dword OffsetHigh;
    Handle hEvent;
};

Handle CreateFileA(const char* path, Dword access, Dword share_mode, void* security, Dword disposition, Dword flags,
                   Handle template_file);
Bool CloseHandle(Handle handle);
// The system's own handle behind a handle of this seam, for callers outside
// the library; nullptr when it is not open.
void* SystemHandle(Handle handle);
Handle CreateEventA(void* security, Bool manual_reset, Bool initial_state, const char* name);

Bool SetCommMask(Handle handle, Dword mask);
Bool SetupComm(Handle handle, Dword in_queue, Dword out_queue);
Bool PurgeComm(Handle handle, Dword flags);
Bool GetCommTimeouts(Handle handle, CommTimeouts* timeouts);
Bool SetCommTimeouts(Handle handle, CommTimeouts* timeouts);
Bool GetCommState(Handle handle, Dcb* dcb);
Bool SetCommState(Handle handle, Dcb* dcb);
Bool ClearCommError(Handle handle, Dword* errors, ComStat* stat);
Bool ReadFile(Handle handle, void* buffer, Dword count, Dword* transferred, Overlapped* overlapped);
Bool WriteFile(Handle handle, const void* buffer, Dword count, Dword* transferred, Overlapped* overlapped);
Bool WaitCommEvent(Handle handle, Dword* mask, Overlapped* overlapped);

}  // namespace tarvex::os
