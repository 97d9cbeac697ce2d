#include "record_file.h"

#include <atomic>
#include <string>
#include <string_view>

#include "call_record.h"
#include "real_library.h"
#include "spy_os.h"

namespace tarvex_spy {

namespace {

// The record file's name from the first line of tarvex-spy.conf: without a
// UTF-8 byte order mark (as Notepad saves), the line end and trailing blanks.
std::string conf_file_name(std::string_view line) {
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    return std::string(line);
}

std::string named_file() {
    if (std::string name = os::environment("TARVEX_SPY_FILE"); !name.empty()) return name;
    return conf_file_name(os::first_line(os::beside_spy("tarvex-spy.conf")));
}

void write_session() {
    CallRecord session(RecordKind::session, 0, -1, true);
    session.arg(os::process_id());
    // The wall clock beside the monotonic start of the session record, so
    // that a decoder can date every call.
    session.arg(static_cast<std::int64_t>(os::wall_clock_ns()));
    const std::string& real = real_path();
    session.sent(real.data(), real.size());
    const std::string program = os::program_path();
    session.received(program.data(), program.size());
}

// A child of fork() records into the same file, under its own pid and
// thread ids.
void after_fork_in_child() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
    write_session();
}

constexpr const char* kGoesOn = "the program's calls go on, unrecorded";

std::atomic<bool> stopped{false};

bool opened() {
    static const bool file = [] {
        const os::KeepLastError keep;
        const std::string name = named_file();
        if (name.empty()) return false;
        std::string why;
        if (os::open_record(name, trace::spy::file_header(), why)) return true;
        os::say("tarvex-spy: nothing is recorded: " + why + "; " + kGoesOn + ".");
        return false;
    }();
    return file;
}

// The first failure to keep a record ends the recording, said once; what
// was recorded before it stays whole.
void stop() {
    if (stopped.exchange(true)) return;
    const os::KeepLastError keep;
    os::say("tarvex-spy: recording stopped: " + os::failure() + "; the records before stay readable, " + kGoesOn + ".");
}

struct SessionStart {
    SessionStart() {
        if (!opened()) return;
        write_session();
        os::after_fork_in_child(after_fork_in_child);
    }
};

}  // namespace

bool file_open() { return opened() && !stopped.load(std::memory_order_relaxed); }

bool recording() {
    static const SessionStart started;
    return file_open();
}

void write_record(std::span<const std::uint8_t> record) {
    // Only a record begun while recording gets here; append() refuses at
    // once once the recording has stopped, and keeps the last error itself.
    if (!os::append(record)) stop();
}

}  // namespace tarvex_spy
