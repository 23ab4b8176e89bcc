// The bulk transfers: a device file to the PC, a PC file to the device, and
// the system file to the device, through the exports that run them.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>

#include "scripted_device.h"

namespace hostlink::testing {
namespace {

// Each test scripts a device in advance, queueing its response and then the blocks it serves or
// the answers it gives, and runs an exchange through the frame. It then reads the return value,
// the error, the state of the PC file and the device's log of PC writes. An empty Bytes in a
// script is a turn on which the device stays silent. Time is a counter of 500 ms ticks, so waits
// are checked to the exact tick. Where something must happen in mid-exchange, a hook runs after a
// tick, on a PC write or before a delivery.
constexpr std::uint16_t kTime = 0x7BCD;
constexpr std::uint16_t kDate = 0x5A21;
// The three facts have different values, so a time stored as a date, or the reverse, fails a
// comparison. Downloads expect this attribute byte unchanged in the PC file, while uploads expect
// it masked: 0x21 & 0x7E = 0x20.
constexpr std::uint8_t kAttributes = 0x21;

using Write = ScriptedDevice::Write;

// Index of the n-th (from 1) write equal to w in the device's log; the log size if none.
std::size_t nth(const std::vector<Write>& log, const Bytes& w, int n) {
    // The count goes down on matches only, because && skips the decrement for other writes. With n
    // = 2 the first match leaves 1 and the second reaches 0 and returns its index. A caller that
    // indexes the log with the result must first know it is below the log's size.
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].bytes == w && --n == 0) return i;
    }
    return log.size();
}

// The PC's writes from index i on, as bytes only.
std::vector<Bytes> writes_after(const std::vector<Write>& log, std::size_t i) {
    std::vector<Bytes> out;
    // An index at or past the end gives an empty list, so a caller can ask for what followed the
    // last write.
    for (; i < log.size(); ++i) out.push_back(log[i].bytes);
    return out;
}

Bytes corrupted(Bytes block, std::size_t at) {
    // One flipped bit is enough to spoil a block. Index 1 is the block number and index 2 its
    // complement, so 2 breaks the numbering, while 50 falls in the data and makes the sum wrong.
    // The index must lie inside the block.
    block[at] ^= 0x40;
    return block;
}

struct Download : Bench {
    Bytes content;
    int err = 12345;

    // The device announces `size` bytes (the content's by default) and
    // serves the content.
    explicit Download(std::size_t n, std::optional<std::int32_t> size = std::nullopt) : content(pattern(n)) {
        dev.respond(download_response(size.value_or(static_cast<std::int32_t>(n)), kTime, kDate, kAttributes));
    }
    Bytes block(std::size_t k) const { return ScriptedDevice::block_of(content, k); }
    int run() { return frame.download(args, "DEV.BIN", "C:\\pc.bin", &err); }
    // What the PC wrote after its request.
    std::vector<Bytes> after_request() const { return writes_after(dev.log, 1); }
};

// ---------------------------------------------------------------- download

TEST(Download, WritesExactlyTheAnnouncedBytesAndDatesTheFile) {
    // The sizes cover no block, a block of one byte, exact multiples, a partly filled last block
    // and more than 255 blocks. For 130 bytes the device sends two blocks, 256 data bytes, of
    // which 130 may reach the file.
    for (const std::size_t n : {0u, 1u, 128u, 130u, 256u, 300u * 128u}) {
        Download x(n);
        x.args.display_mode = DisplayMode::kProgressBar;
        x.dev.serve_file(x.content, 0xEE);  // fill bytes the PC must not write
        EXPECT_EQ(x.run(), 0) << n;
        EXPECT_EQ(x.err, 0) << n;
        EXPECT_EQ(x.p.files.written, x.content) << n;
        EXPECT_TRUE(x.p.files.committed) << n;
        EXPECT_FALSE(x.p.files.discarded) << n;
        EXPECT_EQ(x.p.files.committed_attributes, kAttributes) << n;
        EXPECT_EQ(x.p.files.date, kDate) << n;
        EXPECT_EQ(x.p.files.time, kTime) << n;
        // Rounded up: 130 bytes give (130 + 127) / 128 = 2 blocks and so 4 ACKs, and an empty file
        // gives 0 blocks and 2 ACKs.
        const int blocks = static_cast<int>((n + 127) / 128);
        // ACK of the response, NAK to start, then one ACK per block and one for the EOT.
        EXPECT_EQ(x.after_request().front(), kAck) << n;
        EXPECT_EQ(x.after_request()[1], kNak) << n;
        EXPECT_EQ(x.dev.count(kAck), blocks + 2) << n;
        EXPECT_EQ(x.dev.count(kNak), 1) << n;
        EXPECT_EQ(x.dev.cans, 0) << n;
        // A full bar is 33 steps whatever the size, so even a single byte fills it. An empty file
        // has no block to move it.
        EXPECT_EQ(x.p.link.progress_steps, n == 0 ? 0 : 33) << n;
    }
}

TEST(Download, BlockNumbersWrapAfter255) {
    Download x(300 * 128);
    x.dev.serve_file(x.content);
    // The block at index k carries the number (k + 1) modulo 256: index 254 has 255, index 255 has
    // 0, and index 299 has 300 - 256 = 44. These checks make sure the script really crosses the
    // wrap before the run relies on it.
    ASSERT_EQ(x.dev.serve[254][1], 255);
    ASSERT_EQ(x.dev.serve[255][1], 0);
    ASSERT_EQ(x.dev.serve[299][1], 44);
    EXPECT_EQ(x.run(), 0);
    EXPECT_EQ(x.p.files.written, x.content);
}

// Each case serves blocks by their index in the content and states how much of the content may
// reach the file. A block already taken is acknowledged and dropped, a block from further on ends
// the transfer with CAN, and a damaged one is asked for again with NAK. When the device itself
// cancels, no CAN goes back.
TEST(Download, BlockSequenceFaults) {
    struct Case {
        const char* what;
        std::size_t size;
        std::function<std::deque<Bytes>(const Download&)> serve;
        int ret, err;
        std::size_t written;  // bytes of the content that reach the file
        bool can_sent;
        int naks;  // NAKs beyond the one that starts the transfer
    };
    // Builds a script from block indexes, followed by raw chunks such as the EOT. The inner lambda
    // copies the lists because it runs later, when the Download exists and the arguments of this
    // call are gone.
    auto blocks = [](std::vector<int> ks, std::vector<Bytes> tail = {}) {
        return [=](const Download& x) {
            std::deque<Bytes> q;
            for (int k : ks) q.push_back(x.block(static_cast<std::size_t>(k)));
            for (const auto& t : tail) q.push_back(t);
            return q;
        };
    };
    const Case cases[] = {
        {"repeated block: acknowledged again, written once", 384, blocks({0, 1, 1, 2}, {kEot}), 0, 0, 384, false, 0},
        {"much earlier block repeated", 512, blocks({0, 1, 2, 0, 3}, {kEot}), 0, 0, 512, false, 0},
        {"lost block", 384, blocks({0, 2}), -1, LinkFailed, 128, true, 0},
        {"EOT before the announced size", 256, blocks({0}, {kEot}), -1, LinkFailed, 128, true, 0},
        {"block after the announced size", 128, blocks({0}, {xmodem_block(2, Bytes(128, 1))}), -1, LinkFailed, 128,
         true, 0},
        {"last block repeated: its ACK was lost", 256, blocks({0, 1, 1}, {kEot}), 0, 0, 256, false, 0},
        {"earlier block after the announced size", 256, blocks({0, 1, 0}, {kEot}), -1, LinkFailed, 256, true, 0},
        {"device cancels", 256, blocks({0}, {kCan}), -1, LinkFailed, 128, false, 0},
        {"bad sum, then good", 256,
         [](const Download& x) {
             return std::deque<Bytes>{x.block(0), corrupted(x.block(1), 50), x.block(1), kEot};
         },
         0, 0, 256, false, 1},
        {"bad complement, then good", 256,
         [](const Download& x) {
             return std::deque<Bytes>{x.block(0), corrupted(x.block(1), 2), x.block(1), kEot};
         },
         0, 0, 256, false, 1},
    };
    for (const auto& c : cases) {
        Download x(c.size);
        x.dev.serve = c.serve(x);
        EXPECT_EQ(x.run(), c.ret) << c.what;
        EXPECT_EQ(x.err, c.err) << c.what;
        // Comparing with a prefix of the content shows both that nothing is missing and that
        // nothing was written twice. In the lost-block case block 3 arrives while 2 is expected,
        // so just the first 128 bytes are in the file.
        EXPECT_EQ(x.p.files.written,
                  Bytes(x.content.begin(), x.content.begin() + static_cast<std::ptrdiff_t>(c.written)))
            << c.what;
        EXPECT_EQ(x.dev.cans, c.can_sent ? 1 : 0) << c.what;
        if (c.can_sent) EXPECT_EQ(x.p.link.last_write(), kCan) << c.what;
        EXPECT_EQ(x.dev.count(kNak), 1 + c.naks) << c.what;
        EXPECT_EQ(x.p.files.committed, c.ret == 0) << c.what;
        EXPECT_EQ(x.p.files.discarded, c.ret != 0) << c.what;
    }
}

