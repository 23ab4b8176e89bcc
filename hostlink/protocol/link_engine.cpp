////////////////////////////////////////////////////////////////////////////
// The link engine: every transition of an exchange
////////////////////////////////////////////////////////////////////////////
//
// How to read this file
// =====================
//
// Rule 1: everything that changes the state of an exchange is in this file.
// What the bytes of a response or a transfer mean is decided elsewhere by
// functions that only look (the command layer's ResponseHandler, transfer.h);
// what they answer is acted on here.
//
// Rule 2: the engine does nothing itself. Each input - start, the reader's
// answer, bytes received, a timer come due, Cancel, the exchange ended from
// outside, the line lost, the answers of the PC file - records effects into
// the outbox it is given (bytes for the port, timers, progress, the reader,
// the PC file, trace lines), and whoever fed the input carries them out.
//
// The table
// ---------
// kStates (in row(), below) has one row per LinkState. A row says what a
// byte arrival does in that state, what the expiry of the state's wait does
// (after the retry rules every state shares, in expire()), what Cancel does,
// and the wait armed for the state where it has a fixed one. A reader sees every
// transition of a state by reading its row, the comment above it and the
// functions it names, which follow the table grouped by the part of the
// exchange they serve (negotiation, request and response, download, send).
//
// Events that are the same in every state are not in the table: the overall
// time-out (and the unattended waits and the silence limit, its kin), the
// exchange ended from outside, the line lost, and - with bounded waits - a
// hello where a frame should begin (step_engine looks for it before the
// row's step). They all end the exchange.
//
// Changes of state
// ----------------
// Every change of state goes through enter(), which traces it: "state A -> B",
// or for the terminal state Ended the "end" line with the outcome. Leaving
// Ended is the start of the next exchange, which the "start" line traces.
// (write_failed() takes back an end that never went out: it was dropped,
// trace line and all, with the rest of the step whose file write failed.)
// An exchange ends exactly once, in whichever input ends it; conclude(), the
// last thing every input does, then records the end's effects (timers and
// reader stopped, port closed by the port rules, the end told) behind
// everything else the input asked for.
//
// Files of a transfer
// -------------------
// A download's data goes to the PC file as an effect before the block's ACK;
// if the write fails the rest of that step is dropped and write_failed()
// ends the exchange. A send reads one piece ahead: the data of the next block
// is asked for as soon as a block goes out, so the next ACK can send it at
// once; a failed read is acted on where the block would have gone out.

#include "hostlink/protocol/link_engine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "hostlink/protocol/link_limits.h"

