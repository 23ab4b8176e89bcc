// The engine's state table walked cell by cell: every state, reached the way
// an exchange reaches it, met with every kind of input, and the retry counts
// that end each kind of wait. Time is the simulated 500 ms tick.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "scripted_device.h"

namespace hostlink::testing {
namespace {

const Bytes kCrLf = {wire::CR, wire::LF};
const Bytes kOther = {0x42};

Bytes damaged(Bytes b) {
    b.back() ^= 0xFF;
    return b;
}

struct GoodFile final : DownloadSink {
    bool write(std::span<const std::uint8_t>) override { return true; }
};

struct Source final : UploadSource {
    Bytes data = pattern(300);
    std::size_t at = 0;
    std::ptrdiff_t read(std::uint8_t* dest, std::size_t n) override {
        const std::size_t k = std::min(n, data.size() - at);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), k, dest);
        at += k;
        return static_cast<std::ptrdiff_t>(k);
    }
};

// An exchange of `code` on the engine's own feeder, with nobody to watch it:
// no overall bound, so each wait ends by its own rules.
struct Walk : EngineRig {
    GoodFile file;
    Source source;
    explicit Walk(std::uint8_t code, LinkOptions options = {}) {
        link.port_open = code != command::Negotiate;
        set_plain(code);
        engine.options() = options;
        setup.download = &file;
        setup.upload = &source;
        setup.free_space = DiskSpace{512, 1u << 20};
        EXPECT_TRUE(start(-2));
    }
    void deliver(const Bytes& b) { link.deliver(b); }
    void ticks(int n) {
        for (int i = 0; i < n && engine.running(); ++i) link.tick();
    }
};

LinkOptions held_link() {
    LinkOptions o;
    o.bounded_waits = true;
    o.recover_held_link = true;
    return o;
}
LinkOptions bounded() {
    LinkOptions o;
    o.bounded_waits = true;
    return o;
}

// A state and the way there.
struct Reach {
    const char* what;
    std::uint8_t code;
    LinkOptions options;
    std::function<void(Walk&)> path;
    LinkState state;  // where the path leaves the exchange
};

const Reach kReaches[] = {
    {"hello", command::Negotiate, {}, [](Walk&) {}, LinkState::AwaitHello},
    {"hello's ACK", command::Negotiate, {}, [](Walk& w) { w.deliver(kCrLf); }, LinkState::AwaitHelloAck},
    {"request's ACK", command::Reset, {}, [](Walk&) {}, LinkState::AwaitRequestAck},
    {"response", command::Reset, {}, [](Walk& w) { w.deliver(kAck); }, LinkState::AwaitResponse},
    {"upload start",
     command::Upload,
     {},
     [](Walk& w) {
         w.deliver(kAck);
         w.deliver(response(command::Upload, 0));
     },
     LinkState::AwaitUploadStart},
    {"upload block's ACK",
     command::Upload,
     {},
     [](Walk& w) {
         w.deliver(kAck);
         w.deliver(response(command::Upload, 0));
         w.deliver(kNak);
     },
     LinkState::AwaitUploadBlockAck},
    {"download blocks",
     command::Download,
     {},
     [](Walk& w) {
         w.deliver(kAck);
         w.deliver(download_response(300, 0, 0, 0));
     },
     LinkState::ReceiveFileBlocks},
    {"system file start",
     command::SetSysfile,
     {},
     [](Walk& w) {
         w.deliver(kAck);
         w.deliver(response(command::SetSysfile, 0));
     },
     LinkState::AwaitSysfileStart},
    {"system file block's ACK",
     command::SetSysfile,
     {},
     [](Walk& w) {
         w.deliver(kAck);
         w.deliver(response(command::SetSysfile, 0));
         w.deliver(kNak);
     },
     LinkState::AwaitSysfileBlockAck},
    {"bounded request's ACK", command::Reset, bounded(), [](Walk&) {}, LinkState::AwaitRequestAck},
    {"held link: hello", command::Negotiate, held_link(), [](Walk&) {}, LinkState::AwaitHello},
    {"held link: end command's ACK", command::Negotiate, held_link(), [](Walk& w) { w.ticks(4); },
     LinkState::AwaitRequestAck},
    {"held link: end command's answer", command::Negotiate, held_link(),
     [](Walk& w) {
         w.ticks(4);
         w.deliver(kAck);
     },
     LinkState::AwaitResponse},
    {"ended",
     command::Reset,
     {},
     [](Walk& w) {
         w.deliver(kAck);
         w.deliver(response(command::Reset, 0));
     },
     LinkState::Ended},
};

