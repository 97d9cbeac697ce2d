#include "spy_tap.h"

#include <unistd.h>

#include <string>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <trace/line_decoder.h>

#include "line_record_commands.h"

namespace orvel::tool {

namespace {

constexpr const char* kTapVariable = "ORVEL_SPY_TAP";

// A sanitizer's runtime must come first among the loaded libraries: a
// preloaded spy would stop the program from starting.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

std::unique_ptr<SpyTap> SpyTap::from_environment() {
    const char* path = std::getenv(kTapVariable);
    const char* recording = std::getenv("TARVEX_SPY_FILE");
    if (path == nullptr || *path == '\0' || recording == nullptr || std::string(path) != recording) return nullptr;
    return std::make_unique<SpyTap>(path);
}

void SpyTap::reexec_under_spy(char** argv) {
    if (kSanitized || std::getenv(kTapVariable) != nullptr) return;  // already the second run
    const std::string spy = spy_library_path();
    if (spy.empty()) return;
    // The record has no name: the file is unlinked at once and reached through
    // the descriptor the second run inherits, so nothing is left behind
    // whatever ends the run.
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/orvel-line-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return;
    ::unlink(path.c_str());
    const std::string record = "/proc/self/fd/" + std::to_string(fd);
    const char* preload = std::getenv("LD_PRELOAD");
    const std::string preloads = preload && *preload ? spy + ":" + preload : spy;
    ::setenv(kTapVariable, record.c_str(), 1);
    ::setenv("TARVEX_SPY_FILE", record.c_str(), 1);
    ::setenv("LD_PRELOAD", preloads.c_str(), 1);
    // Run by its own path, so the second run keeps the program's name (in ps,
    // and where another client says who holds the port); /proc/self/exe when
    // that path is gone.
    if (const std::string self = program_path(); !self.empty()) ::execv(self.c_str(), argv);
    ::execv("/proc/self/exe", argv);
    // Not run again: carry on without the tap.
    ::close(fd);
    ::unsetenv(kTapVariable);
    ::unsetenv("TARVEX_SPY_FILE");
    if (preload) {
        ::setenv("LD_PRELOAD", preload, 1);
    } else {
        ::unsetenv("LD_PRELOAD");
    }
}

std::vector<TracedFrame> SpyTap::take_frames() {
    std::ifstream in(path_, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto events = trace::decode_line(trace::spy::read_record_file(bytes));
    std::vector<TracedFrame> frames;
    std::size_t seen = 0;
    for (const auto& e : events) {
        const bool command = e.kind == trace::Event::Kind::command;
        if (!command && e.kind != trace::Event::Kind::reply && e.kind != trace::Event::Kind::timeout &&
            e.kind != trace::Event::Kind::incomplete) {
            continue;
        }
        if (seen++ < taken_) continue;
        TracedFrame frame{command, e.block, e.text, {}, {}};
        if (e.pdu == trace::Event::Pdu::response_apdu && e.pdu_bytes.size() >= 2) {
            const std::size_t n = e.pdu_bytes.size();
            frame.sw = static_cast<std::uint16_t>(e.pdu_bytes[n - 2] << 8 | e.pdu_bytes[n - 1]);
            frame.response_data.assign(e.pdu_bytes.begin(), e.pdu_bytes.end() - 2);
        }
        frames.push_back(std::move(frame));
    }
    taken_ = seen;
    return frames;
}

}  // namespace orvel::tool