namespace hostlink {

namespace {
constexpr std::uint8_t kAck[] = {wire::ACK};
constexpr std::uint8_t kNak[] = {wire::NAK};
constexpr std::uint8_t kCan[] = {wire::CAN};
constexpr std::uint8_t kEot[] = {wire::EOT};
constexpr Outcome kUserCancelled = Outcome::ours(Cancelled, Cause::UserCancelled);
constexpr Outcome kRetriesExhausted = Outcome::ours(LinkFailed, Cause::RetriesExhausted);
constexpr Outcome kDeviceCancelled = Outcome::ours(LinkFailed, Cause::DeviceCancelled);
constexpr Outcome kDeviceRestarted = Outcome::ours(LinkFailed, Cause::DeviceRestarted);
// The end command without its checksum: code, subcode, length.
constexpr std::uint8_t kEndRequest[] = {command::End, 0, wire::kHeaderSize, 0};
}  // namespace

// ------------------------------------------------------------------ the table

struct LinkEngine::StateRow {
    void (LinkEngine::*bytes)();   // bytes have arrived; at least one is unread
    void (LinkEngine::*expiry)();  // the state's TickTimeout has expired
    void (LinkEngine::*cancel)();  // the user pressed Cancel
    std::int32_t wait_seconds;     // armed for the state; 0: none fixed
};

const LinkEngine::StateRow& LinkEngine::row(LinkState s) {
    // Indexed by the LinkState's value; 7 is not a state. Above each row, where
    // each event leads; every state also ends on the overall time-out, the
    // end from outside and the line lost, and every expiry first counts a retry
    // (expire(): a recorded cancel is honoured there, and at the retry limit the
    // exchange ends).
    static constexpr StateRow kStates[] = {
        // AwaitHello. Bytes: CR LF -> hello answer, AwaitHelloAck. No wait is
        // armed, unless a held link is recovered: expiry -> the end command
        // (AwaitRequestAck; anything but its ACK, or nothing -> CAN and back
        // here; its answer -> ACK and back here). Cancel -> Ended at once.
        {.bytes = &LinkEngine::step_hello_search,
         .expiry = &LinkEngine::end_held_link,
         .cancel = &LinkEngine::cancel_at_once,
         .wait_seconds = 0},
        // AwaitHelloAck. Bytes: ACK behind nothing but CR and LF -> Ended, the
        // link is up; recovering a held link, CR LF -> the answer again. No
        // wait is armed, unless a held link is recovered: expiry as in
        // AwaitHello. Cancel -> CAN, Ended.
        {.bytes = &LinkEngine::step_hello_ack,
         .expiry = &LinkEngine::end_held_link,
         .cancel = &LinkEngine::cancel_telling_device,
         .wait_seconds = 0},
        // AwaitRequestAck. Bytes: ACK -> AwaitResponse, the answer read at once;
        // CAN -> Ended; any other: the request again, the sixth -> Ended.
        // Expiry: the request again. Cancel: recorded for the ACK or the expiry.
        {.bytes = &LinkEngine::step_request_ack,
         .expiry = &LinkEngine::resend_request,
         .cancel = &LinkEngine::cancel_later,
         .wait_seconds = limits::kRequestAckSeconds},
        // AwaitResponse. Bytes: an accepted answer -> what the command makes of
        // it (Ended, AwaitRequestAck for a listing's next page, a transfer's
        // state); a damaged one -> NAK. Expiry (an answer cut short): counts only.
        // Cancel: honoured by the answer, or within the grace.
        {.bytes = &LinkEngine::step_response,
         .expiry = &LinkEngine::keep_waiting,
         .cancel = &LinkEngine::cancel_within_grace,
         .wait_seconds = 0},
        // AwaitUploadStart. Bytes: NAK -> first block (or EOT), AwaitUploadBlockAck;
        // CAN -> Ended. Expiry -> Ended. Cancel: honoured by the NAK, or within the grace.
        {.bytes = &LinkEngine::step_send_start,
         .expiry = &LinkEngine::give_up_start,
         .cancel = &LinkEngine::cancel_within_grace,
         .wait_seconds = limits::kSendStartSeconds},
        // AwaitUploadBlockAck. Bytes: ACK -> the next block, or after the EOT
        // Ended; CAN -> Ended; any other: the block (or EOT) again, the tenth ->
        // CAN, Ended. Expiry: the block (or EOT) again. Cancel: honoured by the
        // next answer or expiry.
        {.bytes = &LinkEngine::step_send_reply,
         .expiry = &LinkEngine::resend_piece,
         .cancel = &LinkEngine::cancel_in_data_phase,
         .wait_seconds = limits::kBlockSeconds},
        // ReceiveFileBlocks. Bytes: the block expected -> PC file, ACK; EOT after
        // the whole file -> ACK, Ended; CAN, a block lost, too early an EOT ->
        // Ended; the rest -> NAK or ACK again (transfer.h's Arrival). Expiry: NAK.
        // Cancel: honoured by the next block or expiry.
        {.bytes = &LinkEngine::step_receive_block,
         .expiry = &LinkEngine::nak_again,
         .cancel = &LinkEngine::cancel_in_data_phase,
         .wait_seconds = limits::kBlockSeconds},
        // 7: not a state.
        {.bytes = &LinkEngine::ignore_bytes,
         .expiry = &LinkEngine::keep_waiting,
         .cancel = &LinkEngine::ignore_cancel,
         .wait_seconds = 0},
        // AwaitSysfileStart: as AwaitUploadStart, for the system file.
        {.bytes = &LinkEngine::step_send_start,
         .expiry = &LinkEngine::give_up_start,
         .cancel = &LinkEngine::cancel_within_grace,
         .wait_seconds = limits::kSendStartSeconds},
        // AwaitSysfileBlockAck: as AwaitUploadBlockAck, for the system file.
        {.bytes = &LinkEngine::step_send_reply,
         .expiry = &LinkEngine::resend_piece,
         .cancel = &LinkEngine::cancel_in_data_phase,
         .wait_seconds = limits::kBlockSeconds},
        // Ended: nothing changes the outcome of an exchange that is over.
        {.bytes = &LinkEngine::ignore_bytes,
         .expiry = &LinkEngine::keep_waiting,
         .cancel = &LinkEngine::ignore_cancel,
         .wait_seconds = 0},
    };
    static_assert(std::size(kStates) == static_cast<std::size_t>(LinkState::Ended) + 1,
                  "one row for every value up to Ended");
    return kStates[static_cast<std::size_t>(s)];
}

std::int32_t LinkEngine::wait_of(LinkState s) const { return row(s).wait_seconds; }

LinkEngine::LinkEngine(ResponseHandler handle_response) : handle_response_(handle_response) {}

// ------------------------------------------------------------ every input

void LinkEngine::begin(Effects& out) {
    out_ = &out;
    trace_.set_output(&out.trace_text());
    ++inputs_;
}

void LinkEngine::conclude() {
    if (state_ != LinkState::Ended || end_recorded_) return;
    end_recorded_ = true;
    // Timers run and a reader reads only once the reader has started.
    out_->end_exchange(reader_running_, close_port_at_end());
    reader_running_ = false;
}

// ---------------------------------------------------------------- operations

void LinkEngine::reset_exchange() {
    enter(LinkState::AwaitHello);
    outcome_ = Outcome{};
    cancel_requested_ = false;
    reader_running_ = false;
    end_recorded_ = false;
    retry_count_ = 0;
    block_number_ = 0;
    send_stage_ = SendStage::Data;
    last_frame_length_ = 0;
    tick_ = TickTimeout{};
    quiet_ticks_ = 0;
    silent_ticks_ = 0;
    ahead_ = Ahead::None;
    piece_awaited_ = false;
    buffer_.empty();
    results_.listing_total = 0;
    results_.battery = 0;
    results_.chkdsk_counts_arrived = false;
}

void LinkEngine::enter(LinkState s) {
    if (s == state_) return;
    if (s == LinkState::Ended) {
        end_input_ = inputs_;
        trace_.exchange_end(outcome_.public_code(), outcome_.from_device(), result_name(outcome_.public_code()),
                            cause_name(outcome_.cause()));
    } else if (state_ != LinkState::Ended) {
        trace_.state_change(link_state_name(state_), link_state_name(s));
    }
    state_ = s;
    out_->step_entered(s);
}

void LinkEngine::write_bytes(std::span<const std::uint8_t> bytes) {
    trace_.bytes(WireTrace::Direction::ToDevice, bytes);
    out_->write(bytes);
}

void LinkEngine::arm_tick(std::int32_t seconds) {
    tick_.seconds = 0;
    tick_.toggle = false;
    tick_.threshold = seconds;
    tick_.armed = true;
    quiet_ticks_ = 0;
}

void LinkEngine::set_send_stage(SendStage s) {
    if (s != send_stage_) trace_.send_stage_change(send_stage_name(send_stage_), send_stage_name(s));
    send_stage_ = s;
}

void LinkEngine::end(Outcome why) {
    if (!running()) return;  // an exchange ends once: its outcome stands
    outcome_ = why;
    enter(LinkState::Ended);
}

void LinkEngine::abort_with_can(Outcome why) {
    write_bytes(kCan);
    end(why);
}

void LinkEngine::time_out(const char* what, std::int64_t value) {
    trace_.note(what, value);
    if (state_ != LinkState::AwaitHello) write_bytes(kCan);
    end(Outcome::ours(TimedOut, Cause::TimedOut));
}

// The port closes after the end command, and after a negotiation that did
// not succeed.
bool LinkEngine::close_port_at_end() const {
    return command_code_ == command::End || (command_code_ == command::Negotiate && !outcome_.succeeded());
}

void LinkEngine::empty_receive_buffer() {
    buffer_.empty();
    out_->purge_receive();
}

void LinkEngine::send_ack() {
    retry_count_ = 0;
    write_bytes(kAck);
}

void LinkEngine::send_eot() { write_bytes(kEot); }

void LinkEngine::send_request(std::span<const std::uint8_t> body) {
    enter(LinkState::AwaitRequestAck);
    arm_tick(wait_of(LinkState::AwaitRequestAck));
    last_frame_length_ =
        wire::build_command_packet(body.first(std::min(body.size(), kLastFrameCapacity - 1)), last_frame_);
    write_bytes({last_frame_, last_frame_length_});
}

void LinkEngine::resend_last_frame() {
    empty_receive_buffer();
    write_bytes({last_frame_, last_frame_length_});
}

void LinkEngine::ack_retry() {
    if (++retry_count_ < policy_.retries.retries) {
        write_bytes(kAck);
    } else {
        abort_with_can(kRetriesExhausted);
    }
}

void LinkEngine::nak_retry() {
    if (++retry_count_ < policy_.retries.retries) {
        empty_receive_buffer();
        write_bytes(kNak);
    } else {
        abort_with_can(kRetriesExhausted);
    }
}

void LinkEngine::send_block(std::span<const std::uint8_t> data) {
    empty_receive_buffer();
    // Built where it waits to be written; the copy kept for resending is the
    // only one the engine makes.
    const auto block = out_->write_block();
    wire::build_block(static_cast<std::uint8_t>(block_number_), data, block);
    std::memcpy(last_frame_, block.data(), wire::kBlockSize);
    last_frame_length_ = wire::kBlockSize;
    trace_.bytes(WireTrace::Direction::ToDevice, block);
    arm_tick(wait_of(LinkState::AwaitUploadBlockAck));
}

void LinkEngine::show_progress(std::int64_t done) { out_->transfer_progress(done, transfer_.transfer_size); }

void LinkEngine::note_cancel() {
    outcome_ = kUserCancelled;
    cancel_requested_ = true;
}

// ------------------------------------------------------------ start and end

void LinkEngine::start(const wire::RequestBlock& request, const StartFacts& facts, Effects& out) {
    begin(out);
    command_code_ = request.command;
    free_space_ = facts.free_space;
    trace_.exchange_start(facts.command_name, command_code_, facts.traced_mode);
    reset_exchange();
    // Kept until the reader runs; the request goes out from here.
    last_frame_length_ = std::min<std::size_t>(request.length(), kLastFrameCapacity - 1);
    std::memcpy(last_frame_, request.bytes(), last_frame_length_);

    if (!facts.port_owned) {
        end(Outcome::ours(LinkBusy, Cause::PortBusy));
    } else {
        out_->start_reader(command_code_);
    }
    conclude();
}

void LinkEngine::on_answer(const Answer& answer, Effects& out) {
    begin(out);
    switch (answer.kind) {
        case Answer::Kind::None: break;
        case Answer::Kind::ReaderStarted: reader_started(); break;
        case Answer::Kind::ReaderFailed:
            if (running() && !reader_running_) end(Outcome::ours(LinkFailed, Cause::NoReader));
            break;
        case Answer::Kind::WriteFailed: write_failed(); break;
        case Answer::Kind::Piece:
        case Answer::Kind::ReadFailed: piece_arrived(answer); break;
    }
    conclude();
}

void LinkEngine::reader_started() {
    if (!running() || reader_running_) return;
    reader_running_ = true;
    empty_receive_buffer();
    if (const std::int32_t deadline = deadline_seconds(); deadline > 0) {
        out_->start_timer(LinkTimer::Deadline, static_cast<unsigned>(deadline) * 1000u);
    }
    if (command_code_ == command::Negotiate) {
        // The negotiation has no tick of its own; the silence limit and the
        // recovery of a held link need one.
        if (options().silence_limit_seconds > 0 || options().recover_held_link) {
            out_->start_timer(LinkTimer::Tick, kTickPeriodMs);
        }
        if (options().recover_held_link) arm_tick(limits::kHelloBeforeRecoverySeconds);
        return;
    }
    out_->start_timer(LinkTimer::Tick, kTickPeriodMs);
    send_request({last_frame_, last_frame_length_});
}

void LinkEngine::on_ended_from_outside(Effects& out) {
    begin(out);
    if (running()) end(Outcome::ours(LinkFailed, Cause::EndedFromOutside));
    conclude();
}

void LinkEngine::on_line_lost(Effects& out) {
    begin(out);
    // Nothing more is written: there is no line to write to.
    if (running()) end(Outcome::ours(LinkFailed, Cause::LineLost));
    conclude();
}

// ------------------------------------------------------------ the timers

std::int32_t LinkEngine::deadline_seconds() const {
    if (policy_.overall_seconds > 0) return policy_.overall_seconds;
    return command_code_ == command::Negotiate ? policy_.hello_wait_seconds : 0;
}

void LinkEngine::on_timer(LinkTimer which, Effects& out) {
    begin(out);
    // An exchange that has ended keeps its outcome: a late timer changes
    // nothing.
    if (running() && reader_running_) tick(which);
    conclude();
}

void LinkEngine::tick(LinkTimer which) {
    // Whether a wait was armed as the tick came: a front end may show it.
    out_->ticked(tick_.armed);
    const bool silent_too_long = which == LinkTimer::Tick && options().silence_limit_seconds > 0 &&
                                 ++silent_ticks_ >= 2 * options().silence_limit_seconds;

    if (tick_.armed) {
        if (!tick_.toggle) {
            tick_.toggle = true;
        } else {
            tick_.toggle = false;
            ++tick_.seconds;
        }
        if (tick_.expired()) expire();
    } else if (state_ == LinkState::AwaitResponse && policy_.response_wait_seconds > 0 &&
               ++quiet_ticks_ >= 2 * policy_.response_wait_seconds) {
        time_out("no answer, seconds", policy_.response_wait_seconds);
    }
    if (running() && silent_too_long) time_out("silence, seconds", options().silence_limit_seconds);
    if (running() && which == LinkTimer::Deadline) time_out("time-out, seconds", deadline_seconds());
}

// The retry rules every state shares; then the state's own.
void LinkEngine::expire() {
    ++retry_count_;
    note_line_error();
    trace_.note("expired, retry", retry_count_);
    if (cancel_requested_) {
        abort_with_can(kUserCancelled);
        return;
    }
    if ((state_ == LinkState::AwaitRequestAck && retry_count_ >= policy_.retries.request_attempts) ||
        retry_count_ >= policy_.retries.retries) {
        give_up(kRetriesExhausted);
        return;
    }
    (this->*row(state_).expiry)();
}

void LinkEngine::on_cancel(Effects& out) {
    begin(out);
    if (running()) {
        trace_.note("cancel, retry", retry_count_);
        (this->*row(state_).cancel)();
    }
    conclude();
}

// ------------------------------------------------------------- the reader's input

void LinkEngine::on_received(std::span<const std::uint8_t> chunk, Effects& out) {
    begin(out);
    const bool kept = buffer_.append_received(chunk);
    trace_.bytes(WireTrace::Direction::FromDevice, chunk);
    if (!kept) trace_.note("dropped, buffer full, bytes", static_cast<std::int64_t>(chunk.size()));
    if (running() && reader_running_) {
        // Bounded waits count from the last accepted frame (note_accepted),
        // or from the last byte of one still arriving.
        if (!chunk.empty() && !options().bounded_waits) silent_ticks_ = 0;
        step_engine();
        if (options().bounded_waits && frame_arriving()) silent_ticks_ = 0;
    }
    conclude();
}

void LinkEngine::step_engine() {
    if (buffer_.unread_count() == 0) return;
    if ((options().bounded_waits || ending_held_link()) && hello_at_frame_start()) {
        device_said_hello();
        return;
    }
    (this->*row(state_).bytes)();
}

bool LinkEngine::hello_at_frame_start() const {
    switch (state_) {
        case LinkState::AwaitHello:
        case LinkState::AwaitHelloAck:
        case LinkState::Ended: return false;
        default: break;
    }
    // The clock's answer begins with its code, which is CR.
    if (state_ == LinkState::AwaitResponse && command_code_ == wire::CR) return false;
    const auto unread = buffer_.unread_bytes();
    return unread.size() >= 2 && unread[0] == wire::CR && unread[1] == wire::LF;
}

void LinkEngine::device_said_hello() {
    if (ending_held_link()) {
        // The end command, or the device's own time-out, has ended its link.
        answer_hello();
        return;
    }
    // It has forgotten the exchange: nothing it could answer would belong
    // to it, and a CAN would only reach a device that ignores it.
    trace_.note("hello where a frame should begin, state", static_cast<std::int64_t>(state_));
    end(kDeviceRestarted);
}

bool LinkEngine::frame_arriving() const {
    // On a slow line a long answer or a block takes seconds. Its bytes
    // keep the call going as they come, and they make a frame (or a damaged
    // one, which is counted) within one frame's length; what can never be
    // one - a length no answer has, a stray byte - does not.
    if (command_code_ == command::Negotiate || buffer_.unread_count() == 0) return false;
    const auto unread = buffer_.unread_bytes();
    switch (state_) {
        case LinkState::AwaitResponse: return wire::check_response(unread) == wire::FrameCheck::Incomplete;
        case LinkState::ReceiveFileBlocks:
            return transfer::judge_arrival(unread, block_number_, transfer_.bytes_left) == transfer::Arrival::Partial;
        default: return false;
    }
}

void LinkEngine::note_accepted() {
    // The negotiation's bound is its whole length: nothing of it counts.
    if (options().bounded_waits && command_code_ != command::Negotiate) silent_ticks_ = 0;
}

void LinkEngine::give_up(Outcome why) {
    if (ending_held_link()) {
        back_to_hello();
    } else {
        end(why);
    }
}

// ================================================================ the rows
// ---------------------------------------------------------------- negotiation

void LinkEngine::step_hello_search() {
    const auto unread = buffer_.unread_bytes();
    const auto crlf = std::adjacent_find(unread.begin(), unread.end(),
                                         [](std::uint8_t a, std::uint8_t b) { return a == wire::CR && b == wire::LF; });
    if (crlf != unread.end()) {
        answer_hello();
    } else if (buffer_.full()) {
        empty_receive_buffer();
    }
}

void LinkEngine::answer_hello() {
    empty_receive_buffer();
    write_bytes(wire::kHelloAnswer);
    enter(LinkState::AwaitHelloAck);
    // An ACK that does not come: the device did not take the answer (it
    // says hello again) or its ACK was lost (it holds the link now).
    if (options().recover_held_link) arm_tick(limits::kHelloAckSeconds);
}

void LinkEngine::step_hello_ack() {
    std::uint8_t taken[256];
    const std::size_t n = buffer_.take_received(taken, sizeof taken);
    bool hello_again = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (taken[i] == wire::ACK) {
            end(Outcome{});
            return;
        }
        if (taken[i] != wire::CR && taken[i] != wire::LF) break;
        hello_again = hello_again || (i > 0 && taken[i - 1] == wire::CR && taken[i] == wire::LF);
    }
    // A device that says hello again has not got our answer: one lost byte
    // of it must not cost the whole wait.
    if (hello_again && options().recover_held_link) answer_hello();
}