// An input and the table column it falls under.
struct Input {
    const char* what;
    LinkEvent event;
    std::function<void(Walk&)> give;
};

// The wait a state arms, run out once (a state without one: a few ticks).
int ticks_to_expire(LinkState s) {
    switch (s) {
        case LinkState::AwaitRequestAck: return 2 * limits::kRequestAckSeconds;
        case LinkState::AwaitUploadStart:
        case LinkState::AwaitSysfileStart: return 2 * limits::kSendStartSeconds;
        case LinkState::AwaitUploadBlockAck:
        case LinkState::AwaitSysfileBlockAck:
        case LinkState::ReceiveFileBlocks: return 2 * limits::kBlockSeconds;
        default: return 2 * limits::kHelloBeforeRecoverySeconds;
    }
}

const Input kInputs[] = {
    {"ACK", LinkEvent::Bytes, [](Walk& w) { w.deliver(kAck); }},
    {"NAK", LinkEvent::Bytes, [](Walk& w) { w.deliver(kNak); }},
    {"CAN", LinkEvent::Bytes, [](Walk& w) { w.deliver(kCan); }},
    {"EOT", LinkEvent::Bytes, [](Walk& w) { w.deliver(kEot); }},
    {"CR LF", LinkEvent::Bytes, [](Walk& w) { w.deliver(kCrLf); }},
    {"other byte", LinkEvent::Bytes, [](Walk& w) { w.deliver(kOther); }},
    {"answer", LinkEvent::Bytes, [](Walk& w) { w.deliver(response(command::Reset, 0)); }},
    {"damaged answer", LinkEvent::Bytes, [](Walk& w) { w.deliver(damaged(response(command::Reset, 0))); }},
    {"block 1", LinkEvent::Bytes, [](Walk& w) { w.deliver(xmodem_block(1, pattern(128))); }},
    {"expiry", LinkEvent::Expiry, [](Walk& w) { w.ticks(ticks_to_expire(w.engine.state())); }},
    {"cancel", LinkEvent::Cancel, [](Walk& w) { w.runner.cancel(); }},
    {"deadline", LinkEvent::Timer, [](Walk& w) { w.runner.timer(LinkTimer::Deadline); }},
    {"write failed", LinkEvent::Answer,
     [](Walk& w) {
         Effects fx;
         w.engine.on_answer(Answer{Answer::Kind::WriteFailed}, fx);
     }},
    {"line lost", LinkEvent::LineLost, [](Walk& w) { w.runner.line_lost(); }},
    {"ended from outside", LinkEvent::EndedFromOutside, [](Walk& w) { w.runner.ended_from_outside(); }},
};
constexpr std::size_t kInputCount = std::size(kInputs);

// Short names for the table below.
constexpr LinkState H = LinkState::AwaitHello;
constexpr LinkState HA = LinkState::AwaitHelloAck;
constexpr LinkState RA = LinkState::AwaitRequestAck;
constexpr LinkState R = LinkState::AwaitResponse;
constexpr LinkState US = LinkState::AwaitUploadStart;
constexpr LinkState UB = LinkState::AwaitUploadBlockAck;
constexpr LinkState RB = LinkState::ReceiveFileBlocks;
constexpr LinkState SS = LinkState::AwaitSysfileStart;
constexpr LinkState SB = LinkState::AwaitSysfileBlockAck;
constexpr LinkState E = LinkState::Ended;