// Once block 255 is in, block 0 is expected. Block 255 again (its ACK was
// lost) is the block just before, not one from the future: acknowledged
// again, written once, and the transfer goes on.
TEST(Download, RepeatedBlock255AfterTheWrapIsAcknowledgedAgain) {
    // The script holds 255 good blocks at indexes 0 to 254, then block 255 again at index 255,
    // then the blocks numbered 0 and 1. The two assertions pin the repeat and the wrap to those
    // places.
    Download x(257 * 128);
    for (std::size_t k = 0; k < 255; ++k) x.dev.serve.push_back(x.block(k));
    x.dev.serve.push_back(x.block(254));
    x.dev.serve.push_back(x.block(255));
    x.dev.serve.push_back(x.block(256));
    x.dev.serve.push_back(kEot);
    ASSERT_EQ(x.dev.serve[255][1], 255);
    ASSERT_EQ(x.dev.serve[256][1], 0);
    EXPECT_EQ(x.run(), 0);
    EXPECT_EQ(x.err, 0);
    EXPECT_EQ(x.p.files.written, x.content);
    EXPECT_EQ(x.dev.cans, 0);
}

// The announced size must fit in the product of the two DiskSpace numbers. 512 * 4194304 is
// 2147483648, one more than the largest size that can be announced, and does not fit a signed
// 32-bit number. One unit less gives 2147483136, which is 511 bytes short. An unknown free space
// and a unit of zero bytes both count as not enough.
TEST(Download, FreeSpaceIsCheckedBeforeTheResponseIsAcknowledged) {
    struct Case {
        std::int32_t size;
        std::optional<DiskSpace> space;
        bool enough;
    };
    const Case cases[] = {
        {4096, DiskSpace{4096, 1}, true},
        {4097, DiskSpace{4096, 1}, false},
        {0, DiskSpace{4096, 0}, true},
        {1, DiskSpace{4096, 0}, false},
        {0x7FFFFFFF, DiskSpace{512, 4194304}, true},
        {0x7FFFFFFF, DiskSpace{512, 4194303}, false},
        {1, std::nullopt, false},
        {1, DiskSpace{0, 100}, false},
    };
    for (const auto& c : cases) {
        Download x(0, c.size);
        x.p.files.space = c.space;
        x.dev.serve = {kCan};  // a started transfer is ended by the device at once
        EXPECT_EQ(x.run(), -1) << c.size;
        // Both outcomes return -1, so the error and the writes tell them apart. With room the PC
        // sends ACK and the starting NAK, and the device's CAN then ends it as a link failure.
        // Without room a CAN takes the place of the ACK and the error is a system error.
        if (c.enough) {
            EXPECT_EQ(x.err, LinkFailed) << c.size;
            EXPECT_EQ(x.after_request(), (std::vector<Bytes>{kAck, kNak})) << c.size;
        } else {
            EXPECT_EQ(x.err, SystemError) << c.size;
            EXPECT_EQ(x.after_request(), std::vector<Bytes>{kCan}) << c.size;
        }
        EXPECT_TRUE(x.p.files.discarded) << c.size;
    }
}

// The order of the checks decides each case. A negative size is a link failure even when the
// status is a refusal. After that a refusal is acknowledged and its status becomes the error, with
// or without usable facts. A success without complete facts cannot start anything and gets CAN.
TEST(Download, ResponseThatCannotStartATransfer) {
    struct Case {
        const char* what;
        Bytes response;
        int err;
        std::vector<Bytes> after;
    };
    const Case cases[] = {
        {"negative size", download_response(-1, kTime, kDate, kAttributes), LinkFailed, {kCan}},
        {"refused, facts given", download_response(10, kTime, kDate, kAttributes, 5), 5, {kAck}},
        {"refused with a negative size: the size comes first", download_response(-5, 0, 0, 0, 5), LinkFailed, {kCan}},
        {"refused, no facts", response(command::Download, 5), 5, {kAck}},
        {"refused, facts cut short", response(command::Download, 0x0203, Bytes(8, 0)), 0x0203, {kAck}},
        {"success without facts", response(command::Download, 0), LinkFailed, {kCan}},
        {"success with facts cut short", response(command::Download, 0, Bytes(8, 0)), LinkFailed, {kCan}},
    };
    for (const auto& c : cases) {
        Bench x;
        x.dev.respond(c.response);
        int err = 0;
        EXPECT_EQ(x.frame.download(x.args, "DEV.BIN", "C:\\pc.bin", &err), -1) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(writes_after(x.dev.log, 1), c.after) << c.what;
        EXPECT_TRUE(x.p.files.written.empty()) << c.what;
        EXPECT_TRUE(x.p.files.discarded) << c.what;
        EXPECT_FALSE(x.p.files.committed) << c.what;
    }
}

// The three failures strike at different moments and are reported differently. A file that cannot
// be created stops the call before a dialog or a byte on the line. A failed write breaks a running
// transfer, so the device is told with CAN and the error is a link failure. A failed commit comes
// after the data and is a system error.
TEST(Download, PcFileFailures) {
    {
        Download x(10);
        x.dev.serve_file(x.content);
        x.p.files.create_fails = true;
        EXPECT_EQ(x.run(), -1);
        EXPECT_EQ(x.err, SystemError);
        EXPECT_EQ(x.p.dialogs, 0);
        EXPECT_TRUE(x.p.link.writes.empty());
    }
    {
        Download x(200);
        x.dev.serve_file(x.content);
        x.p.files.write_fails = true;
        EXPECT_EQ(x.run(), -1);
        EXPECT_EQ(x.err, LinkFailed);
        EXPECT_EQ(x.p.link.last_write(), kCan);
        // The one ACK is that of the response.
        EXPECT_EQ(x.dev.count(kAck), 1) << "the block is not acknowledged";
        EXPECT_TRUE(x.p.files.discarded);
    }
    {
        Download x(200);
        x.dev.serve_file(x.content);
        x.p.files.commit_fails = true;  // the attributes cannot be given
        EXPECT_EQ(x.run(), -1);
        EXPECT_EQ(x.err, SystemError);
        EXPECT_TRUE(x.p.files.discarded);
    }
}

