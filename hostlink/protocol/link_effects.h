// What one step of the link engine asks of its neighbours, in the order it
// asked, and how those asks are carried out.
//
// The engine records into an outbox (Effects) and calls nothing; whoever fed
// it the input carries the outbox out (carry_out) on the neighbours of
// link_host.h. Three effects can fail, and the engine is owed an answer for
// them (Answer): starting the reader, reading the next piece of a send, and
// writing a download's data. A failed write drops the rest of its step - the
// block's ACK, the trace lines after it - before the engine hears of it.
//
// The exchange's end (timers and reader stopped, the view told) is recorded
// apart, as the step's Ending, and carried out after everything else the step
// asked for (carry_out_end): stopping the reader may have to wait for the
// reader thread, which must not find the carrier busy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "hostlink/protocol/link_host.h"
#include "hostlink/protocol/link_types.h"
#include "hostlink/protocol/wire.h"

namespace hostlink {

struct Answer;
struct LinkNeighbours;

// The end of an exchange, as the step that made it records it.
struct Ending {
    bool ended = false;        // the view is told
    bool stop_reader = false;  // the timers and the reader stop first
    bool close_port = false;   // and the reader closes the port
};

class Effects {
public:
    // The most one step writes is a listing's next-page request behind the
    // ACK of the page; twice the longest request leaves room to spare.
    static constexpr std::size_t kByteCapacity = 2 * (wire::kHeaderSize + wire::kMaxPayload + 1);
    // A step records a handful (a block: file, purge, progress, ACK; a
    // listing's page: states, purge, ACK, request).
    static constexpr std::size_t kCapacity = 24;

    // ---- the port
    // Discards unsent output, then writes.
    void write(std::span<const std::uint8_t> bytes);
    // Room for a block, built in place and written behind unsent output.
    std::span<std::uint8_t, wire::kBlockSize> write_block();
    void purge_receive();
    // ---- the view
    void start_timer(LinkTimer id, unsigned period_ms);
    void ticked(bool waiting);
    void step_entered(LinkState step);
    void transfer_progress(std::int64_t done, std::int64_t total);
    // ---- the reader
    // Answered: whether a reader runs.
    void start_reader(std::uint8_t command_code);
    // ---- the PC file of a transfer
    // Answered only when it fails; the rest of the step is then dropped.
    void write_file(std::span<const std::uint8_t> bytes);
    // Up to `n` bytes of what a send reads next. Answered: the piece, or a failure.
    void read_file(std::size_t n);

    // ---- the end of the exchange, carried out after the rest
    void end_exchange(bool stop_reader, bool close_port) { ending_ = Ending{true, stop_reader, close_port}; }
    const Ending& ending() const { return ending_; }

    // The trace lines of the step, in the order the step made them.
    std::string& trace_text() { return trace_; }

    bool empty() const { return count_ == 0 && !ending_.ended && trace_.empty(); }
    void clear();

private:
    friend Answer carry_out(const Effects& effects, const LinkNeighbours& n);
    enum class Kind : std::uint8_t {
        Write,
        WriteBlock,
        PurgeReceive,
        StartTimer,
        Ticked,
        StepEntered,
        TransferProgress,
        StartReader,
        WriteFile,
        ReadFile,
    };
    struct Record {
        Kind kind = Kind::Write;
        std::uint16_t offset = 0;  // a write's bytes in bytes_
        std::uint16_t length = 0;
        // timer id, waiting, state, bytes done, command code, bytes to read
        std::int64_t first = 0;
        std::int64_t second = 0;       // timer period, bytes in all
        std::size_t trace_length = 0;  // of the step's trace text when it was recorded
    };

    Record& add(Kind kind);
    std::span<std::uint8_t> reserve(Record& record, std::size_t n);

    std::array<Record, kCapacity> records_{};
    std::size_t count_ = 0;
    Ending ending_;
    std::array<std::uint8_t, kByteCapacity> bytes_{};
    std::size_t used_ = 0;
    std::string trace_;
};

// What the engine is owed after its effects were carried out.
struct Answer {
    enum class Kind : std::uint8_t {
        None,
        ReaderStarted,
        ReaderFailed,
        WriteFailed,  // the rest of the step was dropped
        Piece,        // the next piece of a send: `piece`, `size` bytes (0: the data has ended)
        ReadFailed,
    };
    Kind kind = Kind::None;
    std::size_t size = 0;
    std::array<std::uint8_t, wire::kBlockDataSize> piece{};

    explicit operator bool() const { return kind != Kind::None; }
};

// Who carries out the effects of one exchange.
struct LinkNeighbours {
    LinkPort& port;
    ExchangeView& view;
    ReaderControl& reader;
    TraceSink* trace = nullptr;
    DownloadSink* download = nullptr;
    UploadSource* upload = nullptr;
};

// Carries out a step's effects in order, all but its end, and writes its
// trace lines. Returns what the engine is owed, if anything.
Answer carry_out(const Effects& effects, const LinkNeighbours& n);
// The exchange's end, if the step made one and a failed write did not drop
// it: timers and reader stopped (the port closed if asked), the view told.
void carry_out_end(Ending ending, const LinkNeighbours& n, const Answer& answer);

}  // namespace hostlink
