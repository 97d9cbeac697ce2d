// The seam on Windows: each call forwards to the Win32 function of the same
// name. Records are converted field by field rather than cast, so the seam's
// own types never have to match the SDK's layout or packing. Three calls do
// a little more, for drivers that fall short of what serial ports promise:
// CreateFileA and CloseHandle hold a per-port claim (a second process is
// refused even where share mode 0 is not enforced), ReadFile waits in slices
// and notices a vanished device between them, SetCommState refuses stop bits
// the byte size cannot carry.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "comm_api.h"
#include "port_claim.h"

namespace tarvex::os {
namespace {

HANDLE to_win(Handle handle) { return static_cast<HANDLE>(handle); }

DCB to_win(const Dcb& in) {
    DCB out{};
    out.DCBlength = in.DCBlength;
    out.BaudRate = in.BaudRate;
    out.fBinary = in.fBinary;
    out.fParity = in.fParity;
    out.fOutxCtsFlow = in.fOutxCtsFlow;
    out.fOutxDsrFlow = in.fOutxDsrFlow;
    out.fDtrControl = in.fDtrControl;
    out.fDsrSensitivity = in.fDsrSensitivity;
    out.fTXContinueOnXoff = in.fTXContinueOnXoff;
    out.fOutX = in.fOutX;
    out.fInX = in.fInX;
    out.fErrorChar = in.fErrorChar;
    out.fNull = in.fNull;
    out.fRtsControl = in.fRtsControl;
    out.fAbortOnError = in.fAbortOnError;
    out.fDummy2 = in.fDummy2;
    out.wReserved = in.wReserved;
    out.XonLim = in.XonLim;
    out.XoffLim = in.XoffLim;
    out.ByteSize = in.ByteSize;
    out.Parity = in.Parity;
    out.StopBits = in.StopBits;
    out.XonChar = in.XonChar;
    out.XoffChar = in.XoffChar;
    out.ErrorChar = in.ErrorChar;
    out.EofChar = in.EofChar;
    out.EvtChar = in.EvtChar;
    out.wReserved1 = in.wReserved1;
    return out;
}

void from_win(const DCB& in, Dcb& out) {
    out.DCBlength = in.DCBlength;
    out.BaudRate = in.BaudRate;
    out.fBinary = in.fBinary;
    out.fParity = in.fParity;
    out.fOutxCtsFlow = in.fOutxCtsFlow;
    out.fOutxDsrFlow = in.fOutxDsrFlow;
    out.fDtrControl = in.fDtrControl;
    out.fDsrSensitivity = in.fDsrSensitivity;
    out.fTXContinueOnXoff = in.fTXContinueOnXoff;
    out.fOutX = in.fOutX;
    out.fInX = in.fInX;
    out.fErrorChar = in.fErrorChar;
    out.fNull = in.fNull;
    out.fRtsControl = in.fRtsControl;
    out.fAbortOnError = in.fAbortOnError;
    out.fDummy2 = in.fDummy2;
    out.wReserved = in.wReserved;
    out.XonLim = in.XonLim;
    out.XoffLim = in.XoffLim;
    out.ByteSize = in.ByteSize;
    out.Parity = in.Parity;
    out.StopBits = in.StopBits;
    out.XonChar = in.XonChar;
    out.XoffChar = in.XoffChar;
    out.ErrorChar = in.ErrorChar;
    out.EofChar = in.EofChar;
    out.EvtChar = in.EvtChar;
    out.wReserved1 = in.wReserved1;
}

COMMTIMEOUTS to_win(const CommTimeouts& in) {
    COMMTIMEOUTS out{};
    out.ReadIntervalTimeout = in.ReadIntervalTimeout;
    out.ReadTotalTimeoutMultiplier = in.ReadTotalTimeoutMultiplier;
    out.ReadTotalTimeoutConstant = in.ReadTotalTimeoutConstant;
    out.WriteTotalTimeoutMultiplier = in.WriteTotalTimeoutMultiplier;
    out.WriteTotalTimeoutConstant = in.WriteTotalTimeoutConstant;
    return out;
}

void from_win(const COMMTIMEOUTS& in, CommTimeouts& out) {
    out.ReadIntervalTimeout = in.ReadIntervalTimeout;
    out.ReadTotalTimeoutMultiplier = in.ReadTotalTimeoutMultiplier;
    out.ReadTotalTimeoutConstant = in.ReadTotalTimeoutConstant;
    out.WriteTotalTimeoutMultiplier = in.WriteTotalTimeoutMultiplier;
    out.WriteTotalTimeoutConstant = in.WriteTotalTimeoutConstant;
}

// COMSTAT's one-bit flags, packed into the seam's flags word in their
// declaration order (fCtsHold in bit 0).
Dword pack_flags(const COMSTAT& in) {
    return static_cast<Dword>(in.fCtsHold) | static_cast<Dword>(in.fDsrHold) << 1 |
           static_cast<Dword>(in.fRlsdHold) << 2 | static_cast<Dword>(in.fXoffHold) << 3 |
           static_cast<Dword>(in.fXoffSent) << 4 | static_cast<Dword>(in.fEof) << 5 | static_cast<Dword>(in.fTxim) << 6;
}

OVERLAPPED to_win(const Overlapped& in) {
    OVERLAPPED out{};
    out.Internal = in.Internal;
    out.InternalHigh = in.InternalHigh;
    out.Offset = in.Offset;
    out.OffsetHigh = in.OffsetHigh;
    out.hEvent = to_win(in.hEvent);
    return out;
}

void from_win(const OVERLAPPED& in, Overlapped& out) {
    out.Internal = in.Internal;
    out.InternalHigh = in.InternalHigh;
    out.Offset = in.Offset;
    out.OffsetHigh = in.OffsetHigh;
    out.hEvent = in.hEvent;
}

// The port's handle is opened without FILE_FLAG_OVERLAPPED, so a transfer is
// complete when the call returns and a copy of the caller's record, written
// back afterwards, stands in for it safely.
class RecordCopy {
public:
    explicit RecordCopy(Overlapped* record) : record_(record) {
        if (record_ != nullptr) copy_ = to_win(*record_);
    }
    ~RecordCopy() {
        if (record_ != nullptr) from_win(copy_, *record_);
    }
    RecordCopy(const RecordCopy&) = delete;
    RecordCopy& operator=(const RecordCopy&) = delete;