// A block's data is in the PC file before the device hears the block was
// taken; a write that fails leaves the block unacknowledged.
TEST(Download, DataReachesTheFileBeforeItsBlockIsAcknowledged) {
    Download x(300);
    x.dev.serve_file(x.content);
    std::vector<std::size_t> written_at_ack;
    // The length is taken before the write is passed on, so it is what the file held when the ACK
    // went out. At the response's ACK the device is not yet in its download phase, so that ACK is
    // not recorded. The third value is 300 and not 384 because the fill bytes of the last block
    // are dropped.
    x.p.device = [&](const Bytes& w) {
        if (w == kAck && x.dev.phase == ScriptedDevice::Phase::Download)
            written_at_ack.push_back(x.p.files.written.size());
        return x.dev(w);
    };
    EXPECT_EQ(x.run(), 0);
    EXPECT_EQ(written_at_ack, (std::vector<std::size_t>{128, 256, 300, 300})) << "three blocks, then the EOT";
}

// A cancel waits for the next block; when that block cannot be written, the
// exchange ends for the PC file, not for the cancel, and ends once.
TEST(Download, FailedWriteOfTheBlockThatHonoursACancelIsAPcFailure) {
    Download x(512);
    // After the first block the device falls silent, so ticks begin to pass and the hook below
    // gets its turn.
    x.dev.serve = {x.block(0), Bytes{}};
    bool cancelled = false;
    x.p.link.after_tick = [&] {
        if (cancelled) return;
        cancelled = true;
        // The order matters: the cancel must already be pending and the write already failing when
        // block 2 is delivered, so that the same block meets both.
        x.p.runner.cancel();
        x.p.files.write_fails = true;
        x.p.pending.push_back(x.block(1));
    };
    EXPECT_EQ(x.run(), -1);
    EXPECT_EQ(x.err, LinkFailed);
    // The error code is also what a broken line gives, so the cause is checked as well to show
    // that the PC file ended the exchange.
    EXPECT_EQ(x.frame.last_outcome().cause(), Cause::PcSide);
    EXPECT_EQ(x.p.files.written, Bytes(x.content.begin(), x.content.begin() + 128));
    EXPECT_EQ(x.dev.cans, 1);
    EXPECT_EQ(x.p.link.last_write(), kCan);
    EXPECT_EQ(x.dev.count(kAck), 2) << "the response and block 1, not block 2";
    EXPECT_EQ(x.p.link.dialog_closes, 1);
    EXPECT_EQ(x.p.link.stop_reader_calls, 1);
}

TEST(Download, StrayByteIsAnsweredWithNakAboutASecondLater) {
    Download x(256);
    // The device answers the ACK of block 1 with a byte that belongs to no block, and sends block
    // 2 only once it has been asked again.
    x.dev.serve = {x.block(0), bytes({0x55}), x.block(1), kEot};
    EXPECT_EQ(x.run(), 0);
    EXPECT_EQ(x.p.files.written, x.content);
    const std::size_t ack = nth(x.dev.log, kAck, 2);  // of block 1, answered by the stray byte
    const std::size_t nak = nth(x.dev.log, kNak, 2);
    // nth returns the log's size when there is no such write, so this guards the indexing below.
    ASSERT_LT(nak, x.dev.log.size());
    EXPECT_EQ(nak, ack + 1);
    EXPECT_EQ(x.dev.log[nak].tick - x.dev.log[ack].tick, 2) << "two 500 ms messages";
}

TEST(Download, SilenceAfterAGoodBlockGetsFourNaksThenCan) {
    Download x(256);
    x.dev.serve = {x.block(0)};
    EXPECT_EQ(x.run(), -1);
    EXPECT_EQ(x.err, LinkFailed);
    const std::size_t ack = nth(x.dev.log, kAck, 2);
    const auto after = writes_after(x.dev.log, ack + 1);
    // The wait for a block is 20 ticks, or ten seconds. Four expiries each send a NAK and the
    // fifth sends the CAN, 100 ticks after the ACK of the good block.
    EXPECT_EQ(after, (std::vector<Bytes>{kNak, kNak, kNak, kNak, kCan}));
    for (std::size_t i = 1; i < x.dev.log.size() - ack; ++i) {
        EXPECT_EQ(x.dev.log[ack + i].tick - x.dev.log[ack].tick, 20 * static_cast<int>(i)) << i;
    }
    EXPECT_TRUE(x.p.files.discarded);
}

// The block that arrives after the cancel is still written to the file, giving 3 * 128 = 384
// bytes, but CAN takes the place of its ACK. A silent device is told when the running wait
// expires: the cancel comes one tick into a wait of 20, so 19 remain.
TEST(Download, CancelIsHonouredAfterTheNextCompleteBlock) {
    struct Case {
        const char* what;
        bool block_follows;
        std::size_t written;
        int ticks_to_can;  // after the cancel
    };
    for (const Case c : {Case{"block follows", true, 384, 0}, Case{"device silent", false, 256, 19}}) {
        Download x(512);
        x.dev.serve = {x.block(0), x.block(1), Bytes{}};
        bool cancelled = false;
        int cancel_tick = 0;
        x.p.link.after_tick = [&] {
            // The hook holds back until the script is used up, which means that both blocks are in
            // and the device is in its silent turn.
            if (cancelled || x.dev.serve.size() != 0) return;
            cancelled = true;
            cancel_tick = x.p.link.ticks;
            x.p.runner.cancel();
            // The block is queued after the cancel, so it is the first complete block the engine
            // sees with the cancel pending.
            if (c.block_follows) x.p.pending.push_back(x.block(2));
        };
        EXPECT_EQ(x.run(), -1) << c.what;
        EXPECT_EQ(x.err, Cancelled) << c.what;
        EXPECT_EQ(x.p.files.written,
                  Bytes(x.content.begin(), x.content.begin() + static_cast<std::ptrdiff_t>(c.written)))
            << c.what;
        EXPECT_EQ(x.p.link.last_write(), kCan) << c.what;
        EXPECT_EQ(x.dev.count(kAck), 3) << c.what << ": response and two blocks";
        EXPECT_EQ(x.dev.log.back().tick - cancel_tick, c.ticks_to_can) << c.what;
        EXPECT_TRUE(x.p.files.discarded) << c.what;
    }
}

// ------------------------------------------------------------------ upload

struct Upload : Bench {
    int err = 12345;
    // A status other than 0 makes the device refuse the upload, so a test can look at the request
    // without a data phase.
    explicit Upload(std::size_t n, std::uint16_t status = 0) {
        p.files.content = pattern(n, 9);
        dev.respond(command::Upload, status);
    }
    int run() { return frame.upload(args, "C:\\pc.bin", "DEV.BIN", &err); }
    // The PC's writes from its first block or EOT on.
    std::vector<Bytes> data_phase() const {
        // Once the first block or EOT has been seen, all later writes are kept, including repeats
        // and a closing CAN. The request and the ACK of the response come before it and are left
        // out. An empty file has no block, so its list starts with the EOT.
        std::vector<Bytes> out;
        bool started = false;
        for (const auto& w : dev.log) {
            started = started || (w.bytes.size() == wire::kBlockSize || w.bytes == kEot);
            if (started) out.push_back(w.bytes);
        }
        return out;
    }
    Bytes expected_block(std::size_t k) const { return ScriptedDevice::block_of(p.files.content, k); }
};