void LinkEngine::end_held_link() {
    if (!options().recover_held_link) return;
    // A device that still holds a link from an earlier session (the PC went
    // away mid-call, or the ACK of our hello answer was lost) says no hello:
    // the end command gives it up, as u_end does.
    trace_.note("no hello: ending a link the device may hold, retry", retry_count_);
    retry_count_ = 0;
    empty_receive_buffer();
    send_request(kEndRequest);
}

void LinkEngine::leave_data_phase() {
    // Anything but the end command's ACK, or nothing: the device sits in a
    // data phase or a delayed answer, where only CAN is understood. The end
    // command follows once a device that was idle after all has dropped the
    // CAN as a request cut short.
    trace_.note("end command not taken: CAN, then again, retry", retry_count_);
    write_bytes(kCan);
    empty_receive_buffer();
    enter(LinkState::AwaitHello);
    arm_tick(limits::kHeldLinkSettleSeconds);
}

bool LinkEngine::ending_held_link() const {
    return command_code_ == command::Negotiate &&
           (state_ == LinkState::AwaitRequestAck || state_ == LinkState::AwaitResponse);
}

void LinkEngine::back_to_hello() {
    // After the end command the device unlinks and says hello again; if it
    // did not answer, it is tried again until the negotiation's own bound.
    empty_receive_buffer();
    enter(LinkState::AwaitHello);
    retry_count_ = 0;
    arm_tick(limits::kHelloBeforeRecoverySeconds);
}

