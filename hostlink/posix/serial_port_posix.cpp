#include "hostlink/posix/serial_port_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "hostlink/posix/port_paths_posix.h"
#include "hostlink/posix/wait_posix.h"
#include "hostlink/protocol/adapter_lines.h"
#include "hostlink/protocol/line_speed.h"

namespace hostlink::posix {

namespace {

// A write that the line does not take within its time at the configured
// rate plus this is given up: flow control held by a silent peer must not
// hold the exchange for ever.
constexpr int kWriteGraceMs = 1000;
constexpr std::uint32_t kSlowestBaud = 300;
// How often the wait for the previous write looks at the transmit queue.
constexpr unsigned kDrainPollMs = 1;

speed_t speed_constant(std::uint32_t baud) {
    switch (baud) {
        case 38400: return B38400;
        case 19200: return B19200;
        case 4800: return B4800;
        case 2400: return B2400;
        case 1200: return B1200;
        case 600: return B600;
        case 300: return B300;
        default: return B9600;
    }
}

bool has(int status, int line) { return (status & line) != 0; }

// Asks the driver to hand over received bytes at once rather than after its
// own batching delay. Not every driver allows it; nothing depends on it.
void request_low_latency(int fd) {
#if defined(__linux__)
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
#else
    (void)fd;
#endif
}

ModemInputs modem_inputs(int status) {
    return ModemInputs{has(status, TIOCM_CTS), has(status, TIOCM_DSR), has(status, TIOCM_RNG), has(status, TIOCM_CAR)};
}

}  // namespace

// The adapter sequences' primitives on the open descriptor. The kernel's
// sleep is fine-grained enough for the 1 ms pulses, so the timed steps need
// no higher priority.
class SerialPort::TtyLines final : public ModemLines {
public:
    explicit TtyLines(SerialPort& port) : port_(port) {}
    void set_dtr(bool on) override { port_.set_lines(TIOCM_DTR, on); }
    void set_rts(bool on) override { port_.set_lines(TIOCM_RTS, on); }
    ModemInputs read_inputs() override {
        int status = 0;
        port_.modem_status(status);
        return modem_inputs(status);
    }
    void wait_ms(unsigned ms) override { delay_ms(ms); }
    void write_byte(std::uint8_t byte) override { port_.write_all({&byte, 1}); }
    bool set_baud(std::uint32_t baud) override { return port_.set_line_speed(baud); }

private:
    SerialPort& port_;
};

void delay_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

SerialPort::~SerialPort() {
    if (is_open()) close_port();
}

void SerialPort::set_speed_code(std::int32_t speed_code) {
    settings_ = PortSettings{};
    settings_.baud = baud_for_speed_code(speed_code);
}

bool SerialPort::refuse(OpenFailure why, int error) {
    open_failure_ = why;
    open_errno_ = error;
    owner_lock_.unlock();
    return false;
}

// The lock file keeps out other processes of this library from the moment
// of opening (before the device is touched, so nobody else's open raises
// the lines under us); TIOCEXCL and flock on the descriptor keep out other
// programs that honour them.
bool SerialPort::claim_device() {
    if (const std::optional<std::string> lock = port_lock_path(path_)) {
        if (!owner_lock_.try_lock(*lock)) return refuse(OpenFailure::Busy, EBUSY);
    }
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return refuse(error == EBUSY ? OpenFailure::Busy : OpenFailure::Unopenable, error);
    }
    // A plain file or a folder named by mistake is never written to.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || ::tcgetattr(fd, &saved_settings_) != 0) {
        ::close(fd);
        return refuse(OpenFailure::NotSerialPort, ENOTTY);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return refuse(OpenFailure::Busy, EBUSY);
    }
    ::ioctl(fd, TIOCEXCL);
    fd_ = fd;
    open_failure_ = OpenFailure::None;
    open_errno_ = 0;
    return true;
}

bool SerialPort::open_port() {
    if (is_open()) return true;
    if (!claim_device()) return false;
    // Input only: on a pseudo-terminal, flushing our output discards what the
    // other side has not read yet, such as the last ACK of a link just ended.
    ::tcflush(fd_, TCIFLUSH);
    // The port counts as open from here, whatever the set-up makes of it.
    configure_port();
    return true;
}

bool SerialPort::modem_status(int& bits) const {
    bits = 0;
    return ::ioctl(fd_, TIOCMGET, &bits) == 0;
}

void SerialPort::set_lines(int bits, bool on) { ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits); }

bool SerialPort::set_line_speed(std::uint32_t baud) {
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) return false;
    ::cfsetispeed(&tio, speed_constant(baud));
    ::cfsetospeed(&tio, speed_constant(baud));
    return ::tcsetattr(fd_, TCSANOW, &tio) == 0;
}