TEST(Upload, SendsTheFileInFilledBlocksThenEot) {
    // 40000 bytes make 313 blocks, which takes the numbering past 255, and the last block holds 64
    // bytes of the file before its fill.
    for (const std::size_t n : {0u, 1u, 128u, 130u, 256u, 40000u}) {
        Upload x(n);
        x.args.display_mode = DisplayMode::kProgressBar;
        EXPECT_EQ(x.run(), 0) << n;
        EXPECT_EQ(x.err, 0) << n;
        const std::size_t blocks = (n + 127) / 128;
        std::vector<Bytes> expected;
        for (std::size_t k = 0; k < blocks; ++k) expected.push_back(x.expected_block(k));
        expected.push_back(kEot);
        EXPECT_EQ(x.data_phase(), expected) << n << ": numbered from 1, wrapping, filled with 0x1A";
        EXPECT_EQ(wire::get_u32(x.dev.requests.front().data() + 4 + 2 + 7), n) << "the size announced";
        EXPECT_TRUE(x.p.files.upload_closed) << n;
        EXPECT_EQ(x.p.link.progress_steps, n == 0 ? 0 : 33) << n;
    }
}

TEST(Upload, AnnouncesTheStampGivenInPlaceOfTheFilesOwn) {
    struct Case {
        const char* what;
        std::optional<AnnouncedStamp> stamp;
        std::uint16_t time, date;
        std::uint8_t attributes;
    };
    // The stamp lists the date before the time, while the request carries the time first, so
    // 0x4321 is expected as the date and 0x1234 as the time.
    const AnnouncedStamp restored{0x4321, 0x1234, 0x20};
    for (const Case& c : {Case{"the file's", std::nullopt, kTime, kDate, kAttributes & 0x7E},
                          Case{"a restore's", restored, 0x1234, 0x4321, 0x20}}) {
        Upload x(130);
        // The size given here is 0, yet the request must announce 130, the length of the file's
        // content.
        x.p.files.facts = UploadFacts{0, kTime, kDate, kAttributes};
        EXPECT_EQ(x.frame.upload(x.args, "C:\\pc.bin", "DEV.BIN", &x.err, c.stamp), 0) << c.what;
        // After the header and the name (2 + 7 bytes): size, time, date, attributes.
        const std::uint8_t* facts = x.dev.requests.front().data() + 4 + 2 + 7;
        EXPECT_EQ(wire::get_u32(facts), 130u) << c.what << ": the size is always the file's";
        EXPECT_EQ(wire::get_u16(facts + 4), c.time) << c.what;
        EXPECT_EQ(wire::get_u16(facts + 6), c.date) << c.what;
        EXPECT_EQ(facts[8], c.attributes) << c.what;
        // The next upload of the same thread announces its own file's facts again.
        x.dev.requests.clear();
        x.dev.respond(command::Upload, 0);
        EXPECT_EQ(x.run(), 0) << c.what;
        EXPECT_EQ(wire::get_u16(x.dev.requests.front().data() + 4 + 2 + 7 + 6), kDate) << c.what;
    }
}

TEST(Upload, RefusedEotIsSentAgainNeverABlock) {
    for (const std::size_t n : {0u, 128u, 130u}) {
        Upload x(n);
        const std::size_t blocks = (n + 127) / 128;
        // An ACK is scripted for each block, so the NAK and the stray byte both meet the EOT. Two
        // refusals give three EOTs, and the number of blocks must not grow.
        for (std::size_t k = 0; k < blocks; ++k) x.dev.block_answers.push_back(kAck);
        x.dev.block_answers.push_back(kNak);
        x.dev.block_answers.push_back(bytes({0x33}));
        EXPECT_EQ(x.run(), 0) << n;
        EXPECT_EQ(x.dev.blocks.size(), blocks) << n;
        EXPECT_EQ(x.dev.eots, 3) << n;
        const auto phase = x.data_phase();
        EXPECT_EQ(std::vector<Bytes>(phase.end() - 3, phase.end()), (std::vector<Bytes>{kEot, kEot, kEot})) << n;
    }
}

TEST(Upload, RefusalsOfABlock) {
    struct Case {
        int refusals;
        int ret, err;
        std::size_t sends;
    };
    // Both cases send the block ten times. After nine refusals the tenth sending is accepted and
    // the upload goes on. The tenth refusal reaches the limit, so CAN goes out in place of an
    // eleventh sending.
    for (const Case c : {Case{9, 0, 0, 10}, Case{10, -1, LinkFailed, 10}}) {
        Upload x(200);
        // NAK and an unknown byte take turns, which shows that both count as a refusal and share
        // one counter.
        for (int i = 0; i < c.refusals; ++i) x.dev.block_answers.push_back(i % 2 ? kNak : bytes({0x42}));
        EXPECT_EQ(x.run(), c.ret) << c.refusals;
        EXPECT_EQ(x.err, c.err) << c.refusals;
        EXPECT_EQ(std::count(x.dev.blocks.begin(), x.dev.blocks.end(), x.expected_block(0)),
                  static_cast<std::ptrdiff_t>(c.sends))
            << c.refusals;
        if (c.ret) EXPECT_EQ(x.p.link.last_write(), kCan);
    }
}

TEST(Upload, FailuresOfTheDataPhase) {
    struct Case {
        const char* what;
        std::function<void(Upload&)> setup;
        int err;
        bool can_sent;
        std::size_t blocks;
    };
    const Case cases[] = {
        {"device cancels",
         [](Upload& x) {
             x.dev.block_answers = {kAck, kCan};
         },
         LinkFailed, false, 2},
        {"file unreadable", [](Upload& x) { x.p.files.read_fails = true; }, SystemError, true, 0},
        {"file unreadable after a block",
         [](Upload& x) {
             x.p.device = [&x](const Bytes& w) {
                 // The device takes the write first, so its block list is no longer empty once
                 // block 1 has gone out. The read that prepares block 2 follows the write and is
                 // therefore the first to fail.
                 Bytes r = x.dev(w);
                 if (!x.dev.blocks.empty()) x.p.files.read_fails = true;
                 return r;
             };
         },
         SystemError, true, 1},
    };
    for (const auto& c : cases) {
        Upload x(300);
        c.setup(x);
        EXPECT_EQ(x.run(), -1) << c.what;
        EXPECT_EQ(x.err, c.err) << c.what;
        EXPECT_EQ(x.dev.cans, c.can_sent ? 1 : 0) << c.what;
        EXPECT_EQ(x.dev.blocks.size(), c.blocks) << c.what;
        // The PC file is closed however the data phase ends.
        EXPECT_TRUE(x.p.files.upload_closed) << c.what;
    }
}

// The data of the next block is read as soon as a block goes out, so that
// its ACK sends the next one at once.
TEST(Upload, NextBlockIsReadBeforeTheAckOfTheLastOneArrives) {
    // 428 bytes make three full blocks and one of 44 bytes. When the first block's ACK arrives
    // there have been two reads, one for the block sent and one for the next. The fourth read
    // comes back short, which marks the end of the file, so the count stays at 4.
    Upload x(3 * 128 + 44);
    std::vector<int> reads_at_ack;
    x.p.before_delivery = [&](const Bytes& chunk) {
        // The hook sees each chunk before the engine does, so the count holds no read that the ACK
        // itself caused. ACKs that come before the first block belong to the request and are
        // skipped.
        if (chunk == kAck && !x.dev.blocks.empty()) reads_at_ack.push_back(x.p.files.reads);
    };
    EXPECT_EQ(x.run(), 0);
    // Four blocks, then the EOT (after a short block nothing more is read).
    EXPECT_EQ(reads_at_ack, (std::vector<int>{2, 3, 4, 4, 4}));
    EXPECT_EQ(x.p.files.reads, 4);
}