void LinkEngine::cancel_at_once() {
    // Nothing has been sent: nothing to tell the device.
    end(kUserCancelled);
}

void LinkEngine::cancel_telling_device() {
    // No tick runs in the negotiation, so nothing would honour a recorded
    // cancel: end now, telling the device.
    write_bytes(kCan);
    end(kUserCancelled);
}

// ------------------------------------------------------ request and response

void LinkEngine::step_request_ack() {
    std::uint8_t b = 0;
    buffer_.take_received(&b, 1);
    if (b == wire::ACK) {
        note_accepted();
        retry_count_ = 0;
        stop_tick();
        enter(LinkState::AwaitResponse);
        quiet_ticks_ = 0;
        // A cancel pressed while the request was retried: the ACK must not
        // leave it waiting for a response that may never come.
        if (cancel_requested_) arm_tick(limits::kCancelGraceSeconds);
        step_response();
    } else if (ending_held_link()) {
        leave_data_phase();
    } else if (b == wire::CAN) {
        end(kDeviceCancelled);
    } else {
        // Anything else: the request did not arrive whole.
        note_line_error();
        if (++retry_count_ >= policy_.retries.request_attempts) {
            end(kRetriesExhausted);
        } else {
            resend_last_frame();
            arm_tick(wait_of(state_));
        }
    }
}

