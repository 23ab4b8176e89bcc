// The link objects (hl_link) against the device emulator on pseudo-terminals:
// several devices at once, results that keep the device's status apart, and
// what happens when the line, the port path or the disk is not what a call
// expects.
#include <gtest/gtest.h>
#include <hostlink.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/device.h"
#include "emulator/flash.h"
#include "emulator_process.h"

namespace posixtest {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return b;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct LinkDeleter {
    void operator()(hl_link* l) const { hl_free(l); }
};
using Link = std::unique_ptr<hl_link, LinkDeleter>;

Link connected(const fs::path& device, int baud = 38400) {
    Link link(hl_new(device.c_str()));
    if (!link) return link;
    hl_set_speed(link.get(), baud);
    if (hl_connect(link.get()) != 0) ADD_FAILURE() << "connect: " << hl_last_error(link.get()).text;
    return link;
}

class HandleTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", work_.path().c_str(), 1); }
    // A device of its own in a folder of its own.
    std::unique_ptr<Emulator> device(const std::string& name, std::vector<std::string> options = {}) {
        const fs::path folder = work_.path() / name;
        fs::create_directories(folder);
        return std::make_unique<Emulator>(folder, std::move(options));
    }
    fs::path local(const std::string& name) const { return work_.path() / name; }

    TempDir work_;
};

// ------------------------------------------------------------ several devices

struct Span {
    Clock::time_point from, to;
};

// Sends a file to its device and fetches it back: both copies equal.
void round_trip(hl_link* link, const fs::path& folder, std::uint8_t seed, Span& download, std::string& failure) {
    const fs::path sent = folder / "sent.bin";
    const fs::path back = folder / "back.bin";
    write_bytes(sent, pattern(8 * 1024, seed));
    if (int rc = hl_upload(link, sent.c_str(), "SENT.BIN"); rc != 0) {
        failure = std::string("upload: ") + hl_last_error(link).text;
        return;
    }
    download.from = Clock::now();
    if (int rc = hl_download(link, "SENT.BIN", back.c_str()); rc != 0) {
        failure = std::string("download: ") + hl_last_error(link).text;
        return;
    }
    download.to = Clock::now();
    if (read_bytes(back) != read_bytes(sent)) failure = "the copy differs";
}

TEST_F(HandleTest, TwoDevicesWorkSideBySideFromTwoThreads) {
    auto a = device("a", {"--baud", "38400"});
    auto b = device("b", {"--baud", "38400"});
    Link la = connected(a->link());
    Link lb = connected(b->link());
    ASSERT_TRUE(la && lb);
    Span span_a, span_b;
    std::string fail_a, fail_b;
    std::thread ta([&] { round_trip(la.get(), work_.path() / "a", 1, span_a, fail_a); });
    std::thread tb([&] { round_trip(lb.get(), work_.path() / "b", 2, span_b, fail_b); });
    ta.join();
    tb.join();
    EXPECT_EQ(fail_a, "");
    EXPECT_EQ(fail_b, "");
    EXPECT_EQ(read_bytes(a->flash() / "SENT.BIN"), pattern(8 * 1024, 1));
    EXPECT_EQ(read_bytes(b->flash() / "SENT.BIN"), pattern(8 * 1024, 2));
    // Each download takes seconds on the paced lines: they ran at once.
    EXPECT_LT(span_a.from, span_b.to);
    EXPECT_LT(span_b.from, span_a.to);
    EXPECT_EQ(hl_disconnect(la.get()), 0);
    EXPECT_EQ(hl_disconnect(lb.get()), 0);
}

TEST_F(HandleTest, TwoProcessesUseTwoDevicesAtOnce) {
    auto a = device("a", {"--baud", "38400"});
    auto b = device("b", {"--baud", "38400"});
    write_bytes(b->flash() / "OTHER.BIN", pattern(8 * 1024, 3));
    const fs::path fetched = local("other.bin");
    Client other(b->link(), "handle-fetch", "OTHER.BIN", fetched.c_str());
    ASSERT_EQ(other.line(), "connect 0");

    Link la = connected(a->link());
    ASSERT_TRUE(la);
    const fs::path mine = local("hello.txt");
    EXPECT_EQ(hl_download(la.get(), "HELLO.TXT", mine.c_str()), 0) << hl_last_error(la.get()).text;
    EXPECT_EQ(other.line(), "download 0");
    EXPECT_EQ(read_bytes(fetched), pattern(8 * 1024, 3));
    EXPECT_EQ(read_bytes(mine), read_bytes(a->flash() / "HELLO.TXT"));
    // The device the other process held is free once it has let it go.
    Link lb = connected(b->link());
    EXPECT_TRUE(lb && hl_is_connected(lb.get()));
}

