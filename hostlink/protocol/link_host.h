// The neighbours that carry out the link engine's effects: the port, the
// view of the exchange, the reader, the trace file and the PC files of a transfer. The
// Win32 layer implements them on the COM port, the reader thread and the
// progress dialog, the POSIX layer on a tty and a poll loop; the unit tests
// with a scripted device and a hand-driven clock.
//
// The engine never calls them: it hands out effects (link_effects.h), and
// whoever feeds the engine carries them out, one step's effects at a time and
// in order. None of these calls may feed the engine itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "hostlink/protocol/link_types.h"

namespace hostlink {

class LinkPort {
public:
    virtual ~LinkPort() = default;
    // Discards output not yet sent, then writes. Does not wait for completion.
    virtual void write_bytes(std::span<const std::uint8_t> bytes) = 0;
    // Writes an XMODEM block behind whatever is still being sent.
    virtual void write_block(std::span<const std::uint8_t> bytes) = 0;
    // Drops what the driver has received but nobody has read.
    virtual void purge_receive() = 0;
};

// What shows the running exchange and keeps its time: a dialog, a poll
// loop, a test's clock.
class ExchangeView {
public:
    virtual ~ExchangeView() = default;
    virtual void start_timer(LinkTimer id, unsigned period_ms) = 0;
    virtual void stop_timer(LinkTimer id) = 0;
    // The exchange has entered `step`, Ended last.
    virtual void step_entered(LinkState step) { (void)step; }
    // The engine took a tick; `waiting`: one of its waits was armed.
    virtual void ticked(bool waiting) { (void)waiting; }
    // Bytes of a transfer's data phase done so far, after every good block
    // (download and upload; the system file counts its 512 bytes).
    virtual void transfer_progress(std::int64_t done, std::int64_t total) {
        (void)done;
        (void)total;
    }
    // The exchange is over; its timers and reader have stopped.
    virtual void exchange_ended() = 0;
};

// The reader that feeds the engine what the port receives.
class ReaderControl {
public:
    virtual ~ReaderControl() = default;
    // Opens the port when it is closed and the command may open it, then
    // starts reading. False when no reader runs.
    virtual bool start_reader(std::uint8_t command_code) = 0;
    // Stops reading (a reader thread that is not the caller's is waited for,
    // letting messages sent to the view through); then closes the port if
    // asked. Must be harmless when no reader runs.
    virtual void stop_reader(bool close_port) = 0;
};

// Where the trace's lines go.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    // Whether lines are wanted; while not, the engine formats none.
    virtual bool on() const = 0;
    // Whole lines, each ending in '\n'; each is written at once.
    virtual void write(std::string_view lines) = 0;
};

struct DiskSpace {
    std::uint64_t cluster_bytes = 0;
    std::uint64_t free_clusters = 0;
};

// The PC file of a download, as the receiving steps see it.
class DownloadSink {
public:
    virtual ~DownloadSink() = default;
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
};

// The PC file of an upload, or the system file's bytes, as the sending steps
// see them.
class UploadSource {
public:
    virtual ~UploadSource() = default;
    // Bytes read (0 at the end), or -1 when reading fails.
    virtual std::ptrdiff_t read(std::uint8_t* dest, std::size_t n) = 0;
};

// What a call hands the layer that runs its exchange, beside the request.
struct ExchangeSetup {
    std::string_view command_name = "?";  // the export, for the trace ("u_download")
    // Free space of the volume that will hold a download, asked before the
    // exchange; nullopt when unknown.
    std::optional<DiskSpace> free_space;
    DownloadSink* download = nullptr;
    UploadSource* upload = nullptr;
    // How the caller asked for the exchange to be shown, for the trace only.
    std::int32_t traced_mode = 0;
};

}  // namespace hostlink