void LinkEngine::resend_request() {
    if (ending_held_link()) {
        leave_data_phase();
        return;
    }
    resend_last_frame();
    arm_tick(wait_of(state_));
}

void LinkEngine::cancel_later() {
    // Honoured by the next expiry, or by the response after the ACK.
    note_cancel();
}

void LinkEngine::cancel_within_grace() {
    // Nothing else may come for a long time: honour it within seconds.
    arm_tick(limits::kCancelGraceSeconds);
    note_cancel();
}

void LinkEngine::step_response() {
    // A packet without a handler is passed over and the next one, maybe in
    // the same read, examined at once.
    while (state_ == LinkState::AwaitResponse && examine_response() == Examined::Skipped) {
    }
}

LinkEngine::Examined LinkEngine::examine_response() {
    const auto unread = buffer_.unread_bytes();
    if (unread.empty()) return Examined::Done;
    const wire::FrameCheck check = wire::check_response(unread);
    if (check == wire::FrameCheck::Incomplete || check == wire::FrameCheck::BadLength) {
        // A length no answer has never makes one: bounded, its gap counts
        // from the first of its bytes, not the last.
        if (!(options().bounded_waits && check == wire::FrameCheck::BadLength && tick_.armed)) {
            arm_tick(limits::kResponseGapSeconds);
        }
        return Examined::Done;
    }
    stop_tick();
    if (cancel_requested_) {
        abort_with_can(kUserCancelled);
        return Examined::Done;
    }
    if (check == wire::FrameCheck::BadChecksum) {
        note_line_error();
        nak_retry();
        return Examined::Done;
    }
    const auto packet = unread.first(wire::get_u16(unread.data() + 2) + 1u);
    if (ending_held_link()) {
        // Whatever it says, the device has given up its link.
        send_ack();
        back_to_hello();
        return Examined::Done;
    }
    if (packet[0] > command::Highest) {
        // No handler: the packet is passed over unanswered, so that what
        // follows it can still be read.
        buffer_.skip_received(packet.size());
        return Examined::Skipped;
    }
    note_accepted();
    act_on_response(handle_response_(command_code_, packet, results_));
    return Examined::Done;
}