TEST_F(HandleTest, CancellingOneLinkLeavesTheOtherRunning) {
    auto a = device("a", {"--baud", "38400"});
    auto b = device("b", {"--baud", "38400"});
    write_bytes(a->flash() / "ONE.BIN", pattern(6 * 1024, 4));
    write_bytes(b->flash() / "TWO.BIN", pattern(6 * 1024, 5));
    Link la = connected(a->link());
    Link lb = connected(b->link());
    ASSERT_TRUE(la && lb);
    // The first link is cancelled from its own progress, once bytes flow.
    hl_set_progress(
        la.get(),
        [](void* context, long long done, long long, const char*) {
            if (done > 1024) hl_cancel_call(static_cast<hl_link*>(context));
        },
        la.get());
    int rc_a = 99, rc_b = 99;
    std::thread ta([&] { rc_a = hl_download(la.get(), "ONE.BIN", local("one.bin").c_str()); });
    std::thread tb([&] { rc_b = hl_download(lb.get(), "TWO.BIN", local("two.bin").c_str()); });
    ta.join();
    tb.join();
    EXPECT_EQ(rc_a, HL_E_CANCELLED);
    EXPECT_FALSE(fs::exists(local("one.bin")));
    EXPECT_EQ(rc_b, 0) << hl_last_error(lb.get()).text;
    EXPECT_EQ(read_bytes(local("two.bin")), pattern(6 * 1024, 5));
    // The cancel was that call's: the link goes on.
    hl_set_progress(la.get(), nullptr, nullptr);
    unsigned char version[8];
    EXPECT_EQ(hl_version(la.get(), version), 0) << hl_last_error(la.get()).text;
}

// The 21 calls keep one link per port: a call for a port this process has
// not negotiated touches no device, another port's least of all.
TEST_F(HandleTest, APortNotNegotiatedLeavesTheOtherDeviceAlone) {
    auto a = device("a");
    auto b = device("b");
    ASSERT_EQ(hl_set_port_path(1, a->link().c_str()), 0);
    ASSERT_EQ(hl_set_port_path(2, b->link().c_str()), 0);
    int err = 99;
    ASSERT_EQ(u_nego(nullptr, 1, 5, HL_SPEED_38400, &err), 0) << hl_strerror(err);
    EXPECT_EQ(u_del(nullptr, 2, 5, HL_SPEED_38400, "HELLO.TXT", &err), -1);
    EXPECT_EQ(err, HL_LINK_FAILED);
    unsigned char version[8];
    EXPECT_EQ(u_ver(nullptr, 2, 5, HL_SPEED_38400, version, &err), -1);
    EXPECT_TRUE(fs::exists(a->flash() / "HELLO.TXT"));
    EXPECT_TRUE(fs::exists(b->flash() / "HELLO.TXT"));
    EXPECT_FALSE(b->pc_sent_byte("02")) << "nothing reached the second device";
    // Port 1 is still linked; ending port 2 (not linked) leaves it so.
    EXPECT_EQ(u_ver(nullptr, 1, 5, HL_SPEED_38400, version, &err), 0) << hl_strerror(err);
    EXPECT_EQ(u_end(nullptr, 1, 5, HL_SPEED_38400, &err), 0) << hl_strerror(err);
    EXPECT_EQ(u_ver(nullptr, 1, 5, HL_SPEED_38400, version, &err), -1);
}

// The README's example, as a user runs it.
TEST_F(HandleTest, TheExampleFetchesTwoDevicesAtOnce) {
    auto a = device("a");
    auto b = device("b");
    write_bytes(a->flash() / "ONLY.A", {'a'});
    write_bytes(b->flash() / "ONLY.B", {'b'});
    // Named as adapters are: the example names each folder after its device.
    fs::create_symlink(a->link(), local("ttyUSB0"));
    fs::create_symlink(b->link(), local("ttyUSB1"));
    const fs::path into = local("into");
    fs::create_directories(into);
    const std::string command = std::string(HL_FETCH_ROOTS_PATH) + " " + into.string() + " " +
                                local("ttyUSB0").string() + " " + local("ttyUSB1").string() + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto files_in = [](const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.is_regular_file()) names.insert(e.path().filename().string());
        return names;
    };
    EXPECT_EQ(files_in(into / "ttyUSB0"), files_in(a->flash()));
    EXPECT_EQ(read_bytes(into / "ttyUSB0" / "ONLY.A"), (std::vector<std::uint8_t>{'a'}));
    EXPECT_EQ(read_bytes(into / "ttyUSB1" / "ONLY.B"), (std::vector<std::uint8_t>{'b'}));
    EXPECT_FALSE(fs::exists(into / "ttyUSB0" / "ONLY.B"));
    EXPECT_EQ(read_bytes(into / "ttyUSB1" / "BIG.BIN"), read_bytes(b->flash() / "BIG.BIN"));
}

