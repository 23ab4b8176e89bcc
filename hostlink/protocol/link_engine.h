// The state machine that carries one exchange - one exported call - from its
// first byte to its end.
//
// A pure core: bytes, ticks and presses go in, effects come out. The engine
// waits for nothing, synchronises nothing and calls nothing of the platform;
// every input records what it asks for into an outbox (link_effects.h) -
// bytes for the port, timers, progress, the reader, the PC file of a
// transfer, trace lines - and whoever feeds it carries the outbox out.
// Inputs must reach it one at a time: the POSIX loop feeds it from one thread
// (link_runner.h), the Win32 layer from two, ordering them itself
// (hostlink/win32/link_threads_win32.h).
//
// Every transition is in link_engine.cpp, in one table row per state: for
// each input, what it does there and the states it may lead to. What a
// response means is the command layer's to say (ResponseHandler), what a
// transfer's bytes mean is transfer.h's: both only look and answer, the
// engine acts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "hostlink/protocol/link_effects.h"
#include "hostlink/protocol/link_host.h"
#include "hostlink/protocol/link_policy.h"
#include "hostlink/protocol/link_types.h"
#include "hostlink/protocol/outcome.h"
#include "hostlink/protocol/receive_buffer.h"
#include "hostlink/protocol/transfer.h"
#include "hostlink/protocol/wire.h"
#include "hostlink/protocol/wire_trace.h"

namespace hostlink {

// Counted by the periodic tick; one threshold at a time.
struct TickTimeout {
    bool armed = false;
    std::int32_t threshold = 0;  // seconds
    std::int32_t seconds = 0;    // seconds counted
    bool toggle = false;         // half-second
    bool expired() const { return armed && seconds >= threshold; }
};

// Where the response handlers put what a command brings back. The export sets
// the destinations before the exchange and reads the values after it.
struct CommandResults {
    std::uint8_t* destination = nullptr;  // version, clock, system file, or listing cursor
    std::int32_t capacity_left = 0;       // listing bytes still free at the cursor
    std::int32_t listing_total = 0;
    std::uint32_t dir_value = 0;
    std::int32_t battery = 0;
    int* chkdsk_code = nullptr;
    char* chkdsk_text = nullptr;
    int* chkdsk_counts = nullptr;
    bool chkdsk_counts_arrived = false;              // a subcode-0 answer came
    std::uint8_t continuation[wire::kHeaderSize]{};  // the listing's next-page request
};

// The variables of a bulk transfer's data phase.
struct TransferState {
    std::int32_t bytes_left = 0;
    std::int32_t transfer_size = 0;
    transfer::FileFacts file;  // as the device announced it
};

// What an accepted response asks of the engine. The command layer decides it
// from the answer (and fills the caller's buffers); the engine carries it out.
struct ResponseDecision {
    enum class Next : std::uint8_t {
        Finish,       // acknowledge; the exchange ends with `outcome`
        Abort,        // CAN; the exchange ends with `outcome`
        NextPage,     // acknowledge and send `next_request`: a listing goes on
        ReceiveFile,  // a download's answer: `file` is what comes, `outcome` the device's status
        SendFile,     // an upload's answer: `outcome` is the device's status
        SendSysfile,  // the system file's answer: `outcome` is the device's status
    };
    Next next = Next::Finish;
    Outcome outcome;
    transfer::FileFacts file;
    std::span<const std::uint8_t> next_request;  // a request without its checksum
};

// Takes an accepted response apart (codes 0 to command::Highest) for the
// command that runs. The command layer supplies it: it knows what each
// command's answer holds.
using ResponseHandler = ResponseDecision (*)(std::uint8_t running_command, std::span<const std::uint8_t> packet,
                                             CommandResults& results);

// What the engine needs to know as an exchange starts, beside the request.
struct StartFacts {
    bool port_owned = true;               // this process may use the port
    std::string_view command_name = "?";  // the export, for the trace (command table)
    // Free space of the volume that will hold a download, asked in advance.
    std::optional<DiskSpace> free_space;
    // How the caller asked for the exchange to be shown, for the trace only.
    std::int32_t traced_mode = 0;
};

// The inputs the state table has a column for.
enum class LinkEvent : std::uint8_t {
    Start,             // an exchange begins
    Answer,            // the reader started or not, a piece of a send read or not, a write failed
    Bytes,             // bytes received
    Expiry,            // the state's wait has expired
    Timer,             // a timer that ends the exchange: the deadline, the silence or unattended limit
    Cancel,            // the user pressed Cancel
    LineLost,          // the port hung up
    EndedFromOutside,  // whoever ran the exchange stopped running it
};
constexpr const char* link_event_name(LinkEvent e) {
    switch (e) {
        case LinkEvent::Start: return "Start";
        case LinkEvent::Answer: return "Answer";
        case LinkEvent::Bytes: return "Bytes";
        case LinkEvent::Expiry: return "Expiry";
        case LinkEvent::Timer: return "Timer";
        case LinkEvent::Cancel: return "Cancel";
        case LinkEvent::LineLost: return "LineLost";
        case LinkEvent::EndedFromOutside: return "EndedFromOutside";
    }
    return "?";
}

class LinkEngine {
public:
    explicit LinkEngine(ResponseHandler handle_response);
    LinkEngine(const LinkEngine&) = delete;
    LinkEngine& operator=(const LinkEngine&) = delete;