    LPOVERLAPPED get() { return record_ != nullptr ? &copy_ : nullptr; }

private:
    Overlapped* record_;
    OVERLAPPED copy_{};
};

// ---- Reads in slices ------------------------------------------------------
//
// A driver may keep a read going on a line that has gone (Wine on a hung-up
// tty loops inside ReadFile, at full CPU, to the end of the time-out). So a
// read of the library's kind (total time-outs, no interval time-out) is run
// as short reads of at most kReadSliceMs against a deadline kept here; before
// each, ClearCommError asks whether the device is still there (it fails once
// an adapter is unplugged or the far end hangs up) and how much is waiting.
// Each short read asks for what is waiting, or one byte: never more than can
// come, whatever count the caller gave.

constexpr DWORD kReadSliceMs = 100;
using Clock = std::chrono::steady_clock;

bool same(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b) {
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
           a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
           a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

// Total time-outs only (interval none or unused): the form sliced here.
bool totals_only(const COMMTIMEOUTS& t) {
    return (t.ReadIntervalTimeout == MAXDWORD || t.ReadIntervalTimeout == 0) &&
           t.ReadTotalTimeoutMultiplier != MAXDWORD;
}

// What a read of count bytes may take under t, in ms; nothing for no limit.
std::optional<std::int64_t> budget_ms(const COMMTIMEOUTS& t, DWORD count) {
    if (t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
        if (t.ReadIntervalTimeout == MAXDWORD) return 0;  // what is waiting, at once
        return std::nullopt;
    }
    return std::int64_t{t.ReadTotalTimeoutMultiplier} * count + t.ReadTotalTimeoutConstant;
}

// The time-outs of one slice: a total of ms, or at once for 0. The write
// half stays as installed.
COMMTIMEOUTS slice_timeouts(const COMMTIMEOUTS& installed, DWORD ms) {
    COMMTIMEOUTS t = installed;
    t.ReadIntervalTimeout = ms == 0 ? MAXDWORD : 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = ms;
    return t;
}

BOOL sliced_read(HANDLE h, unsigned char* buffer, DWORD count, DWORD& done, LPOVERLAPPED record,
                 const COMMTIMEOUTS& installed) {
    const auto budget = budget_ms(installed, count);
    const auto deadline = Clock::now() + std::chrono::milliseconds(budget.value_or(0));
    COMMTIMEOUTS current = installed;
    BOOL ok = TRUE;
    while (done < count) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!::ClearCommError(h, &errors, &stat)) {
            ok = FALSE;  // the device is gone
            break;
        }
        DWORD slice_ms = kReadSliceMs;
        if (budget) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            slice_ms = static_cast<DWORD>(std::clamp<std::int64_t>(left, 0, kReadSliceMs));
        }
        DWORD want = std::min(count - done, std::max<DWORD>(stat.cbInQue, 1));
        if (slice_ms == 0) {
            want = std::min(count - done, stat.cbInQue);
            if (want == 0) break;
        }
        COMMTIMEOUTS slice = slice_timeouts(installed, slice_ms);
        if (!same(slice, current)) {
            if (!::SetCommTimeouts(h, &slice)) {
                ok = FALSE;
                break;
            }
            current = slice;
        }
        DWORD got = 0;
        if (!::ReadFile(h, buffer + done, want, &got, record)) {
            ok = FALSE;
            break;
        }
        done += got;
        if (slice_ms == 0 && got == 0) break;
    }
    if (!same(current, installed)) {
        const DWORD error = ::GetLastError();
        COMMTIMEOUTS restore = installed;
        ::SetCommTimeouts(h, &restore);
        ::SetLastError(error);
    }
    return ok;
}

}  // namespace

