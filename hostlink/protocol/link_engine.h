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
// The response handler (the command layer's) reaches the engine through the
// few operations marked for it; it runs inside a step, with the lock held.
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
    bool chkdsk_counts_arrived = false;                  // a subcode-0 answer came
    std::uint8_t continuation[wire::kHeaderSize + 1]{};  // the listing's next-page request
};

// The variables of a bulk transfer's data phase.
struct TransferState {
    std::int32_t bytes_left = 0;
    std::int32_t transfer_size = 0;
    DownloadSink* download = nullptr;
    UploadSource* upload = nullptr;
    std::uint16_t file_time = 0;
    std::uint16_t file_date = 0;
    std::uint8_t file_attributes = 0;
    const std::uint8_t* sysfile_cursor = nullptr;
    std::int32_t bar_position = 0;
};

class LinkEngine;

// Takes an accepted response apart (codes 0 to command::Highest) and steps
// the engine on. The command layer supplies it: it knows what each command's
// answer holds.
using ResponseHandler = void (*)(LinkEngine& engine, std::span<const std::uint8_t> packet);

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
    void preset_result(std::int32_t r) { outcome_ = Outcome::ours(static_cast<ResultCode>(r), Cause::NotStarted); }

    // ---- dialog thread
    // The engine side of the dialog's initialisation, after the dialog has
    // been shown and its texts set. Returns false when the exchange could not
    // start; the dialog has then been closed and result() says why.
    bool start(wire::RequestBlock& request);
    void on_tick(TimerId which);
    void on_cancel();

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

    // ---- for the response handler, inside a step (lock held)
    void set_outcome(Outcome o) { outcome_ = o; }
    void send_ack();
    // Sends a request (a listing's next page) and waits for its ACK.
    void send_request(std::uint8_t* frame, std::size_t n);
    void finish_exchange() { receiving_ = false; }
    void empty_receive_buffer();
    // The data phases of the bulk transfers (transfer.cpp).
    void start_download(std::span<const std::uint8_t> packet);
    void start_upload(std::span<const std::uint8_t> packet);
    void start_sysfile_send(std::span<const std::uint8_t> packet);

private:
    // ---- operations of the steps (lock held)
    void reset_exchange();
    void arm_tick(std::int32_t seconds);
    void stop_tick() { tick_.armed = false; }
    void set_state(LinkState s);
    void send_frame(std::uint8_t* frame, std::size_t n);
    void resend_last_frame();
    void ack_retry();
    void nak_retry();
    void send_eot();
    // Ends the exchange with `why`, telling the device with CAN.
    void abort_with_can(Outcome why);
    // Builds block block_number_ from up to 128 bytes and sends it without
    // discarding unsent output, keeping it for resending.
    void send_block(std::span<const std::uint8_t> data);
    void show_progress();
    // Tells the dialog how many bytes of a send the device has acknowledged.
    void report_sent_block();

    enum class AwaitNak { NotYet, Nak, Can };
    enum class BlockAck { Wait, Next };

    void step_engine();
    // The outbox the running step records into.
    Effects& effects() { return outboxes_[filling_]; }
    // Carries out the step's effects and releases the engine lock.
    void carry_out(std::unique_lock<std::mutex>& guard);
    // Every byte the engine sends goes through here (and the trace).
    void write_bytes(std::span<const std::uint8_t> bytes);
    void trace_end() const;
    void step_hello_search();
    void step_hello_ack();
    void step_request_ack();
    void step_response();
    enum class Examined { Done, Skipped };
    Examined examine_response();
    void step_upload_start();
    void step_upload_block_ack();
    void step_sysfile_start();
    void step_sysfile_block_ack();
    void dispatch_response(std::span<const std::uint8_t> packet);

    AwaitNak await_nak();
    BlockAck await_block_ack();
    void send_file_block();
    void send_sysfile_block();
    bool receive_block();
    bool check_block_number(std::uint8_t number, std::uint8_t complement);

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
    wire::RequestBlock* request_ = nullptr;
    DisplayMode mode_;
    std::int32_t quiet_ticks_ = 0;  // ticks in AwaitResponse with nothing armed
    bool close_port_at_end_ = false;

    CommandResults results_;
    TransferState transfer_;
};

}  // namespace hostlink
