// The seam on Windows: each call forwards to the Win32 function of the same
// name, on the system handle behind the seam's own handle number (see
// handle_table.h). Records are converted field by field rather than cast, so
// the seam's own types never have to match the SDK's layout or packing. Some
// calls do a little more, for drivers that fall short of what serial ports
// promise: CreateFileA and CloseHandle hold a per-port claim (a second
// process is refused even where share mode 0 is not enforced), ReadFile
// waits in slices and notices a vanished device or a close between them,
// WaitCommEvent waits for a character by reading where the driver's own wait
// does not block, SetCommState refuses stop bits the byte size cannot carry.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "comm_api.h"
#include "handle_table.h"
#include "port_claim.h"

namespace tarvex::os {
namespace {

// A call's use of the system handle behind a seam handle. Written inline as
// an argument, it lasts to the end of the full expression, the system call
// included, so the system handle cannot be closed under the call.
win32::DeviceUse to_win(Handle handle) { return win32::use_handle(handle); }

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
    out.hEvent = win32::system_handle(in.hEvent);
    return out;
}

// The event stays the caller's handle number.
void from_win(const OVERLAPPED& in, Overlapped& out) {
    out.Internal = in.Internal;
    out.InternalHigh = in.InternalHigh;
    out.Offset = in.Offset;
    out.OffsetHigh = in.OffsetHigh;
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

// Moves held bytes, at most n, into buffer; the count moved.
DWORD take_held(win32::HandleEntry& entry, unsigned char* buffer, DWORD n) {
    std::lock_guard gate(entry.held);
    return static_cast<DWORD>(entry.held.take(buffer, n));
}

// Puts what a read took ahead into the (empty) held store.
void hold(win32::HandleEntry& entry, const unsigned char* bytes, DWORD n) {
    std::lock_guard gate(entry.held);
    entry.held.fill(bytes, n);
}

// Ends a call on a handle closed while it ran.
BOOL closed_under_call() {
    ::SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
}

// Slices set their own time-outs; those installed are put back at the end,
// unless the handle was closed meanwhile (the close restored its own).
class SliceTimeouts {
public:
    SliceTimeouts(const win32::DeviceUse& device, const COMMTIMEOUTS& installed)
        : device_(device), installed_(installed), current_(installed) {}
    ~SliceTimeouts() {
        if (same(current_, installed_) || device_.closed()) return;
        const DWORD error = ::GetLastError();
        COMMTIMEOUTS restore = installed_;
        ::SetCommTimeouts(device_, &restore);
        ::SetLastError(error);
    }
    SliceTimeouts(const SliceTimeouts&) = delete;
    SliceTimeouts& operator=(const SliceTimeouts&) = delete;

    // Set before every slice, under the input lock: another thread may have
    // installed other time-outs since the last one (COM_Close restores the
    // device's own, which may wait for ever), and a slice must never run
    // under them.
    bool set(DWORD slice_ms) {
        COMMTIMEOUTS slice = slice_timeouts(installed_, slice_ms);
        if (!::SetCommTimeouts(device_, &slice)) return false;
        current_ = slice;
        return true;
    }

private:
    const win32::DeviceUse& device_;
    COMMTIMEOUTS installed_;
    COMMTIMEOUTS current_;
};

BOOL sliced_read(const win32::DeviceUse& device, unsigned char* buffer, DWORD count, DWORD& done, LPOVERLAPPED record,
                 const COMMTIMEOUTS& installed) {
    const auto budget = budget_ms(installed, count);
    const auto deadline = Clock::now() + std::chrono::milliseconds(budget.value_or(0));
    SliceTimeouts timeouts(device, installed);
    while (done < count) {
        if (device.closed()) return closed_under_call();
        std::lock_guard input(device.entry().input_lock);
        done += take_held(device.entry(), buffer + done, count - done);
        if (done == count) break;
        DWORD errors = 0;
        COMSTAT stat{};
        if (!::ClearCommError(device, &errors, &stat)) return FALSE;  // the device is gone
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
        if (!timeouts.set(slice_ms)) return FALSE;
        DWORD got = 0;
        if (stat.cbInQue > count - done) {
            // More is waiting than this read needs: one system call takes
            // all of it (it is there, so the slice ends at once), the rest
            // is held for the next reads. The store is empty here.
            std::array<unsigned char, HeldInput::kCapacity> ahead{};
            const DWORD ask = std::min<DWORD>(stat.cbInQue, static_cast<DWORD>(ahead.size()));
            if (!::ReadFile(device, ahead.data(), ask, &got, record)) {
                return device.closed() ? closed_under_call() : FALSE;
            }
            hold(device.entry(), ahead.data(), got);
            if (slice_ms == 0 && got == 0) break;
            continue;  // the loop's first step delivers them
        }
        if (!::ReadFile(device, buffer + done, want, &got, record)) {
            return device.closed() ? closed_under_call() : FALSE;
        }
        done += got;
        if (slice_ms == 0 && got == 0) break;
    }
    return TRUE;
}

// ---- Waiting for a character ------------------------------------------------
//
// Some drivers' WaitCommEvent does not block: Wine's returns at once, with no
// event, on a line without modem status (a pseudo-terminal), so a caller
// that waits again spins. There the wait for EV_RXCHAR is made a one-byte
// read in slices, which blocks until a byte comes; the byte is held for the
// next read, and counted as waiting. Between slices the wait notices a close,
// a new event mask and a vanished device.

bool waits_for_rx_char(const win32::DeviceUse& device) {
    DWORD mask = 0;
    return ::GetCommMask(device, &mask) && (mask & EV_RXCHAR) != 0;
}

BOOL wait_by_reading(const win32::DeviceUse& device, DWORD& events) {
    events = 0;
    COMMTIMEOUTS installed{};
    if (!::GetCommTimeouts(device, &installed)) return FALSE;
    SliceTimeouts timeouts(device, installed);
    for (;;) {
        if (device.closed()) return closed_under_call();
        // A new mask ends the wait, with no event, as it does the driver's.
        if (!waits_for_rx_char(device)) return TRUE;
        std::lock_guard input(device.entry().input_lock);
        DWORD errors = 0;
        COMSTAT stat{};
        if (!::ClearCommError(device, &errors, &stat)) return FALSE;
        if (device.entry().held_count() > 0 || stat.cbInQue > 0) break;
        if (!timeouts.set(kReadSliceMs)) return FALSE;
        unsigned char byte = 0;
        DWORD got = 0;
        if (!::ReadFile(device, &byte, 1, &got, nullptr)) return device.closed() ? closed_under_call() : FALSE;
        if (got == 1) {
            hold(device.entry(), &byte, 1);
            break;
        }
    }
    events = EV_RXCHAR;
    return TRUE;
}

}  // namespace

const Dword kLongestWaitMs = 0x7FFFFFFFu;
const bool kReadClearsErrorsFirst = true;

// The entry, and with it the store, lives until the handle is closed.
HeldInput* HeldInputOf(Handle handle) {
    const auto device = to_win(handle);
    return device ? &device.entry().held : nullptr;
}

bool TakeHeld(HeldInput* held, void* buffer, Dword count) {
    // A step of another call on the store: leave the read to ReadFile.
    if (!held->try_lock()) return false;
    const bool taken = held->size() >= count;
    if (taken) held->take(static_cast<unsigned char*>(buffer), count);
    held->unlock();
    return taken;
}

Bool PurgeReceived(HeldInput* held) {
    {
        std::lock_guard gate(*held);
        held->clear();
    }
    return ::PurgeComm(held->native, PURGE_RXCLEAR);
}

Handle CreateFileA(const char* path, Dword access, Dword share_mode, void* security, Dword disposition, Dword flags,
                   Handle template_file) {
    bool refused = false;
    HANDLE claim = share_mode == 0 ? win32::claim_port(path, refused) : nullptr;
    if (refused) return kInvalidHandle;
    HANDLE h = ::CreateFileA(path, access, share_mode, static_cast<LPSECURITY_ATTRIBUTES>(security), disposition, flags,
                             win32::system_handle(template_file));
    if (claim != nullptr) {
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(claim);
            ::SetLastError(error);
        } else {
            win32::keep_claim(h, claim);
        }
    }
    return win32::issue_handle(h);
}

