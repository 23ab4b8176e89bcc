// The wire trace as a user attaches it to a report: one line per event of an
// exchange, appended to the named file; nothing at all while it is off.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostlink/protocol/wire_trace.h"
#include "scripted_device.h"

namespace hostlink::testing {
namespace {

constexpr std::uint16_t kTime = 0x7BCD;
constexpr std::uint16_t kDate = 0x5A21;

const int* g_ticks = nullptr;
std::int64_t simulated_ms() { return g_ticks ? std::int64_t{*g_ticks} * kTickPeriodMs : 0; }

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A download on the bench with the trace timed by the simulated clock; the
// trace is off again afterwards whatever the test did.
struct TracedDownload : Bench {
    std::string path = ::testing::TempDir() + "hostlink_trace_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    int err = 12345;

    explicit TracedDownload(const Bytes& content) {
        std::remove(path.c_str());
        g_ticks = &p.link.ticks;
        trace::set_clock(simulated_ms);
        dev.respond(download_response(static_cast<std::int32_t>(content.size()), kTime, kDate, 0x20));
        dev.serve_file(content);
    }
    ~TracedDownload() {
        trace::set_file(nullptr);
        trace::set_clock(nullptr);
        g_ticks = nullptr;
        std::remove(path.c_str());
    }
    int run() { return frame.download(args, "MEMO", "C:\\memo", &err); }
};

TEST(WireTrace, DownloadIsTracedLineByLine) {
    const Bytes content = {'h', 'e', 'l', 'l', 'o', 0x00, 0x7F, '!'};
    TracedDownload x(content);
    x.args.display_mode = DisplayMode::kProgressBar;
    {
        std::ofstream earlier(x.path);
        earlier << "an earlier exchange\n";
    }
    ASSERT_TRUE(trace::set_file(x.path.c_str()));
    ASSERT_TRUE(trace::enabled());
    // The device answers the NAK only after a second of silence.
    x.dev.serve.push_front(Bytes{});
    EXPECT_EQ(x.run(), 0);
    const std::vector<std::string> expected = {
        "an earlier exchange",
        "     0 start u_download (8) mode -1",
        "     0 state AwaitHello -> AwaitRequestAck",
        "     0 >  08 00 08 00 4d 45 4d 4f c1                       |....MEMO.|",
        "     0 <  06 08 00 0f 00 00 00 08 00 00 00 cd 7b 21 5a 20  |............{!Z |",
        "     0 <  fd                                               |.|",
        "     0 state AwaitRequestAck -> AwaitResponse",
        "     0 >  06                                               |.|",
        "     0 state AwaitResponse -> ReceiveFileBlocks",
        "     0 >  15                                               |.|",
        // Silence: the NAK is repeated after ten seconds (the first counted).
        " 10000 expired, retry 2",
        " 10000 >  15                                               |.|",
        " 10000 <  01 01 fe 68 65 6c 6c 6f 00 7f 21 1a 1a 1a 1a 1a  |...hello..!.....|",
        " 10000 <  1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a  |................|",
        " 10000 <  1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a  |................|",
        " 10000 <  1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a  |................|",
        " 10000 <  1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a  |................|",
        " 10000 <  1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a  |................|",
        " 10000 <  1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a  |................|",
        " 10000 <  1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a 1a  |................|",
        " 10000 <  1a 1a 1a e4                                      |....|",
        " 10000 >  06                                               |.|",
        " 10000 <  04                                               |.|",
        " 10000 >  06                                               |.|",
        " 10000 end 0 ok",
    };
    EXPECT_EQ(lines_of(read_all(x.path)), expected);
}

TEST(WireTrace, OffLeavesTheFileUntouched) {
    TracedDownload x(pattern(200));
    {
        std::ofstream earlier(x.path);
        earlier << "kept\n";
    }
    ASSERT_TRUE(trace::set_file(x.path.c_str()));
    ASSERT_TRUE(trace::set_file(""));
    EXPECT_FALSE(trace::enabled());
    EXPECT_EQ(x.run(), 0);
    EXPECT_EQ(read_all(x.path), "kept\n");
}

TEST(WireTrace, FileThatCannotBeOpenedTurnsTheTraceOffAndCallsStillSucceed) {
    for (const std::string bad : {::testing::TempDir() + "no-such-dir/trace.txt", ::testing::TempDir()}) {
        TracedDownload x(pattern(200));
        ASSERT_TRUE(trace::set_file(x.path.c_str()));
        EXPECT_FALSE(trace::set_file(bad.c_str())) << bad;
        EXPECT_FALSE(trace::enabled()) << bad;
        EXPECT_EQ(x.run(), 0) << bad;
        EXPECT_EQ(x.p.files.written, pattern(200)) << bad;
    }
}

TEST(WireTrace, EnvironmentNamesTheFile) {
    TracedDownload x(pattern(10));
    ::setenv("HOSTLINK_TRACE", x.path.c_str(), 1);
    trace::set_file_from_environment();
    EXPECT_TRUE(trace::enabled());
    EXPECT_EQ(x.run(), 0);
    const auto lines = lines_of(read_all(x.path));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "     0 start u_download (8) mode -2");
    EXPECT_EQ(lines.back(), "     0 end 0 ok");
    for (const char* off : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        if (off) {
            ::setenv("HOSTLINK_TRACE", off, 1);
        } else {
            ::unsetenv("HOSTLINK_TRACE");
        }
        trace::set_file_from_environment();
        EXPECT_FALSE(trace::enabled());
    }
}

// Outcomes other than success, with their names.
TEST(WireTrace, ResultsAreNamed) {
    struct Case {
        const char* what;
        std::function<void(TracedDownload&)> setup;
        std::string last;
    };
    const Case cases[] = {
        {"device status",
         [](TracedDownload& x) { x.dev = ScriptedDevice{}, x.dev.attach(x.p), x.dev.respond(command::Download, 7); },
         "end status 7"},
        {"overall time-out",
         [](TracedDownload& x) {
             x.args.display_mode = 3;
             x.dev.serve.clear();
         },
         "  3000 end -5 TimedOut"},
    };
    for (const auto& c : cases) {
        TracedDownload x(pattern(10));
        c.setup(x);
        ASSERT_TRUE(trace::set_file(x.path.c_str()));
        EXPECT_EQ(x.run(), -1) << c.what;
        const auto lines = lines_of(read_all(x.path));
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_NE(lines.back().find(c.last), std::string::npos) << c.what << ": " << lines.back();
    }
}

TEST(WireTrace, CommandNames) {
    struct Case {
        std::uint8_t code;
        const char* name;
    };
    const Case cases[] = {{command::End, "u_end"},           {command::Directory, "u_dir"},
                          {command::Download, "u_download"}, {command::CheckDisk, "u_chkdsk"},
                          {command::Negotiate, "u_nego"},    {19, "?"}};
    for (const auto& c : cases) EXPECT_STREQ(command_name(c.code), c.name) << int(c.code);
}

}  // namespace
}  // namespace hostlink::testing
