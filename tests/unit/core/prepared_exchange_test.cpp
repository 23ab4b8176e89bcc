// A call's exchange run by a loop of the caller's own between the call's two
// halves: no dialog, nothing that blocks. The device is the emulator's
// model, its clock the loop's 500 ms steps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "emulator/device.h"
#include "emulator/flash.h"
#include "scripted_device.h"

namespace hostlink::testing {
namespace {

// The emulator's demo flash behind the fake line, linked as after u_nego.
class LinkedDevice {
public:
    explicit LinkedDevice(FakePlatform& p) : p_(p) {
        flash_ = std::filesystem::temp_directory_path() / ("hostlink-prepared-" + std::to_string(::getpid()));
        std::filesystem::remove_all(flash_);
        hl::emu::FlashFs::seed_demo(flash_);
        config_.flash_dir = flash_;
        device_ = std::make_unique<hl::emu::Device>(config_);
        device_->on_time(0);
        const Bytes answer(wire::kHelloAnswer.begin(), wire::kHelloAnswer.end());
        device_->on_bytes(answer, 0);
        p.device = [this](const Bytes& w) { return device_->on_bytes(w, now()); };
        p.link.port_open = true;
    }
    ~LinkedDevice() { std::filesystem::remove_all(flash_); }
    bool linked() const { return device_->linked(); }
    std::uint64_t now() const { return ms_; }
    // One step of the loop's clock: what the device says meanwhile.
    Bytes advance() {
        ms_ += kTickPeriodMs;
        return device_->on_time(ms_);
    }

private:
    FakePlatform& p_;
    std::filesystem::path flash_;
    hl::emu::Config config_;
    std::unique_ptr<hl::emu::Device> device_;
    std::uint64_t ms_ = 0;
};

// The caller's loop: the device's bytes as they come, a timer step when
// nothing is pending, until the engine has ended. Returns the steps taken.
int run_own_loop(FakePlatform& p, LinkedDevice& dev, PreparedExchange& x) {
    p.runner.start(x.request(), x.setup(), true);
    int steps = 0;
    while (p.engine.running() && steps < 1000) {
        while (!p.pending.empty() && p.engine.running()) {
            const Bytes chunk = std::move(p.pending.front());
            p.pending.pop_front();
            p.link.deliver(chunk);
        }
        if (!p.engine.running()) break;
        if (Bytes said = dev.advance(); !said.empty()) p.pending.push_back(std::move(said));
        p.link.tick();
        ++steps;
    }
    return steps;
}

TEST(PreparedExchange, ADownloadRunsFromTheCallersLoopAndFinishesLikeTheCall) {
    FakePlatform p;
    LinkedDevice dev(p);
    ASSERT_TRUE(dev.linked());
    const CallArgs args{1, 0, 3};

    PreparedExchange x = p.frame.prepare_download(args, "B130.BIN", "C:\\b130.bin");
    ASSERT_TRUE(x.ready());
    EXPECT_TRUE(p.busy) << "the call holds the link from its first half on";
    EXPECT_EQ(x.request().command, command::Download);
    EXPECT_LT(run_own_loop(p, dev, x), 1000) << "the exchange ends by itself";

    int err = 12345;
    EXPECT_EQ(p.frame.finish(x, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(p.dialogs, 0) << "no dialog ran";
    Bytes expected(130);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i % 251);
    EXPECT_EQ(p.files.written, expected);
    EXPECT_TRUE(p.files.committed);
    EXPECT_FALSE(p.busy) << "finish lets the link go";
    EXPECT_EQ(p.blocks_released, 1);
}

TEST(PreparedExchange, ACallRefusedInItsFirstHalfIsReportedByFinish) {
    struct Case {
        const char* what;
        bool busy;
        bool create_fails;
        std::int32_t err;
    };
    for (const Case c : {Case{"busy", true, false, LinkBusy}, Case{"no PC file", false, true, SystemError}}) {
        FakePlatform p;
        p.busy = c.busy;
        p.files.create_fails = c.create_fails;
        PreparedExchange x = p.frame.prepare_download(CallArgs{1, 0, 3}, "B130.BIN", "C:\\b130.bin");
        EXPECT_FALSE(x.ready()) << c.what;
        int err = 0;
        EXPECT_EQ(p.frame.finish(x, &err), -1) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(p.busy, c.busy) << c.what << ": only a flag the call took is let go";
        EXPECT_EQ(p.blocks_obtained, 0) << c.what;
    }
}

TEST(PreparedExchange, AnExchangeNeverRunIsNotStartedAndLeavesNoPcFile) {
    FakePlatform p;
    PreparedExchange x = p.frame.prepare_download(CallArgs{1, 0, 3}, "B130.BIN", "C:\\b130.bin");
    ASSERT_TRUE(x.ready());
    int err = 0;
    EXPECT_EQ(p.frame.finish(x, &err), -1);
    EXPECT_EQ(p.frame.last_outcome().cause(), Cause::NotStarted);
    EXPECT_TRUE(p.files.discarded);
    EXPECT_FALSE(p.busy);
}

}  // namespace
}  // namespace hostlink::testing