const Dword kLongestWaitMs = 0x7FFFFFFFu;

Handle CreateFileA(const char* path, Dword access, Dword share_mode, void* security, Dword disposition, Dword flags,
                   Handle template_file) {
    bool refused = false;
    HANDLE claim = share_mode == 0 ? win32::claim_port(path, refused) : nullptr;
    if (refused) return kInvalidHandle;
    HANDLE h = ::CreateFileA(path, access, share_mode, static_cast<LPSECURITY_ATTRIBUTES>(security), disposition, flags,
                             to_win(template_file));
    if (claim != nullptr) {
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(claim);
            ::SetLastError(error);
        } else {
            win32::keep_claim(h, claim);
        }
    }
    return h;
}

Bool CloseHandle(Handle handle) {
    const Bool ok = ::CloseHandle(to_win(handle));
    win32::release_claim(to_win(handle));
    return ok;
}

Handle CreateEventA(void* security, Bool manual_reset, Bool initial_state, const char* name) {
    return ::CreateEventA(static_cast<LPSECURITY_ATTRIBUTES>(security), manual_reset, initial_state, name);
}

Bool SetCommMask(Handle handle, Dword mask) { return ::SetCommMask(to_win(handle), mask); }

Bool SetupComm(Handle handle, Dword in_queue, Dword out_queue) {
    return ::SetupComm(to_win(handle), in_queue, out_queue);
}

Bool PurgeComm(Handle handle, Dword flags) { return ::PurgeComm(to_win(handle), flags); }

Bool GetCommTimeouts(Handle handle, CommTimeouts* timeouts) {
    COMMTIMEOUTS win{};
    Bool ok = ::GetCommTimeouts(to_win(handle), &win);
    if (ok) from_win(win, *timeouts);
    return ok;
}

Bool SetCommTimeouts(Handle handle, CommTimeouts* timeouts) {
    COMMTIMEOUTS win = to_win(*timeouts);
    return ::SetCommTimeouts(to_win(handle), &win);
}

Bool GetCommState(Handle handle, Dcb* dcb) {
    // The caller's DCBlength goes in, as Win32 expects; the whole record comes
    // back on success.
    DCB win = to_win(*dcb);
    Bool ok = ::GetCommState(to_win(handle), &win);
    if (ok) from_win(win, *dcb);
    return ok;
}

Bool SetCommState(Handle handle, Dcb* dcb) {
    if (!stop_bits_fit(dcb->StopBits, dcb->ByteSize)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DCB win = to_win(*dcb);
    return ::SetCommState(to_win(handle), &win);
}

Bool ClearCommError(Handle handle, Dword* errors, ComStat* stat) {
    DWORD win_errors = 0;
    COMSTAT win_stat{};
    Bool ok = ::ClearCommError(to_win(handle), &win_errors, &win_stat);
    if (errors != nullptr) *errors = win_errors;
    if (stat != nullptr) {
        stat->flags = pack_flags(win_stat);
        stat->cbInQue = win_stat.cbInQue;
        stat->cbOutQue = win_stat.cbOutQue;
    }
    return ok;
}

Bool ReadFile(Handle handle, void* buffer, Dword count, Dword* transferred, Overlapped* overlapped) {
    DWORD done = 0;
    RecordCopy record(overlapped);
    COMMTIMEOUTS installed{};
    Bool ok = FALSE;
    if (count > 0 && buffer != nullptr && ::GetCommTimeouts(to_win(handle), &installed) && totals_only(installed)) {
        ok = sliced_read(to_win(handle), static_cast<unsigned char*>(buffer), count, done, record.get(), installed);
    } else {
        ok = ::ReadFile(to_win(handle), buffer, count, &done, record.get());
    }
    if (transferred != nullptr) *transferred = done;
    return ok;
}

Bool WriteFile(Handle handle, const void* buffer, Dword count, Dword* transferred, Overlapped* overlapped) {
    DWORD done = 0;
    RecordCopy record(overlapped);
    Bool ok = ::WriteFile(to_win(handle), buffer, count, &done, record.get());
    if (transferred != nullptr) *transferred = done;
    return ok;
}

Bool WaitCommEvent(Handle handle, Dword* mask, Overlapped* overlapped) {
    DWORD events = 0;
    RecordCopy record(overlapped);
    Bool ok = ::WaitCommEvent(to_win(handle), &events, record.get());
    if (mask != nullptr) *mask = events;
    return ok;
}

}  // namespace tarvex::os