// Where each input leaves each reached state; a row per entry of kReaches,
// a column per entry of kInputs.
constexpr LinkState kExpected[std::size(kReaches)][kInputCount] = {
    // ACK NAK CAN EOT CRLF other answer damaged block expiry cancel deadline write-failed lost outside
    {H, H, H, H, HA, H, H, H, H, H, E, E, E, E, E},
    // The answer of a reset begins with its code, which is ACK.
    {E, HA, HA, HA, HA, HA, E, E, HA, HA, E, E, E, E, E},
    {R, RA, E, RA, RA, RA, R, R, RA, RA, RA, E, E, E, E},
    {R, R, R, R, R, R, E, R, R, R, R, E, E, E, E},
    {US, UB, E, US, US, US, US, US, US, E, US, E, E, E, E},
    {UB, UB, E, UB, UB, UB, UB, UB, UB, UB, UB, E, E, E, E},
    {RB, RB, E, E, RB, RB, RB, RB, RB, RB, RB, E, E, E, E},
    {SS, SB, E, SS, SS, SS, SS, SS, SS, E, SS, E, E, E, E},
    {SB, SB, E, SB, SB, SB, SB, SB, SB, SB, SB, E, E, E, E},
    {R, RA, E, RA, E, RA, R, R, RA, RA, RA, E, E, E, E},
    {H, H, H, H, HA, H, H, H, H, RA, E, E, E, E, E},
    {R, H, H, H, HA, H, R, R, H, H, RA, E, E, E, E},
    {R, R, R, R, HA, R, H, R, R, R, R, E, E, E, E},
    {E, E, E, E, E, E, E, E, E, E, E, E, E, E, E},
};

// Every state met with every input: the engine lands where the table of
// expectations says, and its own table lists that move. (In a debug build
// the engine asserts each change it makes on the way against its table.)
TEST(StateTable, EveryInputInEveryStateLeadsWhereTheTableSays) {
    std::string observed;
    for (std::size_t r = 0; r < std::size(kReaches); ++r) {
        const Reach& reach = kReaches[r];
        for (std::size_t i = 0; i < kInputCount; ++i) {
            const Input& input = kInputs[i];
            Walk w(reach.code, reach.options);
            reach.path(w);
            ASSERT_EQ(w.engine.state(), reach.state) << reach.what;
            input.give(w);
            const LinkState now = w.engine.state();
            EXPECT_EQ(link_state_name(now), std::string(link_state_name(kExpected[r][i])))
                << reach.what << ", " << input.what;
            EXPECT_TRUE(LinkEngine::listed(reach.state, input.event, now))
                << reach.what << ", " << input.what << " -> " << link_state_name(now) << " is not in the table";
            observed += std::string(link_state_name(now)) + (i + 1 < kInputCount ? ", " : "\n");
        }
    }
    if (::testing::Test::HasFailure()) std::fputs(observed.c_str(), stderr);
}

// What no exchange may do, whatever comes: the table lists no such move.
TEST(StateTable, ListsNoImpossibleMove) {
    struct Case {
        LinkState from;
        LinkEvent event;
        LinkState to;
    };
    const Case cases[] = {
        {LinkState::Ended, LinkEvent::Bytes, LinkState::AwaitResponse},
        {LinkState::Ended, LinkEvent::Cancel, LinkState::AwaitHello},
        {LinkState::AwaitRequestAck, LinkEvent::Cancel, LinkState::Ended},  // honoured later, never at once
        {LinkState::ReceiveFileBlocks, LinkEvent::Bytes, LinkState::AwaitResponse},
        {LinkState::AwaitUploadBlockAck, LinkEvent::Bytes, LinkState::AwaitUploadStart},
        // The start is not waited for twice.
        {LinkState::AwaitUploadStart, LinkEvent::Expiry, LinkState::AwaitUploadStart},
        {LinkState::AwaitHello, LinkEvent::LineLost, LinkState::AwaitHello},
        {LinkState::AwaitResponse, LinkEvent::EndedFromOutside, LinkState::AwaitResponse},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(LinkEngine::listed(c.from, c.event, c.to))
            << link_state_name(c.from) << ", " << link_event_name(c.event) << " -> " << link_state_name(c.to);
    }
}

