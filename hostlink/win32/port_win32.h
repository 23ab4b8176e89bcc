// The COM port from the sending side: settings of the exchange, opening by
// name, adapter set-up, writes and closing; the adapter detection and speed
// switch (protocol/adapter_lines.h) run on its modem-control lines. One instance per process; the handle itself is kept
// in the shared state (see command/shared_state_win32.h).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "hostlink/protocol/adapter_lines.h"
#include "hostlink/protocol/link_host.h"

namespace hostlink::win32 {

using hostlink::AdapterKind;

// Flow-control flag bits of PortSettings.
inline constexpr std::uint8_t kFlowDtrDsr = 0x01;
inline constexpr std::uint8_t kFlowRtsCts = 0x02;
inline constexpr std::uint8_t kFlowXonXoff = 0x04;

struct PortSettings {
    std::uint8_t port_number = 0;  // n of COMn: the low byte of the caller's number
    std::uint16_t baud = 9600;
    std::uint8_t byte_size = 8;
    std::uint8_t flow_flags = kFlowRtsCts;
    std::uint8_t parity = NOPARITY;
    std::uint8_t stop_bits = ONESTOPBIT;
};

// The name CreateFileA opens: "COM" and the number, no device-namespace prefix.
void port_name(std::uint8_t port_number, char (&name)[8]);

// Busy-waits on the performance counter. 0 (after a message on standard
// output) when the system has none.
int delay_ms(unsigned ms);

class SerialPort final : public LinkPort {
public:
    SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Filled anew at the start of every exchange.
    void set_port_settings(std::int32_t port_number, std::int32_t speed_code);
    const PortSettings& settings() const { return settings_; }

    // Opens, purges, detects the adapter and configures the port. True when
    // CreateFileA gave a handle.
    bool open_port();
    // Lines down, everything purged, handle closed; both copies to -1.
    void close_port();
    // This process's handle (INVALID_HANDLE_VALUE when it holds no port).
    HANDLE handle() const;
    bool is_open() const { return handle() != INVALID_HANDLE_VALUE; }
    AdapterKind adapter_kind() const { return adapter_; }

    // Around one exchange: a fresh write record and event at the start; at
    // the end the last write is waited out (bounded) and the event closed.
    void begin_exchange_writes();
    void end_exchange_writes();

    // Discards unsent output, then writes; the result of WriteFile (nonzero
    // when the write completed at once). The bytes are copied: the caller's
    // buffer may go away at once.
    BOOL write_bytes_result(std::span<const std::uint8_t> bytes);
    BOOL write_byte(int value);

    // LinkPort
    void write_bytes(std::span<const std::uint8_t> bytes) override { write_bytes_result(bytes); }
    void write_block(std::span<const std::uint8_t> bytes) override;
    void purge_receive() override;

private:
    // One write in flight at a time. The record and the bytes it sends live
    // here until the write has completed.
    struct WriteRecord {
        OVERLAPPED overlapped{};
        std::vector<std::uint8_t> data;
        bool pending = false;
    };

    void configure_port();
    BOOL write_locked(std::span<const std::uint8_t> bytes, bool purge_first);
    void finish_pending_locked();
    // Frees the abandoned records whose write the system has finished with,
    // and their events.
    void reap_abandoned_locked();
    DWORD write_wait_ms(std::size_t bytes) const;

    PortSettings settings_;
    AdapterKind adapter_ = AdapterKind::UnknownAdapter;
    DWORD line_baud_ = 9600;  // the rate the port was configured with

    std::mutex write_lock_;
    HANDLE write_event_ = nullptr;
    WriteRecord* record_ = nullptr;
    // Records whose write could not be finished or aborted in time: never
    // reused, freed once the system has let go of them.
    std::vector<WriteRecord*> abandoned_;
};

}  // namespace hostlink::win32
