// The PC's half of the line, just enough to drive the emulated device in
// tests: packets are built here from their definition, independently of the
// emulator's own code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/device.h"

namespace emutest {

using Bytes = std::vector<uint8_t>;

// Builds the bytes a PC would send, and the replies a test expects, and feeds them to a device
// whose time moves by hand. Packets come from frame, which the request and response helpers share,
// and data blocks come from block. DeviceTest keeps the scratch folder, the clock and the device;
// a test calls start, then link, and after that exchanges bytes through send, tick or command,
// which return what the device answers.
inline constexpr uint8_t SOH = 0x01, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The complement of the byte sum, so a packet with its trailer adds up to 0xFF modulo 256. Bytes
// 00 00 04 00 give 0xFB.
inline uint8_t trailer(const Bytes& b) {
    unsigned s = 0;
    for (uint8_t x : b) s += x;
    return static_cast<uint8_t>(~s & 0xFF);
}

// A framed packet: code, subcode, length, body, checksum. Used for requests
// and for the responses the device is expected to send.
inline Bytes frame(uint8_t code, uint8_t sub, const Bytes& body) {
    // The length, low byte first, counts the body and these 4 header bytes but not the trailer: a
    // body of 514 gives 518, sent as 06 02.
    Bytes p{code, sub, static_cast<uint8_t>((body.size() + 4) & 0xFF), static_cast<uint8_t>((body.size() + 4) >> 8)};
    p.insert(p.end(), body.begin(), body.end());
    p.push_back(trailer(p));
    return p;
}

inline Bytes request(uint8_t code, uint8_t sub = 0, const Bytes& payload = {}) { return frame(code, sub, payload); }
inline Bytes request(uint8_t code, std::string_view name) { return frame(code, 0, bytes(name)); }

inline Bytes response(uint8_t code, uint8_t sub, uint16_t status, const Bytes& data = {}) {
    Bytes body{static_cast<uint8_t>(status & 0xFF), static_cast<uint8_t>(status >> 8)};
    body.insert(body.end(), data.begin(), data.end());
    return frame(code, sub, body);
}

inline Bytes two_names(std::string_view a, std::string_view b) {
    // Both lengths come before both names and include the closing NUL. The high bytes are fixed at
    // 0, so a name must stay below 255 bytes.
    Bytes p{static_cast<uint8_t>(a.size() + 1), 0, static_cast<uint8_t>(b.size() + 1), 0};
    p.insert(p.end(), a.begin(), a.end());
    p.push_back(0);
    p.insert(p.end(), b.begin(), b.end());
    p.push_back(0);
    return p;
}

inline Bytes upload_payload(std::string_view name, uint32_t size, uint16_t time = 0, uint16_t date = 0,
                            uint8_t attr = 0x20) {
    // Unlike two_names, this length leaves out a NUL and none is sent. The size follows low byte
    // first: 300 becomes 2C 01 00 00.
    Bytes p{static_cast<uint8_t>(name.size()), 0};
    p.insert(p.end(), name.begin(), name.end());
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(size >> (8 * i)));
    p.push_back(static_cast<uint8_t>(time));
    p.push_back(static_cast<uint8_t>(time >> 8));
    p.push_back(static_cast<uint8_t>(date));
    p.push_back(static_cast<uint8_t>(date >> 8));
    p.push_back(attr);
    return p;
}

inline Bytes block(uint32_t ordinal, const Bytes& data, std::size_t offset = 0) {
    // The number keeps the low eight bits: block 261 goes out as 5 with complement 0xFA. It does
    // not choose the data; the caller passes the matching offset.
    const auto n = static_cast<uint8_t>(ordinal);
    Bytes b{SOH, n, static_cast<uint8_t>(0xFF - n)};
    unsigned sum = 0;
    for (std::size_t i = 0; i < 128; ++i) {
        const uint8_t x = offset + i < data.size() ? data[offset + i] : 0x1A;
        b.push_back(x);
        sum += x;
    }
    b.push_back(static_cast<uint8_t>(sum));
    return b;
}

inline Bytes pattern(std::size_t n, unsigned seed = 7) {
    Bytes b(n);
    // Without i / 256 the bytes would repeat every two blocks, and a lost or swapped pair could go
    // unseen. With seed 7, byte 0 is 7 and byte 256 is 8.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed + i / 256) & 0xFF);
    return b;
}

inline uint16_t u16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
inline uint32_t u32(const Bytes& b, std::size_t at) {
    // The top byte is widened before its shift, because a value of 0x80 or more moved up by 24
    // does not fit a signed int.
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
           (static_cast<uint32_t>(b[at + 3]) << 24);
}

inline void write_file(const std::filesystem::path& p, const Bytes& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hlemu-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs the string's own
        // buffer, and path_ is taken afterwards.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A device on a simulated clock with its flash in a scratch folder.
class DeviceTest : public ::testing::Test {
protected:
    std::filesystem::path flash() const { return dir_.path() / "flash"; }

    hl::emu::Config base_config() const {
        hl::emu::Config c;
        c.flash_dir = flash();
        c.hello_answer = "LNK";  // whatever the build's default is
        return c;
    }

    void start(hl::emu::Config c) {
        std::filesystem::create_directories(flash());
        dev_ = std::make_unique<hl::emu::Device>(std::move(c));
    }
    void start() { start(base_config()); }

    hl::emu::Device& dev() { return *dev_; }

    Bytes send(const Bytes& in) { return dev_->on_bytes(in, now_); }
    Bytes tick(uint64_t ms) {
        // The clock moves here alone; calls to send between two ticks happen at the same instant.
        now_ += ms;
        return dev_->on_time(now_);
    }

    // Takes the device from its first hello to the link.
    void link() {
        ASSERT_EQ(dev_->on_time(now_), (Bytes{0x0D, 0x0A}));
        ASSERT_EQ(send(bytes("LNK")), Bytes{ACK});
        ASSERT_TRUE(dev_->linked());
    }

    // Request, then the PC's ACK of the response; returns the device's reply
    // to the request (ACK and response).
    Bytes command(const Bytes& req) {
        Bytes r = send(req);
        // Expects silence after the ACK, so a request whose ACK makes the device send NAK for data
        // needs send instead.
        EXPECT_TRUE(send(Bytes{ACK}).empty());
        return r;
    }

    uint64_t now_ = 0;
    TempDir dir_;
    // Declared after dir_ so that it is destroyed first, while its flash folder still exists. It
    // is null until start runs.
    std::unique_ptr<hl::emu::Device> dev_;
};

}  // namespace emutest
