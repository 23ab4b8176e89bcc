// What a link needs of the line to its device, whatever carries it: a tty,
// a COM port, a browser's serial port, an emulator in the same process. The
// exchange loop runs over this and nothing else; each backend is one class.
//
// One thread uses a transport at a time (the link's calls are one at a
// time), except wake(), which may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "hostlink/protocol/link_host.h"

namespace hostlink {

// Why a port did not open.
enum class OpenFailure : std::uint8_t {
    None,
    Busy,           // another program (or another link of ours) holds the device
    NotSerialPort,  // the path names something else: a plain file, a folder
    Unopenable,     // the open failed: open_errno() says why (ENOENT, EACCES, ...)
};

// What one bounded read brought.
struct ReadResult {
    std::size_t count = 0;   // bytes put in the buffer
    bool line_lost = false;  // the line hung up (after those bytes)
};

class Transport : public LinkPort {
public:
    // The device's name, for texts and the trace.
    virtual const std::string& name() const = 0;
    // The line speed of the next open (a speed code of the request block).
    virtual void set_speed_code(std::int32_t speed_code) = 0;

    // Opens, claims and sets up the line. False with open_failure() saying why.
    virtual bool open_port() = 0;
    // Lines down, everything purged, closed. Harmless when closed.
    virtual void close_port() = 0;
    virtual bool is_open() const = 0;
    virtual OpenFailure open_failure() const = 0;
    virtual int open_errno() const = 0;

    // Waits at most timeout_ms (-1: no bound) until bytes come or wake() is
    // called, then reads what is there, up to into.size(). An empty `into`
    // waits for the wake or the time only.
    virtual ReadResult read_bytes(std::span<std::uint8_t> into, int timeout_ms) = 0;
    // Ends a read_bytes that waits, now or when the next one starts.
    virtual void wake() {}
    // The longest a single read_bytes should be asked to wait, for a
    // transport that cannot be woken: a cancel is seen after at most this.
    virtual int longest_wait_ms() const { return -1; }

    // Milliseconds of a monotonic clock, for the loop's timers.
    virtual std::int64_t now_ms() const;
};

}  // namespace hostlink
