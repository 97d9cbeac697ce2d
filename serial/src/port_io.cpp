// Opening, closing, transfers, queues, the receive event and ACK_Check.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "line_config.h"
#include "tarvex.h"
#include "transfer_budget.h"

namespace tarvex {
namespace {

constexpr int kOpened = 1;
constexpr int kNotOpened = 0;
constexpr int kAlreadyOpen = -99;
constexpr int kStateRefused = -1;

constexpr os::Dword kPurgeAll = os::kPurgeTxAbort | os::kPurgeRxAbort | os::kPurgeTxClear | os::kPurgeRxClear;
constexpr os::Dword kNoEvents = 0;

// How long WaitRxEvent pauses after a wake with no event before waiting again.
constexpr std::chrono::milliseconds kSpuriousWakePause{10};

constexpr unsigned char kAck = 0x06;
constexpr int kAckAttempts = 3;
constexpr std::size_t kAckReplySize = 4;

// "\\?\COM" and up to three digits, NUL-terminated.
using DevicePath = std::array<char, 16>;

DevicePath device_path(int port) {
    constexpr std::string_view kPrefix = "\\\\?\\COM";
    DevicePath path{};
    std::ranges::copy(kPrefix, path.begin());
    std::to_chars(path.data() + kPrefix.size(), path.data() + path.size() - 1, port);
    return path;
}

bool valid(os::Handle h) { return h != nullptr && h != os::kInvalidHandle; }

// What a transfer needs of its row, taken under the row's lock; the
// transfer itself runs without it.
struct TransferStart {
    os::Handle handle = nullptr;
    os::Overlapped* record = nullptr;
};

// Nothing when the port is not open or its time-outs could not be set.
std::optional<TransferStart> start_transfer(int port, Transfer transfer, std::uint32_t count) {
    PortRow* row = find_row(port);
    if (!row) return std::nullopt;
    std::lock_guard lock(row->lock);
    if (!row->opened) return std::nullopt;
    // A transfer of nothing waits for nothing: no time-out to install.
    if (count > 0 && !install_budget(*row, transfer, count)) return std::nullopt;
    return TransferStart{row->handle.load(), transfer == Transfer::read ? &row->read_record : &row->write_record};
}

// Calls on the row's held store mark the row busy: one atomic exchange,
// and a plain store after. The exchange comes before `held` is read and
// COM_Close clears `held` before it looks at the mark (both sequentially
// consistent), so either a call sees nullptr or the close sees the mark and
// waits: the device is never released under a call, and a call that began
// before a close never reaches a device opened after it. A busy row (a
// caller running two calls on one port at once) sends the call through the
// layer.

// A read that the device's held bytes cover: a copy, without a system call.
bool take_held(PortRow& row, unsigned char* buf, std::uint32_t count) {
    if (row.held_busy.exchange(true)) return false;
    os::HeldInput* held = row.held.load();
    const bool taken = held != nullptr && os::TakeHeld(held, buf, count);
    row.held_busy.store(false, std::memory_order_release);
    return taken;
}

// A receive purge through the held store (it never waits either); nothing
// when the row is busy or the layer keeps no store.
std::optional<int> purge_held(PortRow& row) {
    if (row.held_busy.exchange(true)) return std::nullopt;
    os::HeldInput* held = row.held.load();
    std::optional<int> result;
    if (held != nullptr) result = os::PurgeReceived(held);
    row.held_busy.store(false, std::memory_order_release);
    return result;
}

// A read that the held bytes do not cover: under its budget, through the
// layer. Kept out of COM_Read so that a read served from the held bytes
// pays for none of it.
[[gnu::noinline]] bool read_through_layer(int port, unsigned char* buf, std::uint32_t count) {
    const auto start = start_transfer(port, Transfer::read, count);
    if (!start) return false;
    if (os::kReadClearsErrorsFirst) {
        // Clear any error state earlier traffic left, which would otherwise
        // stop the read; the counts are not needed here.
        os::Dword errors = 0;
        os::ClearCommError(start->handle, &errors, nullptr);
    }
    os::Dword delivered = 0;
    if (!os::ReadFile(start->handle, buf, count, &delivered, start->record)) return false;
    return delivered >= count;
}

// Makes the held store unreachable and waits for a step still using it (a
// copy or a purge, never a wait). The caller holds the row's lock.
void withdraw_held(PortRow& row) {
    row.held.store(nullptr);
    while (row.held_busy.load()) std::this_thread::yield();
}

}  // namespace
}  // namespace tarvex

using tarvex::open_handle;
namespace os = tarvex::os;

