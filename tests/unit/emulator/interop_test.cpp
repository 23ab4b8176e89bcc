// The emulator against real peers: its XMODEM ends against lrzsz's rx and
// sx, and the hl-emulator program through its pseudo-terminal. These run
// real processes, each bounded by a deadline and killed by pid at the end.
#include "pc_side.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "emulator/child_process.h"
#include "emulator/xmodem.h"

namespace emutest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Connects the emulator to other processes over pipes or a pseudo-terminal and times everything
// with this steady clock. For the XMODEM tests, drive passes bytes between a sender or receiver
// object and a child until the object is no longer running, and the exit status and the data show
// whether both ends agreed. The program tests start the emulator itself, wait for its ready line,
// talk to it through the link and then check its exit and what it left behind. Child ends the
// process and closes the descriptors even when a test stops early.
uint64_t ms_since(Clock::time_point t0) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// One Child must own a given pid and its descriptors, since the destructor kills the process and
// closes them. A second holder would lose its child when the first goes out of scope.
struct Child {
    pid_t pid = -1;
    int to = -1;    // its standard input
    int from = -1;  // its standard output

    ~Child() { stop(); }
    // Waits up to `ms` for the child to leave, then kills it; returns its exit status.
    int stop(uint64_t ms = 0) {
        int status = -1;
        if (pid > 0) {
            const auto t0 = Clock::now();
            // WNOHANG gives 0 while the child still runs. With ms at 0, as in the destructor, the
            // first such answer leads straight to the kill.
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (ms_since(t0) >= ms) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                poll(nullptr, 0, 10);
            }
            // Keeps a second call from signalling a pid that the system may have given to another
            // process.
            pid = -1;
        }
        if (to >= 0) close(to);
        if (from >= 0) close(from);
        to = from = -1;
        // The raw wait status, or -1 without a child. A child that had to be killed fails
        // WIFEXITED in the tests.
        return status;
    }
};

Child spawn(const std::vector<std::string>& argv, const fs::path& cwd) {
    const hl::emu::PipedChild piped = hl::emu::spawn_piped(argv, cwd, true);
    Child c;
    c.pid = piped.pid;
    c.to = piped.to;
    c.from = piped.from;
    return c;
}