void SerialPort::configure_port() {
    // Raw 8N1 before anything is sent, so that the adapter's control bytes
    // leave unchanged.
    termios tio{};
    ::tcgetattr(fd_, &tio);
    const bool had_rtscts = (tio.c_cflag & CRTSCTS) != 0;
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    // Reads never wait (the descriptor is non-blocking); with VMIN 1 an empty
    // queue reads as EAGAIN, not as an end of file.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(fd_, TCSANOW, &tio);
    request_low_latency(fd_);

    TtyLines lines(*this);
    int initial = 0;
    // A line without modem-control lines (a pseudo-terminal) answers
    // TIOCMGET with an error: nothing can be detected and the line is used
    // as it is, as when Windows finds a line on but nothing looped back.
    adapter_ = modem_status(initial) ? detect_adapter(lines, modem_inputs(initial)) : AdapterKind::UnknownAdapter;

    const std::uint8_t flags = settings_.flow_flags;
    int lines_on = 0;
    int lines_off = 0;
    switch (adapter_) {
        case AdapterKind::HandshakeAdapter:
            // termios has hardware handshake on RTS/CTS only; DTR stays on.
            if (flags & kFlowRtsCts) tio.c_cflag |= CRTSCTS;
            lines_on = TIOCM_DTR | ((flags & kFlowRtsCts) ? 0 : TIOCM_RTS);
            break;
        case AdapterKind::PulseSpeedAdapter:
            switch_adapter_speed(lines, settings_.baud);
            lines_on = TIOCM_DTR | TIOCM_RTS;
            break;
        case AdapterKind::LevelSpeedAdapter:
            if (const auto levels = level_adapter_lines(settings_.baud)) {
                (levels->dtr ? lines_on : lines_off) |= TIOCM_DTR;
                (levels->rts ? lines_on : lines_off) |= TIOCM_RTS;
            }
            break;
        case AdapterKind::UnknownAdapter:
            if (had_rtscts) tio.c_cflag |= CRTSCTS;
            break;
    }
    if (flags & kFlowXonXoff) tio.c_iflag |= IXON | IXOFF;
    ::cfsetispeed(&tio, speed_constant(settings_.baud));
    ::cfsetospeed(&tio, speed_constant(settings_.baud));
    ::tcsetattr(fd_, TCSANOW, &tio);
    if (lines_on != 0) set_lines(lines_on, true);
    if (lines_off != 0) set_lines(lines_off, false);
    line_baud_ = settings_.baud;
}

void SerialPort::close_port() {
    if (fd_ >= 0) {
        // The last thing written is usually the ACK of the end command's
        // answer: let it leave before the line goes down. Discarding it
        // would leave the device waiting for it before it says hello again.
        finish_previous_write();
        set_lines(TIOCM_DTR | TIOCM_RTS, false);
        ::tcflush(fd_, TCIFLUSH);
        // The port as we found it, but with the lines dropped at the last
        // close, so that an adapter left powered from them resets.
        saved_settings_.c_cflag |= HUPCL;
        ::tcsetattr(fd_, TCSANOW, &saved_settings_);
        // The exclusive flag belongs to the terminal, not to this descriptor:
        // where someone else keeps the line open (a pseudo-terminal's
        // master), it would outlive us and lock out the next user.
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        fd_ = -1;
    }
    owner_lock_.unlock();
}

void SerialPort::purge_receive() {
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
}

// ------------------------------------------------------------------- reads

ReadResult SerialPort::read_bytes(std::span<std::uint8_t> into, int timeout_ms) {
    pollfd fds[2]{};
    nfds_t count = 0;
    const int wake = cancel_ != nullptr ? cancel_->wake_fd() : -1;
    if (wake >= 0) fds[count++] = pollfd{wake, POLLIN, 0};
    const bool watch_port = !into.empty() && is_open();
    const nfds_t port_slot = count;
    if (watch_port) fds[count++] = pollfd{fd_, POLLIN, 0};

    if (wait_for(fds, count, timeout_ms) <= 0) return {};
    // The pipe only wakes the loop; the signal's count says whether to cancel.
    if (wake >= 0 && (fds[0].revents & POLLIN)) cancel_->drain();
    if (!watch_port) return {};
    const short ev = fds[port_slot].revents;
    ReadResult r = (ev & POLLIN) ? read_available(into) : ReadResult{};
    // Bytes that came before a hang-up are all read first.
    if ((ev & (POLLHUP | POLLERR | POLLNVAL)) != 0 && r.count < into.size()) r.line_lost = true;
    return r;
}

ReadResult SerialPort::read_available(std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
        // The end of the file, or EIO/ENXIO/ENODEV: the terminal has hung up.
        if (n <= 0) return ReadResult{0, true};
        return ReadResult{static_cast<std::size_t>(n), false};
    }
}

// ------------------------------------------------------------------ writes

void SerialPort::write_bytes(std::span<const std::uint8_t> bytes) { write_all(bytes); }

void SerialPort::write_block(std::span<const std::uint8_t> bytes) { write_all(bytes); }

int SerialPort::write_wait_ms(std::size_t bytes) const {
    const std::uint32_t baud = std::max(line_baud_, kSlowestBaud);
    return static_cast<int>(bytes * 10u * 1000u / baud) + kWriteGraceMs;
}

// Output the driver still holds. A line without a transmit queue of its
// own (a pseudo-terminal hands bytes straight to its peer) holds none.
std::size_t SerialPort::output_queued() const {
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

// Like the Windows layer, which lets the previous write complete before the
// next starts and aborts it only when it overruns its time: purging at once
// would drop bytes that are merely still on their way, such as the ACK the
// engine sends just before asking for the first block with NAK.
void SerialPort::finish_previous_write() {
    if (last_write_bytes_ == 0) return;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(write_wait_ms(last_write_bytes_));
    last_write_bytes_ = 0;
    while (output_queued() > 0) {
        if (std::chrono::steady_clock::now() >= give_up) {
            ::tcflush(fd_, TCOFLUSH);
            return;
        }
        delay_ms(kDrainPollMs);
    }
}

// Hands the bytes to the driver; it sends them on its own. Failures are not
// reported: the engine's time-outs and retries deal with lost frames.
void SerialPort::write_all(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return;
    finish_previous_write();
    last_write_bytes_ = bytes.size();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(write_wait_ms(bytes.size()));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd_, POLLOUT, 0};
        wait_for(&p, 1, static_cast<int>(left.count()));
    }
}

}  // namespace hostlink::posix