// A piece that cannot be read fails the upload where its block would have
// gone out: at the ACK of the block before it, however late that comes.
TEST(Upload, ReadFailureIsActedOnAtTheAckThatWouldSendTheBlock) {
    Upload x(300);
    x.dev.block_answers = {Bytes{}};  // block 1's ACK comes late
    x.p.device = [&](const Bytes& w) {
        Bytes r = x.dev(w);
        if (!x.dev.blocks.empty()) x.p.files.read_fails = true;
        return r;
    };
    int ack_tick = -1;
    x.p.link.after_tick = [&] {
        // Six ticks are well below the 20 after which an unacknowledged block is repeated, so
        // block 1 goes out once. The test on ack_tick keeps the hook from queueing a second ACK.
        if (ack_tick >= 0 || x.p.link.ticks < 6) return;
        ack_tick = x.p.link.ticks;
        x.p.pending.push_back(kAck);
    };
    EXPECT_EQ(x.run(), -1);
    EXPECT_EQ(x.err, SystemError);
    EXPECT_EQ(x.dev.blocks.size(), 1u);
    EXPECT_EQ(x.dev.cans, 1);
    EXPECT_EQ(x.dev.log.back().bytes, kCan);
    // The read had failed several ticks earlier, right after block 1 was sent. The equal ticks
    // show that the failure was kept until the ACK came.
    EXPECT_EQ(x.dev.log.back().tick, ack_tick) << "not before the ACK";
}

TEST(Upload, DeviceThatNeverAsksForTheFileEndsItAfterSixtySeconds) {
    Upload x(300);
    x.dev.start_nak = false;
    EXPECT_EQ(x.run(), -1);
    EXPECT_EQ(x.err, LinkFailed);
    const std::size_t ack = nth(x.dev.log, kAck, 1);
    EXPECT_EQ(ack, x.dev.log.size() - 1) << "nothing after the ACK of the response, no CAN";
    // 120 ticks of 500 ms are the sixty seconds, counted from the ACK of the response.
    EXPECT_EQ(x.p.link.ticks - x.dev.log[ack].tick, 120);
}

TEST(Upload, UnacknowledgedSendsAreRepeatedAfterTenSeconds) {
    struct Case {
        const char* what;
        std::size_t size;
        std::deque<Bytes> answers;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        std::vector<Bytes> (*expected)(const Upload&);
        int resend_after;  // ticks from the last block sent (or the first EOT) to the repetition
    };
    const Case cases[] = {
        {"empty file: the EOT",
         0,
         {Bytes{}},
         [](const Upload&) {
             return std::vector<Bytes>{kEot, kEot};
         },
         20},
        {"the EOT after the last block",
         128,
         {kAck, Bytes{}},
         [](const Upload& x) {
             return std::vector<Bytes>{x.expected_block(0), kEot, kEot};
         },
         20},
        {"a block",
         200,
         {Bytes{}},
         [](const Upload& x) {
             return std::vector<Bytes>{x.expected_block(0), x.expected_block(0), x.expected_block(1), kEot};
         },
         20},
    };
    for (const auto& c : cases) {
        Upload x(c.size);
        x.dev.block_answers = c.answers;
        EXPECT_EQ(x.run(), 0) << c.what;
        EXPECT_EQ(x.data_phase(), c.expected(x)) << c.what;
        // The repetition is the first write after the silence.
        std::size_t i = 1;
        while (i < x.dev.log.size() && x.dev.log[i].tick == x.dev.log[i - 1].tick) ++i;
        // The loop before this stops at the first write whose tick differs from that of the write
        // before it. What precedes the silence happens within one tick, so that write is the
        // repetition. Without a repetition the index would be the log's size.
        ASSERT_LT(i, x.dev.log.size()) << c.what;
        EXPECT_EQ(x.dev.log[i].tick - x.dev.log[i - 1].tick, c.resend_after) << c.what;
    }
}

TEST(Upload, CancelIsHonouredByTheNextAcknowledgement) {
    Upload x(400);
    // Block 1 is acknowledged and block 2 meets silence. The hook then cancels and delivers the
    // missing ACK, which would otherwise send block 3 of 4, so two blocks and a CAN are expected.
    x.dev.block_answers = {kAck, Bytes{}};
    bool cancelled = false;
    x.p.link.after_tick = [&] {
        if (cancelled) return;
        cancelled = true;
        x.p.runner.cancel();
        x.p.pending.push_back(kAck);
    };
    EXPECT_EQ(x.run(), -1);
    EXPECT_EQ(x.err, Cancelled);
    EXPECT_EQ(x.dev.blocks.size(), 2u);
    EXPECT_EQ(x.p.link.last_write(), kCan);
}

TEST(Upload, FileOf2GiBOrMoreIsRefusedBeforeAnythingIsSent) {
    struct Case {
        std::uint64_t size;
        bool sent;
    };
    for (const Case c :
         {Case{0x7FFFFFFFu, true}, Case{0x80000000u, false}, Case{0x100000000u, false}, Case{0x100000010u, false}}) {
        // The device refuses with status 9, so the request that does go out ends with that error
        // and needs no data. The announced size is set apart from the content, so no huge file is
        // needed.
        Upload x(0, 9);
        // The last two sizes have low 32 bits of 0 and 16. Cut to 32 bits before the check they
        // would look like small files, so the full 64-bit value has to be compared.
        x.p.files.announced_size = c.size;
        EXPECT_EQ(x.run(), -1) << c.size;
        EXPECT_EQ(x.err, c.sent ? 9 : SystemError) << c.size;
        EXPECT_EQ(x.p.dialogs, c.sent ? 1 : 0) << c.size;
        EXPECT_EQ(x.p.link.writes.empty(), !c.sent) << c.size;
        if (c.sent) EXPECT_EQ(wire::get_u32(x.dev.requests.front().data() + 4 + 2 + 7), 0x7FFFFFFFu);
        EXPECT_TRUE(x.p.files.upload_closed) << c.size;
        // A refusal before the exchange must give back what the call had already taken: its memory
        // blocks, the open file and the busy mark.
        EXPECT_EQ(x.p.blocks_released, x.p.blocks_obtained) << c.size;
        EXPECT_FALSE(x.p.busy) << c.size;
    }
}

TEST(Upload, PcFileThatCannotBeOpenedIsASystemError) {
    Upload x(10);
    x.p.files.open_fails = true;
    EXPECT_EQ(x.run(), -1);
    EXPECT_EQ(x.err, SystemError);
    EXPECT_EQ(x.p.dialogs, 0);
    EXPECT_TRUE(x.p.link.writes.empty());
    EXPECT_EQ(x.p.blocks_obtained, 1);
    EXPECT_EQ(x.p.blocks_released, 1) << "the block obtained before is released";
}

// ------------------------------------------------------------- system file

struct SystemFile : Bench {
    Bytes data = pattern(512, 5);
    int err = 12345;
    // Progress-bar position when each write of the PC was made.
    std::vector<int> steps_at;