extern "C" {

int COM_Open(int port) {
    tarvex::PortRow* row = tarvex::find_row(port);
    if (!row) return tarvex::kNotOpened;
    const auto path = tarvex::device_path(port);
    // Held to the end: a second COM_Open from another thread waits, then
    // finds the port open.
    std::lock_guard lock(row->lock);
    if (row->opened) return tarvex::kAlreadyOpen;

    // Exclusive (share mode 0) and synchronous: no overlapped flag.
    os::Handle h = os::CreateFileA(path.data(), os::kGenericRead | os::kGenericWrite, 0, nullptr, os::kOpenExisting,
                                   os::kFileAttributeNormal, nullptr);
    if (!tarvex::valid(h)) return tarvex::kNotOpened;
    row->handle = h;
    row->held = os::HeldInputOf(h);
    row->opened = true;

    switch (tarvex::configure_line(*row)) {
        case tarvex::ConfigOutcome::success: return tarvex::kOpened;
        case tarvex::ConfigOutcome::failed:
            // Left open but not configured; COM_Close releases the device.
            return tarvex::kNotOpened;
        case tarvex::ConfigOutcome::refused: break;
    }
    row->opened = false;
    tarvex::withdraw_held(*row);
    os::CloseHandle(row->handle);
    row->handle = nullptr;
    return tarvex::kStateRefused;
}

bool COM_Close(int port) {
    tarvex::PortRow* row = tarvex::find_row(port);
    if (!row) return true;
    // A second COM_Close from another thread waits and then finds the port
    // closed: the handle is released once.
    std::lock_guard lock(row->lock);
    if (!row->opened) return true;
    const os::Handle h = row->handle;
    tarvex::withdraw_held(*row);
    // Results are not looked at: the port is released whatever the device says.
    os::SetCommMask(h, tarvex::kNoEvents);
    os::SetCommTimeouts(h, &row->saved_timeouts);
    os::PurgeComm(h, tarvex::kPurgeAll);
    os::CloseHandle(h);
    row->opened = false;
    row->handle = nullptr;
    row->transfer_timeouts.reset();
    tarvex::release_events(*row);
    return true;
}

bool COM_Read(int port, unsigned char* buf, uint32_t count) {
    if (!buf && count > 0) return false;
    // Bytes already received cost a copy: they are what the read would
    // return at once, whatever its budget.
    tarvex::PortRow* row = tarvex::find_row(port);
    if (row && count > 0 && tarvex::take_held(*row, buf, count)) return true;
    return tarvex::read_through_layer(port, buf, count);
}

bool COM_Write(int port, const unsigned char* buf, uint32_t count) {
    if (!buf && count > 0) return false;
    const auto start = tarvex::start_transfer(port, tarvex::Transfer::write, count);
    if (!start) return false;
    os::Dword written = 0;
    if (!os::WriteFile(start->handle, buf, count, &written, start->record)) return false;
    return written >= count;
}

int COM_RxBuffer_Clear(int port) {
    tarvex::PortRow* row = tarvex::find_row(port);
    if (!row) return 0;
    if (const auto purged = tarvex::purge_held(*row)) return *purged;
    os::Handle h = open_handle(port);
    return h ? os::PurgeComm(h, os::kPurgeRxClear) : 0;
}

int COM_TxBuffer_Clear(int port) {
    os::Handle h = open_handle(port);
    return h ? os::PurgeComm(h, os::kPurgeTxClear) : 0;
}

uint32_t Get_RxBufferSize(int port) {
    os::Handle h = open_handle(port);
    if (!h) return 0;
    os::Dword errors = 0;
    os::ComStat stat{};
    return os::ClearCommError(h, &errors, &stat) ? stat.cbInQue : 0;
}

uint32_t Get_TxBufferSize(int port) {
    os::Handle h = open_handle(port);
    if (!h) return 0;
    os::Dword errors = 0;
    os::ComStat stat{};
    return os::ClearCommError(h, &errors, &stat) ? stat.cbOutQue : 0;
}

bool WaitRxEvent(int port) {
    for (;;) {
        // Asked anew each round: COM_Close from another thread ends the wait.
        os::Handle h = open_handle(port);
        if (!h) return false;
        os::Dword mask = 0;
        if (!os::WaitCommEvent(h, &mask, nullptr)) return false;
        if (mask != 0) return (mask & os::kEvRxChar) != 0;
        // A wake with no event is spurious (some drivers return at once on a
        // silent line). Bytes already waiting are what was waited for; a
        // device that no longer answers is gone. Otherwise wait again, after
        // a pause, so that such a driver cannot make this spin.
        os::Dword errors = 0;
        os::ComStat stat{};
        if (!os::ClearCommError(h, &errors, &stat)) return false;
        if (stat.cbInQue > 0) return true;
        std::this_thread::sleep_for(tarvex::kSpuriousWakePause);
    }
}

int SetRxEvent(int port) {
    os::Handle h = open_handle(port);
    if (!h) return 0;
    os::Dword errors = 0;
    return os::ClearCommError(h, &errors, nullptr);
}

bool ACK_Check(int port, const unsigned char* msg, unsigned char* reply, int count) {
    // A negative count sends nothing rather than a huge block.
    const auto resend_count = static_cast<uint32_t>(std::max(count, 0));
    // Nowhere to put the answer, or nothing to send again: refused before
    // anything is read or written.
    if (!reply || (!msg && resend_count > 0)) return false;
    for (int attempt = 0; attempt < tarvex::kAckAttempts; ++attempt) {
        std::memset(reply, 0, tarvex::kAckReplySize);
        // Nothing in time: try again without sending, the peer may be slow.
        if (!COM_Read(port, reply, 1)) continue;
        if (reply[0] == tarvex::kAck) return true;
        // A wrong answer: the peer missed the message, so send it again.
        COM_Write(port, msg, resend_count);
    }
    return false;
}

}  // extern "C"