// ------------------------------------------------------------------ results

TEST_F(HandleTest, ResultsKeepTheDevicesStatusApartFromOurCodes) {
    auto d = device("d", {"--fault", "status:2@2,status:3@11,status:4@10"});
    Link link = connected(d->link());
    ASSERT_TRUE(link);
    struct Case {
        const char* what;
        int rc;
        int status;
    };
    const Case cases[] = {
        {"status 2", hl_remove(link.get(), "HELLO.TXT"), 2},
        {"status 3", hl_rmdir(link.get(), "LOGS"), 3},
        {"status 4", hl_mkdir(link.get(), "NEW"), 4},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(HL_IS_DEVICE_STATUS(c.rc)) << c.what;
        EXPECT_EQ(HL_DEVICE_STATUS(c.rc), c.status) << c.what;
        EXPECT_NE(c.rc, HL_E_BAD_ENTRY) << c.what;
        EXPECT_NE(c.rc, HL_E_NAME) << c.what;
    }
    EXPECT_EQ(hl_last_error(link.get()).device_status, 4);
    EXPECT_STREQ(hl_last_error(link.get()).text, "the device refused: status 4");
    // Our own refusals, before anything is sent.
    EXPECT_EQ(hl_remove(link.get(), ""), HL_E_NAME);
    EXPECT_FALSE(HL_IS_DEVICE_STATUS(HL_E_NAME));
    EXPECT_EQ(hl_list(link.get(), "\\", nullptr, 3, nullptr), HL_E_ARGUMENT);
}

TEST_F(HandleTest, ListingsComeDecodedWithTheirRawBytes) {
    auto d = device("d", {"--file-attributes", "0x21"});
    Link link = connected(d->link());
    ASSERT_TRUE(link);
    std::vector<hl_entry> entries(64);
    int dir_value = -1;
    const int total = hl_list(link.get(), "\\", entries.data(), 64, &dir_value);
    ASSERT_GT(total, 0) << hl_last_error(link.get()).text;
    bool found = false;
    for (int i = 0; i < std::min(total, 64); ++i) {
        const hl_entry& e = entries[static_cast<std::size_t>(i)];
        EXPECT_EQ(std::memcmp(e.raw + 9, e.name, std::strlen(e.name)), 0);
        EXPECT_EQ(e.raw[8], e.attributes);
        EXPECT_EQ(e.dos_date, e.raw[2] | e.raw[3] << 8);
        EXPECT_EQ(e.year, 1980 + (e.dos_date >> 9));
        if (std::strcmp(e.name, "HELLO.TXT") != 0) continue;
        found = true;
        EXPECT_EQ(e.size, fs::file_size(d->flash() / "HELLO.TXT"));
        EXPECT_EQ(e.attributes, 0x21);
    }
    EXPECT_TRUE(found);
    // Only the total: nothing written.
    EXPECT_EQ(hl_list(link.get(), "\\", nullptr, 0, nullptr), total);
}

TEST_F(HandleTest, NothingIsSentWithoutAConnection) {
    auto d = device("d");
    Link link(hl_new(d->link().c_str()));
    ASSERT_TRUE(link);
    unsigned char version[8];
    EXPECT_EQ(hl_version(link.get(), version), HL_E_NOT_CONNECTED);
    EXPECT_EQ(hl_download(link.get(), "HELLO.TXT", local("m").c_str()), HL_E_NOT_CONNECTED);
    EXPECT_EQ(hl_disconnect(link.get()), 0);
    EXPECT_EQ(d->wire_log().find(" PC "), std::string::npos) << d->wire_log();
    EXPECT_EQ(hl_set_speed(link.get(), 12345), HL_E_ARGUMENT);
    EXPECT_EQ(hl_set_timeouts(link.get(), -1, 0), HL_E_ARGUMENT);
    EXPECT_EQ(hl_new(""), nullptr);
    EXPECT_EQ(hl_version(nullptr, version), HL_E_ARGUMENT);
}