    // The bar's position is recorded before the device takes the write, so entry i of steps_at
    // belongs to entry i of the device's log. The hook keeps a pointer to this object, which must
    // therefore stay where it was built while it is in use.
    SystemFile() {
        dev.respond(command::SetSysfile, 0);
        p.device = [this](const Bytes& w) {
            steps_at.push_back(p.link.progress_steps);
            return dev(w);
        };
    }
    int run() { return frame.ssysfile(args, data.data(), &err); }
};

TEST(SystemFile, FourBlocksFromTheCallersBufferThenEot) {
    struct Case {
        std::int32_t mode;
        std::vector<int> positions;  // at blocks 1 to 4, at the EOT, and at the end
    };
    for (const Case c :
         {Case{DisplayMode::kProgressBar, {0, 8, 16, 25, 33, 33}}, Case{DisplayMode::kText, {0, 0, 0, 0, 0, 0}}}) {
        SystemFile x;
        x.args.display_mode = c.mode;
        EXPECT_EQ(x.run(), 0) << c.mode;
        EXPECT_EQ(x.err, 0) << c.mode;
        ASSERT_EQ(x.dev.blocks.size(), 4u) << c.mode;
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(x.dev.blocks[k], ScriptedDevice::block_of(x.data, k)) << k;
        EXPECT_EQ(x.dev.eots, 1);
        std::vector<int> positions;
        for (std::size_t i = 0; i < x.dev.log.size(); ++i) {
            const Bytes& w = x.dev.log[i].bytes;
            // Positions are picked by what was written, so the request and the ACK of the response
            // do not count. The bar moves with acknowledged blocks: it stands at 0 when block 1
            // goes out and is already full at the EOT. In text mode it stays at 0 throughout.
            if (w.size() == wire::kBlockSize || w == kEot) positions.push_back(x.steps_at[i]);
        }
        positions.push_back(x.p.link.progress_steps);
        EXPECT_EQ(positions, c.positions) << c.mode;
    }
}

TEST(SystemFile, ProgressBarStartsAgainWithEveryTransfer) {
    SystemFile x;
    x.args.display_mode = DisplayMode::kProgressBar;
    ASSERT_EQ(x.run(), 0);
    ASSERT_EQ(x.p.link.progress_steps, 33);
    x.dev.respond(command::SetSysfile, 0);
    EXPECT_EQ(x.run(), 0);
    // The fake link adds up steps over both calls. 33 + 33 = 66 shows that the second transfer
    // filled a bar of its own; a position carried over from the first would give fewer.
    EXPECT_EQ(x.p.link.progress_steps, 66) << "a full bar's worth of steps again";
}

TEST(SystemFile, RefusedEotIsSentAgainNeverABlock) {
    SystemFile x;
    x.dev.block_answers = {kAck, kAck, kAck, kAck, kNak, kNak};
    EXPECT_EQ(x.run(), 0);
    EXPECT_EQ(x.dev.blocks.size(), 4u);
    EXPECT_EQ(x.dev.eots, 3);
}

TEST(SystemFile, RefusedBlockIsSentAgainUpToTenTimes) {
    SystemFile x;
    // Block 1 is accepted and block 2 refused ten times, which gives 1 + 10 = 11 sendings. The
    // limit thus belongs to the block in hand and ends the transfer at the tenth refusal.
    x.dev.block_answers = {kAck};
    for (int i = 0; i < 10; ++i) x.dev.block_answers.push_back(kNak);
    EXPECT_EQ(x.run(), -1);
    EXPECT_EQ(x.err, LinkFailed);
    EXPECT_EQ(x.dev.blocks.size(), 11u);
    EXPECT_EQ(std::count(x.dev.blocks.begin(), x.dev.blocks.end(), ScriptedDevice::block_of(x.data, 1)), 10);
    EXPECT_EQ(x.p.link.last_write(), kCan);
}

TEST(SystemFile, UnacknowledgedEotIsSentAgainAfterTenSeconds) {
    SystemFile x;
    x.dev.block_answers = {kAck, kAck, kAck, kAck, Bytes{}};
    EXPECT_EQ(x.run(), 0);
    EXPECT_EQ(x.dev.blocks.size(), 4u);
    EXPECT_EQ(x.dev.eots, 2);
    const std::size_t first = nth(x.dev.log, kEot, 1), second = nth(x.dev.log, kEot, 2);
    EXPECT_EQ(x.dev.log[second].tick - x.dev.log[first].tick, 20);
}

// An earlier call's buffer is the caller's again once that call has returned.
TEST(SystemFile, LaterExchangeNeverSendsAnEarlierCallsBuffer) {
    // The first run leaves the engine having once held a pointer to the caller's data. The forged
    // response then carries the system-file code during a reset, the case in which a stale pointer
    // would be used. The test watches the block count and leaves the outcome of the reset open.
    SystemFile x;
    ASSERT_EQ(x.run(), 0);
    const std::size_t blocks = x.dev.blocks.size();
    // A reset whose answer claims to be the start of a system-file send.
    x.dev.respond(command::SetSysfile, 0);
    int err = 0;
    x.frame.reset(x.args, &err);
    EXPECT_EQ(x.dev.blocks.size(), blocks) << "no block of the earlier buffer goes out";
}

// ------------------------------------------------------ every transfer

// One transfer of each kind, set up on a bench and run to its end.
struct TransferKind {
    const char* what;
    std::function<void(Bench&)> script;
    std::function<int(Bench&, int*)> run;
};

// At namespace scope the buffer outlives every bench that sends it.
const Bytes kSysData = pattern(512, 5);

// The order is relied on: later tests pick a kind by index, 0 for the download, 1 for the upload
// and 2 for the system file, and the progress table lists its rows in the same order.
const TransferKind kTransfers[] = {
    {"download",
     [](Bench& b) {
         const Bytes content = pattern(300);
         b.dev.respond(download_response(300, kTime, kDate, kAttributes));
         b.dev.serve_file(content);
     },
     [](Bench& b, int* e) {
         const int r = b.frame.download(b.args, "DEV.BIN", "C:\\pc.bin", e);
         // After a failure the written bytes are compared with themselves, so the content is
         // tested for a successful run alone.
         EXPECT_EQ(b.p.files.written, r == 0 ? pattern(300) : b.p.files.written);
         return r;
     }},
    {"upload",
     [](Bench& b) {
         b.p.files.content = pattern(300, 9);
         b.dev.respond(command::Upload, 0);
     },
     [](Bench& b, int* e) { return b.frame.upload(b.args, "C:\\pc.bin", "DEV.BIN", e); }},
    {"system file", [](Bench& b) { b.dev.respond(command::SetSysfile, 0); },
     [](Bench& b, int* e) { return b.frame.ssysfile(b.args, kSysData.data(), e); }},
};

std::vector<Bytes> pc_writes(const ScriptedDevice& dev) {
    std::vector<Bytes> out;
    for (const auto& w : dev.log) out.push_back(w.bytes);
    return out;
}

// However the device's output is cut into reads, the PC says the same.
TEST(Transfers, SameExchangeWhateverTheReadsLookLike) {
    using Delivery = FakePlatform::Delivery;
    for (const auto& t : kTransfers) {
        std::vector<Bytes> whole;
        // Whole has to come first, because its log is the standard that the other two deliveries
        // are compared with.
        for (const Delivery d : {Delivery::Whole, Delivery::Bytewise, Delivery::Trailing}) {
            Bench b;
            b.p.delivery = d;
            t.script(b);
            int err = 12345;
            EXPECT_EQ(t.run(b, &err), 0) << t.what << " delivery " << int(d);
            EXPECT_EQ(err, 0) << t.what << " delivery " << int(d);
            EXPECT_EQ(b.dev.cans, 0) << t.what << " delivery " << int(d);
            if (d == Delivery::Whole) {
                whole = pc_writes(b.dev);
            } else {
                EXPECT_EQ(pc_writes(b.dev), whole) << t.what << " delivery " << int(d);
            }
        }
    }
}

