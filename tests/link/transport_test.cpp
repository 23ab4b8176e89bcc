// hl_link over hl_new_with_transport: the caller's callbacks carry the line
// to the emulator's device model in this process, on a clock of the test's.
// Every kind of exchange runs end to end; so do the line's failures, a
// cancel and a time-out, none of which waits for real time to pass.
#include <gtest/gtest.h>
#include <hostlink.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "emulator/device.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return b;
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// How long a read with no bound lets pass when the device has nothing due.
constexpr std::int64_t kIdleStepMs = 1000;

// The far end of the caller's line: the device model, the bytes it has sent
// and not yet read, and the time. Bytes take their time on the line at its
// baud; a read that finds nothing lets time pass up to the device's next
// deadline or the read's bound, whichever is first.
struct SimulatedLine {
    explicit SimulatedLine(const fs::path& flash) : device(config(flash)) {}
    static hl::emu::Config config(const fs::path& flash) {
        hl::emu::Config c;
        c.flash_dir = flash;
        return c;
    }

    void take(const std::vector<std::uint8_t>& out) {
        if (!mute) pending.insert(pending.end(), out.begin(), out.end());
    }
    // Ten bits a byte.
    void on_the_line(std::size_t bytes) {
        line_us += static_cast<std::int64_t>(bytes) * 10'000'000 / baud;
        now += line_us / 1000;
        line_us %= 1000;
    }

    hl::emu::Device device;
    std::int64_t now = 0;
    std::int64_t line_us = 0;  // below a millisecond, not yet in now
    int baud = 9600;
    std::deque<std::uint8_t> pending;
    bool open = false;
    int opens = 0;
    int open_answer = 0;  // what open returns
    // The line hangs up once the device has sent this many bytes more.
    std::optional<std::size_t> lost_after;
    bool mute = false;          // the device's bytes go nowhere
    hl_link* cancel = nullptr;  // cancelled at the first read of a block's worth
};

int line_open(void* ctx, int baud) {
    auto& l = *static_cast<SimulatedLine*>(ctx);
    ++l.opens;
    if (l.open_answer != 0) return l.open_answer;
    l.baud = baud;
    l.open = true;
    return 0;
}

void line_close(void* ctx) { static_cast<SimulatedLine*>(ctx)->open = false; }

int line_read(void* ctx, unsigned char* buffer, int n, int timeout_ms) {
    auto& l = *static_cast<SimulatedLine*>(ctx);
    if (!l.open && n > 0) ADD_FAILURE() << "read on a closed line";
    // A read for no bytes is a wait: its time passes whatever is pending.
    if (l.pending.empty() || n == 0) {
        std::int64_t until = l.now + (timeout_ms < 0 ? kIdleStepMs : timeout_ms);
        if (const auto due = l.device.next_deadline_ms()) until = std::max(l.now, std::min<std::int64_t>(until, *due));
        l.now = until;
        l.take(l.device.on_time(static_cast<std::uint64_t>(l.now)));
    }
    std::size_t count = std::min(l.pending.size(), static_cast<std::size_t>(n));
    if (l.lost_after) {
        if (*l.lost_after == 0) return -1;
        count = std::min(count, *l.lost_after);
        *l.lost_after -= count;
    }
    l.on_the_line(count);
    std::copy_n(l.pending.begin(), count, buffer);
    l.pending.erase(l.pending.begin(), l.pending.begin() + static_cast<std::ptrdiff_t>(count));
    if (l.cancel != nullptr && count >= 128) hl_cancel_call(std::exchange(l.cancel, nullptr));
    return static_cast<int>(count);
}

int line_write(void* ctx, const unsigned char* bytes, int n) {
    auto& l = *static_cast<SimulatedLine*>(ctx);
    if (!l.open) ADD_FAILURE() << "write on a closed line";
    l.on_the_line(static_cast<std::size_t>(n));
    l.take(l.device.on_bytes({bytes, static_cast<std::size_t>(n)}, static_cast<std::uint64_t>(l.now)));
    return n;
}

void line_flush(void* ctx) { static_cast<SimulatedLine*>(ctx)->pending.clear(); }

long long line_now(void* ctx) { return static_cast<SimulatedLine*>(ctx)->now; }

hl_transport simulated_ops() {
    hl_transport ops{};
    ops.size = sizeof ops;
    ops.open = line_open;
    ops.close = line_close;
    ops.read = line_read;
    ops.write = line_write;
    ops.flush = line_flush;
    ops.now_ms = line_now;
    return ops;
}

struct LinkDeleter {
    void operator()(hl_link* l) const { hl_free(l); }
};
using Link = std::unique_ptr<hl_link, LinkDeleter>;