void write_all(int fd, const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = write(fd, b.data() + done, b.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Runs one of the emulator's XMODEM ends against the child's line until it
// finishes or `limit_ms` passes.
template <class End>
void drive(End& end, Child& child, uint64_t limit_ms) {
    // Times passed to the end count from here, which matches the 0 given to the sender's
    // constructor and to receiver.start.
    const auto t0 = Clock::now();
    Bytes buf(4096);
    while (end.status() == hl::emu::TransferStatus::Running && ms_since(t0) < limit_ms) {
        Bytes out;
        end.on_time(ms_since(t0), out);
        write_all(child.to, out);
        pollfd p{child.from, POLLIN, 0};
        // The 50 ms limit brings the loop back to on_time while the peer is silent, so that
        // timeouts in the end can run.
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(child.from, buf.data(), buf.size());
        if (n <= 0) break;
        out.clear();
        for (ssize_t i = 0; i < n; ++i) end.on_byte(buf[static_cast<std::size_t>(i)], ms_since(t0), out);
        // Written before the status is looked at again, so the last answer, such as the ACK of the
        // EOT, still reaches the peer.
        write_all(child.to, out);
    }
}

bool have(const char* path) { return access(path, X_OK) == 0; }

TEST(XmodemInterop, DeviceSenderAgainstRx) {
    if (!have("/usr/bin/rx")) GTEST_SKIP() << "lrzsz is not installed";
    TempDir dir;
    // Plain XMODEM carries no file length, so rx would keep the fill of a partly used block; a
    // multiple of 128 has no fill.
    const Bytes data = pattern(300 * 128);  // block numbers wrap past 255
    hl::emu::XmodemSender sender(data, {}, 0);
    Child rx = spawn({"/usr/bin/rx", "--xmodem", "--binary", "--quiet", "got.bin"}, dir.path());
    drive(sender, rx, 10000);
    EXPECT_EQ(sender.status(), hl::emu::TransferStatus::Done) << sender.outcome();
    const int status = rx.stop(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(dir.path() / "got.bin"), data);
}

TEST(XmodemInterop, DeviceReceiverAgainstSx) {
    if (!have("/usr/bin/sx")) GTEST_SKIP() << "lrzsz is not installed";
    TempDir dir;
    // Here the receiver is told the size, so the last block may hold 77 file bytes and have its
    // fill cut off.
    const Bytes data = pattern(300 * 128 + 77, 5);
    write_file(dir.path() / "send.bin", data);
    hl::emu::XmodemReceiver receiver(static_cast<uint32_t>(data.size()), {});
    Child sx = spawn({"/usr/bin/sx", "--xmodem", "--binary", "--quiet", "send.bin"}, dir.path());
    Bytes start;
    receiver.start(0, start);
    write_all(sx.to, start);
    drive(receiver, sx, 10000);
    EXPECT_EQ(receiver.status(), hl::emu::TransferStatus::Done) << receiver.outcome();
    const int status = sx.stop(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(receiver.data(), data);
}

// Reads from fd until `want` bytes have come or the deadline passes.
Bytes read_some(int fd, std::size_t want, uint64_t limit_ms) {
    Bytes got;
    const auto t0 = Clock::now();
    uint8_t buf[512];
    while (got.size() < want && ms_since(t0) < limit_ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        // Asking for no more than is missing leaves later bytes on the line for the next call.
        const ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

TEST(EmulatorProgram, ServesThePseudoTerminalAndCleansUp) {
    TempDir dir;
    const fs::path link = dir.path() / "ttyDEV";
    const fs::path log = dir.path() / "wire.log";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    Child emu;
    emu.pid = fork();
    if (emu.pid == 0) {
        dup2(out[1], 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execl(HL_EMULATOR_EXE, HL_EMULATOR_EXE, "--link", link.c_str(), "--flash", (dir.path() / "flash").c_str(),
              "--wire-log", log.c_str(), "--hello-answer", "LNK", "--hello-interval-ms", "50", "--seed-demo", "--fault",
              "status:9@2,badsum@99", static_cast<char*>(nullptr));
        // Reached if exec fails. _exit keeps this copy of the test process from running its exit
        // handlers.
        _exit(127);
    }
    // With this copy of the write end closed, the child's exit shows up as end of file instead of
    // a wait for the deadline.
    close(out[1]);
    emu.from = out[0];

    std::string line;
    for (Bytes c = read_some(emu.from, 1, 5000); !c.empty() && c[0] != '\n'; c = read_some(emu.from, 1, 5000))
        line.push_back(static_cast<char>(c[0]));
    ASSERT_EQ(line.rfind("READY /dev/pts/", 0), 0u) << line;
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(dir.path() / "flash" / "LOGS" / "LOG23.TXT"));

    // Twice: a close by the PC must not disturb the emulator.
    for (int round = 0; round < 2; ++round) {
        const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios tio{};
        tcgetattr(fd, &tio);
        // In its usual mode a terminal turns 0x0D into 0x0A and echoes input, which would spoil
        // the binary exchange.
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
        // Drops hellos that came before raw mode was set; a fresh one follows, as the interval is
        // 50 ms.
        tcflush(fd, TCIFLUSH);
        EXPECT_EQ(read_some(fd, 2, 3000), (Bytes{0x0D, 0x0A}));
        write_all(fd, cat(Bytes{0x14, 0x12}, bytes("LNK")));
        Bytes got;
        // More hellos may stand before the ACK, so up to ten bytes are read singly until it comes.
        for (int i = 0; i < 10 && (got.empty() || got.back() != ACK); ++i) {
            const Bytes more = read_some(fd, 1, 1000);
            got.insert(got.end(), more.begin(), more.end());
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), ACK);
        write_all(fd, request(2, "HELLO.TXT"));
        EXPECT_EQ(read_some(fd, 8, 3000), cat(Bytes{ACK}, response(2, 0, 9)));
        write_all(fd, Bytes{ACK});
        write_all(fd, request(0));
        EXPECT_EQ(read_some(fd, 8, 3000), cat(Bytes{ACK}, response(0, 0, 0)));
        write_all(fd, Bytes{ACK});
        close(fd);
    }

    kill(emu.pid, SIGTERM);
    const int status = emu.stop(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // symlink_status looks at the link itself; a plain exists would follow it and report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    const std::string wire = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    EXPECT_NE(wire.find(" PC 14 12 4C 4E 4B\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find(" DEV 06\n"), std::string::npos);
    // Request 0 on the wire: length 4, then 0xFB as the complement of the sum 4. The direction is
    // left out of the search because the ACK sent just before may share the line.
    EXPECT_NE(wire.find("00 00 04 00 FB\n"), std::string::npos);
}

TEST(EmulatorProgram, RefusesABadFault) {
    TempDir dir;
    Child emu = spawn({HL_EMULATOR_EXE, "--link", (dir.path() / "l").string(), "--flash", (dir.path() / "f").string(),
                       "--fault", "nosuch"},
                      dir.path());
    const int status = emu.stop(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "l")));
}

}  // namespace
}  // namespace emutest
