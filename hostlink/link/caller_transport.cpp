#include "hostlink/link/caller_transport.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "hostlink/protocol/adapter_lines.h"
#include "hostlink/protocol/line_speed.h"

namespace hostlink {

namespace {

// A read of a transport that cannot be woken waits no longer than this, so
// that a cancel is seen soon.
constexpr int kUnwakeableWaitMs = 100;

// The members every caller must give: the table up to `write`.
constexpr std::size_t kRequiredSize = offsetof(hl_transport, write) + sizeof(hl_transport::write);

}  // namespace

// The adapter sequences on the caller's lines. A wait is a read that takes
// nothing, so that it runs on the caller's clock.
class CallerTransport::CallerLines final : public ModemLines {
public:
    explicit CallerLines(CallerTransport& t) : t_(t) {}
    void set_dtr(bool on) override { t_.ops_.set_lines(t_.ctx_, on ? 1 : 0, -1); }
    void set_rts(bool on) override { t_.ops_.set_lines(t_.ctx_, -1, on ? 1 : 0); }
    ModemInputs read_inputs() override {
        const int bits = t_.ops_.get_lines(t_.ctx_);
        if (bits < 0) return {};
        return ModemInputs{(bits & HL_LINE_CTS) != 0, (bits & HL_LINE_DSR) != 0, (bits & HL_LINE_RING) != 0,
                           (bits & HL_LINE_CARRIER) != 0};
    }
    void wait_ms(unsigned ms) override {
        const std::int64_t until = t_.now_ms() + ms;
        for (std::int64_t left = ms; left > 0; left = until - t_.now_ms()) {
            t_.read_bytes({}, static_cast<int>(left));
        }
    }
    void write_byte(std::uint8_t byte) override { t_.write_all({&byte, 1}); }
    bool set_baud(std::uint32_t baud) override {
        return t_.ops_.set_speed != nullptr && t_.ops_.set_speed(t_.ctx_, static_cast<int>(baud)) == 0;
    }

private:
    CallerTransport& t_;
};

std::optional<hl_transport> CallerTransport::checked_ops(const hl_transport* ops) {
    if (ops == nullptr || ops->size < kRequiredSize) return std::nullopt;
    hl_transport copy{};
    std::memcpy(&copy, ops, std::min<std::size_t>(ops->size, sizeof copy));
    copy.size = sizeof copy;
    if (!copy.open || !copy.close || !copy.read || !copy.write) return std::nullopt;
    return copy;
}

void CallerTransport::set_speed_code(std::int32_t speed_code) { baud_ = baud_for_speed_code(speed_code); }

bool CallerTransport::open_port() {
    if (open_) return true;
    const int r = ops_.open(ctx_, static_cast<int>(baud_));
    if (r != 0) {
        open_failure_ = r == HL_E_BUSY ? OpenFailure::Busy : OpenFailure::Unopenable;
        return false;
    }
    open_ = true;
    open_failure_ = OpenFailure::None;
    set_up_adapter();
    return true;
}

// As on a serial port: the adapter told apart by its loopback, then set to
// the line speed. A caller without lines has its line used as it is.
void CallerTransport::set_up_adapter() {
    if (ops_.set_lines == nullptr || ops_.get_lines == nullptr) return;
    CallerLines lines(*this);
    switch (detect_adapter(lines, lines.read_inputs())) {
        case AdapterKind::HandshakeAdapter: ops_.set_lines(ctx_, 1, 1); break;
        case AdapterKind::PulseSpeedAdapter:
            switch_adapter_speed(lines, baud_);
            ops_.set_lines(ctx_, 1, 1);
            break;
        case AdapterKind::LevelSpeedAdapter:
            if (const auto levels = level_adapter_lines(baud_)) ops_.set_lines(ctx_, levels->dtr, levels->rts);
            break;
        case AdapterKind::UnknownAdapter: break;
    }
}

void CallerTransport::close_port() {
    if (!open_) return;
    open_ = false;
    if (ops_.set_lines != nullptr) ops_.set_lines(ctx_, 0, 0);
    ops_.close(ctx_);
}

ReadResult CallerTransport::read_bytes(std::span<std::uint8_t> into, int timeout_ms) {
    const int n = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
    const int r = ops_.read(ctx_, into.data(), n, timeout_ms);
    if (r < 0) return ReadResult{0, true};
    return ReadResult{static_cast<std::size_t>(std::min(r, n)), false};
}

void CallerTransport::wake() {
    if (ops_.wake != nullptr) ops_.wake(ctx_);
}

int CallerTransport::longest_wait_ms() const { return ops_.wake != nullptr ? -1 : kUnwakeableWaitMs; }

std::int64_t CallerTransport::now_ms() const {
    return ops_.now_ms != nullptr ? ops_.now_ms(ctx_) : Transport::now_ms();
}

void CallerTransport::purge_receive() {
    if (open_ && ops_.flush != nullptr) ops_.flush(ctx_);
}

// A write that fails loses its frame; the engine's time-outs and retries
// deal with it, as with a serial port's.
void CallerTransport::write_all(std::span<const std::uint8_t> bytes) {
    while (open_ && !bytes.empty()) {
        const int n = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        const int r = ops_.write(ctx_, bytes.data(), n);
        if (r <= 0) return;
        bytes = bytes.subspan(static_cast<std::size_t>(std::min(r, n)));
    }
}

}  // namespace hostlink
