// The mount's one link: made again after a drop, quick to fail while the device is out of reach,
// stopped at the mount's end. Time is a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "link_session.h"
#include "memory_device.h"

namespace hostlink::mount {
namespace {

using testing::MemoryDevice;
using Trouble = MemoryDevice::Trouble;

// Drives a LinkSession over a MemoryDevice and checks what each failure costs in connects,
// disconnects, log lines and repeated calls. SetUp opens the session, so connect counts in tests
// that use the fixture's device start at one. A test then breaks the device through its switches,
// sends a listing through run() and reads back the device's counters. Time passes only when a test
// adds to now_, which the session reads through its clock callback.
class LinkSessionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_.open().ok()); }

    CallResult list_root() {
        return session_.run([](DeviceLink& link) {
            // Room for four entries is plenty: the root is empty, so a working link gives success
            // with a count of zero.
            std::vector<hl_entry> entries(4);
            return link.list("\\", entries);
        });
    }

    std::chrono::steady_clock::time_point now_{};
    std::vector<std::string> log_;
    MemoryDevice device_;
    // Declared last because it holds a reference to device_ and callbacks that use log_ and now_;
    // it is built after them and destroyed before them.
    LinkSession session_{device_, [this](const std::string& line) { log_.push_back(line); }, [this] { return now_; }};
};

TEST_F(LinkSessionTest, DroppedLinkIsMadeAgainAndTheCallSentOnceMore) {
    struct Case {
        const char* what;
        std::vector<Trouble> troubles;
        // Needs no trouble queued: the port stays open but the link is gone, so the listing itself
        // fails with HL_E_LINK.
        bool device_forgets;
        int code;
        bool repeated;
        int connects;     // after the first
        int disconnects;  // the device's end of a link it may have forgotten
    };
    const Case cases[] = {
        {"the device forgot the link", {}, true, HL_OK, true, 1, 1},
        {"a time-out", {{HL_E_TIMED_OUT}}, false, HL_OK, true, 1, 1},
        {"a lost line: the port is closed already", {{HL_E_LINK, true}}, false, HL_OK, true, 1, 0},
        {"sent once more only", {{HL_E_LINK}, {HL_E_LINK}}, false, HL_E_LINK, true, 1, 1},
        {"a refusal is the device's answer", {{HL_E_DEVICE - 9}}, false, HL_E_DEVICE - 9, false, 0, 0},
        {"busy is no drop", {{HL_E_BUSY}}, false, HL_E_BUSY, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh device for each case keeps the counters of one case out of the next.
        MemoryDevice device;
        LinkSession session(
            device, [](const std::string&) {}, [this] { return now_; });
        ASSERT_TRUE(session.open().ok());
        // Queued after open(). Each listing takes one trouble and a connect takes none, so two
        // troubles fail both the first call and its repeat.
        device.troubles.assign(c.troubles.begin(), c.troubles.end());
        if (c.device_forgets) device.forget_link();
        const CallResult result = session.run([](DeviceLink& link) {
            std::vector<hl_entry> entries(4);
            return link.list("\\", entries);
        });
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.repeated, c.repeated);
        EXPECT_EQ(device.calls["connect"], 1 + c.connects);
        EXPECT_EQ(device.calls["disconnect"], c.disconnects);
        if (c.connects > 0) {
            EXPECT_EQ(device.hello_bounds.back(), kReconnectHelloSeconds);
        }
    }
}

TEST_F(LinkSessionTest, DeviceOutOfReachIsLoggedOnceAndTriedAgainByLaterCalls) {
    device_.lose_line();
    device_.port_gone = true;
    CallResult result = list_root();
    EXPECT_EQ(result.code, HL_E_PORT);
    EXPECT_TRUE(result.said) << "the session has logged it";
    EXPECT_EQ(log_,
              std::vector<std::string>{"cannot reach the device: cannot open /dev/memory: No such file or directory"});
    // The clock has not moved, yet the port is tried again: connects are the open, the first
    // failure and this one.
    EXPECT_EQ(list_root().code, HL_E_PORT);
    EXPECT_EQ(device_.calls["connect"], 3) << "a port that cannot be opened costs nothing to try";
    EXPECT_EQ(log_.size(), 1u);

    device_.port_gone = false;
    result = list_root();
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(log_.back(), "the link to the device is back");
    // Four connects were tried but only two succeeded, and the generation counts just those.
    EXPECT_EQ(session_.generation(), 2u);
}

TEST_F(LinkSessionTest, SilentDeviceIsLeftAloneForAWhile) {
    device_.lose_line();
    device_.silent = true;
    EXPECT_EQ(list_root().code, HL_E_TIMED_OUT);
    EXPECT_EQ(device_.calls["connect"], 2);
    // One second short of the pause; the second added later lands exactly on its end, where a new
    // try must be allowed.
    now_ += kReconnectPause - std::chrono::seconds(1);
    const CallResult quick = list_root();
    EXPECT_EQ(quick.code, HL_E_TIMED_OUT);
    EXPECT_TRUE(quick.said);
    EXPECT_EQ(device_.calls["connect"], 2) << "not asked again within the pause";
    // The device counts a listing even when not connected, so zero means the session never passed
    // the call on.
    EXPECT_EQ(device_.calls["list"], 0);

    device_.silent = false;
    now_ += std::chrono::seconds(1);
    EXPECT_TRUE(list_root().ok());
    EXPECT_EQ(device_.calls["connect"], 3);
}

TEST_F(LinkSessionTest, StopCancelsTheCallAndRefusesTheNextUntilResumed) {
    session_.request_stop();
    EXPECT_EQ(device_.cancels, 1);
    const CallResult refused = list_root();
    EXPECT_EQ(refused.code, HL_E_CANCELLED);
    EXPECT_TRUE(refused.said);
    EXPECT_EQ(device_.calls["list"], 0);

    session_.resume();
    EXPECT_TRUE(list_root().ok());

    // A call that fails while the mount ends is not sent again over a new link.
    device_.on_transfer = [this] {
        // Runs inside the download, so request_stop() must not wait for the running call to
        // finish. The time-out returned next would otherwise earn a reconnect and a repeat.
        session_.request_stop();
        return HL_E_TIMED_OUT;
    };
    const CallResult stopped =
        session_.run([](DeviceLink& link) { return link.download("\\MEMO.TXT", "/nonexistent/memo"); });
    // The caller gets the call's own failure, not HL_E_CANCELLED, which is for calls refused
    // before they start.
    EXPECT_EQ(stopped.code, HL_E_TIMED_OUT);
    EXPECT_FALSE(stopped.repeated);
    EXPECT_EQ(device_.calls["connect"], 1);
}

}  // namespace
}  // namespace hostlink::mount
