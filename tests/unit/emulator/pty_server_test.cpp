// The device served on a pseudo-terminal: a hello and its answer through the
// terminal, and the paced line's lateness report only when both ways are paced.
#include "emulator/pty_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The limit applies to each single poll, so it starts anew with every byte received; a slow paced
// line does not run out of time as long as bytes keep coming.
constexpr int kReplyWaitMs = 5000;
constexpr uint8_t kAck = 0x06;

struct PacingCase {
    const char* name;
    uint64_t baud;
    bool pace_pc;
    // Matched against the whole report with regex_match, so "" demands an empty report.
    const char* report;  // regular expression
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class PtyServerPacing : public testing::TestWithParam<PacingCase> {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, which is why the string must be writable and why it
        // holds the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "hl-pty-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        flash_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(flash_); }

    // Reads from the terminal until `last` has come (or the wait runs out).
    static std::vector<uint8_t> read_until(int fd, uint8_t last) {
        std::vector<uint8_t> got;
        // Reading one byte at a time leaves whatever follows `last` in the terminal for the next
        // call. After a timeout or a failed read the bytes so far are returned, so the caller has
        // to check the last one itself.
        while (got.empty() || got.back() != last) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kReplyWaitMs) <= 0) break;
            uint8_t b;
            if (read(fd, &b, 1) != 1) break;
            got.push_back(b);
        }
        return got;
    }

    std::filesystem::path flash_;
};

TEST_P(PtyServerPacing, HelloAnsweredAndReportOnlyWhenBothWaysArePaced) {
    const PacingCase& c = GetParam();
    hl::emu::Config config;
    config.flash_dir = flash_;
    config.hello_answer = "LNK";
    hl::emu::PtyOptions options;
    options.baud = c.baud;
    options.pace_pc = c.pace_pc;
    hl::emu::PtyServer server(config, options);
    std::thread serving([&] { server.serve(); });

    const int fd = open(server.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // The greeting is consumed before the hello is written, so that `reply` holds only what came
    // after it.
    EXPECT_EQ(read_until(fd, 0x0A), (std::vector<uint8_t>{0x0D, 0x0A}));
    ASSERT_EQ(write(fd, "LNK", 3), 3);
    const std::vector<uint8_t> reply = read_until(fd, kAck);
    close(fd);
    server.request_stop();
    // Once the thread is joined nothing else uses the server, so its link state and report can be
    // read without a race.
    serving.join();

    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), kAck);
    EXPECT_TRUE(server.device().linked());
    const std::string report = server.pacing_report();
    EXPECT_TRUE(std::regex_match(report, std::regex(c.report))) << report;
}

// Both directions of a paced line count at least one burst each.
const PacingCase kPacingCases[] = {
    {"Unpaced", 0, false, ""},
    {"DeviceOnly", 38400, false, ""},
    {"PcWithoutBaud", 0, true, ""},
    {"BothWays", 38400, true,
     "device->PC [1-9][0-9]* bursts, [0-9]+ us late on average, [0-9]+ us at most; "
     "PC->device [1-9][0-9]* bursts, [0-9]+ us late on average, [0-9]+ us at most"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PtyServerPacing, testing::ValuesIn(kPacingCases),
                         [](const testing::TestParamInfo<PacingCase>& i) { return std::string(i.param.name); });

}  // namespace