void LinkEngine::act_on_response(const ResponseDecision& d) {
    using Next = ResponseDecision::Next;
    switch (d.next) {
        case Next::Finish:
            send_ack();
            end(d.outcome);
            break;
        case Next::Abort: abort_with_can(d.outcome); break;
        case Next::NextPage:
            empty_receive_buffer();
            send_ack();
            send_request(d.next_request);
            break;
        case Next::ReceiveFile: start_receiving(d); break;
        case Next::SendFile: start_sending(d, LinkState::AwaitUploadStart); break;
        case Next::SendSysfile: start_sending(d, LinkState::AwaitSysfileStart); break;
    }
}

// ------------------------------------------------------------------ download

void LinkEngine::start_receiving(const ResponseDecision& d) {
    transfer_.file = d.file;
    transfer_.bytes_left = transfer_.transfer_size = d.file.size;
    // The PC's room is checked before the device hears anything, also when
    // it refuses: the answer is CAN either way.
    if (!transfer::room_for(d.file.size, free_space_)) {
        abort_with_can(Outcome::ours(SystemError, Cause::PcSide));
        return;
    }
    send_ack();
    if (d.outcome.cause() != Cause::Success) {
        end(d.outcome);
        return;
    }
    enter(LinkState::ReceiveFileBlocks);
    block_number_ = 1;
    empty_receive_buffer();
    nak_retry();  // counts one retry and asks the device to start
    arm_tick(wait_of(state_));
}

