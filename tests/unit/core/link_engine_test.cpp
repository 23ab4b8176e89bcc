/*
 * Drives the link engine with device bytes, timer ticks and cancels, and checks what it writes,
 * which state it is in and how the exchange ends. The fixtures start the exchange in their
 * constructors, so a test begins with the request already sent or the device's hello awaited. A
 * command goes through request, ACK, response and closing ACK, while a negotiation waits for CR
 * LF, answers it and waits for an ACK. Time is counted in ticks, two to the second, and a mode
 * above 1 is the overall time-out in seconds.
 */
#include <functional>

#include <gtest/gtest.h>

#include "fake_link.h"
#include "hostlink/protocol/link_limits.h"

namespace hostlink::testing {
namespace {

// Command 6, a zero byte, the length with its low byte first, and the checksum. The length 4
// counts the bytes before the checksum, which is the complement of their sum: 0x06 + 0x04 = 0x0A,
// inverted 0xF5.
const Bytes kResetRequest = bytes({0x06, 0x00, 0x04, 0x00, 0xF5});
const Bytes kHelloAnswer(wire::kHelloAnswer.begin(), wire::kHelloAnswer.end());

// Takes the left side by value, so joining onto a shared constant such as kAck leaves the constant
// as it was.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A command exchange (reset) started in the given mode.
struct CommandExchange : EngineRig {
    // The port is opened before the start because a reset may not open a closed one. The default
    // mode -2 has no overall time-out, so an exchange ends only through the bytes, ticks or cancel
    // the test supplies.
    explicit CommandExchange(std::int32_t mode = -2, std::uint8_t code = command::Reset) {
        link.port_open = true;
        set_plain(code);
        EXPECT_TRUE(start(mode));
    }
};

// Leaves the port closed, since a negotiation opens it itself. The default mode 5 gives it five
// seconds in all.
struct Negotiation : EngineRig {
    explicit Negotiation(std::int32_t mode = 5) {
        set_plain(command::Negotiate);
        EXPECT_TRUE(start(mode));
    }
};

// ------------------------------------------------------------ commands

TEST(LinkEngine, CommandSucceedsWithAckThenResponse) {
    // Follows the normal path step by step. The ACK disarms the tick, so from then on a silent
    // device is no longer counted against the request's retries.
    CommandExchange x;
    EXPECT_EQ(x.link.wire(), kResetRequest);
    EXPECT_EQ(x.engine.state(), LinkState::AwaitRequestAck);
    x.link.deliver(kAck);
    EXPECT_EQ(x.engine.state(), LinkState::AwaitResponse);
    EXPECT_FALSE(x.engine.tick().armed) << "the device may take its time after the ACK";
    x.link.deliver(response(6, 0));
    EXPECT_TRUE(x.closed());
    EXPECT_EQ(x.engine.result(), ResultOk);
    EXPECT_EQ(x.link.last_write(), kAck);
    EXPECT_FALSE(x.link.tick_running);
    EXPECT_TRUE(x.link.port_open) << "only the end command closes the port";
}

TEST(LinkEngine, ResponseIsHandledWhateverTheReadsLookLike) {
    // Whole in one read with the ACK, byte by byte, and with trailing bytes.
    const Bytes reply = [] {
        Bytes r = kAck;
        // Status 5 instead of 0 shows that the device's own status word comes through as the
        // result, however the bytes were cut up.
        Bytes p = response(6, 5);
        r.insert(r.end(), p.begin(), p.end());
        return r;
    }();
    for (int how = 0; how < 3; ++how) {
        CommandExchange x;
        if (how == 0) x.link.deliver(reply);
        if (how == 1) x.link.deliver_bytewise(reply);
        if (how == 2) {
            Bytes r = reply;
            r.push_back(0x77);
            x.link.deliver(r);
        }
        EXPECT_TRUE(x.closed()) << how;
        EXPECT_EQ(x.engine.result(), 5) << how;
        EXPECT_EQ(x.link.last_write(), kAck) << "a refusal is acknowledged too";
    }
}

TEST(LinkEngine, SilentDeviceGetsTheRequestSixTimesAndFailsAfterTwelveSeconds) {
    CommandExchange x;
    const int ticks = x.link.ticks_until_closed();
    // Six sends share the 24 ticks, four ticks or two seconds for each.
    EXPECT_EQ(ticks, 24);
    EXPECT_EQ(x.link.count_writes(kResetRequest), 6);
    EXPECT_EQ(x.engine.result(), LinkFailed);
    EXPECT_EQ(x.link.count_writes(kCan), 0) << "an unanswered request ends without CAN";
}

// A wrong byte costs a try just as silence does, but without the wait. The first send is the 1 in
// the sums: after the first wrong read the request has gone out twice, after the fifth six times,
// and the sixth wrong read finds no try left.
TEST(LinkEngine, OtherBytesThanAckResendAtOnceAndTheSixthEnds) {
    CommandExchange x;
    for (int i = 1; i <= 5; ++i) {
        x.link.deliver(bytes({0x42, 0x43}));
        EXPECT_FALSE(x.closed()) << i;
        EXPECT_EQ(x.link.count_writes(kResetRequest), 1 + i);
        EXPECT_EQ(x.link.purges, 1 + i) << "the rest of the read is dropped";
    }
    x.link.deliver(bytes({0x42}));
    EXPECT_TRUE(x.closed());
    EXPECT_EQ(x.engine.result(), LinkFailed);
}

// CAN is not treated as one more wrong byte: it uses up no retries and ends the exchange in the
// same read.
TEST(LinkEngine, CanRefusesTheRequestAtOnce) {
    CommandExchange x;
    x.link.deliver(kCan);
    EXPECT_TRUE(x.closed());
    EXPECT_EQ(x.engine.result(), LinkFailed);
    EXPECT_EQ(x.link.wire(), kResetRequest) << "nothing is sent back";
}

// The public code alone mixes causes up: -1 for the device's CAN, for our
// retries running out and for a success without its data; 2 for the device's
// status word and for our refusal of an erased directory entry.
TEST(LinkEngine, OutcomeKeepsWhoEndedTheExchangeAndWhy) {
    struct Case {
        const char* name;
        std::uint8_t command;
        std::function<void(CommandExchange&)> run;
        std::int32_t code;
        Cause cause;
    };
    const Bytes erased_entry(catalogue::kDirEntrySize, 0xFF);
    // Eight bytes of page head followed by a single entry filled with 0xFF, so the device reports
    // success and the refusal comes from our side.
    const Bytes listing_page = bytes({0, 0, 0, 0, 0, 0, 1, 0}) + erased_entry;
    const Case cases[] = {
        {"device CAN", command::Reset, [](CommandExchange& x) { x.link.deliver(kCan); }, LinkFailed,
         Cause::DeviceCancelled},
        {"silent device", command::Reset, [](CommandExchange& x) { x.link.ticks_until_closed(); }, LinkFailed,
         Cause::RetriesExhausted},
        {"success without data", command::Version,
         [](CommandExchange& x) { x.link.deliver(kAck + response(command::Version, 0)); }, LinkFailed,
         Cause::IncompleteAnswer},
        {"device status 2", command::Reset,
         [](CommandExchange& x) { x.link.deliver(kAck + response(command::Reset, 2)); }, 2, Cause::DeviceStatus},
        {"erased entry", command::Directory,
         [&](CommandExchange& x) { x.link.deliver(kAck + response(command::Directory, 0, listing_page)); },
         BadDirectoryEntry, Cause::IncompleteAnswer},
        {"user", command::Reset,
         [](CommandExchange& x) {
             x.link.deliver(kAck);
             x.runner.cancel();
             x.link.ticks_until_closed();
         },
         Cancelled, Cause::UserCancelled},
    };
    for (const Case& c : cases) {
        CommandExchange x(DisplayMode::kText, c.command);
        // Room for exactly one entry, so the erased entry is not turned down for want of space. It
        // is set after the constructor has started the exchange but before any response is
        // delivered.
        std::uint8_t listing[catalogue::kDirEntrySize]{};
        x.engine.results().destination = listing;
        x.engine.results().capacity_left = sizeof listing;
        c.run(x);
        EXPECT_TRUE(x.closed()) << c.name;
        EXPECT_EQ(x.engine.result(), c.code) << c.name;
        EXPECT_EQ(x.engine.outcome().cause(), c.cause) << c.name;
        // Only a status word counts as coming from the device. Its CAN does not, although the
        // device sent that too.
        EXPECT_EQ(x.engine.outcome().from_device(), c.cause == Cause::DeviceStatus) << c.name;
    }
}

TEST(LinkEngine, BadChecksumIsAnsweredWithNakAndTheRepetitionAccepted) {
    CommandExchange x;
    Bytes bad = response(6, 0);
    // Inverting every bit of the checksum makes it wrong whatever its value was.
    bad.back() ^= 0xFF;
    x.link.deliver(kAck);
    x.link.deliver(bad);
    EXPECT_EQ(x.link.last_write(), kNak);
    // The bad packet must be gone completely, or the repetition would be read from the middle of
    // old bytes.
    EXPECT_EQ(x.engine.buffer().unread_count(), 0u);
    x.link.deliver(response(6, 0));
    EXPECT_TRUE(x.closed());
    EXPECT_EQ(x.engine.result(), ResultOk);
}

TEST(LinkEngine, BadChecksumTenTimesEndsWithCan) {
    CommandExchange x;
    Bytes bad = response(6, 0);
    bad.back() ^= 0xFF;
    x.link.deliver(kAck);
    // The first nine bad packets are each answered with NAK to ask for a repetition; the tenth
    // gets CAN instead, which is why nine NAKs are counted below.
    for (int i = 0; i < 10; ++i) x.link.deliver(bad);
    EXPECT_TRUE(x.closed());
    EXPECT_EQ(x.engine.result(), LinkFailed);
    EXPECT_EQ(x.link.count_writes(kNak), 9);
    EXPECT_EQ(x.link.last_write(), kCan);
}

// A passed-over packet changes nothing in the wait: the tick stays disarmed as it was after the
// ACK, and the next packet is judged as if it were the first.
TEST(LinkEngine, ResponseWithUnknownCodeIsPassedOverUnanswered) {
    CommandExchange x;
    x.link.deliver(kAck);
    const std::size_t writes = x.link.write_count();
    x.link.deliver(response(19, 0));
    EXPECT_FALSE(x.closed());
    EXPECT_EQ(x.link.write_count(), writes) << "no handler, no ACK";
    EXPECT_FALSE(x.engine.tick().armed);
    x.link.deliver(response(6, 0));
    EXPECT_TRUE(x.closed()) << "the packet behind it is still read";
    EXPECT_EQ(x.engine.result(), ResultOk);
}

// What follows a passed-over packet in the same read is the real answer.
TEST(LinkEngine, ResponseBehindAPassedOverPacketIsReadAtOnce) {
    // The three data bytes make this packet longer than a bare status response, so the engine has
    // to skip it by its own length. Its status 0 differs from the real answer's 7, which shows
    // whose result was kept.
    const Bytes unknown = response(19, 0, bytes({1, 2, 3}));
    const Bytes real = response(6, 7);
    struct Case {
        const char* what;
        std::vector<Bytes> reads;
    };
    // The last case cuts the real packet after three bytes, in the middle of its length word, so
    // the engine must keep the piece until the rest comes.
    const Case cases[] = {
        {"ACK, unknown and real in one read", {kAck + unknown + real}},
        {"unknown and real in one read", {kAck, unknown + real}},
        {"two unknown and real in one read", {kAck, unknown + unknown + real}},
        {"unknown with the real one's head, then its rest",
         {kAck, unknown + Bytes(real.begin(), real.begin() + 3), Bytes(real.begin() + 3, real.end())}},
    };
    for (const auto& c : cases) {
        CommandExchange x;
        for (const auto& r : c.reads) x.link.deliver(r);
        EXPECT_TRUE(x.closed()) << c.what;
        EXPECT_EQ(x.engine.result(), 7) << c.what;
        EXPECT_EQ(x.link.count_writes(kAck), 1) << c.what << ": only the real answer is acknowledged";
    }
}

// Length 5 is one less than the four header bytes and the two status bytes need; 521 tries the
// upper side. Neither gets a NAK or a result at once: the engine goes on waiting with the tick
// armed until its expiries are used up.
TEST(LinkEngine, LengthOutsideTheFrameRulesIsWaitedOnNotAccepted) {
    for (std::uint16_t length : {std::uint16_t{5}, std::uint16_t{521}}) {
        CommandExchange x;
        x.link.deliver(kAck);
        Bytes p = bytes({6, 0, 0, 0, 0, 0, 0xF3});
        wire::put_u16(p.data() + 2, length);
        x.link.deliver(p);
        EXPECT_FALSE(x.closed()) << length;
        EXPECT_TRUE(x.engine.tick().armed);
        EXPECT_EQ(x.engine.tick().threshold, 1);
        // The first expiry takes two ticks and the nine after it one tick each, 11 in all.
        EXPECT_EQ(x.link.ticks_until_closed(), 2 + 9) << "the tenth expiry ends it";
        EXPECT_EQ(x.engine.result(), LinkFailed);
    }
}

TEST(LinkEngine, TruncatedResponseEndsOnTheTenthExpiry) {
    CommandExchange x;
    x.link.deliver(kAck);
    // Stops inside the length word, so the engine cannot yet know how many bytes to expect.
    x.link.deliver(bytes({6, 0, 6}));
    // Expires one second (two messages) after the last byte, then counts on
    // every message: about five seconds in all.
    EXPECT_EQ(x.link.ticks_until_closed(), 11);
    EXPECT_EQ(x.engine.result(), LinkFailed);
    EXPECT_EQ(x.link.count_writes(kCan), 0);
}

// ------------------------------------------------------- overall time-out

TEST(LinkEngine, OverallTimeOutEndsASilentWaitForTheResponse) {
    // Mode 5 is five seconds, so ten ticks. The tick itself is disarmed after the ACK, and only
    // the overall time-out can end this wait.
    CommandExchange x(5);
    x.link.deliver(kAck);
    EXPECT_EQ(x.link.ticks_until_closed(), 10);
    EXPECT_EQ(x.engine.result(), TimedOut);
    EXPECT_EQ(x.link.last_write(), kCan);
    EXPECT_FALSE(x.link.tick_running);
    EXPECT_FALSE(x.link.overall_running);
    EXPECT_EQ(x.link.stop_reader_calls, 1);
}

TEST(LinkEngine, DisplayModeOneMeansTwoSecondsExceptForTheEndCommand) {
    struct Case {
        std::uint8_t code;
        unsigned period_ms;
        bool port_open_after;
    };
    // A time-out after the end command closes the port just as its success does, while a reset
    // leaves the port open for the next command.
    for (const Case c : {Case{command::Reset, 2000, true}, Case{command::End, 1000, false}}) {
        CommandExchange x(1, c.code);
        EXPECT_EQ(x.link.overall_period_ms, c.period_ms);
        x.link.deliver(kAck);
        x.link.ticks_until_closed();
        EXPECT_EQ(x.engine.result(), TimedOut);
        EXPECT_EQ(x.link.port_open, c.port_open_after);
    }
}

// A timer message may already be on its way when the exchange ends. Calling the runner directly
// stands for such a message, as both timers are stopped by then.
TEST(LinkEngine, LateTimerMessageDoesNotOverwriteAFinishedExchange) {
    CommandExchange x(5);
    x.link.deliver(kAck);
    x.link.deliver(response(6, 0));
    ASSERT_TRUE(x.closed());
    // The deadline had already come due.
    x.runner.timer(LinkTimer::Deadline);
    x.runner.timer(LinkTimer::Tick);
    EXPECT_EQ(x.engine.result(), ResultOk);
    EXPECT_EQ(x.link.dialog_closes, 1);
    EXPECT_EQ(x.link.last_write(), kAck) << "no CAN after the end";
}

// ------------------------------------------------------------------ cancel

TEST(LinkEngine, CancelWhileTheDeviceIsSilentEndsWithinTwoSeconds) {
    // The result reads Cancelled at once, but CAN and the close wait for the tick that the cancel
    // arms again: four ticks, two seconds.
    CommandExchange x(-2);
    x.link.deliver(kAck);
    x.link.tick();
    x.runner.cancel();
    EXPECT_EQ(x.engine.result(), Cancelled);
    EXPECT_FALSE(x.closed()) << "honoured by the next tick expiry";
    EXPECT_EQ(x.link.ticks_until_closed(), 4);
    EXPECT_EQ(x.link.last_write(), kCan);
    EXPECT_EQ(x.engine.result(), Cancelled);
}

// Cancel pressed while the device has yet to acknowledge the request: its
// ACK stops the request's tick, and the cancel must outlive it.
TEST(LinkEngine, CancelBeforeTheRequestsAckOutlivesTheAck) {
    struct Case {
        const char* what;
        std::int32_t mode;
        bool response_follows;  // in the ACK's read
        int ticks_to_close;
    };
    const Case cases[] = {
        {"device silent after its ACK", -2, false, 4},
        {"device silent after its ACK, progress bar", -1, false, 4},
        {"response in the ACK's read", -2, true, 0},
    };
    for (const auto& c : cases) {
        CommandExchange x(c.mode);
        // One tick makes Cancel usable and is still short of the four that would send the request
        // again.
        x.link.tick();
        ASSERT_TRUE(x.link.cancel_enabled) << c.what;
        x.runner.cancel();
        ASSERT_EQ(x.engine.state(), LinkState::AwaitRequestAck) << c.what;
        x.link.deliver(c.response_follows ? kAck + response(6, 0) : kAck);
        // With the response in the same read no tick is needed, because the response itself finds
        // the recorded cancel. Otherwise the usual four ticks pass.
        EXPECT_EQ(x.link.ticks_until_closed(1000), c.ticks_to_close) << c.what;
        EXPECT_EQ(x.engine.result(), Cancelled) << c.what;
        EXPECT_EQ(x.link.last_write(), kCan) << c.what;
    }
}

// A good response does not win over an earlier cancel: it is answered with CAN in place of ACK,
// and its status 0 is not reported.
TEST(LinkEngine, CancelIsHonouredByTheResponseWhenItArrives) {
    CommandExchange x(-2);
    x.link.deliver(kAck);
    x.runner.cancel();
    x.link.deliver(response(6, 0));
    EXPECT_TRUE(x.closed());
    EXPECT_EQ(x.engine.result(), Cancelled);
    EXPECT_EQ(x.link.last_write(), kCan);
}

// A device that acknowledges at once and then works for minutes: in the
// modes with texts, Cancel becomes usable with the first tick all the same.
TEST(LinkEngine, CancelButtonIsUsableDuringALongDeviceOperation) {
    for (std::int32_t mode : {-1, -2}) {
        EngineRig x;
        x.link.port_open = true;
        x.set_plain(command::Format, 1);
        ASSERT_TRUE(x.start(mode));
        // With the ACK ahead of every tick, the button can be enabled only by a tick that comes
        // while the device is working and no wait is armed.
        x.link.deliver(kAck);  // at once, before any tick
        ASSERT_EQ(x.engine.state(), LinkState::AwaitResponse);
        EXPECT_FALSE(x.link.cancel_enabled);
        x.link.tick();
        EXPECT_TRUE(x.link.cancel_enabled) << mode;
        EXPECT_TRUE(x.link.window_enabled) << mode;
        x.runner.cancel();
        EXPECT_EQ(x.link.ticks_until_closed(), 4) << mode;
        EXPECT_EQ(x.link.last_write(), kCan);
        EXPECT_EQ(x.engine.result(), Cancelled);
    }
}

// An empty dialog (a mode below -2) starts disabled; the first tick that
// finds a wait armed enables it, a tick while the device works does not.
TEST(LinkEngine, EmptyDialogIsEnabledByATickThatFindsAWaitArmed) {
    struct Case {
        const char* what;
        bool acked_before_the_tick;
        bool enabled;
    };
    // The same tick is tried on both sides of the ACK. Before it the request's wait is armed and
    // the dialog is enabled; after it nothing is armed and the dialog stays disabled, unlike in
    // modes -1 and -2.
    for (const Case c : {Case{"the request's ACK awaited", false, true}, Case{"the device at work", true, false}}) {
        EngineRig x;
        x.link.port_open = true;
        x.set_plain(command::Format, 1);
        ASSERT_TRUE(x.start(-3));
        ASSERT_FALSE(x.link.window_enabled) << c.what;
        if (c.acked_before_the_tick) x.link.deliver(kAck);
        x.link.tick();
        EXPECT_EQ(x.link.cancel_enabled, c.enabled) << c.what;
        EXPECT_EQ(x.link.window_enabled, c.enabled) << c.what;
    }
}

TEST(LinkEngine, CancelButtonStaysDisabledInMinimisedModes) {
    CommandExchange x(5);
    x.link.deliver(kAck);
    // Four ticks are two seconds, well inside the five of this mode, so the exchange is still
    // running when the button is checked.
    x.link.ticks_for(4);
    EXPECT_FALSE(x.link.cancel_enabled);
}

// ------------------------------------------------------------- negotiation

TEST(LinkEngine, NegotiationAnswersCrLfAndSucceedsOnAck) {
    Negotiation x;
    EXPECT_TRUE(x.link.port_open);
    EXPECT_FALSE(x.link.tick_running) << "the negotiation runs no tick";
    x.link.deliver(bytes({0x0D, 0x0A}));
    EXPECT_EQ(x.link.wire(), kHelloAnswer);
    // LF and CR ahead of the ACK are passed over, whereas another byte there would end the look at
    // this read.
    x.link.deliver(bytes({0x0A, 0x0D, 0x06}));
    EXPECT_TRUE(x.closed());
    EXPECT_EQ(x.engine.result(), ResultOk);
    EXPECT_TRUE(x.link.port_open) << "the link is up";
}

// CR and LF must be neighbours and in this order. A CR at the end of one read has to be remembered
// for the next, so 0x55 0x0D followed by 0x0A is answered, but 0x0D 0x20 0x0A is not.
TEST(LinkEngine, HelloSearch) {
    struct Case {
        const char* what;
        std::vector<Bytes> reads;
        bool answered;
    };
    const Case cases[] = {
        {"CR LF in one read", {bytes({0x55, 0x0D, 0x0A})}, true},
        {"CR and LF split across reads", {bytes({0x55, 0x0D}), bytes({0x0A})}, true},
        {"CR alone", {bytes({0x0D}), bytes({0x55})}, false},
        {"LF CR", {bytes({0x0A, 0x0D})}, false},
        {"CR then another byte then LF", {bytes({0x0D, 0x20, 0x0A})}, false},
    };
    for (const auto& c : cases) {
        Negotiation x;
        for (const auto& r : c.reads) x.link.deliver(r);
        EXPECT_EQ(x.link.wire() == kHelloAnswer, c.answered) << c.what;
    }
}

TEST(LinkEngine, OtherByteBeforeTheAckStopsTheLook) {
    Negotiation x;
    x.link.deliver(bytes({0x0D, 0x0A}));
    // The X costs only the rest of its own read. The negotiation goes on, and an ACK in a later
    // read still completes it.
    x.link.deliver(bytes({'X', 0x06}));
    EXPECT_FALSE(x.closed()) << "the ACK behind the X is dropped";
    x.link.deliver(kAck);
    EXPECT_TRUE(x.closed());
    EXPECT_EQ(x.engine.result(), ResultOk);
}

TEST(LinkEngine, FullBufferWithoutHelloIsEmptiedAndTheSearchStartsAfresh) {
    Negotiation x;
    const Bytes noise(100, 0x20);
    for (int i = 0; i < 10; ++i) x.link.deliver(noise);
    EXPECT_EQ(x.engine.buffer().unread_count(), 1000u);
    // Ten reads of 100 bytes and this one of 23 make 1023, the point at which the buffer counts as
    // full. Without the emptying there would be no room for the hello that follows.
    x.link.deliver(Bytes(23, 0x20));  // exactly full
    EXPECT_EQ(x.engine.buffer().unread_count(), 0u);
    x.link.deliver(bytes({0x0D, 0x0A}));
    EXPECT_EQ(x.link.wire(), kHelloAnswer);
}

TEST(LinkEngine, NegotiationWithoutDeviceTimesOutAndClosesThePort) {
    Negotiation x(5);
    // No tick runs in a negotiation, so these ten ticks are just the five seconds of the overall
    // time-out.
    EXPECT_EQ(x.link.ticks_until_closed(), 10);
    EXPECT_EQ(x.engine.result(), TimedOut);
    EXPECT_TRUE(x.link.wire().empty()) << "nothing is sent in AwaitHello";
    EXPECT_FALSE(x.link.port_open);
}

TEST(LinkEngine, CancelInTheNegotiation) {
    {
        // Before the hello nothing has been sent to the device, so the cancel sends no CAN either;
        // it only ends the exchange and closes the port.
        Negotiation x(-1);
        EXPECT_TRUE(x.link.cancel_enabled) << "usable at once";
        x.runner.cancel();
        EXPECT_TRUE(x.closed());
        EXPECT_EQ(x.engine.result(), Cancelled);
        EXPECT_TRUE(x.link.wire().empty());
        EXPECT_FALSE(x.link.port_open);
    }
    {
        // After the hello answer no tick runs that could honour a recorded
        // cancel: it ends the exchange at once.
        Negotiation x(-1);
        x.link.deliver(bytes({0x0D, 0x0A}));
        x.runner.cancel();
        EXPECT_TRUE(x.closed());
        EXPECT_EQ(x.engine.result(), Cancelled);
        EXPECT_EQ(x.link.last_write(), kCan);
        EXPECT_FALSE(x.link.port_open);
    }
}

// Nobody can cancel in mode 0 and no overall time-out runs: the waits are
// bounded all the same.
// The modes below -2 are as unattended as mode 0: no time-out, no Cancel.
TEST(LinkEngine, UnattendedWaitsAreBounded) {
    for (const std::int32_t mode : {0, -3, -9}) {
        {
            Negotiation x(mode);
            // The limits are in seconds and the count is in ticks, hence the factor of two.
            EXPECT_EQ(x.link.ticks_until_closed(), 2 * limits::kUnattendedHelloWaitSeconds) << mode;
            EXPECT_EQ(x.engine.result(), TimedOut) << mode;
            EXPECT_FALSE(x.link.port_open) << mode;
        }
        {
            CommandExchange x(mode);
            x.link.deliver(kAck);
            EXPECT_EQ(x.link.ticks_until_closed(), 2 * limits::kUnattendedResponseWaitSeconds) << mode;
            EXPECT_EQ(x.engine.result(), TimedOut) << mode;
            EXPECT_EQ(x.link.last_write(), kCan) << mode;
            EXPECT_FALSE(x.link.tick_running) << mode;
        }
        {
            // The ACK arrives after a tick or two of the request's wait.
            CommandExchange x(mode);
            // Three ticks stay below the four of a resend. The full wait is still expected
            // afterwards, so the time spent before the ACK is not taken off the wait for the
            // response.
            x.link.ticks_for(3);
            x.link.deliver(kAck);
            EXPECT_EQ(x.link.ticks_until_closed(), 2 * limits::kUnattendedResponseWaitSeconds) << mode;
            EXPECT_EQ(x.engine.result(), TimedOut) << mode;
        }
    }
    {
        // A response that starts arriving is no longer an unattended wait.
        CommandExchange x(0);
        x.link.deliver(kAck);
        // One tick short of the limit, the last moment at which the response can still arrive in
        // time.
        x.link.ticks_for(2 * limits::kUnattendedResponseWaitSeconds - 1);
        x.link.deliver(response(6, 0));
        EXPECT_EQ(x.engine.result(), ResultOk);
    }
}

// ------------------------------------------------------ start of exchange

TEST(LinkEngine, ExchangeDoesNotStartWithoutThePort) {
    {
        EngineRig x;
        x.link.port_open = true;
        // Ownership is checked even though the port is open: the start is refused with LinkBusy,
        // the dialog closes and nothing is written.
        x.link.owned = false;  // held by another process
        x.set_plain(command::Reset);
        EXPECT_FALSE(x.start(5));
        EXPECT_EQ(x.engine.result(), LinkBusy);
        EXPECT_TRUE(x.closed());
        EXPECT_TRUE(x.link.wire().empty());
        EXPECT_FALSE(x.link.tick_running);
    }
    {
        EngineRig x;  // port closed: only negotiation and end may open it
        x.set_plain(command::Reset);
        EXPECT_FALSE(x.start(5));
        EXPECT_EQ(x.engine.result(), LinkFailed);
        EXPECT_FALSE(x.link.port_open);
        EXPECT_TRUE(x.link.wire().empty());
    }
    {
        EngineRig x;  // the end command opens a closed port and closes it again
        x.set_plain(command::End);
        EXPECT_TRUE(x.start(5));
        // Built like the reset request, with command 0: the sum is 0x04, inverted 0xFB.
        EXPECT_EQ(x.link.wire(), bytes({0x00, 0x00, 0x04, 0x00, 0xFB}));
        x.link.deliver(kAck);
        x.link.deliver(response(0, 0));
        EXPECT_EQ(x.engine.result(), ResultOk);
        EXPECT_FALSE(x.link.port_open);
    }
}

TEST(LinkEngine, EveryEndingEndsOnceAndStopsBothTimers) {
    // Normal end, dialog-side end by retries, time-out and cancel.
    const std::vector<std::function<void(EngineRig&)>> endings = {
        [](EngineRig& x) { x.link.deliver(kAck), x.link.deliver(response(6, 0)); },
        [](EngineRig& x) { x.link.ticks_until_closed(); },
        [](EngineRig& x) { x.link.deliver(kAck), x.link.ticks_until_closed(); },
        [](EngineRig& x) { x.link.deliver(kAck), x.runner.cancel(), x.link.ticks_until_closed(); },
    };
    for (std::size_t i = 0; i < endings.size(); ++i) {
        // A positive mode makes the overall timer run beside the tick, so each ending has two
        // timers to stop.
        CommandExchange x(7);
        endings[i](x);
        // Thirty ticks are fifteen seconds, longer than the seven of this mode, so an overall
        // timer left running would come due here. The cancel after it must not close the dialog a
        // second time.
        x.link.ticks_for(30);  // nothing more may happen
        x.runner.cancel();
        EXPECT_EQ(x.link.dialog_closes, 1) << i;
        EXPECT_FALSE(x.link.tick_running) << i;
        EXPECT_FALSE(x.link.overall_running) << i;
        EXPECT_FALSE(x.link.reader_running) << i;
        EXPECT_FALSE(x.engine.running()) << i;
    }
}

}  // namespace
}  // namespace hostlink::testing