// -------------------------------------------------------------- the real world

TEST_F(HandleTest, APathThatIsNoSerialPortIsRefusedUntouched) {
    write_bytes(local("plain.txt"), {'k', 'e', 'p', 't'});
    fs::create_directories(local("folder"));
    struct Case {
        const char* what;
        fs::path path;
        int sys_errno;
    };
    const Case cases[] = {
        {"a plain file", local("plain.txt"), ENOTTY},
        {"a folder", local("folder"), EISDIR},
        {"nothing", local("missing"), ENOENT},
        {"/dev/null", "/dev/null", ENOTTY},
    };
    for (const Case& c : cases) {
        Link link(hl_new(c.path.c_str()));
        ASSERT_TRUE(link);
        EXPECT_EQ(hl_connect(link.get()), HL_E_PORT) << c.what;
        EXPECT_EQ(hl_last_error(link.get()).sys_errno, c.sys_errno) << c.what << ": " << hl_last_error(link.get()).text;
        EXPECT_FALSE(hl_is_connected(link.get())) << c.what;
    }
    EXPECT_EQ(read_bytes(local("plain.txt")), (std::vector<std::uint8_t>{'k', 'e', 'p', 't'}));
}

// An adapter pulled out in the middle of a call ends it at once, whatever
// the call waited for, and the next connection opens the device afresh.
TEST_F(HandleTest, ALostLineEndsTheCallAtOnce) {
    auto d = device("d", {"--baud", "9600"});
    Link link = connected(d->link());
    ASSERT_TRUE(link);
    struct Killer {
        Emulator* device;
        std::atomic<bool> done{false};
    } killer{d.get()};
    hl_set_progress(
        link.get(),
        [](void* context, long long done_bytes, long long, const char*) {
            auto* k = static_cast<Killer*>(context);
            if (done_bytes > 512 && !k->done.exchange(true)) k->device->kill_now();
        },
        &killer);
    const auto started = Clock::now();
    EXPECT_EQ(hl_download(link.get(), "BIG.BIN", local("big.bin").c_str()), HL_E_LINK);
    EXPECT_LT(seconds_since(started), 8.0) << "BIG.BIN takes 40 s at 9600 baud";
    EXPECT_NE(std::string(hl_last_error(link.get()).text).find("line was lost"), std::string::npos)
        << hl_last_error(link.get()).text;
    EXPECT_FALSE(hl_is_connected(link.get()));
    EXPECT_FALSE(fs::exists(local("big.bin")));

    // The same path again, a new device behind it.
    hl_set_progress(link.get(), nullptr, nullptr);
    auto again = device("d");
    EXPECT_EQ(hl_connect(link.get()), 0) << hl_last_error(link.get()).text;
}

// The 21 calls in display mode -1 have no time-out after the device's ACK
// (a format may take minutes): only the line tells that it is gone.
TEST_F(HandleTest, ALostLineEndsAWaitWithoutTimeOut) {
    auto d = device("d", {"--fault", "delay:120000@4"});
    ASSERT_EQ(hl_set_port_path(3, d->link().c_str()), 0);
    int err = 99;
    ASSERT_EQ(u_nego(nullptr, 3, 5, HL_SPEED_38400, &err), 0) << hl_strerror(err);
    std::thread pull([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        d->kill_now();
    });
    const auto started = Clock::now();
    EXPECT_EQ(u_stdform(nullptr, 3, HL_MODE_PROGRESS_BAR, HL_SPEED_38400, 1, &err), -1);
    pull.join();
    EXPECT_EQ(err, HL_LINK_FAILED);
    EXPECT_STREQ(hl_last_outcome().cause, "the line was lost: the adapter was unplugged or the device went away");
    EXPECT_LT(seconds_since(started), 5.0);
    // The port was let go: the next negotiation opens it afresh.
    auto again = device("d");
    EXPECT_EQ(u_nego(nullptr, 3, 5, HL_SPEED_38400, &err), 0) << hl_strerror(err);
    EXPECT_EQ(u_end(nullptr, 3, 5, HL_SPEED_38400, &err), 0) << hl_strerror(err);
}