void LinkEngine::step_receive_block() {
    // Bounded, only an accepted block re-arms the wait (accept_block).
    if (!options().bounded_waits) arm_tick(wait_of(state_));
    const auto unread = buffer_.unread_bytes();
    const transfer::Arrival arrival = transfer::judge_arrival(unread, block_number_, transfer_.bytes_left);
    if (transfer::is_irregular(arrival)) trace_.arrival(transfer::arrival_name(arrival), block_number_ & 0xFF);
    switch (arrival) {
        case transfer::Arrival::Partial: break;
        case transfer::Arrival::Stray:
            // Unless a block follows, the time-out drops it and asks again;
            // bounded, a stream of them never puts that off.
            if (!options().bounded_waits || tick_.threshold - tick_.seconds > limits::kStrayByteSeconds) {
                arm_tick(limits::kStrayByteSeconds);
            }
            break;
        case transfer::Arrival::DeviceCancelled: end(kDeviceCancelled); break;
        case transfer::Arrival::Complete:
            // The file is complete and the device saw a clean end: that
            // outcome stands even if a cancel is pending.
            send_ack();
            end(Outcome{});
            break;
        case transfer::Arrival::Broken: abort_with_can(Outcome::ours(LinkFailed, Cause::BrokenTransfer)); break;
        case transfer::Arrival::DamagedNumber:
            note_line_error();
            nak_retry();
            break;
        case transfer::Arrival::Repeated:
            // Not written twice; acknowledged again.
            note_line_error();
            empty_receive_buffer();
            ack_retry();
            break;
        case transfer::Arrival::BadSum:
            note_line_error();
            if (cancel_requested_) {
                abort_with_can(kUserCancelled);
            } else {
                nak_retry();
            }
            break;
        case transfer::Arrival::Expected: accept_block(unread.first<wire::kBlockSize>()); break;
    }
}

void LinkEngine::accept_block(std::span<const std::uint8_t, wire::kBlockSize> block) {
    const auto n = std::min<std::int32_t>(transfer_.bytes_left, wire::kBlockDataSize);
    transfer_.bytes_left -= n;
    // To the PC file before the block is acknowledged; should the write
    // fail, nothing below happens and write_failed() ends the exchange.
    out_->write_file(block.subspan(3, static_cast<std::size_t>(n)));
    write_input_ = inputs_;
    empty_receive_buffer();
    show_progress(transfer_.transfer_size - transfer_.bytes_left);
    retry_count_ = 0;
    if (cancel_requested_) {
        abort_with_can(kUserCancelled);
        return;
    }
    send_ack();
    note_accepted();
    // Bounded, the block's wait counts from here; otherwise it was re-armed
    // as the block arrived.
    if (options().bounded_waits) arm_tick(wait_of(state_));
    ++block_number_;
}

void LinkEngine::write_failed() {
    // A later input has ended the exchange since: its end went out and stands.
    if (!running() && end_input_ != write_input_) return;
    if (!running()) {
        // The write's own step ended the exchange (a cancel honoured behind
        // the block), and that end was dropped with the rest of the step,
        // its trace line and its effects included: the exchange is where the
        // write left it, and ends again below with the PC's failure.
        state_ = LinkState::ReceiveFileBlocks;
        end_recorded_ = false;
        reader_running_ = true;
    }
    abort_with_can(Outcome::ours(LinkFailed, Cause::PcSide));
}

void LinkEngine::nak_again() {
    empty_receive_buffer();
    arm_tick(wait_of(state_));
    nak_retry();
}

// --------------------------------------------------- upload and system file

void LinkEngine::start_sending(const ResponseDecision& d, LinkState await_start) {
    const bool refused = d.outcome.cause() != Cause::Success;
    // An upload drops whatever came before its answer, refused or not; the
    // system file only when the device is ready.
    if (await_start == LinkState::AwaitUploadStart || !refused) empty_receive_buffer();
    send_ack();
    if (refused) {
        end(d.outcome);
        return;
    }
    enter(await_start);
    arm_tick(wait_of(state_));
    // The first block goes out as soon as the device asks for it.
    ask_next_piece();
}

