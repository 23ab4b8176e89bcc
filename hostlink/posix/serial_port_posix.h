// The serial port from the sending side, with termios: settings of the
// exchange, opening, adapter set-up, writes and closing. The adapter
// detection and the pulse adapter's speed switch are the core's
// (protocol/adapter_lines.h), run on this port's modem-control lines.
//
// termios and ioctl directly rather than a port library: the adapters are
// told apart by driving and reading the modem-control lines (TIOCMGET,
// TIOCMBIS/TIOCMBIC), and the port is claimed with TIOCEXCL and flock() on
// its descriptor, which a portable port library does not all offer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <termios.h>

#include "hostlink/link/transport.h"
#include "hostlink/posix/cancel_signal_posix.h"
#include "hostlink/posix/file_lock_posix.h"
#include "hostlink/protocol/adapter_lines.h"
#include "hostlink/protocol/link_host.h"

namespace hostlink::posix {

using hostlink::AdapterKind;

// Flow-control flag bits of PortSettings.
inline constexpr std::uint8_t kFlowDtrDsr = 0x01;
inline constexpr std::uint8_t kFlowRtsCts = 0x02;
inline constexpr std::uint8_t kFlowXonXoff = 0x04;

struct PortSettings {
    std::uint32_t baud = 9600;
    std::uint8_t flow_flags = kFlowRtsCts;
};

using hostlink::OpenFailure;

// Sleeps on the monotonic clock. Unlike a Windows sleep it is fine-grained
// enough for the adapter's 1 ms pulses, so it need not spin.
void delay_ms(unsigned ms);

// One device, named by its path. Its reads also wake for the link's cancel
// (when it has one): one poll() over the port and the cancel's pipe.
class SerialPort final : public Transport {
public:
    explicit SerialPort(std::string path, CancelSignal* cancel = nullptr) : path_(std::move(path)), cancel_(cancel) {}
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& path() const { return path_; }
    const std::string& name() const override { return path_; }
    // Filled anew at the start of every exchange.
    void set_speed_code(std::int32_t speed_code) override;
    const PortSettings& settings() const { return settings_; }

    // Claims the device (lock file, TIOCEXCL, flock), opens, purges, detects
    // the adapter and configures the line. False when the device cannot be
    // opened, is no serial port, or another process holds it: open_failure()
    // says which.
    bool open_port() override;
    OpenFailure open_failure() const override { return open_failure_; }
    int open_errno() const override { return open_errno_; }
    // Lines down, everything purged, closed, the claims dropped.
    void close_port() override;
    bool is_open() const override { return fd_.load() >= 0; }
    int fd() const { return fd_.load(); }
    AdapterKind adapter_kind() const { return adapter_; }

    // Transport: the port's bytes, or a wake-up by the cancel.
    ReadResult read_bytes(std::span<std::uint8_t> into, int timeout_ms) override;

    // LinkPort. A write first lets the previous one finish (bounded by its
    // time on the line, then purged), so nothing already written is lost.
    void write_bytes(std::span<const std::uint8_t> bytes) override;
    void write_block(std::span<const std::uint8_t> bytes) override;
    void purge_receive() override;

private:
    class TtyLines;

    ReadResult read_available(std::span<std::uint8_t> into);
    bool claim_device();
    bool refuse(OpenFailure why, int error);
    void configure_port();
    bool set_line_speed(std::uint32_t baud);
    void set_lines(int bits, bool on);
    bool modem_status(int& bits) const;
    void write_all(std::span<const std::uint8_t> bytes);
    void finish_previous_write();
    std::size_t output_queued() const;
    int write_wait_ms(std::size_t bytes) const;

    const std::string path_;
    CancelSignal* const cancel_;
    PortSettings settings_;
    OpenFailure open_failure_ = OpenFailure::None;
    int open_errno_ = 0;
    AdapterKind adapter_ = AdapterKind::UnknownAdapter;
    std::uint32_t line_baud_ = 9600;
    // Read by a thread that is refused as busy while the exchange's own
    // thread opens or closes the port.
    std::atomic<int> fd_{-1};
    std::size_t last_write_bytes_ = 0;  // of the write that may still be on the line
    FileLock owner_lock_;
    termios saved_settings_{};  // as the port was before we opened it
};

}  // namespace hostlink::posix