    // ---- set by the call before it runs the exchange
    // Kept from exchange to exchange until changed.
    LinkPolicy& policy() { return policy_; }
    const LinkPolicy& policy() const { return policy_; }
    CommandResults& results() { return results_; }
    TransferState& transfer() { return transfer_; }
    const TransferState& transfer() const { return transfer_; }
    LinkOptions& options() { return policy_.options; }
    // The outcome reported if the exchange never starts.
    void preset_outcome(Outcome o) { outcome_ = o; }
    // Its lines go out with the effects; the feeder turns it on and off.
    WireTrace& trace() { return trace_; }

    // ---- inputs: each records what it asks for into `out`, in order
    // The exchange begins, under the policy set. Either ends it at once (the
    // port is another process's) or asks for the reader, whose answer
    // (on_answer) sends the request.
    void start(const wire::RequestBlock& request, const StartFacts& facts, Effects& out);
    // What carrying out an outbox owes the engine: the reader started or
    // not, a piece of a send read or not, a download's write failed.
    void on_answer(const Answer& answer, Effects& out);
    // One read's bytes (a chunk that does not fit the buffer is dropped whole).
    void on_received(std::span<const std::uint8_t> chunk, Effects& out);
    // One of the engine's timers has come due.
    void on_timer(LinkTimer which, Effects& out);
    void on_cancel(Effects& out);
    // Whoever ran the exchange stopped running it (a dialog's owner went
    // away); the exchange fails.
    void on_ended_from_outside(Effects& out);
    // The port hung up (the adapter was pulled): the exchange fails at once.
    void on_line_lost(Effects& out);

    // ---- state, for the feeder, the export and the tests
    bool running() const { return state_ != LinkState::Ended; }
    std::int32_t result() const { return outcome_.public_code(); }
    const Outcome& outcome() const { return outcome_; }
    LinkState state() const { return state_; }
    SendStage send_stage() const { return send_stage_; }
    std::uint8_t command_code() const { return command_code_; }
    const TickTimeout& tick() const { return tick_; }
    const ReceiveBuffer& buffer() const { return buffer_; }
    // Whether the state table lets `event` lead from `from` to `to`
    // (staying included). The engine changes state only as it does.
    static bool listed(LinkState from, LinkEvent event, LinkState to);

    // ---- the line's misbehaviour, for the layers above
    // Damaged blocks and answers, repeated blocks, refusals of what we sent,
    // requests and blocks sent again, expired waits. Not reset by an
    // exchange: a call that runs several counts them all, and clears the
    // count as it starts.
    std::int32_t line_errors() const { return line_errors_; }
    void clear_line_errors() { line_errors_ = 0; }

private:
    // The table of link_engine.cpp: one row per state, the system file's
    // sharing the upload's (send_target_ says which is meant).
    enum class Row : std::uint8_t;
    struct Cell;
    struct StateRow;
    static const StateRow& row_at(Row r);
    static Row row_of(LinkState s);
    static const Cell& cell(const StateRow& r, LinkEvent e);
    const StateRow& row() const { return row_at(row_of(state_)); }
    LinkState state_for(Row r) const;
    static std::int32_t wait_of(Row r);
    enum class SendTarget : std::uint8_t { PcFile, SystemFile };

    // ---- every input begins and concludes alike
    void begin(Effects& out, LinkEvent event);
    // The input now acted on, for the check of every change of state.
    void handling(LinkEvent event);
    // Records the exchange's end once, if this input ended it.
    void conclude();

    // ---- operations of the steps
    void reset_exchange();
    // The one way to change state; it traces the change.
    void enter(Row r);
    void trace_end();
    void arm_tick(std::int32_t seconds);
    void stop_tick() { tick_.armed = false; }
    void set_send_stage(SendStage s);
    // The exchange is over with `why`.
    void end(Outcome why);
    // Tells the device with CAN, then ends with `why`.
    void abort_with_can(Outcome why);
    // The overall time-out and its kin: CAN unless the device has not spoken yet.
    void time_out(const char* what, std::int64_t value);
    bool close_port_at_end() const;
    void empty_receive_buffer();
    void send_ack();
    void send_eot();
    // Sends a request and waits for its ACK.
    void send_request(std::span<const std::uint8_t> body);
    void resend_last_frame();
    // Which rule counts a retry; each has its limit.
    enum class Rule : std::uint8_t {
        RequestNotTaken,  // a byte other than the request's ACK
        WaitExpired,      // the state's wait expired
        AskedAgain,       // a NAK or an ACK again for a damaged or repeated frame
        BlockRefused,     // an answer to a sent block that is neither ACK nor CAN
    };
    // Counts one retry under `rule`; whether its limit is reached.
    bool count_retry(Rule rule);
    void clear_retries() { retry_count_ = 0; }
    // One more retry: the answer again, or CAN at the limit.
    void ack_retry();
    void nak_retry();
    // Builds block block_number_ from up to 128 bytes and sends it without
    // discarding unsent output, keeping it for resending.
    void send_block(std::span<const std::uint8_t> data);
    void show_progress(std::int64_t done);
    void note_cancel();
    void note_line_error() { ++line_errors_; }

