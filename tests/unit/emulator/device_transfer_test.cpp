// The XMODEM data phases as the device runs them: download (device sends),
// upload and system file (device receives).
#include "pc_side.h"

#include "emulator/flash.h"

namespace emutest {
namespace {

namespace st = hl::emu::status;
namespace fs = std::filesystem;

// What run_download() saw: one number byte for each block, and the data of the blocks joined in
// order, with the fill of the last one still in it.
struct Received {
    std::vector<uint8_t> numbers;
    Bytes data;
};

class TransferTest : public DeviceTest {
protected:
    void SetUp() override {
        start();
        link();
    }

    // Checks one block from the device and returns its data.
    static Bytes block_data(const Bytes& b, uint8_t expected_number) {
        // A block is SOH, number, complement, 128 data bytes and a sum: 132 bytes. EXPECT does not
        // stop the function, so the return below keeps the indexing inside a block of another
        // size.
        EXPECT_EQ(b.size(), 132u);
        if (b.size() != 132) return {};
        EXPECT_EQ(b[0], SOH);
        EXPECT_EQ(b[1], expected_number);
        EXPECT_EQ(b[2], 0xFF - expected_number);
        unsigned sum = 0;
        for (std::size_t i = 3; i < 131; ++i) sum += b[i];
        // The sum covers the 128 data bytes alone, not the header, and keeps its low 8 bits.
        EXPECT_EQ(b[131], sum & 0xFF);
        return Bytes(b.begin() + 3, b.begin() + 131);
    }

    // Starts a download whose response announces `size`; returns the first
    // block (or EOT) sent for the PC's NAK.
    Bytes start_download(const char* name, uint32_t size) {
        const Bytes r = send(request(8, name));
        EXPECT_EQ(r.size(), 1u + 16u);
        EXPECT_EQ(r.at(0), ACK);
        // The length counts 6 bytes beyond the payload: 9 payload bytes give 15 here, as 512 give
        // 518 for the system file.
        EXPECT_EQ(u16(r, 3), 15) << "length";
        EXPECT_EQ(u32(r, 7), size);
        EXPECT_EQ(r.at(15), 0x20) << "attributes";
        // The ACK of the response must bring nothing. The receiver starts an XMODEM transfer, so
        // the first block waits for the NAK.
        EXPECT_TRUE(send(Bytes{ACK}).empty());
        return send(Bytes{NAK});
    }

    // Acknowledges blocks until EOT.
    Received run_download(Bytes first) {
        Received got;
        Bytes out = std::move(first);
        // An empty file brings EOT at once and skips the loop. The guard ends a run in which EOT
        // never comes; the longest download here needs 301 rounds.
        for (int guard = 0; guard < 5000 && out != Bytes{EOT}; ++guard) {
            // The cast wraps the count as the protocol does: after 255 blocks the next number is
            // 0, and block 301 carries 45.
            const uint8_t expected = static_cast<uint8_t>(got.numbers.size() + 1);
            got.numbers.push_back(out.size() > 1 ? out[1] : 0);
            const Bytes d = block_data(out, expected);
            got.data.insert(got.data.end(), d.begin(), d.end());
            out = send(Bytes{ACK});
        }
        EXPECT_TRUE(send(Bytes{ACK}).empty()) << "ACK of the EOT";
        EXPECT_EQ(dev().phase(), "idle");
        return got;
    }

