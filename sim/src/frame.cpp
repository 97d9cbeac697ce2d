#include "sim/frame.h"

#include <algorithm>

namespace sim {

std::uint8_t refusal_status(FrameError error) {
    switch (error) {
        case FrameError::none: return kStatusOk;
        case FrameError::bad_check: return kStatusBadCheck;
        case FrameError::bad_ln: return kStatusBadLength;
        default: return kStatusBadText;
    }
}

Bytes make_reply_block(std::uint8_t status, std::span<const std::uint8_t> rest) {
    const std::size_t room = kMaxFrameBytes - 4;  // start, LN, status, check character
    rest = rest.first(std::min(rest.size(), room));
    Bytes block;
    block.reserve(rest.size() + 4);
    block.push_back(kBlockStart);
    block.push_back(static_cast<std::uint8_t>(rest.size() + 1));
    block.push_back(status);
    block.insert(block.end(), rest.begin(), rest.end());
    std::uint8_t check = 0;
    for (auto b : block) check ^= b;
    block.push_back(check);
    return block;
}

}  // namespace sim
