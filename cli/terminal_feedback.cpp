#include "cli/terminal_feedback.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>

#include "cli/progress_text.h"
#include "hostlink/posix/device_names_posix.h"

namespace hostlink::cli {

namespace {

// Calls that end sooner than this show nothing, so quick ones do not flicker.
constexpr auto kShowAfter = std::chrono::milliseconds(400);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr std::size_t kFallbackWidth = 80;
// "\r", the line, "erase to the end of the line".
constexpr const char* kEraseLine = "\x1b[K";

std::size_t terminal_width(int fd) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1u;  // the last column wraps on some
    return kFallbackWidth;
}

void write_all(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// The terminal of fd opened again, non-blocking, for a display that must
// never wait for it: a terminal that takes no output (Ctrl-S, a stalled
// remote session) would otherwise hold the drawer in write() under the lock
// the progress callback takes, and so the link, its time-outs and its cancel.
// A frame the terminal cannot take now is dropped; the next one redraws.
// -1 when it cannot be opened again (no display then).
int nonblocking_terminal(int fd) {
    char name[PATH_MAX];
    if (ttyname_r(fd, name, sizeof name) != 0) return -1;
    return open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

TerminalFeedback::TerminalFeedback(int fd, bool enabled)
    : fd_(enabled ? nonblocking_terminal(fd) : -1), enabled_(fd_ >= 0) {
    if (enabled_) drawer_ = std::thread([this] { draw_loop(); });
}

TerminalFeedback::~TerminalFeedback() {
    if (!enabled_) return;
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    wake_.notify_all();
    drawer_.join();
    close(fd_);
}

void TerminalFeedback::begin(Activity activity, const std::string& label) {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    active_ = true;
    activity_ = activity;
    label_ = label;
    step_.clear();
    raw_step_.clear();
    done_ = total_ = 0;
    started_ = std::chrono::steady_clock::now();
}

void TerminalFeedback::end() {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    active_ = false;
    erase();
}

void TerminalFeedback::on_progress(void* context, long long done, long long total, const char* step) {
    auto* self = static_cast<TerminalFeedback*>(context);
    if (!self || !self->enabled_) return;
    std::lock_guard lock(self->mutex_);
    self->done_ = done;
    self->total_ = total;
    // The library's step names the device file in its bytes ("receiving <name>"): shown in ours.
    // Its English words hold nothing the conversion changes. Converted when the step changes only.
    const std::string raw = step ? step : "";
    if (raw == self->raw_step_) return;
    self->raw_step_ = raw;
    self->step_ = names::to_local(raw);
}

void TerminalFeedback::erase() {
    if (drawn_) write_all(fd_, std::string("\r") + kEraseLine);
    drawn_ = false;
}

void TerminalFeedback::draw_loop() {
    unsigned frame = 0;
    std::unique_lock lock(mutex_);
    while (!quitting_) {
        wake_.wait_for(lock, kRedrawEvery);
        if (quitting_) break;
        if (active_ && std::chrono::steady_clock::now() - started_ >= kShowAfter) draw_once(frame++);
    }
    erase();
}

void TerminalFeedback::draw_once(unsigned frame) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const std::size_t width = terminal_width(fd_);
    std::string line;
    if (activity_ == Activity::transfer && total_ > 0) {
        line = transfer_line({label_, done_, total_, elapsed}, width);
    } else if (activity_ == Activity::sync && total_ > 0) {
        // A backup's file: the library's step names it.
        line = transfer_line({step_.empty() ? label_ : step_, done_, total_, elapsed}, width);
    } else {
        // The library names the step (e.g. "formatting"); while waiting for
        // the device our own words say where and how to give up.
        const bool own_words = activity_ == Activity::waiting || step_.empty();
        line = spinner_line({own_words ? label_ : step_, 0, 0, elapsed}, frame, width);
    }
    write_all(fd_, "\r" + line + kEraseLine);
    drawn_ = true;
}

}  // namespace hostlink::cli

namespace hostlink::cli {

namespace {
// A board redraws at most this often for progress; items redraw at once.
constexpr auto kBoardRedrawEvery = std::chrono::milliseconds(100);
bool takes_output(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

}  // namespace

DeviceBoard::DeviceBoard(int fd, std::size_t devices) : fd_(fd), lines_(devices) {}

DeviceBoard::~DeviceBoard() {
    std::lock_guard lock(mutex_);
    draw();
}

// Progress comes from inside a device's exchange, which must never wait for
// the terminal: neither for another device's line being written nor for a
// terminal that takes no output. It is dropped then; the next one redraws.
void DeviceBoard::set(std::size_t device, const std::string& line, bool urgent) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (urgent)
        lock.lock();
    else if (!lock.try_lock())
        return;
    lines_.at(device) = line;
    const auto now = std::chrono::steady_clock::now();
    if (!urgent && drawn_ > 0 && now - last_draw_ < kBoardRedrawEvery) return;
    if (!urgent && !takes_output(fd_)) return;
    draw();
}

void DeviceBoard::message(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::string text;
    if (drawn_ > 0) text = "\x1b[" + std::to_string(drawn_) + "A\r\x1b[J";
    write_all(fd_, text + line + "\n");
    drawn_ = 0;
    draw();
}

void DeviceBoard::draw() {
    const std::size_t width = terminal_width(fd_);
    std::string text;
    if (drawn_ > 0) text = "\x1b[" + std::to_string(drawn_) + "A";
    for (const auto& line : lines_) {
        std::string shown = line.size() > width ? line.substr(0, width) : line;
        text += "\r" + shown + kEraseLine + "\n";
    }
    write_all(fd_, text);
    drawn_ = lines_.size();
    last_draw_ = std::chrono::steady_clock::now();
}

}  // namespace hostlink::cli
