#include "hostlink/protocol/transfer.h"

#include <algorithm>
#include <cstring>

#include "hostlink/protocol/wire.h"

namespace hostlink::transfer {

bool room_for(std::int32_t size, std::optional<DiskSpace> space) {
    if (!space || space->cluster_bytes == 0) return false;
    const std::uint64_t needed = (static_cast<std::uint64_t>(size) + space->cluster_bytes - 1) / space->cluster_bytes;
    return space->free_clusters >= needed;
}

namespace {

// A block's number against the one expected, once all data is in: only the
// last block again (its ACK was lost) is answered; any other is more than
// the size announced.
Arrival judge_block_after_end(std::span<const std::uint8_t> unread, std::int32_t block_number) {
    if (unread.size() < 3) return Arrival::Partial;  // its number is still to come
    const bool number_intact = wire::block_number_pair_valid(unread[1], unread[2]);
    const auto last = static_cast<std::uint8_t>(block_number - 1);
    if (number_intact && unread[1] != last) return Arrival::Broken;
    if (unread.size() < wire::kBlockSize) return Arrival::Partial;
    // A number damaged on the line says nothing about the block: it is asked
    // for again, as before the end, rather than a complete file cancelled.
    return number_intact ? Arrival::Repeated : Arrival::DamagedNumber;
}

Arrival judge_block(std::span<const std::uint8_t, wire::kBlockSize> block, std::int32_t block_number) {
    const std::uint8_t number = block[1];
    if (!wire::block_number_pair_valid(number, block[2])) return Arrival::DamagedNumber;
    const auto expected = static_cast<std::uint8_t>(block_number);
    // The block before the one expected is a repetition also across the
    // wrap (255 while 0 is expected); otherwise the numbers compare plainly.
    const bool previous = number == static_cast<std::uint8_t>(expected - 1);
    if (previous || expected > number) return Arrival::Repeated;
    if (expected < number) return Arrival::Broken;  // a block was lost
    return wire::block_sum_valid(block) ? Arrival::Expected : Arrival::BadSum;
}

}  // namespace

Arrival judge_arrival(std::span<const std::uint8_t> unread, std::int32_t block_number, std::int32_t bytes_left) {
    switch (unread[0]) {
        case wire::CAN: return Arrival::DeviceCancelled;
        case wire::EOT: return bytes_left > 0 ? Arrival::Broken : Arrival::Complete;
        case wire::SOH: break;
        default: return Arrival::Stray;
    }
    if (bytes_left <= 0) return judge_block_after_end(unread, block_number);
    if (unread.size() < wire::kBlockSize) return Arrival::Partial;
    return judge_block(unread.first<wire::kBlockSize>(), block_number);
}

Reply judge_reply(std::uint8_t answer, SendStage stage) {
    if (answer == wire::ACK) return stage == SendStage::EotSent ? Reply::Delivered : Reply::Acked;
    if (answer == wire::CAN) return Reply::DeviceCancelled;
    return Reply::Refused;
}

SendStage stage_after_read(std::size_t n) {
    if (n == 0) return SendStage::EotSent;
    return n < wire::kBlockDataSize ? SendStage::LastBlockSent : SendStage::Data;
}

std::ptrdiff_t MemorySource::read(std::uint8_t* dest, std::size_t n) {
    if (!data_) return -1;
    n = std::min(n, left_);
    if (n != 0) std::memcpy(dest, data_, n);  // a caller with no room may pass no buffer
    data_ += n;
    left_ -= n;
    return static_cast<std::ptrdiff_t>(n);
}

std::int64_t bytes_sent_after(std::int32_t block_number, std::int64_t size) {
    return std::min<std::int64_t>(std::int64_t{block_number} * wire::kBlockDataSize, size);
}

}  // namespace hostlink::transfer