// A cancel while the device has gone silent in a transfer acts within the
// cancel's grace, not at the block's 10 s time-out.
TEST_F(HandleTest, ACancelOfASilentTransferActsWithinSeconds) {
    auto d = device("d", {"--fault", "xs-silent:3"});
    Link link = connected(d->link());
    ASSERT_TRUE(link);
    std::atomic<bool> silent{false};
    hl_set_progress(
        link.get(),
        [](void* context, long long done, long long, const char*) {
            if (done >= 3 * 128) static_cast<std::atomic<bool>*>(context)->store(true);
        },
        &silent);
    Clock::time_point cancelled;
    std::thread canceller([&] {
        while (!silent.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled = Clock::now();
        hl_cancel_call(link.get());
    });
    EXPECT_EQ(hl_download(link.get(), "BIG.BIN", local("big.bin").c_str()), HL_E_CANCELLED);
    canceller.join();
    EXPECT_LT(seconds_since(cancelled), 4.0);
    EXPECT_TRUE(d->pc_sent_byte("18")) << "the device is told";
}

// The idle time-out bounds silence, not size: a transfer that keeps going
// is never cut, a device that stops is.
TEST_F(HandleTest, TheIdleTimeOutBoundsSilenceNotSize) {
    auto d = device("d", {"--fault", "xs-silent:3"});
    Link link = connected(d->link());
    ASSERT_TRUE(link);
    ASSERT_EQ(hl_set_timeouts(link.get(), 0, 2), 0);
    const auto started = Clock::now();
    EXPECT_EQ(hl_download(link.get(), "BIG.BIN", local("big.bin").c_str()), HL_E_TIMED_OUT);
    EXPECT_LT(seconds_since(started), 6.0) << "not the block's 10 s";

    auto paced = device("p", {"--baud", "9600"});
    write_bytes(paced->flash() / "FOUR.BIN", pattern(4096, 6));
    Link slow = connected(paced->link(), 9600);
    ASSERT_TRUE(slow);
    ASSERT_EQ(hl_set_timeouts(slow.get(), 0, 1), 0);
    // 4 KiB at 9600 baud: over 4 s, each byte well within the second.
    EXPECT_EQ(hl_download(slow.get(), "FOUR.BIN", local("four.bin").c_str()), 0) << hl_last_error(slow.get()).text;
}

// The negotiation of an open port first asks the version; a cancel during
// that question must not be lost to the hello that follows.
TEST_F(HandleTest, ACancelDuringTheNegotiationsProbeIsKept) {
    auto d = device("d", {"--fault", "silent@7"});
    ASSERT_EQ(hl_set_port_path(4, d->link().c_str()), 0);
    int err = 99;
    ASSERT_EQ(u_nego(nullptr, 4, 5, HL_SPEED_38400, &err), 0) << hl_strerror(err);
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hl_cancel();
    });
    const auto started = Clock::now();
    EXPECT_EQ(u_nego(nullptr, 4, 30, HL_SPEED_38400, &err), -1);
    canceller.join();
    EXPECT_EQ(err, HL_CANCELLED);
    // The probe honours it at its first time-out (2 s); the hello at once,
    // not at the call's 30 s limit.
    EXPECT_LT(seconds_since(started), 10.0);
    u_end(nullptr, 4, 5, HL_SPEED_38400, &err);
}

