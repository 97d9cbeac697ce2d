#include "record_file.h"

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

os::FileId record_file() {
    static const os::FileId file = [] {
        const os::KeepLastError keep;
        const std::string name = named_file();
        return name.empty() ? os::kNoFile : os::open_append(name, trace::spy::file_header());
    }();
    return file;
}

struct SessionStart {
    SessionStart() {
        if (record_file() == os::kNoFile) return;
        write_session();
        os::after_fork_in_child(after_fork_in_child);
    }
};

}  // namespace

bool file_open() { return record_file() != os::kNoFile; }

bool recording() {
    static const SessionStart started;
    return record_file() != os::kNoFile;
}

void write_record(std::span<const std::uint8_t> record) {
    const os::FileId file = record_file();
    if (file == os::kNoFile) return;
    const os::KeepLastError keep;
    os::append(file, record);
}

}  // namespace tarvex_spy
