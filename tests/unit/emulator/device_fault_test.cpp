// Fault options: their text form and what each one does on the line.
#include "pc_side.h"

namespace emutest {
namespace {

using hl::emu::Fault;
using hl::emu::FaultKind;
namespace st = hl::emu::status;
namespace fs = std::filesystem;

// The form is a name, then optionally :argument, @command and *count. A command of -1 means no
// restriction and a count of -1 means no limit. Without a count the default depends on the kind:
// silent goes on for ever, badsum fires once. Printing spells the count out, so "silent" comes
// back as "silent*inf".
TEST(FaultText, ParsesAndPrintsBack) {
    struct Case {
        const char* text;
        FaultKind kind;
        int64_t arg;
        int code;
        int times;
        const char* canonical;
    };
    const Case cases[] = {
        {"silent", FaultKind::Silent, 0, -1, -1, "silent*inf"},
        {"silent@6", FaultKind::Silent, 0, 6, -1, "silent@6*inf"},
        {"status:7@2", FaultKind::Status, 7, 2, -1, "status:7@2*inf"},
        {"badsum", FaultKind::BadChecksum, 0, -1, 1, "badsum*1"},
        {"badsum@7*inf", FaultKind::BadChecksum, 0, 7, -1, "badsum@7*inf"},
        {"garbage", FaultKind::Garbage, 1, -1, 1, "garbage*1"},
        {"garbage:4@7*2", FaultKind::Garbage, 4, 7, 2, "garbage:4@7*2"},
        {"delay:60000@4", FaultKind::Delay, 60000, 4, -1, "delay:60000@4*inf"},
        {"hold-hello-ack:1500*1", FaultKind::HoldHelloAck, 1500, -1, 1, "hold-hello-ack:1500*1"},
        {"lose-hello-ack", FaultKind::LoseHelloAck, 0, -1, 1, "lose-hello-ack*1"},
        {"xs-skip:3", FaultKind::SendSkip, 3, -1, -1, "xs-skip:3*inf"},
        {"xs-eot-pause:1500", FaultKind::SendEotPause, 1500, -1, -1, "xs-eot-pause:1500*inf"},
        {"xr-nak:2@17", FaultKind::RecvNak, 2, 17, -1, "xr-nak:2@17*inf"},
        {"bad-entry:6", FaultKind::BadEntry, 6, -1, -1, "bad-entry:6*inf"},
        {"xs-flip:2", FaultKind::SendFlip, 2, -1, 1, "xs-flip:2*1"},
        {"xr-flip:1@9*inf", FaultKind::RecvFlip, 1, 9, -1, "xr-flip:1@9*inf"},
    };
    for (const auto& c : cases) {
        const auto f = hl::emu::parse_fault(c.text);
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(f->kind, c.kind) << c.text;
        EXPECT_EQ(f->arg, c.arg) << c.text;
        EXPECT_EQ(f->code, c.code) << c.text;
        EXPECT_EQ(f->times, c.times) << c.text;
        EXPECT_EQ(hl::emu::to_string(*f), c.canonical);
    }
    // These cover an empty or unknown name, a missing, zero, negative or non-numeric argument, an
    // argument on a kind that takes none, a missing command or one beyond 255, and a bad count.
    // Each refusal must also give a reason.
    for (const char* bad : {"", "nosuch", "status", "status:0", "status:x", "delay", "silent:3", "can@", "can@300",
                            "badsum*0", "badsum*x", "xs-skip:-1"}) {
        std::string why;
        EXPECT_FALSE(hl::emu::parse_fault(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

class FaultTest : public DeviceTest {
protected:
    // Builds a fresh device with the given faults on top of the base configuration, without
    // linking it. The parse result is dereferenced unchecked, so the texts must be valid.
    void start_with(std::initializer_list<const char*> texts) {
        auto c = base_config();
        for (const char* s : texts) c.faults.push_back(*hl::emu::parse_fault(s));
        start(c);
    }
};

TEST_F(FaultTest, SilentDeviceSendsNothingAtAll) {
    start_with({"silent"});
    // A device without this fault would say hello here with CR LF. The missing deadline at the end
    // shows that nothing is scheduled for later either.
    EXPECT_TRUE(dev().on_time(0).empty());
    EXPECT_TRUE(tick(5000).empty());
    EXPECT_TRUE(send(bytes("LNK")).empty());
    EXPECT_FALSE(dev().next_deadline_ms());
}

TEST_F(FaultTest, RequestLevelFaults) {
    struct Case {
        const char* fault;
        Bytes reply_to_version;  // what request 7 gets
    };
    const Bytes ver = response(7, 0, 0, bytes("EMU01.00"));
    Bytes bad_ver = ver;
    // The last byte is the checksum. Inverting all its bits makes it wrong whatever its value was.
    bad_ver.back() ^= 0xFF;
    // Status and badsum change the response but keep the ACK before it, can and silent replace
    // both, and garbage puts its stray bytes in front of both. With delay only the ACK comes at
    // once.
    const Case cases[] = {
        {"silent@7", {}},
        {"can@7", {CAN}},
        {"status:9@7", cat(Bytes{ACK}, response(7, 0, 9))},
        {"badsum@7", cat(Bytes{ACK}, bad_ver)},
        {"garbage:3@7", cat(Bytes{0x3F, 0x3F, 0x3F, ACK}, ver)},
        {"delay:1500@7", {ACK}},
        {"status:9@2", cat(Bytes{ACK}, ver)},  // scoped to another command
    };
    for (const auto& c : cases) {
        // Each case gets a new device, so time goes back to 0 with it.
        now_ = 0;
        start_with({c.fault});
        link();
        EXPECT_EQ(send(request(7)), c.reply_to_version) << c.fault;
    }
}

TEST_F(FaultTest, BadChecksumIsCorrectedOnNak) {
    start_with({"badsum@7"});
    link();
    const Bytes ver = response(7, 0, 0, bytes("EMU01.00"));
    Bytes first = send(request(7));
    // The first byte is the ACK, which the fault leaves alone, so only the rest is compared. The
    // fault is spent on this first copy, and the NAK below therefore gets the right one.
    EXPECT_NE(Bytes(first.begin() + 1, first.end()), ver);
    EXPECT_EQ(send(Bytes{NAK}), ver);
    EXPECT_TRUE(send(Bytes{ACK}).empty());
    EXPECT_EQ(send(request(7)), cat(Bytes{ACK}, ver)) << "one-shot";
}

// A PC that keeps refusing responses: each is sent again up to ten times,
// however the one before it ended.
TEST_F(FaultTest, EachResponseIsSentAgainAtMostTenTimes) {
    constexpr int kResends = 10;
    struct Case {
        const char* what;
        int naks;       // refusals of the first response
        Bytes closing;  // then this from the PC
    };
    // The first two cases stop after four refusals and end with an answer. The last sends eleven
    // NAKs: ten get the response again, the eleventh gets silence, and its empty closing sends no
    // further byte.
    const Case cases[] = {
        {"acknowledged after refusals", 4, {ACK}},
        {"cancelled after refusals", 4, {CAN}},
        {"given up", kResends + 1, {}},
    };
    for (const auto& c : cases) {
        start();
        link();
        const Bytes bat = response(15, 0, 0, Bytes{0x3C, 0x0F, 0, 0});
        const Bytes ver = response(7, 0, 0, bytes("EMU01.00"));
        ASSERT_EQ(send(request(15)), cat(Bytes{ACK}, bat)) << c.what;
        for (int i = 0; i < c.naks; ++i) EXPECT_EQ(send(Bytes{NAK}), i < kResends ? bat : Bytes{}) << c.what;
        EXPECT_TRUE(send(c.closing).empty()) << c.what;
        EXPECT_EQ(dev().phase(), "idle") << c.what;
        // A deadline left over from the first response could fire during the next one.
        EXPECT_FALSE(dev().next_deadline_ms()) << c.what << ": no wait for an answer left";

        ASSERT_EQ(send(request(7)), cat(Bytes{ACK}, ver)) << c.what;
        // The second response must get its full ten resends. A counter carried over from the first
        // would leave only six after four refusals and none after giving up.
        for (int i = 0; i < kResends; ++i) EXPECT_EQ(send(Bytes{NAK}), ver) << c.what << ", resend " << i + 1;
        EXPECT_TRUE(send(Bytes{NAK}).empty()) << c.what;
    }
}

TEST_F(FaultTest, GarbageThenTheRepeatedRequestIsServedOnce) {
    start_with({"garbage:2@2"});
    write_file(flash() / "A.TXT", bytes("a"));
    link();
    EXPECT_EQ(send(request(2, "A.TXT")), cat(Bytes{0x3F, 0x3F, ACK}, response(2, 0, 0)));
    // The PC drops all that on the first stray byte and sends the request again.
    EXPECT_EQ(send(request(2, "A.TXT")), cat(Bytes{ACK}, response(2, 0, 0)));
}

TEST_F(FaultTest, StatusFaultLeavesTheFlashAlone) {
    start_with({"status:77@2"});
    write_file(flash() / "A.TXT", bytes("a"));
    link();
    // The forced status goes out in place of carrying the command out, so the file must still be
    // there.
    EXPECT_EQ(command(request(2, "A.TXT")), cat(Bytes{ACK}, response(2, 0, 77)));
    EXPECT_TRUE(fs::exists(flash() / "A.TXT"));
}

TEST_F(FaultTest, DelayedFormatAnswersAfterAMinute) {
    start_with({"delay:60000@4"});
    write_file(flash() / "A.TXT", bytes("a"));
    link();
    EXPECT_EQ(send(request(4, 1, Bytes(8, 0))), Bytes{ACK});
    // The deadline is a point in time, not a span. The two ticks below stop one millisecond short
    // of it and then reach it, so the response may come neither early nor late.
    EXPECT_EQ(dev().next_deadline_ms(), now_ + 60000);
    EXPECT_TRUE(tick(59999).empty());
    EXPECT_EQ(tick(1), response(4, 1, 0));
    EXPECT_TRUE(send(Bytes{ACK}).empty());
    EXPECT_TRUE(fs::is_empty(flash()));
}

TEST_F(FaultTest, DelayedResponseCanBeCancelled) {
    start_with({"delay:5000@7"});
    link();
    send(request(7));
    EXPECT_TRUE(send(Bytes{CAN}).empty());
    // 6000 ms is past the 5000 ms the response was due at, so a response that was merely postponed
    // would show up here.
    EXPECT_TRUE(tick(6000).empty());
    EXPECT_EQ(dev().phase(), "idle");
}

TEST_F(FaultTest, HelloAckHeldBack) {
    start_with({"hold-hello-ack*1"});
    EXPECT_EQ(dev().on_time(0), (Bytes{0x0D, 0x0A}));
    // Without a time the fault swallows the PC's answer: there is no ACK and no link, and the
    // hello is repeated 500 ms later. A second LNK then works, as the single firing is used up.
    EXPECT_TRUE(send(bytes("LNK")).empty());
    EXPECT_FALSE(dev().linked());
    EXPECT_EQ(tick(500), (Bytes{0x0D, 0x0A})) << "hello goes on";
    EXPECT_EQ(send(bytes("LNK")), Bytes{ACK}) << "one-shot";

    now_ = 0;
    // With a time the answer is accepted but its ACK waits for 3000 ms. No hello goes out
    // meanwhile, which the empty tick of 2999 ms shows.
    start_with({"hold-hello-ack:3000"});
    dev().on_time(0);
    EXPECT_TRUE(send(bytes("LNK")).empty());
    EXPECT_TRUE(tick(2999).empty());
    EXPECT_EQ(tick(1), Bytes{ACK});
    EXPECT_TRUE(dev().linked());
}

TEST_F(FaultTest, HelloAckLost) {
    start_with({"lose-hello-ack"});
    dev().on_time(0);
    EXPECT_TRUE(send(bytes("LNK")).empty());
    // Unlike a held-back ACK, a lost one leaves the two sides disagreeing: the device counts
    // itself linked and stops its hello, while the PC has seen no answer.
    EXPECT_TRUE(dev().linked()) << "the device took the answer";
    EXPECT_TRUE(tick(2000).empty()) << "and says no hello";
}

TEST_F(FaultTest, BadListingEntry) {
    start_with({"bad-entry:2"});
    for (const char* n : {"A", "B", "C"}) write_file(flash() / n, bytes("x"));
    link();
    const Bytes r = command(request(3, 1, bytes("\\")));
    // The reply is the ACK, a 6-byte response header, the 8-byte page header, three entries of 22
    // bytes and the checksum. Entries therefore start at byte 15.
    ASSERT_EQ(r.size(), 1u + 14u + 3u * 22u + 1u);
    EXPECT_NE(u16(r, 15), 0xFFFF);
    // The fault counts entries from 1, so 2 spoils the one at 15 + 22 = 37 and leaves its
    // neighbours alone.
    EXPECT_EQ(u16(r, 15 + 22), 0xFFFF);
    EXPECT_NE(u16(r, 15 + 44), 0xFFFF);
}

// Download faults: the block numbers the PC sees when it acknowledges
// everything, and how the run ends.
TEST_F(FaultTest, DownloadFaults) {
    struct Case {
        const char* fault;
        std::vector<int> numbers;  // blocks seen, in order
        const char* end;           // "eot", "can" or "quiet"
    };
    // The file has four blocks, so a run without a fault shows 1, 2, 3, 4 and the EOT. The
    // argument is a block number: repeat and skip act on that block, while eot, can and silent
    // take effect after it. With can, 0 therefore means before the first block.
    const Case cases[] = {
        {"xs-repeat:2", {1, 2, 2, 3, 4}, "eot"}, {"xs-skip:2", {1, 3, 4}, "eot"},      {"xs-eot:2", {1, 2}, "eot"},
        {"xs-extra", {1, 2, 3, 4, 5}, "eot"},    {"xs-can:2", {1, 2}, "can"},          {"xs-can:0", {}, "can"},
        {"xs-silent:3", {1, 2, 3}, "quiet"},     {"xs-skip:2@9", {1, 2, 3, 4}, "eot"},  // scoped elsewhere
    };
    for (const auto& c : cases) {
        now_ = 0;
        start_with({c.fault});
        write_file(flash() / "F.BIN", pattern(4 * 128));
        link();
        send(request(8, "F.BIN"));
        send(Bytes{ACK});
        // Request 8 is first answered with a response, which the PC acknowledges; the NAK then
        // asks for the first block.
        Bytes out = send(Bytes{NAK});
        std::vector<int> seen;
        // A block is 132 bytes: a start byte, two bytes for the number, 128 of data and the sum.
        // The number is at byte 1. A reply of another length ends the run and is judged below.
        while (out.size() == 132) {
            seen.push_back(out[1]);
            out = send(Bytes{ACK});
        }
        EXPECT_EQ(seen, c.numbers) << c.fault;
        const std::string end = out == Bytes{EOT} ? "eot" : out == Bytes{CAN} ? "can" : out.empty() ? "quiet" : "?";
        EXPECT_EQ(end, c.end) << c.fault;
        if (end == "quiet") {
            // The quiet device is still in its transfer and needs a CAN to leave it, just as an
            // EOT needs its ACK. After its own CAN it is idle without help.
            EXPECT_TRUE(send(Bytes{NAK}).empty()) << "stays silent";
            send(Bytes{CAN});
        } else if (end == "eot") {
            send(Bytes{ACK});
        }
        EXPECT_EQ(dev().phase(), "idle") << c.fault;
    }
}

TEST_F(FaultTest, EotAfterAPause) {
    start_with({"xs-eot-pause:1500"});
    write_file(flash() / "F.BIN", pattern(2 * 128));
    link();
    send(request(8, "F.BIN"));
    send(Bytes{ACK});
    ASSERT_EQ(send(Bytes{NAK}).size(), 132u);
    ASSERT_EQ(send(Bytes{ACK}).size(), 132u);
    EXPECT_TRUE(send(Bytes{ACK}).empty()) << "the last block's ACK is followed by silence";
    // The pause falls between the ACK of the last block and the EOT, so the deadline counts from
    // that ACK.
    EXPECT_EQ(dev().next_deadline_ms(), now_ + 1500);
    EXPECT_TRUE(tick(1499).empty());
    EXPECT_EQ(tick(1), Bytes{EOT});
    EXPECT_TRUE(send(Bytes{ACK}).empty());
    EXPECT_EQ(dev().phase(), "idle");
}

// Upload and system-file faults: the device's answers to a good run of
// blocks 1..3 and the EOT.
TEST_F(FaultTest, ReceiveFaults) {
    struct Case {
        const char* fault;
        uint8_t code;
        std::vector<Bytes> answers;  // to the start ACK, block 1, 2, 3 (4), EOT
    };
    // In the first case the start ACK gets the NAK that asks for data, block 1 an ACK, block 2 a
    // NAK and, sent again, an ACK, then block 3 and the EOT an ACK each. The last two cases use
    // the same fault text, and it acts only on command 17.
    const Case cases[] = {
        {"xr-nak:2", 9, {{NAK}, {ACK}, {NAK}, {ACK}, {ACK}, {ACK}}},  // block 2 sent twice
        {"xr-can:1", 9, {{NAK}, {ACK}, {CAN}}},
        {"xr-can:0", 9, {{CAN}}},
        {"xr-can:3", 9, {{NAK}, {ACK}, {ACK}, {ACK}, {CAN}}},  // CAN instead of the EOT's ACK
        {"xr-noeot", 9, {{NAK}, {ACK}, {ACK}, {ACK}, {}}},
        {"xr-nak:1@17", 17, {{NAK}, {NAK}, {ACK}, {ACK}, {ACK}, {ACK}, {ACK}}},
        {"xr-nak:1@17", 9, {{NAK}, {ACK}, {ACK}, {ACK}, {ACK}}},
    };
    for (const auto& c : cases) {
        now_ = 0;
        start_with({c.fault});
        link();
        // Command 9 uploads 384 bytes, which are three blocks; command 17 takes 512, which are
        // four and so give one more answer.
        const uint32_t size = c.code == 9 ? 3 * 128 : 512;
        const Bytes data = pattern(size);
        const Bytes req = c.code == 9 ? request(9, 0, upload_payload("UP.BIN", size)) : request(17);
        ASSERT_EQ(send(req).at(0), ACK);
        // The PC's side: the next block after an ACK, the same one after a NAK.
        const uint32_t blocks = size / 128;
        std::vector<Bytes> answers{send(Bytes{ACK})};
        uint32_t sent = 0;  // blocks + 1 stands for the EOT
        // The limit keeps the test from hanging on a device that refuses the same block for ever.
        for (int guard = 0; guard < 20; ++guard) {
            // This refers into answers, which the push_back below may reallocate, so reply must
            // not be used after that.
            const Bytes& reply = answers.back();
            if (reply == Bytes{NAK}) {
                // The first NAK asks for the transfer to start and moves sent from 0 to 1. A later
                // one leaves it unchanged, so the same block goes out again.
                sent = std::max<uint32_t>(sent, 1);
            } else if (reply == Bytes{ACK} && sent <= blocks) {
                // The step past the last block makes sent equal blocks + 1, which sends the EOT.
                // The ACK to that fails the condition above and ends the loop, as do a CAN and
                // silence.
                ++sent;
            } else {
                break;
            }
            // Block numbers start at 1 and offsets at 0, so block 2 is taken from byte 128.
            answers.push_back(sent <= blocks ? send(block(sent, data, (sent - 1) * 128)) : send(Bytes{EOT}));
        }
        EXPECT_EQ(answers, c.answers) << c.fault << " on command " << int(c.code);
        if (dev().phase() == "receiving") send(Bytes{CAN});
        EXPECT_EQ(dev().phase(), "idle") << c.fault;
    }
}

// Noise that the block's 8-bit sum lets through: two bytes changed, the sum
// the same, somewhere else in the block at every firing.
Bytes data_of(const Bytes& blk) { return Bytes(blk.begin() + 3, blk.begin() + 131); }
std::size_t differing(const Bytes& a, const Bytes& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

TEST_F(FaultTest, FlippedBlockGoesOutWithItsSumStillRight) {
    // The 2 after the colon is the block and the 2 after the star is the number of firings. Three
    // downloads of the same file should thus give two changed copies of block 2 and then a good
    // one.
    start_with({"xs-flip:2*2"});
    const Bytes data = pattern(3 * 128);
    write_file(flash() / "F.BIN", data);
    link();
    const Bytes good = block(2, data, 128);
    std::vector<Bytes> seen;
    for (int run = 0; run < 3; ++run) {
        send(request(8, "F.BIN"));
        send(Bytes{ACK});
        // Blocks 1 and 3 are compared in full on each run, so the change must stay within block 2.
        ASSERT_EQ(send(Bytes{NAK}), block(1, data)) << run;
        seen.push_back(send(Bytes{ACK}));
        ASSERT_EQ(send(Bytes{ACK}), block(3, data, 256)) << run;
        ASSERT_EQ(send(Bytes{ACK}), Bytes{EOT}) << run;
        send(Bytes{ACK});
        ASSERT_EQ(dev().phase(), "idle") << run;
    }
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(seen[run].size(), 132u) << run;
        EXPECT_EQ(differing(data_of(seen[run]), data_of(good)), 2u) << run;
        EXPECT_EQ(seen[run].back(), good.back()) << run << ": the sum byte";
        // The sum is worked out again from the changed data. The byte compared above is not just a
        // copy of the old sum: it still fits, and a receiver that checks only the sum would take
        // the block.
        EXPECT_EQ(hl::emu::sum8(data_of(seen[run])), good.back()) << run << ": and it is right";
    }
    EXPECT_NE(seen[0], seen[1]) << "each firing changes other bytes";
    EXPECT_EQ(seen[2], good) << "spent after two firings";
}

TEST_F(FaultTest, FlippedBlockIsKeptChangedOnce) {
    start_with({"xr-flip:2@9"});
    // 200 bytes leave 72 for the second block, and the rest of it is not kept. Both changed bytes
    // have to fall within those 72 to be found in the file.
    const Bytes data = pattern(200);
    link();
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(send(request(9, 0, upload_payload("UP.BIN", 200))).at(0), ACK);
        ASSERT_EQ(send(Bytes{ACK}), Bytes{NAK});
        ASSERT_EQ(send(block(1, data)), Bytes{ACK});
        // The changed block is acknowledged like a good one, so nothing on the line tells the PC
        // about it.
        ASSERT_EQ(send(block(2, data, 128)), Bytes{ACK});
        ASSERT_EQ(send(Bytes{EOT}), Bytes{ACK});
        const Bytes kept = read_file(flash() / "UP.BIN");
        // The second upload replaces the file under the same name, and with the fault spent it
        // matches the data exactly.
        EXPECT_EQ(differing(kept, data), run == 0 ? 2u : 0u) << run;
        // Only the part from byte 128 on belongs to block 2. Its sum is the same in both runs,
        // although in the first the bytes differ.
        EXPECT_EQ(hl::emu::sum8(Bytes(kept.begin() + 128, kept.end())),
                  hl::emu::sum8(Bytes(data.begin() + 128, data.end())))
            << run;
    }
}

}  // namespace
}  // namespace emutest