// The claim goes with the system handle (see handle_table.h).
Bool CloseHandle(Handle handle) { return win32::close_handle(handle); }

Handle CreateEventA(void* security, Bool manual_reset, Bool initial_state, const char* name) {
    HANDLE event = ::CreateEventA(static_cast<LPSECURITY_ATTRIBUTES>(security), manual_reset, initial_state, name);
    return event != nullptr ? win32::issue_handle(event) : nullptr;
}

void* SystemHandle(Handle handle) { return win32::system_handle(handle); }

Bool SetCommMask(Handle handle, Dword mask) { return ::SetCommMask(to_win(handle), mask); }

Bool SetupComm(Handle handle, Dword in_queue, Dword out_queue) {
    return ::SetupComm(to_win(handle), in_queue, out_queue);
}

Bool PurgeComm(Handle handle, Dword flags) {
    const auto device = to_win(handle);
    if (device && (flags & (PURGE_RXCLEAR | PURGE_RXABORT)) != 0) {
        std::lock_guard gate(device.entry().held);
        device.entry().held.clear();
    }
    return ::PurgeComm(device, flags);
}

Bool GetCommTimeouts(Handle handle, CommTimeouts* timeouts) {
    COMMTIMEOUTS win{};
    Bool ok = ::GetCommTimeouts(to_win(handle), &win);
    if (ok) from_win(win, *timeouts);
    return ok;
}

