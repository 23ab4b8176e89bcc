#include "pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "wire_log.h"

namespace hl::emu {

namespace {

using Clock = std::chrono::steady_clock;

// Output nobody reads is dropped beyond this, rather than growing for ever.
constexpr std::size_t kPendingLimit = 1 << 20;
// The longest single wait, so a stop is never missed for long.
constexpr int kLongestWaitMs = 60000;
constexpr std::size_t kReadChunk = 4096;

speed_t speed_of(uint64_t baud) {
    switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B38400;
    }
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

struct PtyServer::Impl {
    std::unique_ptr<Device> device;
    std::string slave_name;
    int master = -1;
    int slave = -1;
    int wake_read = -1;
    int wake_write = -1;
    std::atomic<bool> stop{false};
    WireLog wire;
    Clock::time_point start = Clock::now();

    // Output waiting for the line; with a baud rate it leaves at baud/10 bytes/s.
    std::vector<uint8_t> pending;
    std::size_t pending_at = 0;
    uint64_t byte_us = 0;
    uint64_t next_byte_us = 0;

    ~Impl() {
        for (int fd : {slave, master, wake_read, wake_write})
            if (fd >= 0) close(fd);
    }

    uint64_t now_us() const {
        const auto since = Clock::now() - start;
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
    }
    uint64_t now_ms() const { return now_us() / 1000; }

    void open_terminal(uint64_t baud) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) fail("posix_openpt");
        char name[256];
        if (ptsname_r(master, name, sizeof name) != 0) fail("ptsname_r");
        slave_name = name;
        // Keeping a slave descriptor of our own means the PC's closes never
        // leave the master without a peer (no EIO, no hang-up).
        slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) fail("open " + slave_name);
        termios tio{};
        if (tcgetattr(slave, &tio) == 0) {
            cfmakeraw(&tio);
            cfsetspeed(&tio, speed_of(baud));
            tcsetattr(slave, TCSANOW, &tio);
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fail("pipe");
        wake_read = fds[0];
        wake_write = fds[1];
        byte_us = baud ? 10000000 / baud : 0;
    }

    void queue(const std::vector<uint8_t>& bytes) {
        if (bytes.empty()) return;
        if (pending_at == pending.size()) {
            pending.clear();
            pending_at = 0;
            if (byte_us && next_byte_us < now_us()) next_byte_us = now_us();
        }
        if (pending.size() - pending_at + bytes.size() > kPendingLimit) return;
        pending.insert(pending.end(), bytes.begin(), bytes.end());
    }

    void flush() {
        while (pending_at < pending.size()) {
            std::size_t n = pending.size() - pending_at;
            if (byte_us) {
                const uint64_t t = now_us();
                if (t < next_byte_us) return;
                n = std::min<std::size_t>(n, (t - next_byte_us) / byte_us + 1);
            }
            const ssize_t w = write(master, pending.data() + pending_at, n);
            if (w <= 0) return;  // EAGAIN: wait for POLLOUT
            wire.dev(now_ms(), std::span<const uint8_t>(pending.data() + pending_at, static_cast<std::size_t>(w)));
            pending_at += static_cast<std::size_t>(w);
            if (byte_us) next_byte_us += static_cast<uint64_t>(w) * byte_us;
        }
    }

    int wait_ms() const {
        int timeout = -1;
        if (auto d = device->next_deadline_ms()) {
            const uint64_t n = now_ms();
            timeout = *d > n ? static_cast<int>(std::min<uint64_t>(*d - n, kLongestWaitMs)) : 0;
        }
        if (pending_at < pending.size() && byte_us && next_byte_us > now_us()) {
            const int pace = static_cast<int>((next_byte_us - now_us() + 999) / 1000);
            timeout = timeout < 0 ? pace : std::min(timeout, pace);
        }
        return timeout;
    }

    void serve(const sigset_t* poll_mask) {
        std::vector<uint8_t> buf(kReadChunk);
        while (!stop.load()) {
            queue(device->on_time(now_ms()));
            flush();

            const int timeout = wait_ms();
            short events = POLLIN;
            if (pending_at < pending.size() && !(byte_us && next_byte_us > now_us())) events |= POLLOUT;
            pollfd pfd[2] = {{master, events, 0}, {wake_read, POLLIN, 0}};
            timespec ts{};
            if (timeout >= 0) {
                ts.tv_sec = timeout / 1000;
                ts.tv_nsec = static_cast<long>(timeout % 1000) * 1000000L;
            }
            const int r = ppoll(pfd, 2, timeout >= 0 ? &ts : nullptr, poll_mask);
            if (r < 0) {
                if (errno == EINTR) continue;
                fail("poll");
            }
            if (r > 0 && (pfd[0].revents & POLLIN)) {
                const ssize_t n = read(master, buf.data(), buf.size());
                if (n > 0) {
                    const auto in = std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n));
                    const uint64_t t = now_ms();
                    wire.pc(t, in);
                    queue(device->on_bytes(in, t));
                }
            }
            flush();
        }
    }
};

PtyServer::PtyServer(Config config, PtyOptions options) : impl_(std::make_unique<Impl>()) {
    if (!options.wire_log_path.empty() && !impl_->wire.open(options.wire_log_path))
        throw std::runtime_error("cannot open " + options.wire_log_path);
    impl_->open_terminal(options.baud);
    impl_->device = std::make_unique<Device>(std::move(config));
}

PtyServer::~PtyServer() = default;

const std::string& PtyServer::slave_path() const { return impl_->slave_name; }

void PtyServer::serve(const sigset_t* poll_mask) { impl_->serve(poll_mask); }

void PtyServer::request_stop() {
    impl_->stop.store(true);
    const char wake = 1;
    [[maybe_unused]] const ssize_t ignored = write(impl_->wake_write, &wake, 1);
}

const Device& PtyServer::device() const { return *impl_->device; }

}  // namespace hl::emu