TEST(Transfers, ByteProgressCoversTheWholeTransfer) {
    using Progress = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // The pairs are bytes done and bytes in all, one after each block. The last step of a 300-byte
    // file is 300 and not 384, so fill bytes are not counted.
    const Progress expected[] = {
        {{128, 300}, {256, 300}, {300, 300}},
        {{128, 300}, {256, 300}, {300, 300}},
        {{128, 512}, {256, 512}, {384, 512}, {512, 512}},
    };
    for (std::size_t i = 0; i < std::size(kTransfers); ++i) {
        Bench b;
        kTransfers[i].script(b);
        int err = 0;
        EXPECT_EQ(kTransfers[i].run(b, &err), 0) << kTransfers[i].what;
        EXPECT_EQ(b.p.link.progress, expected[i]) << kTransfers[i].what;
    }
}

// Display mode 5: whichever data phase the device falls silent in, the
// whole exchange ends after five seconds with CAN.
TEST(Transfers, OverallTimeOutEndsEveryDataPhase) {
    struct Case {
        const char* what;
        std::size_t kind;  // in kTransfers
        std::function<void(Bench&)> silence;
    };
    const Case cases[] = {
        {"download, between blocks", 0, [](Bench& b) { b.dev.serve.resize(1); }},
        {"download, before the first block", 0, [](Bench& b) { b.dev.serve.clear(); }},
        {"upload, waiting for the start", 1, [](Bench& b) { b.dev.start_nak = false; }},
        {"upload, waiting for a block's ACK", 1,
         [](Bench& b) {
             b.dev.block_answers = {kAck, Bytes{}};
         }},
        {"upload, waiting for the EOT's ACK", 1,
         [](Bench& b) {
             b.dev.block_answers = {kAck, kAck, kAck, Bytes{}};
         }},
        {"system file, waiting for the start", 2, [](Bench& b) { b.dev.start_nak = false; }},
        {"system file, waiting for a block's ACK", 2,
         [](Bench& b) {
             b.dev.block_answers = {kAck, Bytes{}};
         }},
    };
    for (const auto& c : cases) {
        Bench b;
        b.args.display_mode = 5;
        kTransfers[c.kind].script(b);
        // The silence edits the queues that script has just filled, so it must come second. With
        // resize(1), for example, the download keeps its first block and loses the rest along with
        // the EOT.
        c.silence(b);
        int err = 0;
        EXPECT_EQ(kTransfers[c.kind].run(b, &err), -1) << c.what;
        EXPECT_EQ(err, TimedOut) << c.what;
        EXPECT_EQ(b.p.link.last_write(), kCan) << c.what;
        // Ten ticks of 500 ms are the five seconds. The waits for a block or its ACK take 20
        // ticks, so the overall limit ends the exchange before any repetition.
        EXPECT_EQ(b.p.link.ticks, 10) << c.what;
        EXPECT_FALSE(b.p.link.tick_running) << c.what;
        // Only the download has a PC file that was being written and must be thrown away.
        if (c.kind == 0) {
            EXPECT_TRUE(b.p.files.discarded) << c.what;
            EXPECT_FALSE(b.p.files.committed) << c.what;
        }
    }
}

// The device may take up to a minute to ask for the data; a cancel in that
// wait is honoured within seconds, and a NAK that comes after it starts nothing.
TEST(Transfers, CancelWhileWaitingForTheStart) {
    struct Case {
        const char* what;
        std::size_t kind;
        bool nak_follows;
        int ticks_to_can;
    };
    const Case cases[] = {
        {"upload, device silent", 1, false, 4},
        {"upload, NAK after the cancel", 1, true, 0},
        {"system file, device silent", 2, false, 4},
        {"system file, NAK after the cancel", 2, true, 0},
    };
    for (const auto& c : cases) {
        Bench b;
        kTransfers[c.kind].script(b);
        // Turned off after the script and before the run, so the device accepts the request but
        // never asks for data by itself. The NAK, where a case has one, comes from the hook.
        b.dev.start_nak = false;
        int cancel_tick = -1;
        b.p.link.after_tick = [&] {
            const LinkState s = b.p.engine.state();
            // The hook acts once, on the first tick that finds the engine waiting for the start.
            // Acting earlier would test a cancel in some other wait.
            if (cancel_tick >= 0 || (s != LinkState::AwaitUploadStart && s != LinkState::AwaitSysfileStart)) return;
            cancel_tick = b.p.link.ticks;
            b.p.runner.cancel();
            if (c.nak_follows) b.p.pending.push_back(kNak);
        };
        int err = 0;
        EXPECT_EQ(kTransfers[c.kind].run(b, &err), -1) << c.what;
        EXPECT_EQ(err, Cancelled) << c.what;
        EXPECT_TRUE(b.dev.blocks.empty()) << c.what << ": no block after the cancel";
        EXPECT_EQ(b.p.link.last_write(), kCan) << c.what;
        // A silent device gets its CAN 4 ticks, or two seconds, after the cancel instead of at the
        // end of the sixty-second wait. A NAK brings the CAN within the same tick.
        EXPECT_EQ(b.dev.log.back().tick - cancel_tick, c.ticks_to_can) << c.what;
    }
}

// A step that completes the transfer before a pending cancel is honoured
// reports the transfer's own outcome: the device has seen a clean end.
TEST(Transfers, CompletedTransferStandsDespiteAPendingCancel) {
    {
        Download x(256);
        x.dev.serve = {x.block(0), x.block(1), Bytes{}};
        bool cancelled = false;
        x.p.link.after_tick = [&] {
            // Both blocks have been taken by now, so the EOT is all that is missing. It is queued
            // behind the cancel and still completes the file.
            if (cancelled || !x.dev.serve.empty()) return;
            cancelled = true;
            x.p.runner.cancel();
            x.p.pending.push_back(kEot);
        };
        EXPECT_EQ(x.run(), 0);
        EXPECT_EQ(x.err, 0);
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(x.p.files.written, x.content);
        EXPECT_TRUE(x.p.files.committed) << "the complete file is kept";
        EXPECT_FALSE(x.p.files.discarded);
        EXPECT_EQ(x.p.link.last_write(), kAck) << "the EOT is acknowledged, no CAN";
        EXPECT_EQ(x.dev.cans, 0);
    }
    for (const std::size_t kind : {std::size_t{1}, std::size_t{2}}) {
        Bench b;
        kTransfers[kind].script(b);
        // 300 bytes take three blocks and the 512 bytes of the system file take four. With exactly
        // that many ACKs scripted, the silent turn falls on the EOT.
        const int blocks = kind == 1 ? 3 : 4;
        for (int i = 0; i < blocks; ++i) b.dev.block_answers.push_back(kAck);
        b.dev.block_answers.push_back(Bytes{});  // the EOT's ACK is late
        bool cancelled = false;
        b.p.link.after_tick = [&] {
            // Waiting for the first EOT puts the cancel at the point where the ACK of the EOT is
            // the only thing outstanding.
            if (cancelled || b.dev.eots == 0) return;
            cancelled = true;
            b.p.runner.cancel();
            b.p.pending.push_back(kAck);
        };
        int err = 12345;
        EXPECT_EQ(kTransfers[kind].run(b, &err), 0) << kTransfers[kind].what;
        EXPECT_EQ(err, 0) << kTransfers[kind].what;
        EXPECT_TRUE(cancelled) << kTransfers[kind].what;
        EXPECT_EQ(b.dev.cans, 0) << kTransfers[kind].what;
    }
}