class CallerTransportTest : public ::testing::Test {
protected:
    CallerTransportTest() {
        std::random_device seed;
        work_ = fs::temp_directory_path() / ("hl-transport-" + std::to_string(seed()));
        fs::create_directories(work_ / "flash");
        line_ = std::make_unique<SimulatedLine>(work_ / "flash");
    }
    ~CallerTransportTest() override {
        link_.reset();
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    hl_link* make_link(const hl_transport& ops) {
        link_.reset(hl_new_with_transport(&ops, line_.get(), "sim0"));
        return link_.get();
    }
    hl_link* connected() {
        hl_link* link = make_link(simulated_ops());
        if (link == nullptr) return nullptr;
        hl_set_speed(link, 38400);
        EXPECT_EQ(hl_connect(link), 0) << hl_last_error(link).text;
        return link;
    }
    fs::path flash(const std::string& name) const { return work_ / "flash" / name; }
    fs::path local(const std::string& name) const { return work_ / name; }

    fs::path work_;
    std::unique_ptr<SimulatedLine> line_;
    Link link_;
};

// ------------------------------------------------------ every kind of exchange

TEST_F(CallerTransportTest, ListsTheDevicesFiles) {
    write_file(flash("A.TXT"), pattern(10, 1));
    write_file(flash("B.BIN"), pattern(3000, 2));
    hl_link* link = connected();
    ASSERT_NE(link, nullptr);

    hl_entry e[8];
    ASSERT_EQ(hl_list(link, "\\", e, 8, nullptr), 2) << hl_last_error(link).text;
    std::vector<std::pair<std::string, unsigned long>> got{{e[0].name, e[0].size}, {e[1].name, e[1].size}};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, unsigned long>>{{"A.TXT", 10}, {"B.BIN", 3000}}));
}

TEST_F(CallerTransportTest, DownloadsAndUploadsByteForByte) {
    const auto fetched = pattern(5000, 3);  // several blocks and a short last one
    write_file(flash("MEMO.TXT"), fetched);
    const auto sent = pattern(1234, 4);
    write_file(local("sent.bin"), sent);
    hl_link* link = connected();
    ASSERT_NE(link, nullptr);

    ASSERT_EQ(hl_download(link, "MEMO.TXT", local("memo.txt").c_str()), 0) << hl_last_error(link).text;
    EXPECT_EQ(read_file(local("memo.txt")), fetched);
    ASSERT_EQ(hl_upload(link, local("sent.bin").c_str(), "SENT.BIN"), 0) << hl_last_error(link).text;
    EXPECT_EQ(read_file(flash("SENT.BIN")), sent);
    EXPECT_EQ(hl_last_line_errors(link), 0);
}

TEST_F(CallerTransportTest, ReadsAndWritesTheSystemFile) {
    hl_link* link = connected();
    ASSERT_NE(link, nullptr);

    unsigned char got[512];
    ASSERT_EQ(hl_read_sysfile(link, got), 0) << hl_last_error(link).text;
    EXPECT_EQ(0, std::memcmp(got, line_->device.system_file().data(), 512));
    const auto written = pattern(512, 9);
    ASSERT_EQ(hl_write_sysfile(link, written.data()), 0) << hl_last_error(link).text;
    EXPECT_EQ(0, std::memcmp(written.data(), line_->device.system_file().data(), 512));
}

TEST_F(CallerTransportTest, DisconnectClosesTheLineAndTheNextConnectOpensIt) {
    hl_link* link = connected();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(hl_disconnect(link), 0) << hl_last_error(link).text;
    EXPECT_FALSE(line_->open);
    EXPECT_FALSE(line_->device.linked());
    EXPECT_EQ(hl_connect(link), 0) << hl_last_error(link).text;
    EXPECT_EQ(line_->opens, 2);
}

// ------------------------------------------------------------ the line's faults

TEST_F(CallerTransportTest, AnOpenThatFailsSaysWhyWithTheLinesName) {
    struct Case {
        int open_answer;
        int code;
        const char* text;
    };
    for (const Case& c : {Case{HL_E_BUSY, HL_E_BUSY, "another program holds sim0"},
                          Case{HL_E_PORT, HL_E_PORT, "cannot open sim0"}, Case{-1, HL_E_PORT, "cannot open sim0"}}) {
        SCOPED_TRACE(c.open_answer);
        line_->open_answer = c.open_answer;
        hl_link* link = make_link(simulated_ops());
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(hl_connect(link), c.code);
        EXPECT_STREQ(hl_last_error(link).text, c.text);
        EXPECT_EQ(hl_is_connected(link), 0);
    }
}

TEST_F(CallerTransportTest, ALineLostInADownloadEndsItAtOnceAndClosesTheLine) {
    write_file(flash("BIG.BIN"), pattern(20000, 5));
    write_file(local("big.bin"), {1, 2, 3});
    hl_link* link = connected();
    ASSERT_NE(link, nullptr);
    line_->lost_after = 3000;
    const std::int64_t from = line_->now;

    EXPECT_EQ(hl_download(link, "BIG.BIN", local("big.bin").c_str()), HL_E_LINK);
    EXPECT_EQ(hl_is_connected(link), 0);
    EXPECT_FALSE(line_->open);
    EXPECT_EQ(read_file(local("big.bin")), (std::vector<std::uint8_t>{1, 2, 3}));
    // Not by a time-out: the line said so.
    EXPECT_LT(line_->now - from, 1000);
}

