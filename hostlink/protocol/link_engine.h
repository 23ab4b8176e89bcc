// The state machine that carries one exchange - one exported call - from its
// first byte to its end.
//
// Two threads drive it: the reader thread calls on_received() after every
// read that brought bytes, the dialog thread calls start(), on_tick() and
// on_cancel(). Each of these takes effect as a whole with respect to the
// others (one lock). The dialog thread never holds that lock while it waits
// for the reader to leave, since the reader may need it for its last step.
//
// A step does not call the port or the dialog: it records its effects
// (link_effects.h), which are carried out once the lock is released. A second
// lock, taken before the first is released, lets only one thread carry out
// effects at a time, in the order the steps made them: bytes of two steps
// never interleave on the line. Two outboxes take turns, so that the next
// step may record while the last one's effects are being carried out.
//
// Every transition is in link_engine.cpp. What a response means is the
// command layer's to say (ResponseHandler), what a transfer's bytes mean is
// transfer.h's: both only look and answer, the engine acts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "hostlink/protocol/display_mode.h"
#include "hostlink/protocol/link_effects.h"
#include "hostlink/protocol/link_host.h"
#include "hostlink/protocol/link_types.h"
#include "hostlink/protocol/outcome.h"
#include "hostlink/protocol/receive_buffer.h"
#include "hostlink/protocol/transfer.h"
#include "hostlink/protocol/wire.h"

namespace hostlink {

// Counted by the dialog's 500 ms timer; one threshold at a time.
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
    DownloadSink* download = nullptr;
    UploadSource* upload = nullptr;  // a PC file, or the system file's bytes
    transfer::FileFacts file;        // as the device announced it
    std::int32_t bar_position = 0;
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

class LinkEngine {
public:
    LinkEngine(LinkPort& port, DialogView& view, ReaderControl& reader, ReceiveBuffer& buffer,
               ResponseHandler handle_response);
    LinkEngine(const LinkEngine&) = delete;
    LinkEngine& operator=(const LinkEngine&) = delete;

    // ---- set by the export before it runs the dialog
    void set_display_mode(std::int32_t mode) { mode_ = DisplayMode{mode}; }
    std::int32_t display_mode() const { return mode_.value(); }
    CommandResults& results() { return results_; }
    TransferState& transfer() { return transfer_; }
    // The outcome reported if the exchange never starts.
    void preset_outcome(Outcome o) { outcome_ = o; }

    // ---- dialog thread
    // The engine side of the dialog's initialisation, after the dialog has
    // been shown and its texts set. Returns false when the exchange could not
    // start; the dialog has then been closed and outcome() says why.
    bool start(wire::RequestBlock& request);
    void on_tick(TimerId which);
    void on_cancel();
    // The dialog ended from outside while the exchange ran (its owner went
    // away); the reader has been stopped. False when the exchange had
    // already ended.
    bool on_dialog_closed();

    // ---- reader thread
    // Appends one read's bytes (a chunk that does not fit is dropped whole)
    // and steps the engine. Returns whether the exchange still runs.
    bool on_received(std::span<const std::uint8_t> chunk);
    // Whether the reader should keep reading.
    bool receiving();
    // The reader thread's exit path: ends the exchange unless the dialog
    // thread has taken that over.
    void on_reader_exit();

    // ---- state, for the export and for tests
    std::int32_t result() const { return outcome_.public_code(); }
    const Outcome& outcome() const { return outcome_; }
    LinkState state() const { return state_; }
    SendStage send_stage() const { return send_stage_; }
    std::uint8_t command_code() const { return command_code_; }
    const TickTimeout& tick() const { return tick_; }

private:
    // ---- operations of the steps (lock held)
    void reset_exchange();
    void arm_tick(std::int32_t seconds);
    void stop_tick() { tick_.armed = false; }
    void set_state(LinkState s);
    void set_send_stage(SendStage s);
    // The exchange is over with `why`; the reader ends it once this step is done.
    void end_exchange(Outcome why);
    // Ends the exchange with `why`, telling the device with CAN.
    void abort_with_can(Outcome why);
    void empty_receive_buffer();
    void send_ack();
    void send_eot();
    // Sends a request and waits for its ACK.
    void send_request(std::span<const std::uint8_t> body);
    void resend_last_frame();
    // One more retry: the answer again, or CAN at the limit.
    void ack_retry();
    void nak_retry();
    // Builds block block_number_ from up to 128 bytes and sends it without
    // discarding unsent output, keeping it for resending.
    void send_block(std::span<const std::uint8_t> data);
    void show_progress();

    // ---- the steps: one per state, and what they share
    void step_engine();
    void step_hello_search();
    void step_hello_ack();
    void step_request_ack();
    void step_response();
    enum class Examined { Done, Skipped };
    Examined examine_response();
    void act_on_response(const ResponseDecision& d);
    void start_receiving(const ResponseDecision& d);
    void start_sending(const ResponseDecision& d, LinkState await_start);
    void step_receive_block();
    void accept_block(std::span<const std::uint8_t, wire::kBlockSize> block);
    void step_send_start();
    void step_send_reply();
    // The next block of a send, or the EOT once the data has ended.
    void send_next_piece();

    // What a tick or a cancel leaves for the dialog thread to do once the
    // lock is released.
    enum class DialogEnd { None, End };
    DialogEnd tick_locked(TimerId which);
    DialogEnd expire_locked();
    DialogEnd cancel_locked();
    DialogEnd time_out_locked();
    // Marks the exchange as ended by the dialog thread (lock held); the
    // caller then runs finish_ending_by_dialog() without the lock.
    void begin_ending_by_dialog(Outcome outcome);
    void finish_ending_by_dialog();

    // The outbox the running step records into.
    Effects& effects() { return outboxes_[filling_]; }
    // Carries out the step's effects and releases the engine lock.
    void carry_out(std::unique_lock<std::mutex>& guard);
    // Every byte the engine sends goes through here (and the trace).
    void write_bytes(std::span<const std::uint8_t> bytes);
    void trace_end() const;

    LinkPort& port_;
    DialogView& view_;
    ReaderControl& reader_;
    ReceiveBuffer& buffer_;
    const ResponseHandler handle_response_;
    std::mutex lock_;
    std::mutex apply_lock_;  // taken after lock_, never the other way round
    Effects outboxes_[2];
    int filling_ = 0;

    LinkState state_ = LinkState::AwaitHello;
    Outcome outcome_;
    bool receiving_ = false;
    bool cancel_requested_ = false;
    bool ended_by_dialog_ = false;
    std::int32_t retry_count_ = 0;
    TickTimeout tick_;
    std::int32_t block_number_ = 0;
    SendStage send_stage_ = SendStage::Data;
    // Room for any request a block can hold, not only the longest one sent.
    static constexpr std::size_t kLastFrameCapacity = wire::kHeaderSize + wire::kMaxPayload + 1;
    std::uint8_t last_frame_[kLastFrameCapacity]{};
    std::size_t last_frame_length_ = 0;
    std::uint8_t command_code_ = 0;
    DisplayMode mode_;
    std::int32_t quiet_ticks_ = 0;  // ticks in AwaitResponse with nothing armed
    bool close_port_at_end_ = false;

    CommandResults results_;
    TransferState transfer_;
};

}  // namespace hostlink
