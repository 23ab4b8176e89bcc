#include "pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "wire_log.h"
#include "xmodem_peer.h"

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

// Lateness of a paced line's bursts, in microseconds.
struct Lateness {
    uint64_t count = 0, sum = 0, max = 0;
    void add(uint64_t us) {
        ++count;
        sum += us;
        max = std::max(max, us);
    }
    std::string text() const {
        return std::to_string(count) + " bursts, " + std::to_string(count ? sum / count : 0) + " us late on average, " +
               std::to_string(max) + " us at most";
    }
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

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

    // The line. With a baud rate the device's output leaves at baud/10
    // bytes/s; with pace_in too, the PC's bytes reach the device only when
    // their 10 bits have passed, and so do the device's at the PC (each byte
    // is written when its last bit would arrive). Times are kept in
    // microseconds and the waits are exact to them, so the rig adds as little
    // as it can to each block.
    std::vector<uint8_t> pending;
    std::size_t pending_at = 0;
    uint64_t byte_us = 0;
    uint64_t next_byte_us = 0;
    bool pace_in = false;
    std::deque<std::pair<uint64_t, uint8_t>> arriving;  // PC bytes on the line: when they arrive
    uint64_t in_free_us = 0;
    // How late the paced line delivers the last byte of each burst, either
    // way: the rig's own share of the time per block.
    Lateness out_late, in_late;