// ------------------------------------------------------------ retry limits

TEST(Download, RetryLimits) {
    struct Case {
        const char* what;
        std::size_t size;
        Bytes (*bad)(const Download&);  // what the device sends instead of the next good thing
        std::size_t bad_after;          // good blocks before the bad ones
        int count;
        bool ok;
        // A reference, so it must be bound to something that outlives the table; kAck and kNak do.
        const Bytes& answer;  // the PC's answer to each bad one below the limit
    };
    auto bad_sum = [](const Download& x) { return corrupted(x.block(1), 50); };
    auto repeat = [](const Download& x) { return x.block(0); };
    auto bad_complement_at_end = [](const Download& x) { return corrupted(x.block(0), 2); };
    const Case cases[] = {
        {"nine bad sums", 256, bad_sum, 1, 9, true, kNak},
        {"ten bad sums", 256, bad_sum, 1, 10, false, kNak},
        {"nine repeats", 256, repeat, 1, 9, true, kAck},
        {"ten repeats", 256, repeat, 1, 10, false, kAck},
        {"a bad complement after all bytes are in", 128, bad_complement_at_end, 1, 1, true, kNak},
        {"nine bad complements after all bytes are in", 128, bad_complement_at_end, 1, 9, true, kNak},
        {"ten bad complements after all bytes are in", 128, bad_complement_at_end, 1, 10, false, kNak},
    };
    for (const auto& c : cases) {
        Download x(c.size);
        // The script has four parts: good blocks, the bad ones, the remaining good blocks and the
        // EOT. For a size of 128 the one block is already in, so the third part is empty and the
        // bad blocks meet an engine that waits for the EOT.
        for (std::size_t k = 0; k < c.bad_after; ++k) x.dev.serve.push_back(x.block(k));
        for (int i = 0; i < c.count; ++i) x.dev.serve.push_back(c.bad(x));
        for (std::size_t k = c.bad_after; k * 128 < c.size; ++k) x.dev.serve.push_back(x.block(k));
        x.dev.serve.push_back(kEot);
        EXPECT_EQ(x.run(), c.ok ? 0 : -1) << c.what;
        EXPECT_EQ(x.err, c.ok ? 0 : static_cast<int>(LinkFailed)) << c.what;
        // ACK number 1 is for the response and one follows for each good block, so the write after
        // these answers the first bad block.
        const std::size_t first_bad_answer = nth(x.dev.log, kAck, 1 + static_cast<int>(c.bad_after)) + 1;
        const auto answers = writes_after(x.dev.log, first_bad_answer);
        // Nine bad blocks get nine ordinary answers and then an ACK for the next good block or the
        // EOT. Ten get nine ordinary answers and then CAN, since the tenth reaches the limit.
        const std::size_t below_limit = static_cast<std::size_t>(c.ok ? c.count : c.count - 1);
        // The loop and the check after it index up to below_limit, so the list must hold one entry
        // more than that.
        ASSERT_GE(answers.size(), below_limit + 1) << c.what;
        for (std::size_t i = 0; i < below_limit; ++i) EXPECT_EQ(answers[i], c.answer) << c.what << " " << i;
        EXPECT_EQ(answers[below_limit], c.ok ? kAck : kCan) << c.what;
        if (c.ok) {
            EXPECT_EQ(x.p.files.written, x.content) << c.what;
            EXPECT_TRUE(x.p.files.committed) << c.what;
        } else {
            EXPECT_EQ(x.p.link.last_write(), kCan) << c.what;
            EXPECT_TRUE(x.p.files.discarded) << c.what;
        }
    }
}

// --------------------------------------------------------- the line's errors

// What the layers above read to tell a clean transfer from one whose line
// misbehaved: every fault the protocol recovered from counts once, a clean
// run counts nothing.
TEST(LineErrors, EachRecoveredFaultCountsOnce) {
    struct Case {
        const char* what;
        std::function<std::deque<Bytes>(const Download&)> serve;  // a download; none: an upload
        std::deque<Bytes> block_answers;                          // the upload's
        int errors;
    };
    const auto blocks = [](std::vector<int> ks) {
        return [=](const Download& x) {
            std::deque<Bytes> q;
            // A negative index stands for a silent turn. In {0, -1, 1} the wait for block 2
            // expires once, the PC asks again and the block then comes, which counts as one error.
            for (int k : ks) q.push_back(k < 0 ? Bytes{} : x.block(static_cast<std::size_t>(k)));
            q.push_back(kEot);
            return q;
        };
    };
    const Case cases[] = {
        {"clean download", blocks({0, 1}), {}, 0},
        {"a damaged block",
         [](const Download& x) {
             return std::deque<Bytes>{x.block(0), corrupted(x.block(1), 50), x.block(1), kEot};
         },
         {},
         1},
        {"a damaged block number",
         [](const Download& x) {
             return std::deque<Bytes>{corrupted(x.block(0), 2), x.block(0), x.block(1), kEot};
         },
         {},
         1},
        {"a repeated block", blocks({0, 0, 1}), {}, 1},
        {"a block asked for again after its wait expired", blocks({0, -1, 1}), {}, 1},
        {"clean upload", nullptr, {}, 0},
        {"a block refused twice", nullptr, {kAck, kNak, bytes({0x42})}, 2},
    };
    for (const auto& c : cases) {
        // An empty function marks an upload case, where block_answers is used instead.
        if (c.serve) {
            Download x(256);
            x.dev.serve = c.serve(x);
            EXPECT_EQ(x.run(), 0) << c.what;
            EXPECT_EQ(x.p.files.written, x.content) << c.what;
            EXPECT_EQ(x.p.engine.line_errors(), c.errors) << c.what;
        } else {
            Upload x(300);
            // For the last case block 1 is accepted and block 2 is refused by a NAK and by an
            // unknown byte, so it goes out three times and counts two errors.
            x.dev.block_answers = c.block_answers;
            EXPECT_EQ(x.run(), 0) << c.what;
            EXPECT_EQ(x.p.engine.line_errors(), c.errors) << c.what;
        }
    }
}

TEST(LineErrors, RequestSentAgainCountsAndAnExchangeDoesNotClearTheCount) {
    Bench x;
    // The device answers the first request with a byte that is not an ACK, so the PC sends the
    // request again. That makes two requests and one error for a call that succeeds.
    x.dev.reply_raw(bytes({0x42}));  // the request came through damaged
    x.dev.respond(command::MakeDirectory, 0);
    int err = 0;
    EXPECT_EQ(x.frame.mkdir(x.args, "D", &err), 0);
    EXPECT_EQ(x.dev.requests.size(), 2u);
    EXPECT_EQ(x.p.engine.line_errors(), 1);
    // A call of several exchanges counts all of them: only the caller clears.
    x.dev.respond(command::MakeDirectory, 0);
    EXPECT_EQ(x.frame.mkdir(x.args, "E", &err), 0);
    // The second call is clean and adds nothing. Had the count been cleared at its start, it would
    // be 0 here.
    EXPECT_EQ(x.p.engine.line_errors(), 1);
}

}  // namespace
}  // namespace hostlink::testing
