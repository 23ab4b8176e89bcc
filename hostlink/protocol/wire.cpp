/*
 * Builds and checks the link's two framings: packets and responses that end in an inverted byte
 * sum, and fixed-size blocks that end in the plain sum of their data.
 */
#include "hostlink/protocol/wire.h"

#include <algorithm>
#include <cstring>

namespace hostlink::wire {

std::uint8_t sum8(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum);
}

// Bytes 01 02 03 sum to 06, which gives F9.
std::uint8_t packet_checksum(std::span<const std::uint8_t> bytes) { return static_cast<std::uint8_t>(~sum8(bytes)); }

std::size_t build_command_packet(std::span<const std::uint8_t> body, std::uint8_t* out) {
    // The body may already lie in out or overlap it, hence memmove; out needs room for one byte
    // more than the body.
    if (!body.empty() && out != body.data()) std::memmove(out, body.data(), body.size());
    out[body.size()] = packet_checksum(body);
    return body.size() + 1;
}

FrameCheck check_response(std::span<const std::uint8_t> unread) {
    if (unread.size() < kMinResponseLength) return FrameCheck::Incomplete;
    const std::size_t length = get_u16(unread.data() + 2);
    if (length < kMinResponseLength || length > kMaxResponseLength) return FrameCheck::BadLength;
    // The length leaves out the checksum: a length of 10 needs 11 unread bytes, and the checksum
    // is at index 10. Bytes after it are ignored.
    if (unread.size() < length + 1) return FrameCheck::Incomplete;
    return unread[length] == packet_checksum(unread.first(length)) ? FrameCheck::Accepted : FrameCheck::BadChecksum;
}

void build_block(std::uint8_t number, std::span<const std::uint8_t> data, std::span<std::uint8_t, kBlockSize> out) {
    const std::size_t n = std::min(data.size(), kBlockDataSize);
    out[0] = SOH;
    out[1] = number;
    out[2] = static_cast<std::uint8_t>(0xFF - number);
    if (n != 0) std::memcpy(out.data() + 3, data.data(), n);  // an empty span's data() may be null
    // Short data is padded with FILL, and the sum below covers the padding too.
    std::memset(out.data() + 3 + n, FILL, kBlockDataSize - n);
    out[kBlockSize - 1] = sum8(out.subspan<3, kBlockDataSize>());
}

bool block_sum_valid(std::span<const std::uint8_t, kBlockSize> block) {
    return sum8(block.subspan(3, kBlockDataSize)) == block[kBlockSize - 1];
}

}  // namespace hostlink::wire
