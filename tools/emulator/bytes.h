// Byte-level helpers shared by the device emulator's protocol pieces.
// The emulator is the far end of the line: it keeps its own copy of these
// rules instead of borrowing the PC library's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hl::emu {

inline constexpr uint8_t kSoh = 0x01;
inline constexpr uint8_t kEot = 0x04;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kNak = 0x15;
inline constexpr uint8_t kCan = 0x18;
inline constexpr uint8_t kCr = 0x0D;
inline constexpr uint8_t kLf = 0x0A;
inline constexpr uint8_t kFill = 0x1A;

inline constexpr std::size_t kBlockData = 128;
inline constexpr std::size_t kBlockSize = 132;

using Bytes = std::vector<uint8_t>;

inline uint8_t sum8(std::span<const uint8_t> data) {
    unsigned s = 0;
    for (uint8_t b : data) s += b;
    return static_cast<uint8_t>(s);
}

// Packet trailer: ones' complement of the 8-bit sum.
inline uint8_t packet_checksum(std::span<const uint8_t> data) { return static_cast<uint8_t>(~sum8(data)); }

inline uint16_t get_u16(std::span<const uint8_t> p, std::size_t at) {
    return static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
}

inline uint32_t get_u32(std::span<const uint8_t> p, std::size_t at) {
    return static_cast<uint32_t>(p[at]) | (static_cast<uint32_t>(p[at + 1]) << 8) |
           (static_cast<uint32_t>(p[at + 2]) << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
}

inline void put_u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One XMODEM block (checksum variant) carrying up to 128 bytes of `data`,
// the rest filled with 0x1A.
inline Bytes make_block(uint8_t number, std::span<const uint8_t> data) {
    Bytes b;
    b.reserve(kBlockSize);
    b.push_back(kSoh);
    b.push_back(number);
    b.push_back(static_cast<uint8_t>(0xFF - number));
    for (std::size_t i = 0; i < kBlockData; ++i) b.push_back(i < data.size() ? data[i] : kFill);
    b.push_back(sum8(std::span<const uint8_t>(b).subspan(3, kBlockData)));
    return b;
}

inline std::string hex_bytes(std::span<const uint8_t> data) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(data.size() * 3);
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) s.push_back(' ');
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

}  // namespace hl::emu
