/*
 * Keeps received bytes in a flat array: appending advances write_, taking or skipping advances
 * read_, and read_ never passes write_.
 */
#include "hostlink/protocol/receive_buffer.h"

#include <algorithm>
#include <cstring>

namespace hostlink {

bool ReceiveBuffer::append_received(std::span<const std::uint8_t> chunk) {
    // Space already read is not reused, and the last byte stays free: with write_ at 1000, a chunk
    // of 23 fits and one of 24 is refused. write_ thus stops at 1023, where full() turns true.
    if (write_ + chunk.size() >= kCapacity) return false;
    if (!chunk.empty()) std::memcpy(data_ + write_, chunk.data(), chunk.size());
    write_ += chunk.size();
    return true;
}

std::size_t ReceiveBuffer::take_received(std::uint8_t* dest, std::size_t n) {
    const std::size_t count = std::min(n, write_ - read_);
    if (count != 0) std::memcpy(dest, data_ + read_, count);
    read_ += count;
    return count;
}

std::size_t ReceiveBuffer::skip_received(std::size_t n) {
    const std::size_t count = std::min(n, write_ - read_);
    read_ += count;
    return count;
}

std::span<const std::uint8_t> ReceiveBuffer::unread_bytes() const { return {data_ + read_, write_ - read_}; }

std::size_t ReceiveBuffer::unread_count() const { return write_ - read_; }

bool ReceiveBuffer::full() const { return write_ >= kFullAt; }

void ReceiveBuffer::empty() {
    read_ = 0;
    write_ = 0;
}

}  // namespace hostlink
