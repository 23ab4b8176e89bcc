// The wire trace as a user attaches it to a report: one line per event of an
// exchange, formatted by the engine's own trace and handed out with its
// effects; nothing at all while it is off. (The file it is appended to is the
// platform layer's: tests/posix/parts_test.cpp.)
#include <gtest/gtest.h>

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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A download on the bench with the trace on and timed by the simulated clock.
struct TracedDownload : Bench {
    int err = 12345;

    explicit TracedDownload(const Bytes& content) {
        g_ticks = &p.link.ticks;
        p.engine.trace().set_clock(simulated_ms);
        p.trace.enabled = true;
        dev.respond(download_response(static_cast<std::int32_t>(content.size()), kTime, kDate, 0x20));
        dev.serve_file(content);
    }
    ~TracedDownload() { g_ticks = nullptr; }
    int run() { return frame.download(args, "MEMO", "C:\\memo", &err); }
    std::vector<std::string> lines() const { return lines_of(p.trace.text); }
};

TEST(WireTrace, DownloadIsTracedLineByLine) {
    const Bytes content = {'h', 'e', 'l', 'l', 'o', 0x00, 0x7F, '!'};
    TracedDownload x(content);
    x.args.display_mode = DisplayMode::kProgressBar;
    // The device answers the NAK only after a second of silence.
    x.dev.serve.push_front(Bytes{});
    EXPECT_EQ(x.run(), 0);
    const std::vector<std::string> expected = {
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
    EXPECT_EQ(x.lines(), expected);
}

// Each engine has its own trace: one link's lines never reach another's, and
// a tag tells links apart where they share a file.
TEST(WireTrace, EachEngineTracesItsOwnExchangesUnderItsTag) {
    TracedDownload plain(pattern(10));
    TracedDownload tagged(pattern(10));
    tagged.p.engine.trace().set_tag("COM3");
    TracedDownload quiet(pattern(10));
    quiet.p.trace.enabled = false;
    EXPECT_EQ(plain.run(), 0);
    EXPECT_EQ(tagged.run(), 0);
    EXPECT_EQ(quiet.run(), 0) << "a call runs the same without its trace";
    ASSERT_FALSE(plain.lines().empty());
    EXPECT_EQ(plain.lines().front(), "     0 start u_download (8) mode -2");
    EXPECT_EQ(plain.lines().back(), "     0 end 0 ok");
    const auto lines = tagged.lines();
    ASSERT_EQ(lines.size(), plain.lines().size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "COM3 " + plain.lines()[i]);
    EXPECT_EQ(quiet.p.trace.text, "") << "off: not one line formatted";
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
         "  3000 end -5 TimedOut (timed out)"},
        {"PC file write", [](TracedDownload& x) { x.p.files.write_fails = true; },
         "     0 end -1 LinkFailed (PC file or disk)"},
    };
    for (const auto& c : cases) {
        TracedDownload x(pattern(10));
        c.setup(x);
        EXPECT_EQ(x.run(), -1) << c.what;
        const auto lines = x.lines();
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_NE(lines.back().find(c.last), std::string::npos) << c.what << ": " << lines.back();
    }
}

// A block whose write to the PC file fails is not acknowledged, and the trace
// says what went out: the CAN, not the ACK that never did.
TEST(WireTrace, FailedWriteLeavesNoTraceOfWhatWasDropped) {
    TracedDownload x(pattern(10));
    x.p.files.write_fails = true;
    EXPECT_EQ(x.run(), -1);
    const auto lines = x.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "     0 >  18                                               |.|");
    int acks = 0;
    for (const auto& l : lines) acks += l == "     0 >  06                                               |.|";
    EXPECT_EQ(acks, 1) << "only the response's ACK";
}

}  // namespace
}  // namespace hostlink::testing
