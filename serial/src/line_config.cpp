// Line configuration and COM_Setting.
#include "line_config.h"

#include <mutex>

#include <orvel_common/baud_rates.h>

#include "tarvex.h"
#include "transfer_budget.h"

namespace tarvex {
namespace {

constexpr os::Dword kQueueSize = 4096;
constexpr os::Dword kPurgeAll = os::kPurgeTxAbort | os::kPurgeRxAbort | os::kPurgeTxClear | os::kPurgeRxClear;

constexpr os::Dword kFallbackBaud = orvel::common::kFallbackBaud;

constexpr os::Bool kManualReset = 1;
constexpr os::Bool kInitiallySignalled = 0;

enum StopBitsCode : char { kCodeOneStopBit = 1, kCodeTwoStopBits = 2 };

os::Dword baud_for(int requested) {
    return orvel::common::is_supported_baud(requested) ? static_cast<os::Dword>(requested) : kFallbackBaud;
}

// Any letter other than N, O, E, M keeps the parity the device reported.
os::Byte parity_for(char letter, os::Byte present) {
    switch (letter) {
        case 'E':
        case 'e': return os::kEvenParity;
        case 'O':
        case 'o': return os::kOddParity;
        case 'M':
        case 'm': return os::kMarkParity;
        case 'N':
        case 'n': return os::kNoParity;
        default: return present;
    }
}

os::Byte stop_bits_for(char code) {
    switch (code) {
        case kCodeOneStopBit: return os::kOneStopBit;
        case kCodeTwoStopBits: return os::kTwoStopBits;
        default: return os::kOne5StopBits;
    }
}

// A plain line state for a device that cannot report its own: binary mode,
// DTR and RTS on, no flow control, the usual XON/XOFF characters.
os::Dcb fresh_line_state() {
    constexpr os::Dword kDtrControlEnable = 1;
    constexpr os::Dword kRtsControlEnable = 1;
    constexpr os::Word kXonLimit = 2048;
    constexpr os::Word kXoffLimit = 512;
    constexpr char kXon = 0x11;
    constexpr char kXoff = 0x13;
    constexpr os::Byte kByteSize = 8;
    os::Dcb dcb{};
    dcb.DCBlength = sizeof(os::Dcb);
    dcb.BaudRate = kFallbackBaud;
    dcb.fBinary = 1;
    dcb.fDtrControl = kDtrControlEnable;
    dcb.fRtsControl = kRtsControlEnable;
    dcb.XonLim = kXonLimit;
    dcb.XoffLim = kXoffLimit;
    dcb.ByteSize = kByteSize;
    dcb.Parity = os::kNoParity;
    dcb.StopBits = os::kOneStopBit;
    dcb.XonChar = kXon;
    dcb.XoffChar = kXoff;
    return dcb;
}

void renew_event(os::Overlapped& record) {
    if (record.hEvent) os::CloseHandle(record.hEvent);
    record.hEvent = os::CreateEventA(nullptr, kManualReset, kInitiallySignalled, nullptr);
}

}  // namespace

void map_settings_to_dcb(const PortRow& row, os::Dcb& dcb) {
    dcb.BaudRate = baud_for(row.baud_rate);
    dcb.ByteSize = static_cast<os::Byte>(row.data_bits & 0xFF);
    dcb.Parity = parity_for(row.parity, dcb.Parity);
    dcb.StopBits = stop_bits_for(row.stop_bits);
}

bool prepare_device(PortRow& row) {
    const os::Handle h = row.handle.load();
    if (!(os::SetCommMask(h, os::kEvRxChar) && os::SetupComm(h, kQueueSize, kQueueSize) &&
          os::PurgeComm(h, kPurgeAll) && os::GetCommTimeouts(h, &row.saved_timeouts))) {
        return false;
    }
    // The time-outs installed for one transfer are not the port's: what
    // COM_Close restores is the working time-outs they stand in for.
    if (row.transfer_timeouts) row.saved_timeouts = row.working_timeouts;
    return true;
}

ConfigOutcome apply_settings(PortRow& row) {
    const os::Handle h = row.handle.load();
    row.working_timeouts = working_timeouts_for(row.read_timeout_ms);
    if (!os::SetCommTimeouts(h, &row.working_timeouts)) return ConfigOutcome::failed;
    row.transfer_timeouts.reset();

    // The record starts from what the device reports, so only the four
    // mapped fields differ from its present state. A device whose state the
    // platform cannot describe (a rate without a name, left by another
    // program) starts from a fresh state of the library's own instead.
    os::Dcb present = fresh_line_state();
    const bool described = os::GetCommState(h, &present);
    row.line_state = described ? present : fresh_line_state();
    map_settings_to_dcb(row, row.line_state);
    if (!os::SetCommState(h, &row.line_state)) return ConfigOutcome::refused;

    // A driver may accept a state and keep something else (a pseudo-terminal
    // keeps 8 bits and no parity, a rate may land on a neighbour): what it
    // reports now must be what was asked, or the device gets back what it had.
    os::Dcb reported = fresh_line_state();
    if (!os::GetCommState(h, &reported) || !os::line_state_taken(row.line_state, reported)) {
        if (described) os::SetCommState(h, &present);
        return ConfigOutcome::refused;
    }

    row.read_record.Offset = row.read_record.OffsetHigh = 0;
    row.write_record.Offset = row.write_record.OffsetHigh = 0;
    renew_event(row.read_record);
    renew_event(row.write_record);
    return ConfigOutcome::success;
}

ConfigOutcome configure_line(PortRow& row) {
    if (!prepare_device(row)) return ConfigOutcome::failed;
    return apply_settings(row);
}

void release_events(PortRow& row) {
    for (os::Overlapped* record : {&row.read_record, &row.write_record}) {
        if (record->hEvent) os::CloseHandle(record->hEvent);
        record->hEvent = nullptr;
    }
}

}  // namespace tarvex

extern "C" int COM_Setting(int port, int baud, int dataBits, char parity, char stopBits, int readTimeoutMs) {
    constexpr int kApplied = 1;
    constexpr int kNotApplied = 0;
    constexpr int kRefused = -1;

    tarvex::PortRow* row = tarvex::find_row(port);
    if (!row) return kNotApplied;
    std::lock_guard lock(row->lock);
    if (!row->opened) return kNotApplied;
    // The settings are stored only once the device has taken the first
    // calls, so a port that fails this early keeps its earlier settings.
    if (!tarvex::prepare_device(*row)) return kNotApplied;
    tarvex::store_settings(*row, baud, dataBits, parity, stopBits, readTimeoutMs);
    switch (tarvex::apply_settings(*row)) {
        case tarvex::ConfigOutcome::success: return kApplied;
        case tarvex::ConfigOutcome::refused: return kRefused;
        case tarvex::ConfigOutcome::failed: break;
    }
    return kNotApplied;
}
