// The rules of the bulk transfers' data phases, as functions that only look:
// what the bytes at the head of a download are, what a sender's reply means,
// what goes out next, how far the bar has come. The engine (link_engine.cpp)
// acts on their answers; nothing here changes the exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "hostlink/protocol/link_host.h"
#include "hostlink/protocol/link_types.h"

namespace hostlink::transfer {

// ------------------------------------------------------------------ download

// What a download's answer announces.
struct FileFacts {
    std::int32_t size = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint8_t attributes = 0;
};

// Whether a volume with `space` holds `size` bytes; an unknown space does not.
bool room_for(std::int32_t size, std::optional<DiskSpace> space);

// What the bytes at the head of the receive buffer are, in a download that
// expects block `block_number` (its low 8 bits on the wire) with
// `bytes_left` bytes still to come.
enum class Arrival : std::uint8_t {
    Partial,          // a block still arriving
    Stray,            // a byte that starts nothing
    DeviceCancelled,  // CAN
    Complete,         // EOT with the whole file in
    Broken,           // EOT too early, a block beyond the size, or a block lost
    DamagedNumber,    // number and complement disagree
    Repeated,         // a block received before: its acknowledgement was lost
    BadSum,
    Expected,  // the block expected, intact
};
constexpr const char* arrival_name(Arrival a) {
    switch (a) {
        case Arrival::Partial: return "Partial";
        case Arrival::Stray: return "Stray";
        case Arrival::DeviceCancelled: return "DeviceCancelled";
        case Arrival::Complete: return "Complete";
        case Arrival::Broken: return "Broken";
        case Arrival::DamagedNumber: return "DamagedNumber";
        case Arrival::Repeated: return "Repeated";
        case Arrival::BadSum: return "BadSum";
        case Arrival::Expected: return "Expected";
    }
    return "?";
}
// Anything but a block, part of one or the clean end: worth a line in the trace.
constexpr bool is_irregular(Arrival a) {
    return a != Arrival::Partial && a != Arrival::Expected && a != Arrival::Complete;
}
Arrival judge_arrival(std::span<const std::uint8_t> unread, std::int32_t block_number, std::int32_t bytes_left);

// -------------------------------------------------------------------- sends

// What a one-byte answer to a sent block or EOT means.
enum class Reply : std::uint8_t {
    Delivered,        // the ACK of the EOT: the device has everything
    Acked,            // the ACK of a block
    DeviceCancelled,  // CAN
    Refused,          // a NAK or anything else
};
Reply judge_reply(std::uint8_t answer, SendStage stage);

// The stage after a send read `n` bytes for the next block (0: the data
// has ended and the EOT goes out instead).
SendStage stage_after_read(std::size_t n);

// The system file as a send's source: 512 bytes from the caller's buffer.
class MemorySource final : public UploadSource {
public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
    std::ptrdiff_t read(std::uint8_t* dest, std::size_t n) override;

private:
    const std::uint8_t* data_;
    std::size_t left_;
};

// ------------------------------------------------------------------ progress

// Bytes a send has delivered once block `block_number` is acknowledged.
std::int64_t bytes_sent_after(std::int32_t block_number, std::int64_t size);

}  // namespace hostlink::transfer