TEST_F(CallerTransportTest, ACancelDuringADownloadEndsItKeepingTheEarlierFile) {
    write_file(flash("BIG.BIN"), pattern(20000, 6));
    write_file(local("big.bin"), {7});
    hl_link* link = connected();
    ASSERT_NE(link, nullptr);
    line_->cancel = link;  // a transport without wake: the loop must look at the cancel itself

    EXPECT_EQ(hl_download(link, "BIG.BIN", local("big.bin").c_str()), HL_E_CANCELLED);
    EXPECT_EQ(read_file(local("big.bin")), (std::vector<std::uint8_t>{7}));
}

// The link's time runs on the caller's clock: a silent device times out
// after that clock's seconds, however little real time has passed.
TEST_F(CallerTransportTest, TimeOutsRunOnTheCallersClock) {
    hl_link* link = connected();
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(hl_set_timeouts(link, 0, 3), 0);
    line_->mute = true;
    const std::int64_t from = line_->now;

    int battery = 0;
    EXPECT_EQ(hl_battery(link, &battery), HL_E_TIMED_OUT);
    EXPECT_GE(line_->now - from, 3000);
    EXPECT_LT(line_->now - from, 6000);
}

// ------------------------------------------------------------- adapter lines

// An adapter that loops RTS back to CTS and DTR to DSR: told apart through
// the caller's lines, left with both outputs on, and both dropped at the end.
struct LoopedLines {
    int dtr = 0;
    int rts = 0;
};
LoopedLines g_lines;

TEST_F(CallerTransportTest, AHandshakeAdapterIsToldApartThroughTheCallersLines) {
    g_lines = {};
    hl_transport ops = simulated_ops();
    ops.set_lines = [](void*, int dtr, int rts) {
        if (dtr >= 0) g_lines.dtr = dtr;
        if (rts >= 0) g_lines.rts = rts;
    };
    ops.get_lines = [](void*) { return (g_lines.rts ? HL_LINE_CTS : 0) | (g_lines.dtr ? HL_LINE_DSR : 0); };
    hl_link* link = make_link(ops);
    ASSERT_NE(link, nullptr);

    ASSERT_EQ(hl_connect(link), 0) << hl_last_error(link).text;
    EXPECT_EQ((std::pair{g_lines.dtr, g_lines.rts}), (std::pair{1, 1}));
    ASSERT_EQ(hl_disconnect(link), 0) << hl_last_error(link).text;
    EXPECT_EQ((std::pair{g_lines.dtr, g_lines.rts}), (std::pair{0, 0}));
}

// ------------------------------------------------------------------- the table

TEST_F(CallerTransportTest, ATableMissingARequiredMemberIsRefused) {
    struct Case {
        const char* what;
        void (*spoil)(hl_transport&);
    };
    for (const Case& c :
         {Case{"no open", [](hl_transport& t) { t.open = nullptr; }},
          Case{"no close", [](hl_transport& t) { t.close = nullptr; }},
          Case{"no read", [](hl_transport& t) { t.read = nullptr; }},
          Case{"no write", [](hl_transport& t) { t.write = nullptr; }},
          Case{"size short of write", [](hl_transport& t) { t.size = offsetof(hl_transport, write); }}}) {
        SCOPED_TRACE(c.what);
        hl_transport ops = simulated_ops();
        c.spoil(ops);
        EXPECT_EQ(hl_new_with_transport(&ops, line_.get(), "sim0"), nullptr);
    }
    const hl_transport ops = simulated_ops();
    EXPECT_EQ(hl_new_with_transport(nullptr, line_.get(), "sim0"), nullptr);
    EXPECT_EQ(hl_new_with_transport(&ops, line_.get(), ""), nullptr);
    EXPECT_EQ(hl_new_with_transport(&ops, line_.get(), nullptr), nullptr);
}

// A caller built against a header with only the required members: whatever
// lies past its size is not read as callbacks (here it would call now_ms and
// flush, which poison the test).
TEST_F(CallerTransportTest, AnOlderShorterTableWorksWithoutTheMembersPastIt) {
    struct Older {
        hl_transport head;
    } older{};
    older.head = simulated_ops();
    older.head.size = offsetof(hl_transport, write) + sizeof older.head.write;
    older.head.flush = [](void*) { ADD_FAILURE() << "flush past the size"; };
    older.head.now_ms = [](void*) -> long long {
        ADD_FAILURE() << "now_ms past the size";
        return 0;
    };
    hl_link* link = make_link(older.head);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(hl_connect(link), 0) << hl_last_error(link).text;
}

}  // namespace
