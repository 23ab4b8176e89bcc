// What a front end may ask of the engine beyond the Windows library's rules,
// each off by default: the line lost, a limit on silence, a prompt cancel in
// the data phases. Time is the simulated 500 ms tick.
#include <gtest/gtest.h>

#include <functional>

#include "scripted_device.h"

namespace hostlink::testing {
namespace {

// These tests put one event, such as a lost line, a stretch of silence or a cancel, into a running
// exchange and check how it ends: result, cause, last write, port and PC file. Exchange drives the
// engine by hand, with the start, the deliveries and the ticks as separate steps. Bench runs a
// whole call against the scripted device, so there the event has to come from the after_tick hook
// while the call is still waiting. Options are set before the exchange starts. Time is counted in
// ticks, so limits are checked to the exact tick.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Exchange : EngineRig {
    Exchange(std::uint8_t code, std::int32_t silence_limit) {
        // A negotiation starts with the port closed and the other commands with it open, so a
        // negotiation that fails is expected to leave it closed.
        link.port_open = code != command::Negotiate;
        set_plain(code);
        engine.options().silence_limit_seconds = silence_limit;
    }
};

// ------------------------------------------------------------ the line lost

TEST(LineLost, EndsTheExchangeAtOnceWithNothingWritten) {
    struct Case {
        const char* what;
        std::uint8_t code;
        std::function<void(Exchange&)> before;
        bool port_open_after;
    };
    const Case cases[] = {
        {"waiting for the answer", command::Reset, [](Exchange& x) { x.link.deliver(kAck); }, true},
        {"part of the answer in", command::Version,
         [](Exchange& x) {
             x.link.deliver(kAck + Bytes{command::Version, 0, 14});
         },
         true},
        {"the end command", command::End, [](Exchange& x) { x.link.deliver(kAck); }, false},
        {"negotiation, hello answered", command::Negotiate,
         [](Exchange& x) {
             x.link.deliver(Bytes{wire::CR, wire::LF});
         },
         false},
    };
    for (const auto& c : cases) {
        Exchange x(c.code, 0);
        ASSERT_TRUE(x.start(-2)) << c.what;
        c.before(x);
        // Counted after the setup has delivered its bytes, so whatever the start and those
        // deliveries made the engine write is not charged to the lost line.
        const std::size_t writes = x.link.write_count();
        x.runner.line_lost();
        EXPECT_TRUE(x.closed()) << c.what;
        EXPECT_EQ(x.engine.result(), LinkFailed) << c.what;
        EXPECT_EQ(x.engine.outcome().cause(), Cause::LineLost) << c.what;
        EXPECT_EQ(x.link.write_count(), writes) << c.what << ": no CAN, no line to send it on";
        EXPECT_FALSE(x.link.tick_running) << c.what;
        EXPECT_FALSE(x.link.reader_running) << c.what;
        EXPECT_EQ(x.link.port_open, c.port_open_after) << c.what;
        // A second report reaches an exchange that has already ended and must not close the dialog
        // again.
        x.runner.line_lost();
        EXPECT_EQ(x.link.dialog_closes, 1) << c.what << ": ended once";
    }
}

TEST(LineLost, DuringADownloadTheFileIsDiscarded) {
    Bench b;
    const Bytes content = pattern(400);
    b.dev.respond(download_response(400, 0, 0, 0));
    // The start NAK draws block 1 and its ACK draws the empty entry, which is silence. The
    // download has thus taken one block and is waiting for the next when the line goes at tick 3.
    b.dev.serve = {ScriptedDevice::block_of(content, 0), Bytes{}};
    b.p.link.after_tick = [&] {
        if (b.p.link.ticks == 3) b.p.runner.line_lost();
    };
    int err = 0;
    EXPECT_EQ(b.frame.download(b.args, "F", "C:\\f", &err), -1);
    EXPECT_EQ(err, LinkFailed);
    EXPECT_EQ(b.frame.last_outcome().cause(), Cause::LineLost);
    EXPECT_EQ(b.dev.cans, 0);
    EXPECT_TRUE(b.p.files.discarded);
    // No tick follows the loss: the call ends on the report itself and does not wait for the block
    // to expire.
    EXPECT_EQ(b.p.link.ticks, 3);
}

// ------------------------------------------------------------ silence limit

// With a limit of 3 seconds any wait in which nothing comes ends after six
// ticks, CAN where the device was already talking.
TEST(SilenceLimit, EndsEveryKindOfWait) {
    struct Case {
        const char* what;
        std::uint8_t code;
        std::int32_t mode;
        std::function<void(Exchange&)> before;
        bool can;
        bool port_open_after;
    };
    const Case cases[] = {
        {"the answer, unattended", command::Reset, 0, [](Exchange& x) { x.link.deliver(kAck); }, true, true},
        {"the answer, with Cancel", command::Format, -2, [](Exchange& x) { x.link.deliver(kAck); }, true, true},
        {"the rest of an answer", command::Version, -2,
         [](Exchange& x) {
             x.link.deliver(kAck + Bytes{command::Version, 0});
         },
         true, true},
        {"the device's hello", command::Negotiate, 0, [](Exchange& x) { x.link.deliver(Bytes{'x'}); }, false, false},
        {"the hello's ACK", command::Negotiate, 0,
         [](Exchange& x) {
             x.link.deliver(Bytes{wire::CR, wire::LF});
         },
         true, false},
    };
    for (const auto& c : cases) {
        Exchange x(c.code, 3);
        ASSERT_TRUE(x.start(c.mode)) << c.what;
        // A limit of 3 seconds is 6 ticks of 500 ms. Were these two ticks still counted after the
        // delivery, the exchange would close after 4 more.
        x.link.ticks_for(2);  // the count starts again with the last byte
        c.before(x);
        EXPECT_EQ(x.link.ticks_until_closed(), 6) << c.what;
        EXPECT_EQ(x.engine.result(), TimedOut) << c.what;
        EXPECT_EQ(x.engine.outcome().cause(), Cause::TimedOut) << c.what;
        EXPECT_EQ(x.link.last_write() == kCan, c.can) << c.what;
        EXPECT_EQ(x.link.port_open, c.port_open_after) << c.what;
    }
}

TEST(SilenceLimit, OffLeavesTheWaitsAsTheyAre) {
    Exchange x(command::Reset, 0);
    ASSERT_TRUE(x.start(0));
    x.link.deliver(kAck);
    // A hundred ticks are 50 seconds, far past the 6 ticks that a limit of 3 would allow.
    x.link.ticks_for(100);
    EXPECT_TRUE(x.engine.running()) << "an unattended answer may take minutes";
    Exchange nego(command::Negotiate, 0);
    ASSERT_TRUE(nego.start(-2));
    EXPECT_FALSE(nego.link.tick_running) << "the negotiation runs no tick of its own";
}

// It bounds silence, not size: a slow device that keeps sending is waited
// for as long as it takes; one silent for longer than the limit is not, even
// where the block's own wait would still run.
TEST(SilenceLimit, CountsFromTheLastByte) {
    struct Case {
        std::int32_t limit;
        int ticks_between_blocks;
        int ret;
    };
    // Deliveries 5 ticks apart leave gaps of 2.5 seconds, inside the limit of 3, though all four
    // take 20 ticks, or 10 seconds. At 7 ticks the gap is 3.5 seconds and the call fails, while
    // the same pace passes with the limit off.
    for (const Case c : {Case{3, 5, 0}, Case{3, 7, -1}, Case{0, 7, 0}}) {
        Bench b;
        b.args.display_mode = 0;
        b.p.engine.options().silence_limit_seconds = c.limit;
        const Bytes content = pattern(3 * 128);
        b.dev.respond(download_response(3 * 128, 0, 0, 0));
        // The device's own queue holds nothing but silence, so the blocks and the EOT reach the PC
        // from the hook below, at the chosen pace.
        b.dev.serve = {Bytes{}};
        std::deque<Bytes> paced = {ScriptedDevice::block_of(content, 0), ScriptedDevice::block_of(content, 1),
                                   ScriptedDevice::block_of(content, 2), kEot};
        b.p.link.after_tick = [&] {
            if (b.p.link.ticks % c.ticks_between_blocks != 0 || paced.empty()) return;
            b.p.pending.push_back(paced.front());
            paced.pop_front();
        };
        int err = 0;
        EXPECT_EQ(b.frame.download(b.args, "F", "C:\\f", &err), c.ret) << c.limit << " " << c.ticks_between_blocks;
        if (c.ret == 0) {
            EXPECT_EQ(b.p.files.written, content);
        } else {
            EXPECT_EQ(err, TimedOut);
            EXPECT_EQ(b.p.link.last_write(), kCan);
            // The limit runs out at tick 6, one tick before the first block would have come.
            EXPECT_EQ(b.p.link.ticks, 6);
        }
    }
}

// ------------------------------------------------------------ prompt cancel

// A cancel in a data phase whose device is silent: at the block's expiry by
// default, within two seconds when asked for.
TEST(PromptCancel, HonouredWithinTheGraceWhenTheDeviceIsSilent) {
    struct Case {
        const char* what;
        bool upload;
        bool prompt;
        int ticks_to_can;  // after the cancel
    };
    // The cancel falls on tick 1. By default the CAN follows 19 ticks later, at tick 20 or 10
    // seconds, when the wait for the block expires; with the option it follows after 4 ticks,
    // which are the 2 seconds of grace.
    const Case cases[] = {
        {"download", false, false, 19},
        {"download, prompt", false, true, 4},
        {"upload", true, false, 19},
        {"upload, prompt", true, true, 4},
    };
    for (const auto& c : cases) {
        Bench b;
        b.p.engine.options().prompt_cancel = c.prompt;
        const Bytes content = pattern(512);
        if (c.upload) {
            b.p.files.content = content;
            b.dev.respond(command::Upload, 0);
            b.dev.block_answers = {kAck, Bytes{}};  // silent after block 2
        } else {
            b.dev.respond(download_response(512, 0, 0, 0));
            b.dev.serve = {ScriptedDevice::block_of(content, 0), ScriptedDevice::block_of(content, 1), Bytes{}};
        }
        int cancel_tick = -1;
        b.p.link.after_tick = [&] {
            // The hook runs after each tick, so this guard keeps the cancel to one and leaves the
            // tick it is measured from unchanged.
            if (cancel_tick >= 0) return;
            cancel_tick = b.p.link.ticks;
            b.p.runner.cancel();
        };
        int err = 0;
        const int r =
            c.upload ? b.frame.upload(b.args, "C:\\f", "F", &err) : b.frame.download(b.args, "F", "C:\\f", &err);
        EXPECT_EQ(r, -1) << c.what;
        EXPECT_EQ(err, Cancelled) << c.what;
        EXPECT_EQ(b.p.link.last_write(), kCan) << c.what;
        EXPECT_EQ(b.dev.log.back().tick - cancel_tick, c.ticks_to_can) << c.what;
    }
}

TEST(PromptCancel, ABlockThatComesIsStillTakenFirst) {
    Bench b;
    b.p.engine.options().prompt_cancel = true;
    const Bytes content = pattern(512);
    b.dev.respond(download_response(512, 0, 0, 0));
    b.dev.serve = {ScriptedDevice::block_of(content, 0), Bytes{}};
    b.p.link.after_tick = [&] {
        if (b.p.link.ticks != 1) return;
        b.p.runner.cancel();
        // Queued after the cancel, so the engine has already been told to stop when block 2 comes
        // in.
        b.p.pending.push_back(ScriptedDevice::block_of(content, 1));
    };
    int err = 0;
    EXPECT_EQ(b.frame.download(b.args, "F", "C:\\f", &err), -1);
    EXPECT_EQ(err, Cancelled);
    // The 256 bytes are two blocks of 128: the one served before the cancel and the one that came
    // after it.
    EXPECT_EQ(b.p.files.written, Bytes(content.begin(), content.begin() + 256));
    // Block 2 ends the wait, so the call returns without sitting out the 4 ticks of grace.
    EXPECT_EQ(b.p.link.ticks, 1);
}

}  // namespace
}  // namespace hostlink::testing