// Waits for a slice in progress (see SliceTimeouts::set).
Bool SetCommTimeouts(Handle handle, CommTimeouts* timeouts) {
    COMMTIMEOUTS win = to_win(*timeouts);
    const auto device = to_win(handle);
    if (!device) return ::SetCommTimeouts(device, &win);
    std::lock_guard input(device.entry().input_lock);
    return ::SetCommTimeouts(device, &win);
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
    const auto device = to_win(handle);
    Bool ok = ::ClearCommError(device, &win_errors, &win_stat);
    if (errors != nullptr) *errors = win_errors;
    if (stat != nullptr) {
        stat->flags = pack_flags(win_stat);
        stat->cbInQue = win_stat.cbInQue + (ok ? static_cast<DWORD>(device.entry().held_count()) : 0);
        stat->cbOutQue = win_stat.cbOutQue;
    }
    return ok;
}

Bool ReadFile(Handle handle, void* buffer, Dword count, Dword* transferred, Overlapped* overlapped) {
    DWORD done = 0;
    RecordCopy record(overlapped);
    const auto device = to_win(handle);
    auto* bytes = static_cast<unsigned char*>(buffer);
    COMMTIMEOUTS installed{};
    Bool ok = FALSE;
    if (count > 0 && bytes != nullptr && ::GetCommTimeouts(device, &installed) && totals_only(installed)) {
        ok = sliced_read(device, bytes, count, done, record.get(), installed);
    } else if (!device) {
        ok = ::ReadFile(device, buffer, count, &done, record.get());  // fails as the system does
    } else {
        std::lock_guard input(device.entry().input_lock);
        if (count > 0 && bytes != nullptr) done = take_held(device.entry(), bytes, count);
        DWORD got = 0;
        ok = done == count || ::ReadFile(device, bytes + done, count - done, &got, record.get());
        done += got;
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
    const auto device = to_win(handle);
    Bool ok = FALSE;
    if (device && device.entry().held_count() > 0 && waits_for_rx_char(device)) {
        events = EV_RXCHAR;  // a byte is waiting here, not in the driver
        ok = TRUE;
    } else {
        ok = ::WaitCommEvent(device, &events, record.get());
        if (ok && events == 0 && device.closed()) ok = closed_under_call();
        // A wake with no event: this driver's wait does not block.
        if (ok && events == 0 && waits_for_rx_char(device)) ok = wait_by_reading(device, events);
    }
    if (mask != nullptr) *mask = events;
    return ok;
}

}  // namespace tarvex::os
