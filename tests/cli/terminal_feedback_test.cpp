// The terminal display: it must never hold up a device's exchange.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "cli/terminal_feedback.h"

namespace hostlink::cli {
namespace {

// A pseudo-terminal whose output is suspended, as after Ctrl-S.
class StoppedTerminal {
public:
    StoppedTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave_ >= 0) ::tcflow(slave_, TCOOFF);
    }
    ~StoppedTerminal() {
        resume();
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    void resume() const {
        if (slave_ >= 0) ::tcflow(slave_, TCOON);
    }
    int fd() const { return slave_; }

private:
    int master_ = -1;
    int slave_ = -1;
};

constexpr auto kAtOnce = std::chrono::seconds(5);

TEST(DeviceBoard, ProgressDoesNotWaitForATerminalThatTakesNoOutput) {
    StoppedTerminal terminal;
    ASSERT_GE(terminal.fd(), 0);
    DeviceBoard board(terminal.fd(), 2);
    auto progress = std::async(std::launch::async, [&] { board.set(0, "A: receiving F.TXT  40%", false); });
    const bool returned = progress.wait_for(kAtOnce) == std::future_status::ready;
    terminal.resume();  // lets a write that waited finish, so that the test ends either way
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace hostlink::cli