void LinkEngine::step_send_start() {
    std::uint8_t b = 0;
    buffer_.take_received(&b, 1);
    if (b == wire::CAN) {
        end(kDeviceCancelled);
        return;
    }
    if (b != wire::NAK) return;
    if (cancel_requested_) {
        // The device is ready to take the data, the user no longer wants it sent.
        abort_with_can(kUserCancelled);
        return;
    }
    note_accepted();
    stop_tick();
    empty_receive_buffer();
    ++block_number_;
    send_next_piece();
}

void LinkEngine::give_up_start() { end(Outcome::ours(LinkFailed, Cause::TimedOut)); }

void LinkEngine::step_send_reply() {
    std::uint8_t b = 0;
    buffer_.take_received(&b, 1);
    empty_receive_buffer();
    const transfer::Reply reply = transfer::judge_reply(b, send_stage_);
    if (reply == transfer::Reply::Delivered) {
        // The device has the whole file, whatever the user pressed meanwhile.
        end(Outcome{});
        return;
    }
    if (cancel_requested_) {
        abort_with_can(kUserCancelled);
        return;
    }
    switch (reply) {
        case transfer::Reply::Acked:
            show_progress(transfer::bytes_sent_after(block_number_, transfer_.transfer_size));
            ++block_number_;
            retry_count_ = 0;
            note_accepted();
            send_next_piece();
            break;
        case transfer::Reply::DeviceCancelled: end(kDeviceCancelled); break;
        case transfer::Reply::Refused:
            note_line_error();
            if (++retry_count_ >= policy_.retries.send_refusals) {
                abort_with_can(kRetriesExhausted);
            } else if (send_stage_ == SendStage::EotSent) {
                send_next_piece();  // the EOT again, never a block beyond the data
            } else {
                resend_last_frame();
                arm_tick(wait_of(state_));
            }
            break;
        case transfer::Reply::Delivered: break;
    }
}

void LinkEngine::send_next_piece() {
    if (send_stage_ != SendStage::Data) {
        set_send_stage(SendStage::EotSent);
        empty_receive_buffer();
        send_eot();
        after_piece_sent();
        return;
    }
    switch (ahead_) {
        case Ahead::None: ask_next_piece(); [[fallthrough]];
        case Ahead::Asked: piece_awaited_ = true; return;
        case Ahead::Failed:
            // Where the block would have gone out.
            abort_with_can(Outcome::ours(SystemError, Cause::PcSide));
            return;
        case Ahead::Ready: break;
    }
    piece_awaited_ = false;
    ahead_ = Ahead::None;
    set_send_stage(transfer::stage_after_read(ahead_size_));
    if (send_stage_ == SendStage::EotSent) {
        empty_receive_buffer();
        send_eot();
    } else {
        send_block({ahead_data_.data(), ahead_size_});
        // After a short block only the EOT is left to send.
        if (send_stage_ == SendStage::Data) ask_next_piece();
    }
    after_piece_sent();
}

void LinkEngine::after_piece_sent() {
    if (state_ != LinkState::AwaitUploadStart && state_ != LinkState::AwaitSysfileStart) return;
    // An empty file is answered with the EOT at once; its acknowledgement is
    // waited for as after any block.
    if (send_stage_ == SendStage::EotSent) arm_tick(wait_of(LinkState::AwaitUploadBlockAck));
    enter(state_ == LinkState::AwaitUploadStart ? LinkState::AwaitUploadBlockAck : LinkState::AwaitSysfileBlockAck);
}

void LinkEngine::ask_next_piece() {
    ahead_ = Ahead::Asked;
    out_->read_file(wire::kBlockDataSize);
}

void LinkEngine::piece_arrived(const Answer& answer) {
    if (!running() || ahead_ != Ahead::Asked) return;
    if (answer.kind == Answer::Kind::ReadFailed) {
        ahead_ = Ahead::Failed;
    } else {
        ahead_ = Ahead::Ready;
        ahead_size_ = std::min(answer.size, ahead_data_.size());
        std::copy_n(answer.piece.begin(), ahead_size_, ahead_data_.begin());
    }
    if (piece_awaited_) send_next_piece();
}

void LinkEngine::resend_piece() {
    // Once the EOT is out, the EOT is what the receiver lacks: a data block
    // sent again could be acknowledged as a duplicate and pass for the EOT's
    // acknowledgement.
    if (send_stage_ == SendStage::EotSent) {
        empty_receive_buffer();
        send_eot();
    } else {
        resend_last_frame();
    }
    arm_tick(wait_of(state_));
}

void LinkEngine::cancel_in_data_phase() {
    // Honoured by the next block or answer, or by the wait's expiry; a front
    // end that asks for it gets no longer than the grace when all is silent.
    if (options().prompt_cancel) arm_tick(limits::kCancelGraceSeconds);
    note_cancel();
}

}  // namespace hostlink