// A disk that fills during a download is this computer's failure, and the
// file that was there stays.
TEST_F(HandleTest, ADiskThatFillsIsAPcSideFailure) {
    auto d = device("d");
    Link link = connected(d->link());
    ASSERT_TRUE(link);
    write_bytes(local("big.bin"), {'o', 'l', 'd'});
    // A file-size limit fails the writes as a full disk does (EFBIG).
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int rc = hl_download(link.get(), "BIG.BIN", local("big.bin").c_str());
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(rc, HL_E_PC) << hl_last_error(link.get()).text;
    EXPECT_EQ(hl_last_error(link.get()).sys_errno, EFBIG) << "the write's own errno says why";
    EXPECT_EQ(read_bytes(local("big.bin")), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_TRUE(d->pc_sent_byte("18")) << "the device is told";
}

TEST_F(HandleTest, EachLinkTracesToItsOwnFileWithItsName) {
    auto d = device("d");
    Link link(hl_new(d->link().c_str()));
    ASSERT_TRUE(link);
    const fs::path trace = local("trace.txt");
    ASSERT_EQ(hl_set_trace(link.get(), trace.c_str()), 0);
    ASSERT_EQ(hl_connect(link.get()), 0);
    ASSERT_EQ(hl_disconnect(link.get()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_text(trace);
    ASSERT_FALSE(text.empty());
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind(d->link().string() + " ", 0), 0u) << line;
    }
    // Never written through a symbolic link.
    const fs::path target = local("target.txt");
    write_bytes(target, {'x'});
    fs::create_symlink(target, local("link.txt"));
    EXPECT_EQ(hl_set_trace(link.get(), local("link.txt").c_str()), HL_E_PC);
    EXPECT_EQ(read_bytes(target), (std::vector<std::uint8_t>{'x'}));
}

// The port is left as it was found, and drops its lines when closed.
TEST_F(HandleTest, ThePortsSettingsComeBackAtClose) {
    auto d = device("d");
    const int fd = ::open(d->link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    before.c_lflag |= ICANON | ECHO;
    before.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    ::cfsetospeed(&before, B1200);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);
    {
        Link link = connected(d->link());
        ASSERT_TRUE(link);
        EXPECT_EQ(hl_disconnect(link.get()), 0);
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    ::close(fd);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(::cfgetospeed(&after), B1200);
    EXPECT_NE(after.c_cflag & HUPCL, 0u);
}

// The end command's last ACK may still be on its way when the port is opened
// again: opening must not discard it, or the device waits for it instead of
// saying hello. (On a pseudo-terminal, discarding "our output" at open drops
// what the other side has not read yet.)
TEST_F(HandleTest, ConnectingAgainAtOnceFindsTheDeviceReady) {
    auto d = device("d");
    Link link(hl_new(d->link().c_str()));
    ASSERT_TRUE(link);
    ASSERT_EQ(hl_set_timeouts(link.get(), 0, 3), 0);
    for (int round = 0; round < 12; ++round) {
        ASSERT_EQ(hl_connect(link.get()), 0) << "round " << round << ": " << hl_last_error(link.get()).text;
        unsigned char version[8];
        ASSERT_EQ(hl_version(link.get(), version), 0) << "round " << round;
        ASSERT_EQ(hl_disconnect(link.get()), 0) << "round " << round;
    }
}

// ------------------------------------------------------ a device left linked

// A session that ended without the end command (the program killed, the
// adapter pulled) leaves the device holding its link, and it says no hello:
// the next connection ends that link and reaches it within seconds. So does
// one whose ACK of our hello answer was lost; one that did not take the
// answer says hello again and is answered again.
TEST_F(HandleTest, AConnectReachesADeviceLeftLinked) {
    struct Case {
        const char* what;
        std::vector<std::string> emulator;
        const char* client;  // the session killed before its end; nullptr: none
        const char* first_line;
        int idle_seconds;  // the connection's bound (0: the 60 s hello wait)
    };
    const Case cases[] = {
        {"left linked and idle", {}, "hold", "nego 0", 3},
        {"left in a download", {"--baud", "9600"}, "handle-fetch", "connect 0", 0},
        {"the hello answer's ACK lost", {"--fault", "lose-hello-ack"}, nullptr, nullptr, 0},
        {"the hello answer not taken", {"--fault", "hold-hello-ack*1"}, nullptr, nullptr, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto d = device("d" + std::to_string(++n), c.emulator);
        if (c.client != nullptr) {
            const fs::path fetched = local("fetched" + std::to_string(n));
            Client session(d->link(), c.client, "BIG.BIN", fetched.c_str());
            ASSERT_EQ(session.line(), c.first_line) << c.what;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            session.kill_hard();
        }
        Link link(hl_new(d->link().c_str()));
        ASSERT_TRUE(link);
        ASSERT_EQ(hl_set_timeouts(link.get(), 0, c.idle_seconds), 0);
        const auto started = Clock::now();
        EXPECT_EQ(hl_connect(link.get()), 0) << c.what << ": " << hl_last_error(link.get()).text;
        EXPECT_LT(seconds_since(started), 8.0) << c.what;
        unsigned char version[8];
        EXPECT_EQ(hl_version(link.get(), version), 0) << c.what << ": " << hl_last_error(link.get()).text;
    }
}

// The emulator's device on a terminal the test holds, so that the device
// can restart while the line stays up (an adapter that stays while the
// device reboots): a fresh device on the same flash, saying hello.
class RestartingDevice {
public:
    // restart_when: seen with the device's phase and each piece of the PC's
    // bytes; true restarts the device, and the piece is lost.
    RestartingDevice(const fs::path& flash,
                     std::function<bool(std::string_view phase, const std::vector<std::uint8_t>&)> restart_when)
        : restart_when_(std::move(restart_when)) {
        hl::emu::FlashFs::seed_demo(flash);
        config_.flash_dir = flash;
        device_ = std::make_unique<hl::emu::Device>(config_);
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("pty");
        path_ = ::ptsname(master_);
        // Held open, so that the PC may close and open its end.
        keep_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios raw{};
        ::tcgetattr(keep_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(keep_, TCSANOW, &raw);
        serving_ = std::thread([this] { serve(); });
    }
    ~RestartingDevice() {
        stop_.store(true);
        serving_.join();
        ::close(keep_);
        ::close(master_);
    }
    const std::string& path() const { return path_; }
    bool restarted() const { return restarted_.load(); }

private:
    void serve() {
        const auto started = Clock::now();
        std::vector<std::uint8_t> in(512);
        while (!stop_.load()) {
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, 10);
            const auto now = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
            std::vector<std::uint8_t> out = device_->on_time(now);
            const ssize_t n = ::read(master_, in.data(), in.size());
            if (n > 0) {
                const std::vector<std::uint8_t> piece(in.begin(), in.begin() + n);
                if (!restarted_.load() && restart_when_(device_->phase(), piece)) {
                    device_ = std::make_unique<hl::emu::Device>(config_);
                    restarted_.store(true);
                } else {
                    const auto answer = device_->on_bytes(piece, now);
                    out.insert(out.end(), answer.begin(), answer.end());
                }
            }
            if (!out.empty()) [[maybe_unused]]
                auto w = ::write(master_, out.data(), out.size());
        }
    }

    std::function<bool(std::string_view, const std::vector<std::uint8_t>&)> restart_when_;
    hl::emu::Config config_;
    std::unique_ptr<hl::emu::Device> device_;
    int master_ = -1;
    int keep_ = -1;
    std::string path_;
    std::thread serving_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> restarted_{false};
};

// The device restarts in the middle of a call: its hellos end the call at
// once, with an idle time-out or without, and the next connection
// negotiates afresh.
TEST_F(HandleTest, ADeviceThatRestartsEndsTheCallAtItsFirstHello) {
    struct Case {
        const char* what;
        int idle_seconds;
        std::function<bool(std::string_view, const std::vector<std::uint8_t>&)> restart_when;
        std::function<int(hl_link*)> call;
    };
    const Case cases[] = {
        {"a version request", 3,
         [](std::string_view phase, const std::vector<std::uint8_t>& piece) {
             return phase == "idle" && piece[0] == 7;
         },
         [](hl_link* l) {
             unsigned char version[8];
             return hl_version(l, version);
         }},
        {"a download", 0,
         [acks = 0](std::string_view phase, const std::vector<std::uint8_t>&) mutable {
             return phase == "sending" && ++acks == 20;
         },
         [this](hl_link* l) { return hl_download(l, "BIG.BIN", local("big.bin").c_str()); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        RestartingDevice d(work_.path() / ("flash" + std::to_string(++n)), c.restart_when);
        Link link(hl_new(d.path().c_str()));
        ASSERT_TRUE(link);
        ASSERT_EQ(hl_set_timeouts(link.get(), 0, c.idle_seconds), 0);
        ASSERT_EQ(hl_connect(link.get()), 0) << c.what << ": " << hl_last_error(link.get()).text;
        const auto started = Clock::now();
        EXPECT_EQ(c.call(link.get()), HL_E_LINK) << c.what;
        EXPECT_TRUE(d.restarted()) << c.what;
        EXPECT_LT(seconds_since(started), 2.0) << c.what;
        EXPECT_STREQ(hl_last_error(link.get()).text, "the device restarted") << c.what;
        EXPECT_FALSE(hl_is_connected(link.get())) << c.what;
        EXPECT_EQ(hl_connect(link.get()), 0) << c.what << ": " << hl_last_error(link.get()).text;
        unsigned char version[8];
        EXPECT_EQ(hl_version(link.get(), version), 0) << c.what << ": " << hl_last_error(link.get()).text;
    }
}

// With an idle time-out the whole negotiation, its recovery included, is
// bounded by it: no device, no hello, an answer in about that time.
TEST_F(HandleTest, TheIdleTimeOutBoundsTheNegotiation) {
    auto d = device("d", {"--fault", "silent"});
    Link link(hl_new(d->link().c_str()));
    ASSERT_TRUE(link);
    ASSERT_EQ(hl_set_timeouts(link.get(), 0, 3), 0);
    const auto started = Clock::now();
    EXPECT_EQ(hl_connect(link.get()), HL_E_TIMED_OUT);
    const double took = seconds_since(started);
    EXPECT_GT(took, 2.4);
    EXPECT_LT(took, 4.5);
    EXPECT_FALSE(hl_is_connected(link.get()));
}

// ------------------------------------------------------ backup and restore

struct Items {
    std::vector<std::string> lines;
    int transfers = 0;
    static int record(void* context, const hl_sync_item* item) {
        auto* self = static_cast<Items*>(context);
        self->lines.emplace_back(item->line);
        if (!item->is_folder && (item->kind == HL_SYNC_NEW || item->kind == HL_SYNC_CHANGED)) ++self->transfers;
        return 0;
    }
};

// Every file of a folder tree, with its bytes and its modification time.
std::map<std::string, std::pair<std::vector<std::uint8_t>, std::time_t>> tree_of(const fs::path& root) {
    std::map<std::string, std::pair<std::vector<std::uint8_t>, std::time_t>> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string name = fs::relative(e.path(), root).string();
        if (name.rfind(".hostlink", 0) == 0) continue;
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        files[name] = {read_bytes(e.path()), st.st_mtime};
    }
    return files;
}

TEST_F(HandleTest, BackupThenRestoreOntoAFormattedDevice) {
    auto d = device("d");
    Link link = connected(d->link());
    ASSERT_TRUE(link);
    const fs::path backup = local("backup");
    Items first;
    hl_sync_summary summary{};
    ASSERT_EQ(hl_backup(link.get(), backup.c_str(), nullptr, nullptr, &Items::record, &first, &summary), 0)
        << summary.text;
    EXPECT_EQ(tree_of(backup), tree_of(d->flash()));
    EXPECT_GT(first.transfers, 30);

    // Only what changed moves the second time.
    write_bytes(d->flash() / "LOGS" / "LOG02.TXT", {'n', 'e', 'w'});
    Items second;
    ASSERT_EQ(hl_backup(link.get(), backup.c_str(), nullptr, nullptr, &Items::record, &second, nullptr), 0);
    EXPECT_EQ(second.transfers, 1);
    EXPECT_EQ(read_bytes(backup / "LOGS" / "LOG02.TXT"), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(hl_verify(link.get(), backup.c_str(), nullptr, nullptr, nullptr, nullptr), 0);

    // Formatted, then restored: the same tree, dates included.
    ASSERT_EQ(hl_format(link.get(), 1, nullptr), 0) << hl_last_error(link.get()).text;
    ASSERT_TRUE(tree_of(d->flash()).empty());
    Items restored;
    ASSERT_EQ(hl_restore(link.get(), backup.c_str(), nullptr, nullptr, &Items::record, &restored, &summary), 0)
        << summary.text;
    EXPECT_EQ(tree_of(d->flash()), tree_of(backup));
}

// A backup stopped by a lost line leaves what it copied whole and its
// manifest true; run again, it finishes the job.
TEST_F(HandleTest, ABackupCutShortIsFinishedByTheNextRun) {
    auto d = device("d", {"--baud", "38400"});
    Link link = connected(d->link());
    ASSERT_TRUE(link);
    const fs::path backup = local("backup");
    struct Cut {
        Emulator* device;
        int files = 0;
        static int count(void* context, const hl_sync_item* item) {
            auto* self = static_cast<Cut*>(context);
            const bool copied = item->kind == HL_SYNC_NEW && !item->is_folder && item->state == HL_SYNC_DONE;
            if (copied && ++self->files == 5) self->device->kill_now();
            return 0;
        }
    } cut{d.get()};
    hl_sync_summary summary{};
    EXPECT_EQ(hl_backup(link.get(), backup.c_str(), nullptr, nullptr, &Cut::count, &cut, &summary), HL_E_LINK);
    EXPECT_EQ(hl_verify(nullptr, backup.c_str(), nullptr, nullptr, nullptr, nullptr), 0) << "what is there is whole";

    auto again = device("d");
    ASSERT_EQ(hl_connect(link.get()), 0) << hl_last_error(link.get()).text;
    Items rest;
    ASSERT_EQ(hl_backup(link.get(), backup.c_str(), nullptr, nullptr, &Items::record, &rest, &summary), 0)
        << summary.text;
    EXPECT_EQ(tree_of(backup), tree_of(again->flash()));
    // The files of the first run are not fetched again.
    EXPECT_EQ(rest.transfers + cut.files, static_cast<int>(tree_of(again->flash()).size()));
}

}  // namespace
}  // namespace posixtest
