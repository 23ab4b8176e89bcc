// What crosses the serial line: packets, control bytes, XMODEM blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hostlink::wire {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t LF = 0x0A;
inline constexpr std::uint8_t CR = 0x0D;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t CAN = 0x18;
inline constexpr std::uint8_t FILL = 0x1A;  // pads the sender's last XMODEM block

// The three bytes the PC answers the device's CR LF with; a build setting.
#ifndef HOSTLINK_HELLO_ANSWER
#define HOSTLINK_HELLO_ANSWER "LNK"
#endif
inline constexpr std::array<std::uint8_t, 3> kHelloAnswer{static_cast<std::uint8_t>(HOSTLINK_HELLO_ANSWER[0]),
                                                          static_cast<std::uint8_t>(HOSTLINK_HELLO_ANSWER[1]),
                                                          static_cast<std::uint8_t>(HOSTLINK_HELLO_ANSWER[2])};
static_assert(sizeof(HOSTLINK_HELLO_ANSWER) == 4, "the hello answer is three bytes");

inline constexpr std::size_t kHeaderSize = 4;  // code, subcode, u16 length
inline constexpr std::size_t kMaxPayload = 256;
inline constexpr std::size_t kMinResponseLength = 6;  // header and status
inline constexpr std::size_t kMaxResponseLength = 520;
inline constexpr std::size_t kStatusOffset = 4;
inline constexpr std::size_t kDataOffset = 6;

inline constexpr std::size_t kBlockDataSize = 128;
inline constexpr std::size_t kBlockSize = 132;  // SOH, number, complement, data, sum

inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The 8-bit sum both checksums rest on.
std::uint8_t sum8(std::span<const std::uint8_t> bytes);
// Ones' complement of the sum: the last byte of every packet.
std::uint8_t packet_checksum(std::span<const std::uint8_t> bytes);

// The record an export fills and the engine sends: bytes 0 .. length-1 are the
// body of the CommandPacket. The checksum is written at byte `length` when the
// block is sent, so the two bytes after a full payload keep it off the port
// number. Byte-sized fields only: the layout is the caller-visible record,
// with no padding and no alignment assumptions.
struct RequestBlock {
    std::uint8_t command;
    std::uint8_t subcode;
    std::uint8_t length_le[2];
    std::uint8_t payload[kMaxPayload];
    std::uint8_t checksum_room[2];
    std::uint8_t port_le[4];
    std::uint8_t speed_code_le[4];

    std::uint16_t length() const { return get_u16(length_le); }
    void set_length(std::uint16_t n) { put_u16(length_le, n); }
    std::int32_t port() const { return static_cast<std::int32_t>(get_u32(port_le)); }
    void set_port(std::int32_t v) { put_u32(port_le, static_cast<std::uint32_t>(v)); }
    std::int32_t speed_code() const { return static_cast<std::int32_t>(get_u32(speed_code_le)); }
    void set_speed_code(std::int32_t v) { put_u32(speed_code_le, static_cast<std::uint32_t>(v)); }
    std::uint8_t* bytes() { return &command; }
    const std::uint8_t* bytes() const { return &command; }
};
static_assert(sizeof(RequestBlock) == 270);
static_assert(offsetof(RequestBlock, subcode) == 1);
static_assert(offsetof(RequestBlock, length_le) == 2);
static_assert(offsetof(RequestBlock, payload) == 4);
static_assert(offsetof(RequestBlock, port_le) == 262);
static_assert(offsetof(RequestBlock, speed_code_le) == 266);

// Builds the bytes of a CommandPacket: the n-byte body and its checksum.
// Returns n + 1, the number of bytes to send. `out` holds at least n + 1.
std::size_t build_command_packet(std::span<const std::uint8_t> body, std::uint8_t* out);

// The frame check of a ResponsePacket over the unread bytes, starting at the
// packet's first byte.
enum class FrameCheck {
    Incomplete,   // fewer bytes than the header or the announced length need
    BadLength,    // length field outside 6..520: not (yet) a packet; wait
    BadChecksum,  // complete, but the checksum does not match: ask again
    Accepted,     // complete and sound
};
FrameCheck check_response(std::span<const std::uint8_t> unread);
constexpr const char* frame_check_name(FrameCheck c) {
    switch (c) {
        case FrameCheck::Incomplete: return "Incomplete";
        case FrameCheck::BadLength: return "BadLength";
        case FrameCheck::BadChecksum: return "BadChecksum";
        case FrameCheck::Accepted: return "Accepted";
    }
    return "?";
}

// XMODEM, 128-byte blocks with the arithmetic checksum.
// Builds block `number` from up to 128 data bytes, padding with FILL.
void build_block(std::uint8_t number, std::span<const std::uint8_t> data, std::span<std::uint8_t, kBlockSize> out);
// True when the number and its complement add up to 255.
inline bool block_number_pair_valid(std::uint8_t number, std::uint8_t complement) {
    return static_cast<std::uint8_t>(number + complement) == 0xFF;
}
// True when a 132-byte block's sum byte matches its data.
bool block_sum_valid(std::span<const std::uint8_t, kBlockSize> block);

}  // namespace hostlink::wire
