/*
 * Pins the byte layout of the link's two framings by comparing built or checked buffers with
 * hand-worked bytes. Command and response packets hold a little-endian length at offset 2 that
 * counts everything except the trailing checksum, which is the complement of the byte sum. XMODEM
 * blocks instead end in the plain sum of their 128 data bytes, modulo 256. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "fake_link.h"
#include "hostlink/protocol/wire.h"

namespace hostlink::testing {
namespace {

using wire::FrameCheck;

TEST(WireFormat, CommandPacketsOfPlainCommands) {
    struct Case {
        Bytes body;
        Bytes line;
    };
    const Case cases[] = {
        {bytes({0x00, 0x00, 0x04, 0x00}), bytes({0x00, 0x00, 0x04, 0x00, 0xFB})},  // end
        {bytes({0x06, 0x00, 0x04, 0x00}), bytes({0x06, 0x00, 0x04, 0x00, 0xF5})},  // reset
        {bytes({0x07, 0x00, 0x04, 0x00}), bytes({0x07, 0x00, 0x04, 0x00, 0xF4})},  // version
        {bytes({0x03, 0x02, 0x04, 0x00}), bytes({0x03, 0x02, 0x04, 0x00, 0xF6})},  // listing continuation
    };
    for (const auto& c : cases) {
        // The extra byte is room for the checksum: 06 00 04 00 sums to 0x0A, whose complement is
        // 0xF5.
        Bytes out(c.body.size() + 1);
        EXPECT_EQ(wire::build_command_packet(c.body, out.data()), c.line.size());
        EXPECT_EQ(out, c.line) << hex(c.body);
    }
}

TEST(WireFormat, ResponsePacketsCarryTheComplementOfTheirSum) {
    EXPECT_EQ(response(6, 0), bytes({0x06, 0x00, 0x06, 0x00, 0x00, 0x00, 0xF3}));
    EXPECT_EQ(response(6, 5), bytes({0x06, 0x00, 0x06, 0x00, 0x05, 0x00, 0xEE}));
}

// Builds a zero-filled packet of total bytes that declares the given length, with total at least 4
// so the header fits. The checksum goes in only if its index lies inside the buffer, so length 520
// in 520 bytes gets none. Lengths 5 and 521 in 600 bytes do get a correct one, leaving the length
// as the only reason to reject them.
Bytes with_length(std::uint16_t length, std::size_t total) {
    Bytes p(total, 0x00);
    p[0] = 6;
    wire::put_u16(p.data() + 2, length);
    if (length <= total - 1 && length >= 1) p[length] = wire::packet_checksum({p.data(), length});
    return p;
}

TEST(WireFormat, FrameCheckAcceptsLengthsSixTo520Only) {
    struct Case {
        const char* what;
        Bytes unread;
        FrameCheck expected;
    };
    Bytes bad_sum = response(6, 0);
    // Flipping one bit of the last byte, 0xF3 to 0xF2, leaves the length valid, so only the
    // checksum can fail.
    bad_sum.back() ^= 0x01;
    const Case cases[] = {
        {"five bytes", bytes({6, 0, 6, 0, 0}), FrameCheck::Incomplete},
        {"length 5", with_length(5, 600), FrameCheck::BadLength},
        {"length 6", with_length(6, 7), FrameCheck::Accepted},
        {"length 520", with_length(520, 521), FrameCheck::Accepted},
        {"length 520, one byte short", with_length(520, 520), FrameCheck::Incomplete},
        {"length 521", with_length(521, 600), FrameCheck::BadLength},
        {"checksum off by one", bad_sum, FrameCheck::BadChecksum},
        {"trailing bytes after a packet",
         [] {
             // The declared length of 6 ends the packet at its seventh byte, so the extra 0x55
             // must not affect the result.
             Bytes p = response(6, 0);
             p.push_back(0x55);
             return p;
         }(),
         FrameCheck::Accepted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::check_response(c.unread), c.expected)
            << c.what << ": got " << wire::frame_check_name(wire::check_response(c.unread));
    }
}

TEST(WireFormat, XmodemBlocks) {
    std::uint8_t block[wire::kBlockSize];
    const Bytes data(130, 0x41);

    wire::build_block(1, {data.data(), 128}, block);
    EXPECT_EQ(block[0], wire::SOH);
    EXPECT_EQ(block[1], 0x01);
    EXPECT_EQ(block[2], 0xFE);
    // 128 * 0x41 is 0x2080, so the cast keeps 0x80.
    EXPECT_EQ(block[131], static_cast<std::uint8_t>(128 * 0x41));
    EXPECT_TRUE(wire::block_sum_valid(std::span<const std::uint8_t, 132>(block, 132)));

    // Block 256 of a transfer travels as number 0.
    wire::build_block(static_cast<std::uint8_t>(256), {data.data(), 128}, block);
    EXPECT_EQ(block[1], 0x00);
    EXPECT_EQ(block[2], 0xFF);
    EXPECT_TRUE(wire::block_number_pair_valid(0x00, 0xFF));
    EXPECT_FALSE(wire::block_number_pair_valid(0x01, 0xFF));

    // The last block of a 130-byte file: 2 bytes, then fill.
    wire::build_block(2, {data.data() + 128, 2}, block);
    EXPECT_EQ(block[3], 0x41);
    EXPECT_EQ(block[4], 0x41);
    for (int i = 5; i < 131; ++i) ASSERT_EQ(block[i], wire::FILL) << i;
    // Fill bytes count towards the sum: 130 + 3276 = 3406, or 0xD4E, which leaves 0x4E.
    EXPECT_EQ(block[131], static_cast<std::uint8_t>(2 * 0x41 + 126 * 0x1A));

    // No data at all: an empty span, whose data() is null, gives a block of fill.
    wire::build_block(3, {}, block);
    for (int i = 3; i < 131; ++i) ASSERT_EQ(block[i], wire::FILL) << i;
    EXPECT_EQ(block[131], static_cast<std::uint8_t>(128 * 0x1A));
}

}  // namespace
}  // namespace hostlink::testing
