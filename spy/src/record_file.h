// The file the spy records into: opened once, on the first call, from
// TARVEX_SPY_FILE, or from the first line of tarvex-spy.conf beside the spy.
// Nothing named: nothing is recorded, every call is still forwarded. A file
// that cannot be opened, or a record that cannot be kept, is said once on
// standard error; the calls go on unrecorded from there.
#pragma once

#include <cstdint>
#include <span>

namespace tarvex_spy {

// Appends one whole record with a single write; the caller's last error is
// kept as it was. The application's calls never fail because of the
// recording.
void write_record(std::span<const std::uint8_t> record);

// Whether records are being kept; the first call opens the file and writes
// the process's session record.
bool recording();

// Whether the file is open and keeping records, without starting the session.
bool file_open();

}  // namespace tarvex_spy