    // ---- answers
    void reader_started();
    void write_failed();
    void piece_arrived(const Answer& answer);

    // ---- a byte arrival, per state (the table's first column)
    void step_engine();
    void ignore_bytes() {}
    void step_hello_search();
    void answer_hello();
    void step_hello_ack();
    // The negotiation's way to a device that holds a link: the end command
    // (after a CAN when it is not taken), then the hello again.
    void end_held_link();
    void leave_data_phase();
    bool ending_held_link() const;
    void back_to_hello();
    // The exchange fails with `why`, unless it was ending a held link: then
    // the device is waited for again.
    void give_up(Outcome why);
    // A hello where a frame should begin: the device has started afresh.
    bool hello_at_frame_start() const;
    void device_said_hello();
    // An accepted frame, block or control byte: the bounds start again.
    void note_accepted();
    // The unread bytes are the start of a frame that may still come whole.
    bool frame_arriving() const;
    void step_request_ack();
    void step_response();
    enum class Examined { Done, Skipped };
    Examined examine_response();
    void act_on_response(const ResponseDecision& d);
    void start_receiving(const ResponseDecision& d);
    void start_sending(const ResponseDecision& d, SendTarget target);
    void step_receive_block();
    void accept_block(std::span<const std::uint8_t, wire::kBlockSize> block);
    void step_send_start();
    void step_send_reply();
    // The next block of a send, or the EOT once the data has ended; waits
    // for the piece read ahead if it is not in yet.
    void send_next_piece();
    // The first piece out moves a send from its start into its block state.
    void after_piece_sent();
    void ask_next_piece();

    // ---- the expiry of a state's wait (second column)
    void tick(LinkTimer which);
    // The deadline timer's length for this exchange; 0: none.
    std::int32_t deadline_seconds() const;
    void expire();
    void keep_waiting() {}
    void resend_request();
    void give_up_start();
    void resend_piece();
    void nak_again();

    // ---- a cancel (third column)
    void cancel_at_once();
    void cancel_telling_device();
    void cancel_later();
    void cancel_within_grace();
    void cancel_in_data_phase();
    void ignore_cancel() {}

    void write_bytes(std::span<const std::uint8_t> bytes);

    const ResponseHandler handle_response_;
    Effects* out_ = nullptr;
    WireTrace trace_;
    ReceiveBuffer buffer_;

    LinkState state_ = LinkState::Ended;
    SendTarget send_target_ = SendTarget::PcFile;
    // The input acted on and the state it found.
    LinkEvent event_ = LinkEvent::Start;
    LinkState event_from_ = LinkState::Ended;
    Outcome outcome_;
    bool cancel_requested_ = false;
    bool reader_running_ = false;  // asked for and not yet stopped
    bool end_recorded_ = false;    // the end's effects are out
    std::int32_t retry_count_ = 0;
    TickTimeout tick_;
    std::int32_t block_number_ = 0;
    SendStage send_stage_ = SendStage::Data;
    // Room for any request a block can hold, not only the longest one sent.
    static constexpr std::size_t kLastFrameCapacity = wire::kHeaderSize + wire::kMaxPayload + 1;
    std::uint8_t last_frame_[kLastFrameCapacity]{};
    std::size_t last_frame_length_ = 0;
    std::uint8_t command_code_ = 0;
    LinkPolicy policy_;
    std::optional<DiskSpace> free_space_;
    std::int32_t quiet_ticks_ = 0;   // ticks in AwaitResponse with nothing armed
    std::int32_t silent_ticks_ = 0;  // ticks since the device last sent a byte (or an accepted frame)
    std::int32_t line_errors_ = 0;

    // The piece of a send read ahead: asked for as the block before it goes out.
    enum class Ahead : std::uint8_t { None, Asked, Ready, Failed };
    Ahead ahead_ = Ahead::None;
    bool piece_awaited_ = false;  // an ACK or NAK wants it sent as soon as it comes
    std::array<std::uint8_t, wire::kBlockDataSize> ahead_data_{};
    std::size_t ahead_size_ = 0;

    // Which input asked for the last file write, and which one ended the exchange.
    std::uint64_t inputs_ = 0;
    std::uint64_t write_input_ = 0;
    std::uint64_t end_input_ = 0;

    CommandResults results_;
    TransferState transfer_;
};

}  // namespace hostlink
