// Waits bounded by what they wait for (LinkOptions::bounded_waits) and the
// negotiation that reaches a device left linked (recover_held_link): a
// device that restarts mid-call, bytes that never make a frame, a hello
// answer or its ACK lost. The device is the emulator's model or a script;
// time is the simulated 500 ms tick.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "emulator/device.h"
#include "emulator/flash.h"
#include "hostlink/protocol/link_limits.h"
#include "scripted_device.h"

namespace hostlink::testing {
namespace {

const Bytes kHello = {wire::CR, wire::LF};
const Bytes kHelloAnswer(wire::kHelloAnswer.begin(), wire::kHelloAnswer.end());

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The emulator's device behind the fake line, its clock the ticks'. It can
// restart (a fresh device on the same flash: it says hello again) or lose
// what it says, at the moment a test picks.
class EmulatedDevice {
public:
    explicit EmulatedDevice(FakePlatform& p, std::vector<hl::emu::Fault> faults = {}) : p_(p) {
        static int serial = 0;
        flash_ = std::filesystem::temp_directory_path() /
                 ("hostlink-bounded-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::remove_all(flash_);
        hl::emu::FlashFs::seed_demo(flash_);
        config_.flash_dir = flash_;
        config_.faults = std::move(faults);
        device_ = std::make_unique<hl::emu::Device>(config_);
        p.device = [this](const Bytes& w) { return on_write(w); };
        p.link.after_tick = [this] {
            if (should_restart(false)) restart();
            Bytes out = device_->on_time(now());
            if (!out.empty()) p_.pending.push_back(std::move(out));
        };
    }
    ~EmulatedDevice() { std::filesystem::remove_all(flash_); }

    // The link up, as an earlier call left it.
    void link_up() {
        device_->on_time(now());
        device_->on_bytes(kHelloAnswer, now());
        ASSERT_TRUE(device_->linked());
    }
    hl::emu::Device& device() { return *device_; }
    std::uint64_t now() const { return static_cast<std::uint64_t>(p_.link.ticks) * kTickPeriodMs; }

    // Restart when the engine is in `state`: at the n-th write of the PC made
    // there (that write is lost), or with n = 0 at the first tick there.
    void restart_in(LinkState state, int n) {
        restart_state_ = state;
        restart_write_ = n;
    }
    int restarted_at = -1;  // the tick
    // Answers to these writes of the PC are lost on the line, once each.
    std::function<bool(const Bytes& written)> lose_answer_to;
    // These writes of the PC never reach the device, once each.
    std::function<bool(const Bytes& written)> lose_write;

private:
    Bytes on_write(const Bytes& w) {
        if (should_restart(true)) {
            restart();
            return {};
        }
        if (lose_write && lose_write(w)) return device_->on_time(now());
        Bytes out = device_->on_bytes(w, now());
        if (lose_answer_to && lose_answer_to(w)) return {};
        return out;
    }
    bool should_restart(bool on_write) {
        if (restarted_at >= 0 || !restart_state_ || p_.engine.state() != *restart_state_) return false;
        if (!on_write) return restart_write_ == 0;
        return restart_write_ > 0 && ++writes_in_state_ == restart_write_;
    }
    void restart() {
        config_.faults.clear();
        device_ = std::make_unique<hl::emu::Device>(config_);
        restarted_at = p_.link.ticks;
    }

    FakePlatform& p_;
    std::filesystem::path flash_;
    hl::emu::Config config_;
    std::unique_ptr<hl::emu::Device> device_;
    std::optional<LinkState> restart_state_;
    int restart_write_ = 0;
    int writes_in_state_ = 0;
};

hl::emu::Fault fault(const char* text) {
    auto f = hl::emu::parse_fault(text);
    EXPECT_TRUE(f) << text;
    return f.value_or(hl::emu::Fault{});
}

// The handle calls' arguments: unattended, no overall limit.
constexpr CallArgs kUnattended{1, 0, 3};

// ------------------------------------------------------ the device restarts

// Wherever the restart lands, its first hello ends the call at once, with
// its own cause; nothing else would end it while the hellos go on.
TEST(BoundedWaits, ADeviceThatRestartsEndsTheCallAtItsHello) {
    struct Case {
        const char* what;
        LinkState state;
        int nth_write;  // 0: at a tick
        std::vector<hl::emu::Fault> faults;
        std::function<int(FakePlatform&)> call;
    };
    static std::uint8_t scratch[23 * 22];
    static const std::uint8_t sysfile[512] = {};
    const Case cases[] = {
        {"the request's ACK",
         LinkState::AwaitRequestAck,
         1,
         {},
         [](FakePlatform& p) { return p.frame.ver(kUnattended, scratch, nullptr); }},
        {"the answer",
         LinkState::AwaitResponse,
         0,
         {fault("delay:60000@7")},
         [](FakePlatform& p) { return p.frame.ver(kUnattended, scratch, nullptr); }},
        {"download blocks",
         LinkState::ReceiveFileBlocks,
         3,
         {},
         [](FakePlatform& p) { return p.frame.download(kUnattended, "BIG.BIN", "C:\\big", nullptr); }},
        {"upload start",
         LinkState::AwaitUploadStart,
         1,
         {},
         [](FakePlatform& p) { return p.frame.upload(kUnattended, "C:\\up", "UP.BIN", nullptr); }},
        {"upload blocks",
         LinkState::AwaitUploadBlockAck,
         2,
         {},
         [](FakePlatform& p) { return p.frame.upload(kUnattended, "C:\\up", "UP.BIN", nullptr); }},
        {"a listing's later page",
         LinkState::AwaitRequestAck,
         3,
         {},
         [](FakePlatform& p) {
             int value = 0;
             return p.frame.dir(kUnattended, "LOGS", scratch, sizeof scratch, &value, nullptr);
         }},
        {"system file blocks",
         LinkState::AwaitSysfileBlockAck,
         2,
         {},
         [](FakePlatform& p) { return p.frame.ssysfile(kUnattended, sysfile, nullptr); }},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        p.link.port_open = true;
        p.engine.options().bounded_waits = true;
        p.files.content = pattern(1000);
        EmulatedDevice dev(p, c.faults);
        dev.link_up();
        dev.restart_in(c.state, c.nth_write);
        EXPECT_EQ(c.call(p), -1) << c.what;
        EXPECT_EQ(p.frame.last_outcome().cause(), Cause::DeviceRestarted) << c.what;
        EXPECT_EQ(p.frame.last_outcome().public_code(), LinkFailed) << c.what;
        ASSERT_GE(dev.restarted_at, 0) << c.what << ": the restart never came";
        EXPECT_LE(p.link.ticks - dev.restarted_at, 2) << c.what << ": its first hello ends it";
    }
}

TEST(BoundedWaits, OffTheHelloInAnAnswerIsOnlyAStrayByte) {
    FakePlatform p;
    p.link.port_open = true;
    EmulatedDevice dev(p);
    dev.link_up();
    dev.restart_in(LinkState::AwaitRequestAck, 1);
    std::uint8_t version[8];
    EXPECT_EQ(p.frame.ver(kUnattended, version, nullptr), -1);
    EXPECT_EQ(p.frame.last_outcome().cause(), Cause::RetriesExhausted) << "as the 21 calls count it";
}

// ------------------------------------------- bytes that never make a frame

// Each row would have kept the call alive for good (or for the long wait
// of its state): every byte re-armed the wait and reset the silence count.
TEST(BoundedWaits, BytesThatMakeNoFrameKeepNoCallAlive) {
    struct Case {
        const char* what;
        std::int32_t silence_limit;
        std::function<void(Bench&)> script;
        Bytes every_tick;
        std::function<int(Bench&)> call;
        int ticks;
        Cause cause;
    };
    const auto version = [](Bench& b) {
        std::uint8_t v[8];
        return b.frame.ver(b.args, v, nullptr);
    };
    const auto download = [](Bench& b) { return b.frame.download(b.args, "F", "C:\\f", nullptr); };
    const Bytes content = pattern(512);
    const Case cases[] = {
        {"hellos behind the head of an answer", 3,
         [](Bench& b) {
             b.dev.reply_raw(kAck + Bytes{command::Version, 0});
         },
         kHello, version, 7, Cause::TimedOut},
        {"the same, no silence limit: the gap's retries", 0,
         [](Bench& b) {
             b.dev.reply_raw(kAck + Bytes{command::Version, 0});
         },
         kHello, version, 12, Cause::RetriesExhausted},
        {"junk where a block should be", 3,
         [&](Bench& b) {
             b.dev.respond(download_response(512, 0, 0, 0));
             b.dev.serve = {ScriptedDevice::block_of(content, 0), Bytes{}};
         },
         Bytes{'x'}, download, 6, Cause::TimedOut},
        {"junk where the upload's start should be", 3,
         [](Bench& b) {
             b.p.files.content = pattern(300);
             b.dev.respond(command::Upload, 0);
             b.dev.start_nak = false;
         },
         Bytes{'x'}, [](Bench& b) { return b.frame.upload(b.args, "C:\\f", "F", nullptr); }, 6, Cause::TimedOut},
        {"hellos while the hello answer's ACK does not come", 3,
         [](Bench& b) {
             b.p.link.port_open = false;
             b.p.device = [](const Bytes& w) { return w.empty() ? kHello : Bytes{}; };
         },
         kHello, [](Bench& b) { return b.frame.nego(b.args, nullptr); }, 6, Cause::TimedOut},
    };
    for (const auto& c : cases) {
        Bench b;
        b.args.display_mode = 0;
        b.p.engine.options().bounded_waits = true;
        b.p.engine.options().silence_limit_seconds = c.silence_limit;
        c.script(b);
        b.p.link.after_tick = [&] { b.p.pending.push_back(c.every_tick); };
        EXPECT_EQ(c.call(b), -1) << c.what;
        EXPECT_EQ(b.frame.last_outcome().cause(), c.cause) << c.what;
        EXPECT_EQ(b.p.link.ticks, c.ticks) << c.what;
    }
}

// On a slow line frames take longer than the limit to arrive: blocks that
// come, and an answer whose every byte comes within the limit, are not cut.
TEST(BoundedWaits, FramesThatComeKeepTheCallGoing) {
    const Bytes content = pattern(4 * 128);
    struct Case {
        const char* what;
        std::function<void(Bench&)> script;
        std::deque<Bytes> paced;  // one piece every `every` ticks
        int every;
        std::function<int(Bench&)> call;
    };
    std::deque<Bytes> blocks;
    for (std::size_t k = 0; k < 4; ++k) blocks.push_back(ScriptedDevice::block_of(content, k));
    blocks.push_back(Bytes{wire::EOT});
    std::deque<Bytes> answer_bytes;
    for (std::uint8_t byte : response(command::Version, 0, Bytes(8, 'V'))) answer_bytes.push_back(Bytes{byte});
    Case cases[] = {
        {"blocks, each within the limit",
         [](Bench& b) {
             b.dev.respond(download_response(4 * 128, 0, 0, 0));
             b.dev.serve = {Bytes{}};
         },
         blocks, 5, [](Bench& b) { return b.frame.download(b.args, "F", "C:\\f", nullptr); }},
        {"an answer byte by byte", [](Bench& b) { b.dev.reply_raw(kAck); }, answer_bytes, 1,
         [](Bench& b) {
             std::uint8_t v[8];
             return b.frame.ver(b.args, v, nullptr);
         }},
    };
    for (auto& c : cases) {
        Bench b;
        b.args.display_mode = 0;
        b.p.engine.options().bounded_waits = true;
        b.p.engine.options().silence_limit_seconds = 3;
        c.script(b);
        b.p.link.after_tick = [&] {
            if (b.p.link.ticks % c.every != 0 || c.paced.empty()) return;
            b.p.pending.push_back(c.paced.front());
            c.paced.pop_front();
        };
        EXPECT_EQ(c.call(b), 0) << c.what << ": " << cause_name(b.frame.last_outcome().cause());
    }
}

// ------------------------------------------------ a device left linked

struct Negotiation {
    FakePlatform p;
    EmulatedDevice dev;
    explicit Negotiation(std::int32_t silence_limit = 0, std::vector<hl::emu::Fault> faults = {})
        : dev(p, std::move(faults)) {
        p.engine.options().bounded_waits = true;
        p.engine.options().recover_held_link = true;
        p.engine.options().silence_limit_seconds = silence_limit;
    }
    int connect() { return p.frame.nego(kUnattended, nullptr); }
};

// A device that holds a link says no hello: it is told the end command
// (after a CAN when a data phase refuses it), and then says hello again.
// So is one whose ACK of our hello answer was lost; one that did not get
// our answer is answered again. The bounds: the hello's wait, the end
// command and one hello interval; a data phase adds the CAN's settling.
TEST(HeldLink, TheNegotiationReachesTheDevice) {
    struct Case {
        const char* what;
        std::function<void(Negotiation&)> before;
        int most_ticks;
    };
    const Case cases[] = {
        {"left linked and idle", [](Negotiation& n) { n.dev.link_up(); }, 6},
        {"left in a download",
         [](Negotiation& n) {
             n.dev.link_up();
             auto& d = n.dev.device();
             Bytes request{command::Download, 0, 0, 0, 'B', 'I', 'G', '.', 'B', 'I', 'N'};
             wire::put_u16(request.data() + 2, static_cast<std::uint16_t>(request.size()));
             request.push_back(wire::packet_checksum(request));
             d.on_bytes(request, 0);
             d.on_bytes(kAck, 0);
             d.on_bytes(Bytes{wire::NAK}, 0);  // block 1 is out; the PC went away
             ASSERT_EQ(d.phase(), "sending");
         },
         10},
        {"the ACK of the hello answer lost",
         [](Negotiation& n) {
             n.dev.lose_answer_to = [lost = false](const Bytes& w) mutable {
                 return w == kHelloAnswer && !std::exchange(lost, true);
             };
         },
         6},
        {"the hello answer lost",
         [](Negotiation& n) {
             n.dev.lose_write = [lost = false](const Bytes& w) mutable {
                 return w == kHelloAnswer && !std::exchange(lost, true);
             };
         },
         2},
    };
    for (const auto& c : cases) {
        Negotiation n;
        c.before(n);
        EXPECT_EQ(n.connect(), 0) << c.what;
        EXPECT_TRUE(n.dev.device().linked()) << c.what;
        EXPECT_EQ(n.dev.device().phase(), "idle") << c.what;
        EXPECT_LE(n.p.link.ticks, c.most_ticks) << c.what;
    }
}

TEST(HeldLink, OffTheNegotiationWaitsForAHelloThatNeverComes) {
    Negotiation n;
    n.p.engine.options().recover_held_link = false;
    n.dev.link_up();
    EXPECT_EQ(n.connect(), -1);
    EXPECT_EQ(n.p.frame.last_outcome().cause(), Cause::TimedOut);
    EXPECT_EQ(n.p.link.ticks, 2 * limits::kUnattendedHelloWaitSeconds);
    EXPECT_TRUE(n.dev.device().linked());
}

// No device at all: the silence limit bounds the whole negotiation, the
// recovery included; without one the unattended hello wait does.
TEST(HeldLink, NoDeviceEndsWithinTheNegotiationsBound) {
    struct Case {
        std::int32_t silence_limit;
        int ticks;
    };
    for (const Case c : {Case{3, 6}, Case{0, 2 * limits::kUnattendedHelloWaitSeconds}}) {
        Negotiation n(c.silence_limit, {fault("silent")});
        EXPECT_EQ(n.connect(), -1) << c.silence_limit;
        EXPECT_EQ(n.p.frame.last_outcome().cause(), Cause::TimedOut) << c.silence_limit;
        EXPECT_EQ(n.p.link.ticks, c.ticks) << c.silence_limit;
        EXPECT_FALSE(n.p.link.port_open) << c.silence_limit;
    }
}

}  // namespace
}  // namespace hostlink::testing
