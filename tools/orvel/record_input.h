// What `orvel trace` reads and writes, checked before a byte is read or
// written: the record is a regular file or a pipe (standard input as "-"),
// never a directory or a device, which hold no record and may never end; no
// output (the capture, standard output or error) is the record itself,
// which writing would destroy.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <trace/record_reader.h>

namespace orvel::tool {

class RecordInput final : public trace::spy::RecordSource {
public:
    // Opens `path` ("-": standard input). Null when it cannot hold a record,
    // with the reason in `error`, one sentence.
    static std::unique_ptr<RecordInput> open(const std::string& path, std::string& error);
    ~RecordInput() override;
    RecordInput(const RecordInput&) = delete;
    RecordInput& operator=(const RecordInput&) = delete;

    std::size_t read(std::span<std::uint8_t> into) override;
    std::string error() const override { return error_; }

    // Whether the open descriptor `fd` is this same file.
    bool is_descriptor(int fd) const;
    // Empty when `path` may be written as an output of this record, else why
    // not: it is the record itself (by device and inode, whatever its name)
    // or a directory.
    std::string refuse_output(const std::string& path) const;

private:
    RecordInput(int fd, bool owned, dev_t device, ino_t inode)
        : fd_(fd), owned_(owned), device_(device), inode_(inode) {}

    int fd_;
    bool owned_;
    dev_t device_;
    ino_t inode_;
    std::string error_;
};

}  // namespace orvel::tool