    // Upload request and start: the response, then the device's NAK.
    void start_upload(const char* name, uint32_t size, uint16_t time = 0, uint16_t date = 0) {
        // An ASSERT that fails in here returns from this helper only; the calling test runs on.
        ASSERT_EQ(send(request(9, 0, upload_payload(name, size, time, date))), cat(Bytes{ACK}, response(9, 0, 0)));
        ASSERT_EQ(send(Bytes{ACK}), Bytes{NAK});
    }
};

TEST_F(TransferTest, DownloadBlocksWrapPastBlock255AndFillTheLastBlock) {
    // 38405 bytes: 300 full blocks and 5 bytes in block 301, whose other 123 bytes must be 0x1A.
    const Bytes file = pattern(300 * 128 + 5);
    write_file(flash() / "BIG.BIN", file);
    const Received got = run_download(start_download("BIG.BIN", static_cast<uint32_t>(file.size())));
    ASSERT_EQ(got.numbers.size(), 301u);
    EXPECT_EQ(got.numbers[254], 255);
    EXPECT_EQ(got.numbers[255], 0);
    EXPECT_EQ(got.numbers[300], 45);
    ASSERT_EQ(got.data.size(), 301u * 128u);
    EXPECT_EQ(Bytes(got.data.begin(), got.data.begin() + static_cast<std::ptrdiff_t>(file.size())), file);
    EXPECT_EQ(Bytes(got.data.begin() + static_cast<std::ptrdiff_t>(file.size()), got.data.end()), Bytes(123, 0x1A));
}

TEST_F(TransferTest, DownloadEdgeSizes) {
    struct Case {
        std::size_t size;
        std::size_t blocks;
    };
    // An empty file has no block at all, and a size that is a multiple of 128 gets no extra block
    // of fill: 256 bytes make 2 blocks, not 3.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{128, 1}, Case{256, 2}}) {
        write_file(flash() / "F.BIN", pattern(c.size));
        const Received got = run_download(start_download("F.BIN", static_cast<uint32_t>(c.size)));
        EXPECT_EQ(got.numbers.size(), c.blocks) << c.size;
    }
}

TEST_F(TransferTest, DownloadSendsABlockAgainOnAnythingButAck) {
    // 200 bytes make two blocks, so the second ACK brings EOT. Only an ACK moves the device on;
    // both NAK and the stray 0x55 bring the same 132 bytes again.
    write_file(flash() / "F.BIN", pattern(200));
    const Bytes b1 = start_download("F.BIN", 200);
    EXPECT_EQ(send(Bytes{NAK}), b1);
    EXPECT_EQ(send(Bytes{0x55}), b1);
    const Bytes b2 = send(Bytes{ACK});
    block_data(b2, 2);
    EXPECT_EQ(send(Bytes{NAK}), b2);
    EXPECT_EQ(send(Bytes{ACK}), Bytes{EOT});
    EXPECT_EQ(send(Bytes{NAK}), Bytes{EOT}) << "a refused EOT goes out again";
    EXPECT_TRUE(send(Bytes{ACK}).empty());
}

TEST_F(TransferTest, DownloadCancelledByThePc) {
    // 1000 bytes need 8 blocks, so the CAN comes with 7 still to send. The request after it shows
    // that the device takes commands again.
    write_file(flash() / "F.BIN", pattern(1000));
    start_download("F.BIN", 1000);
    EXPECT_TRUE(send(Bytes{CAN}).empty());
    EXPECT_EQ(dev().phase(), "idle");
    EXPECT_EQ(send(request(7)).at(0), ACK);
}

TEST_F(TransferTest, DownloadRefusalsKeepTheFullResponseLayout) {
    fs::create_directories(flash() / "DIR");
    // A refused download still carries its 9 payload bytes, all zero, so the response is as long
    // as that of a granted one. The ACK that follows starts no data phase.
    EXPECT_EQ(send(request(8, "NONE.BIN")), cat(Bytes{ACK}, response(8, 0, st::kNotFound, Bytes(9, 0))));
    EXPECT_TRUE(send(Bytes{ACK}).empty());
    EXPECT_EQ(send(request(8, "DIR")), cat(Bytes{ACK}, response(8, 0, st::kWrongKind, Bytes(9, 0))));
    EXPECT_TRUE(send(Bytes{ACK}).empty());
    EXPECT_EQ(dev().phase(), "idle");
}

TEST_F(TransferTest, UploadWritesExactlyTheAnnouncedSizeAcrossTheBlockWrap) {
    // 33350 bytes: 260 full blocks and 70 bytes in block 261. The file read back must end there,
    // not at 261 * 128 = 33408.
    const Bytes file = pattern(260 * 128 + 70, 3);
    // FAT fields: hour, minute and seconds halved, so 15 stands for 30 seconds: 10:20:30. The date
    // counts years from 1980: 15 June 2023.
    const uint16_t time = (10 << 11) | (20 << 5) | 15, date = ((2023 - 1980) << 9) | (6 << 5) | 15;
    start_upload("UP.BIN", static_cast<uint32_t>(file.size()), time, date);
    const std::size_t blocks = 261;
    for (std::size_t k = 1; k <= blocks; ++k) {
        const Bytes b = block(static_cast<uint32_t>(k), file, (k - 1) * 128);
        ASSERT_EQ(send(b), Bytes{ACK}) << k;
        // A sender repeats a block when the ACK was lost. The device must acknowledge it without
        // storing it twice, or the file compared at the end would be shifted by 128 bytes.
        if (k == 100) {
            ASSERT_EQ(send(b), Bytes{ACK}) << "a repeated block is acknowledged";
        }
    }
    EXPECT_EQ(send(Bytes{EOT}), Bytes{ACK});
    EXPECT_EQ(dev().phase(), "idle");
    EXPECT_EQ(read_file(flash() / "UP.BIN"), file);
    const auto stamp = hl::emu::FlashFs::fat_time_date(fs::last_write_time(flash() / "UP.BIN"));
    EXPECT_EQ(stamp.first, time);
    EXPECT_EQ(stamp.second, date);
}

TEST_F(TransferTest, UploadRefusesBadBlocksAndAnEarlyEot) {
    const Bytes file = pattern(300);
    start_upload("UP.BIN", 300);
    Bytes bad = block(1, file);
    // Byte 50 lies in the data, and flipping its lowest bit moves the sum by one. The number and
    // complement stay right, so only the sum can give the block away.
    bad[50] ^= 1;
    EXPECT_EQ(send(bad), Bytes{NAK}) << "sum wrong";
    Bytes badnum = block(1, file);
    badnum[2] = 0;
    EXPECT_EQ(send(badnum), Bytes{NAK}) << "complement wrong";
    // Neither refused block moved the count on: the device still expects number 1.
    EXPECT_EQ(send(block(1, file)), Bytes{ACK});
    // 300 bytes were announced and 128 came. The EOT ends the transfer with CAN, and no partial
    // file may stay behind.
    EXPECT_EQ(send(Bytes{EOT}), Bytes{CAN}) << "172 bytes missing";
    EXPECT_EQ(dev().phase(), "idle");
    EXPECT_FALSE(fs::exists(flash() / "UP.BIN"));
}

TEST_F(TransferTest, UploadOfAnEmptyFileAndBlockOutOfSequence) {
    start_upload("EMPTY.BIN", 0);
    EXPECT_EQ(send(Bytes{EOT}), Bytes{ACK});
    EXPECT_EQ(read_file(flash() / "EMPTY.BIN").size(), 0u);
    EXPECT_TRUE(fs::exists(flash() / "EMPTY.BIN"));

    start_upload("SKIP.BIN", 400);
    // Block 2 arrives where block 1 is due. Unlike a damaged block, which gets a NAK and another
    // try, a skipped one ends the transfer.
    EXPECT_EQ(send(block(2, pattern(400), 128)), Bytes{CAN});
    EXPECT_EQ(dev().phase(), "idle");
}

TEST_F(TransferTest, UploadTargetIsCheckedBeforeTheDataPhase) {
    fs::create_directories(flash() / "DIR");
    struct Case {
        const char* name;
        uint16_t status;
    };
    // Three refusals: the target is a folder, its parent folder is missing, the name climbs out
    // with "..". Each must leave the device ready for the next round's request.
    for (const Case c :
         {Case{"DIR", st::kWrongKind}, Case{"NO\\X.BIN", st::kNotFound}, Case{"..\\X.BIN", st::kBadName}}) {
        EXPECT_EQ(send(request(9, 0, upload_payload(c.name, 10))), cat(Bytes{ACK}, response(9, 0, c.status))) << c.name;
        EXPECT_TRUE(send(Bytes{ACK}).empty()) << "no NAK after a refusal";
    }
}

TEST_F(TransferTest, SystemFileArrivesInFourBlocks) {
    const Bytes sys = pattern(512, 99);
    EXPECT_EQ(send(request(17)), cat(Bytes{ACK}, response(17, 0, 0)));
    EXPECT_EQ(send(Bytes{ACK}), Bytes{NAK});
    // 512 bytes fill four blocks exactly, so the last one holds no fill.
    for (uint32_t k = 1; k <= 4; ++k) EXPECT_EQ(send(block(k, sys, (k - 1) * 128)), Bytes{ACK});
    EXPECT_EQ(send(Bytes{EOT}), Bytes{ACK});
    EXPECT_EQ(Bytes(dev().system_file().begin(), dev().system_file().end()), sys);
    // Request 16 reads back what request 17 stored, so both directions must agree on the same 512
    // bytes.
    const Bytes r = command(request(16));
    EXPECT_EQ(r, cat(Bytes{ACK}, response(16, 0, 0, sys)));
    EXPECT_EQ(u16(r, 3), 518);
}

// Told once the whole file has come; a transfer cancelled half-way tells nothing.
TEST_F(TransferTest, TheSystemFileTakenIsReported) {
    std::vector<Bytes> told;
    auto c = base_config();
    c.on_system_file = [&told](const std::array<uint8_t, 512>& d) { told.emplace_back(d.begin(), d.end()); };
    // This replaces the device that SetUp() started. The callback has to be set before, since the
    // configuration is moved in here.
    start(std::move(c));
    link();
    const Bytes sys = pattern(512, 7);
    EXPECT_EQ(send(request(17)), cat(Bytes{ACK}, response(17, 0, 0)));
    EXPECT_EQ(send(Bytes{ACK}), Bytes{NAK});
    EXPECT_EQ(send(block(1, sys, 0)), Bytes{ACK});
    EXPECT_TRUE(told.empty()) << "not before the end";
    for (uint32_t k = 2; k <= 4; ++k) EXPECT_EQ(send(block(k, sys, (k - 1) * 128)), Bytes{ACK});
    EXPECT_EQ(send(Bytes{EOT}), Bytes{ACK});
    // Comparing the whole vector checks the count too: a second report would fail as surely as
    // wrong bytes.
    EXPECT_EQ(told, std::vector<Bytes>{sys});
}

TEST_F(TransferTest, ReceiverAsksAgainWhenTheSenderStalls) {
    start_upload("UP.BIN", 10);
    // The wait for the first block runs out at 10000 ms, not a millisecond sooner.
    EXPECT_TRUE(tick(9999).empty());
    EXPECT_EQ(tick(1), Bytes{NAK});
    const Bytes b = block(1, pattern(10));
    // 40 of 132 bytes, then a second of silence. The NAK must also drop those 40, or the full
    // block sent next would be read from the wrong place and refused.
    EXPECT_TRUE(send(Bytes(b.begin(), b.begin() + 40)).empty());
    EXPECT_EQ(tick(1000), Bytes{NAK}) << "half a block, then silence";
    EXPECT_EQ(send(b), Bytes{ACK});
}

}  // namespace
}  // namespace emutest
