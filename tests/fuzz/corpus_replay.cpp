// Replays fuzz inputs without a fuzzing engine: every file of the folders (or
// the files) named on the command line goes once through the target's
// LLVMFuzzerTestOneInput, in name order, in a heap block of exactly its size
// as the fuzzer hands it over. The target's own checks judge each input; a
// violated check or a crash names the input it was running.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input under way, for the signal handler: a fixed buffer, since the
// handler may only write what is already there.
char current_input[4096];

extern "C" void name_the_input(int signal_number) {
    constexpr char kPrefix[] = "while replaying ";
    [[maybe_unused]] auto a = ::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
    [[maybe_unused]] auto b = ::write(STDERR_FILENO, current_input, std::strlen(current_input));
    [[maybe_unused]] auto c = ::write(STDERR_FILENO, "\n", 1);
    ::raise(signal_number);  // the handler was reset: the default action ends the run
}

void install_handlers() {
    struct sigaction action {};
    action.sa_handler = name_the_input;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(s, &action, nullptr);
}

bool read_whole(const fs::path& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The files to replay for one argument: a folder's regular files in name
// order, or the file itself.
bool inputs_of(const fs::path& argument, std::vector<fs::path>& out) {
    std::error_code error;
    if (fs::is_regular_file(argument, error)) {
        out.push_back(argument);
        return true;
    }
    if (!fs::is_directory(argument, error)) return false;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(argument, error)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (error) return false;
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER_OR_FILE...\n", argv[0]);
        return 2;
    }
    install_handlers();
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> inputs;
        if (!inputs_of(argv[i], inputs)) {
            std::fprintf(stderr, "%s: not a readable file or folder\n", argv[i]);
            return 1;
        }
        // An empty folder would pass without checking anything.
        if (inputs.empty()) {
            std::fprintf(stderr, "%s: no inputs\n", argv[i]);
            return 1;
        }
        for (const auto& path : inputs) {
            std::vector<std::uint8_t> bytes;
            if (!read_whole(path, bytes)) {
                std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
                return 1;
            }
            const std::string name = path.string();
            const std::size_t kept = std::min(name.size(), sizeof current_input - 1);
            std::memcpy(current_input, name.data(), kept);
            current_input[kept] = '\0';
            // Exactly the input's bytes on the heap, so a read past them is a
            // read past the allocation (a vector may hold spare room).
            auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), exact.get());
            LLVMFuzzerTestOneInput(exact.get(), bytes.size());
            ++replayed;
        }
    }
    std::printf("replayed %zu inputs\n", replayed);
    return 0;
}