    // The outside XMODEM peer of the running data phase, and the PC's bytes
    // that came after its phase ended on the line.
    std::filesystem::path peer_dir;
    bool quiet_peer = false;
    std::unique_ptr<XmodemPeer> peer;
    uint64_t peer_over_ms = 0;
    std::vector<uint8_t> held;
    std::vector<uint8_t> peer_tail;  // the peer's output from its last answer on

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
            const uint64_t t = now_us();
            if (byte_us && next_byte_us < t) next_byte_us = pace_in ? t + byte_us : t;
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
            if (byte_us) {
                next_byte_us += static_cast<uint64_t>(w) * byte_us;
                // The last byte of a burst (a block, an answer): how late it left.
                if (pending_at == pending.size()) out_late.add(now_us() - (next_byte_us - byte_us));
            }
        }
    }

    void to_peer(std::span<const uint8_t> in) {
        std::vector<uint8_t> mine;
        for (uint8_t b : in) {
            if (!held.empty() || !peer->watch().pc_byte(b))
                held.push_back(b);
            else
                mine.push_back(b);
        }
        peer->send(mine);
        if (peer->watch().over() && !peer_over_ms) peer_over_ms = now_ms();
    }

    void start_peer() {
        auto h = device->take_hand_over();
        if (!h) return;
        try {
            peer = std::make_unique<XmodemPeer>(*h, peer_dir, quiet_peer);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "hl-emulator: %s\n", e.what());
            device->end_hand_over(false, {}, now_ms());
            return;
        }
        peer_over_ms = 0;
        held.clear();
        peer_tail.clear();
        to_peer(h->early);
    }

    // The PC's bytes as they reach the device (or its outside peer).
    void deliver(std::span<const uint8_t> in) {
        const uint64_t t = now_ms();
        wire.pc(t, in);
        if (peer) {
            to_peer(in);
            return;
        }
        queue(device->on_bytes(in, t));
        if (!peer_dir.empty()) start_peer();
    }

    void end_peer() {
        std::vector<uint8_t> received;
        const bool ok = peer->finish(received);
        peer.reset();
        device->end_hand_over(ok, received, now_ms());
        queue(peer_tail);
        peer_tail.clear();
        std::vector<uint8_t> rest;
        rest.swap(held);
        if (!rest.empty()) {
            queue(device->on_bytes(rest, now_ms()));
            if (!peer_dir.empty()) start_peer();
        }
    }

    void read_peer() {
        std::vector<uint8_t> got(kReadChunk);
        const ssize_t n = read(peer->output_fd(), got.data(), got.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            end_peer();
            return;
        }
        got.resize(static_cast<std::size_t>(n));
        const bool was_over = peer->watch().over();
        std::size_t now_out = 0;
        for (; now_out < got.size() && !peer->watch().over(); ++now_out) peer->watch().peer_byte(got[now_out]);
        if (!was_over && peer->watch().over()) {
            // The peer's last answer (the ACK of the EOT) waits until the peer
            // has left and the device has stored what it received, as the
            // device itself stores before it answers.
            --now_out;
            peer_over_ms = now_ms();
        }
        queue(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(now_out)));
        peer_tail.insert(peer_tail.end(), got.begin() + static_cast<std::ptrdiff_t>(now_out), got.end());
    }

    void end_overstaying_peer() {
        if (peer && peer_over_ms && now_ms() > peer_over_ms + XmodemPeer::kExitGraceMs) {
            peer->terminate();
            peer_over_ms = now_ms();
        }
    }

    // PC bytes read from the terminal: at once, or on a paced line when
    // their last bit has passed.
    void receive(std::span<const uint8_t> in) {
        if (!pace_in) {
            deliver(in);
            return;
        }
        const uint64_t t = now_us();
        for (uint8_t b : in) {
            in_free_us = std::max(in_free_us, t) + byte_us;
            arriving.emplace_back(in_free_us, b);
        }
    }

    void take_arrivals() {
        std::vector<uint8_t> in;
        const uint64_t t = now_us();
        uint64_t due = 0;
        while (!arriving.empty() && arriving.front().first <= t) {
            due = arriving.front().first;
            in.push_back(arriving.front().second);
            arriving.pop_front();
        }
        if (in.empty()) return;
        if (arriving.empty()) in_late.add(t - due);
        deliver(in);
    }

    // The next wake-up, in microseconds (-1: none).
    int64_t wait_us() const {
        int64_t timeout = -1;
        auto wake_by = [&](int64_t us) { timeout = timeout < 0 ? us : std::min(timeout, us); };
        if (!peer) {
            if (auto d = device->next_deadline_ms()) {
                const uint64_t n = now_ms();
                wake_by(*d > n ? static_cast<int64_t>(std::min<uint64_t>(*d - n, kLongestWaitMs)) * 1000 : 0);
            }
        } else if (peer_over_ms) {
            wake_by(static_cast<int64_t>(XmodemPeer::kExitGraceMs) * 1000);
        }
        if (!arriving.empty()) {
            const uint64_t t = now_us();
            wake_by(arriving.front().first > t ? static_cast<int64_t>(arriving.front().first - t) : 0);
        }
        if (pending_at < pending.size() && byte_us) {
            const uint64_t t = now_us();
            if (next_byte_us > t) wake_by(static_cast<int64_t>(next_byte_us - t));
        }
        return timeout;
    }

    void serve(const sigset_t* poll_mask) {
        std::vector<uint8_t> buf(kReadChunk);
        while (!stop.load()) {
            if (!peer) queue(device->on_time(now_ms()));
            take_arrivals();
            flush();
            end_overstaying_peer();

            const int64_t timeout = wait_us();
            short events = POLLIN;
            if (pending_at < pending.size() && !(byte_us && next_byte_us > now_us())) events |= POLLOUT;
            // A negative descriptor is skipped by poll: no peer, no wait on it.
            pollfd pfd[3] = {{master, events, 0}, {wake_read, POLLIN, 0}, {peer ? peer->output_fd() : -1, POLLIN, 0}};
            timespec ts{};
            if (timeout >= 0) {
                ts.tv_sec = timeout / 1000000;
                ts.tv_nsec = static_cast<long>(timeout % 1000000) * 1000L;
            }
            const int r = ppoll(pfd, 3, timeout >= 0 ? &ts : nullptr, poll_mask);
            if (r < 0) {
                if (errno == EINTR) continue;
                fail("poll");
            }
            if (r > 0 && (pfd[0].revents & POLLIN)) {
                const ssize_t n = read(master, buf.data(), buf.size());
                if (n > 0) receive(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
            }
            if (peer && r > 0 && (pfd[2].revents & (POLLIN | POLLHUP | POLLERR))) read_peer();
            take_arrivals();
            flush();
        }
        peer.reset();
    }
};

PtyServer::PtyServer(Config config, PtyOptions options) : impl_(std::make_unique<Impl>()) {
    if (!options.wire_log_path.empty() && !impl_->wire.open(options.wire_log_path))
        throw std::runtime_error("cannot open " + options.wire_log_path);
    impl_->open_terminal(options.baud);
    impl_->pace_in = options.pace_pc && impl_->byte_us;
    impl_->peer_dir = std::move(options.xmodem_peer_dir);
    impl_->quiet_peer = options.quiet_peer;
    if (!impl_->peer_dir.empty()) config.hand_over_data_phase = true;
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

std::string PtyServer::pacing_report() const {
    if (!impl_->pace_in) return {};
    return "device->PC " + impl_->out_late.text() + "; PC->device " + impl_->in_late.text();
}

}  // namespace hl::emu