// ------------------------------------------------------------ retry counts

void to_upload_block(Walk& w) {
    w.deliver(kAck);
    w.deliver(response(command::Upload, 0));
    w.deliver(kNak);
}
void to_download(Walk& w) {
    w.deliver(kAck);
    w.deliver(download_response(300, 0, 0, 0));
}
void to_second_block(Walk& w) {
    to_download(w);
    w.deliver(xmodem_block(1, pattern(128)));
}

// Each rule that counts a retry, repeated until the exchange gives up: how
// many of its events that takes, what each one below the limit sends, and
// whether the limit is told with CAN. A download's silence counts twice per
// expiry (the expiry and its NAK): five expiries, about 50 s. Its first NAK
// counts too, so from the start the limit falls on an expiry, which ends
// without CAN, and after a block on a NAK, which becomes the CAN.
TEST(RetryCounts, EachRuleGivesUpAtItsLimit) {
    struct Case {
        const char* what;
        std::uint8_t code;
        void (*path)(Walk&);
        void (*event)(Walk&);
        int events;         // until the exchange ends
        Bytes again;        // sent for each event below the limit; empty: the frame last sent before
        int sent_again;     // how often
        bool can_at_limit;  // else nothing is sent at the limit
    };
    auto none = [](Walk&) {};
    auto tick = [](Walk& w) { w.link.tick(); };
    const Case cases[] = {
        {"a byte other than the request's ACK",
         command::Reset,
         none,
         [](Walk& w) { w.deliver(kOther); },
         6,
         {},
         5,
         false},
        {"the request's ACK expired", command::Reset, none, tick, 2 * 2 * limits::kRequestAttempts, {}, 5, false},
        {"the gap in an answer expired",
         command::Reset,
         [](Walk& w) {
             w.deliver(kAck);
             w.deliver(bytes({command::Reset, 0, 6}));
         },
         tick,
         2 * limits::kResponseGapSeconds + limits::kRetryLimit - 1,
         {},
         0,
         false},
        {"a damaged answer", command::Reset, [](Walk& w) { w.deliver(kAck); },
         [](Walk& w) { w.deliver(damaged(response(command::Reset, 0))); }, 10, kNak, 9, true},
        {"a block's ACK expired",
         command::Upload,
         to_upload_block,
         tick,
         2 * limits::kRetryLimit * limits::kBlockSeconds,
         {},
         9,
         false},
        {"a refused block", command::Upload, to_upload_block, [](Walk& w) { w.deliver(kNak); }, 10, {}, 9, true},
        {"a repeated block", command::Download, to_second_block,
         [](Walk& w) { w.deliver(xmodem_block(1, pattern(128))); }, 10, kAck, 9, true},
        {"a damaged first block", command::Download, to_download,
         [](Walk& w) { w.deliver(damaged(xmodem_block(1, pattern(128)))); }, 9, kNak, 8, true},
        {"silence from the first NAK", command::Download, to_download, tick, 2 * 5 * limits::kBlockSeconds, kNak, 4,
         false},
        {"silence after a block", command::Download, to_second_block, tick, 2 * 5 * limits::kBlockSeconds, kNak, 4,
         true},
    };
    for (const Case& c : cases) {
        Walk w(c.code);
        c.path(w);
        const Bytes again = c.again.empty() ? w.link.last_write() : c.again;
        w.link.clear_writes();
        int events = 0;
        while (w.engine.running() && events < 1000) {
            c.event(w);
            ++events;
        }
        EXPECT_EQ(events, c.events) << c.what;
        EXPECT_EQ(w.engine.outcome().cause(), Cause::RetriesExhausted) << c.what;
        EXPECT_EQ(w.link.count_writes(again), c.sent_again) << c.what;
        EXPECT_EQ(w.link.last_write() == kCan, c.can_at_limit) << c.what;
        EXPECT_EQ(w.link.count_writes(kCan), c.can_at_limit ? 1 : 0) << c.what;
    }
}

}  // namespace
}  // namespace hostlink::testing
