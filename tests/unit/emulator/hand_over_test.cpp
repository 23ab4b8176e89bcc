// Data phases left to an outside XMODEM peer: what the device hands over
// and takes back, and where the watch on the line sees the phase end.
#include "pc_side.h"

#include "emulator/xmodem.h"

namespace emutest {
namespace {

class HandOverTest : public DeviceTest {
protected:
    void SetUp() override {
        auto c = base_config();
        c.hand_over_data_phase = true;
        start(c);
        link();
    }
};

TEST_F(HandOverTest, DownloadHandsOverTheFileAndTheBytesAfterTheAck) {
    write_file(flash() / "A.BIN", pattern(300));
    const Bytes r = send(request(8, "A.BIN"));
    ASSERT_EQ(r.at(0), ACK);
    EXPECT_EQ(u32(r, 7), 300u);
    // The PC's ACK of the response and its NAK arrive in one piece.
    EXPECT_TRUE(send(Bytes{ACK, NAK}).empty());
    EXPECT_EQ(dev().phase(), "external");
    EXPECT_EQ(dev().next_deadline_ms(), std::nullopt);
    auto h = dev().take_hand_over();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, hl::emu::HandOver::Send);
    EXPECT_EQ(h->code, 8);
    EXPECT_EQ(h->data, pattern(300));
    EXPECT_EQ(h->early, Bytes{NAK});
    EXPECT_FALSE(dev().take_hand_over()) << "handed over once";
    dev().end_hand_over(true, {}, 1000);
    EXPECT_EQ(dev().phase(), "idle");
    EXPECT_EQ(command(request(7)).at(0), ACK) << "the next request is the device's again";
}

TEST_F(HandOverTest, ReceiveKeepsExactlyTheAnnouncedSize) {
    struct Case {
        const char* what;
        std::size_t kept;  // what the peer wrote
        bool ok;
        bool stored;
    } cases[] = {
        {"fill bytes of the last block dropped", 256, true, true},
        {"exactly the size", 200, true, true},
        {"fewer bytes than announced", 199, true, false},
        {"the peer failed", 256, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(flash() / "UP.BIN");
        command(request(9, 0, upload_payload("UP.BIN", 200)));
        auto h = dev().take_hand_over();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->kind, hl::emu::HandOver::Receive);
        EXPECT_EQ(h->size, 200u);
        Bytes written = pattern(200, 3);
        written.resize(c.kept, 0x1A);
        dev().end_hand_over(c.ok, written, 1000);
        EXPECT_EQ(dev().phase(), "idle");
        if (c.stored) {
            EXPECT_EQ(read_file(flash() / "UP.BIN"), pattern(200, 3));
        } else {
            EXPECT_FALSE(std::filesystem::exists(flash() / "UP.BIN"));
        }
    }
}

// One step on the line: a byte from the PC (true) or from the peer.
struct Step {
    bool from_pc;
    Bytes bytes;
};

bool ends_after(bool device_sends, const std::vector<Step>& steps, std::size_t* pc_bytes_kept = nullptr) {
    hl::emu::XmodemEndWatch w(device_sends);
    std::size_t kept = 0;
    for (const auto& s : steps)
        for (uint8_t b : s.bytes) {
            if (s.from_pc)
                kept += w.pc_byte(b) ? 1 : 0;
            else
                w.peer_byte(b);
        }
    if (pc_bytes_kept) *pc_bytes_kept = kept;
    return w.over();
}

// A block whose every byte after the SOH, the sum included, is `fill`.
Bytes block_of(uint8_t fill) {
    Bytes b(132, fill);
    b[0] = SOH;
    return b;
}

TEST(XmodemEndWatch, SeesTheEndOnlyAfterTheLastAnswer) {
    const Bytes block1 = block(1, pattern(128));
    struct Case {
        const char* what;
        bool device_sends;
        std::vector<Step> steps;
        bool over;
    } cases[] = {
        {"device sends: ACK of the EOT",
         true,
         {{true, {NAK}}, {false, block1}, {true, {ACK}}, {false, {EOT}}, {true, {ACK}}},
         true},
        {"device sends: EOT refused once", true, {{true, {NAK}}, {false, {EOT}}, {true, {NAK}}, {false, {EOT}}}, false},
        {"device sends: a block ending in 04 is no EOT",
         true,
         {{true, {NAK}}, {false, block_of(EOT)}, {true, {ACK}}},
         false},
        {"device sends: 18 inside a block is no CAN", true, {{true, {NAK}}, {false, block_of(CAN)}}, false},
        {"device sends: PC cancels", true, {{true, {NAK}}, {false, block1}, {true, {CAN}}}, true},
        {"device receives: ACK of the EOT",
         false,
         {{false, {NAK}}, {true, block1}, {false, {ACK}}, {true, {EOT}}, {false, {ACK}}},
         true},
        {"device receives: a block ending in 04 then ACK",
         false,
         {{false, {NAK}}, {true, block_of(EOT)}, {false, {ACK}}},
         false},
        {"device receives: 18 inside a block is no CAN", false, {{false, {NAK}}, {true, block_of(CAN)}}, false},
        {"device receives: EOT refused first", false, {{false, {NAK}}, {true, {EOT}}, {false, {NAK}}}, false},
        {"device receives: peer cancels", false, {{false, {NAK}}, {false, {CAN}}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(ends_after(c.device_sends, c.steps), c.over) << c.what;
}

TEST(XmodemEndWatch, BytesAfterTheEndAreNotThePeers) {
    std::size_t kept = 0;
    // ACK of the EOT and the next request in one piece: the ACK is the peer's.
    EXPECT_TRUE(ends_after(true, {{true, {NAK}}, {false, {EOT}}, {true, cat(Bytes{ACK}, request(0))}}, &kept));
    EXPECT_EQ(kept, 2u);
}

}  // namespace
}  // namespace emutest
