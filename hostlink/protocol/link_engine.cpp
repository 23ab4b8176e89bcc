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
// The table (in row_at(), below) has one row per state; the system file's
// two states share the upload's rows, send_target_ saying which is meant,
// and row_of() maps the LinkState values onto the rows. A row has a cell for
// every input (LinkEvent): what it does in that state - for a byte arrival,
// an expiry of the state's wait and Cancel, the function it names - and the
// states it may lead to, the state itself included where it may stay. Where
// the bytes choose the next state the cell names the choice (kByTheAnswer:
// what the command makes of an answer). The inputs that act alike in every
// state - start, the answers, the timers that end an exchange (the overall
// time-out, the unattended waits, the silence limit), the line lost, the
// exchange ended from outside - name no function; their cells still say
// where they lead. Behind the cells stand the state's limits: its wait, the
// retry limit of its expiries, whether a time-out tells the device with CAN,
// whether the unattended wait bounds it, whether a hello there means the
// device restarted, whether it is the end command's when a held link is
// recovered.
//
// A reader sees every transition of a state by reading its row, the comment
// above it and the functions it names, which follow the table grouped by the
// part of the exchange they serve (negotiation, request and response,
// download, send). Every expiry first counts a retry (expire(): a recorded
// cancel is honoured there, and at the limit the exchange ends); every retry
// is counted by count_retry(), under the rule that says its limit.
//
// Changes of state
// ----------------
// Every change of state goes through enter(), which traces it: "state A -> B",
// or for the terminal state Ended the "end" line with the outcome. Leaving
// Ended is the start of the next exchange, which the "start" line traces.
// enter() holds each change to the table: a change the cell of the input
// being handled does not list is a fault (an assertion). write_failed()
// changes no state: an end that never went out (it was dropped, trace line
// and all, with the rest of the step whose file write failed) is recorded
// again with the PC's failure. An exchange ends exactly once, in whichever
// input ends it; conclude(), the last thing every input does, then records
// the end's effects (timers and reader stopped, port closed by the port
// rules, the end told) behind everything else the input asked for.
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
#include <cassert>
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

// The rows. Every LinkState value but Ended's kin maps onto one (row_of); the
// system file's two states share the upload's rows, send_target_ telling
// them apart.
enum class LinkEngine::Row : std::uint8_t {
    Hello,          // AwaitHello
    HelloAck,       // AwaitHelloAck
    RequestAck,     // AwaitRequestAck
    Response,       // AwaitResponse
    SendStart,      // AwaitUploadStart, AwaitSysfileStart
    SendBlockAck,   // AwaitUploadBlockAck, AwaitSysfileBlockAck
    ReceiveBlocks,  // ReceiveFileBlocks
    Ended,
};

namespace {
// The rows an input may leave the exchange in.
using Goes = std::uint16_t;
template <class... Rows>
constexpr Goes to(Rows... rows) {
    return static_cast<Goes>(((1u << static_cast<unsigned>(rows)) | ...));
}
constexpr bool goes_to(Goes g, unsigned row) { return (g >> row) & 1u; }

// Which retry limit ends a run of expired waits.
enum class ExpiryLimit : std::uint8_t {
    Retries,          // limits::kRetryLimit
    RequestAttempts,  // limits::kRequestAttempts too, whichever comes first
};
}  // namespace

struct LinkEngine::Cell {
    // What the input does in the state; none where it is the same in every
    // state (the input's own function does it).
    void (LinkEngine::*action)();
    Goes goes;  // the states it may lead to, the one it found included where it may stay
};

struct LinkEngine::StateRow {
    Row row;
    Cell bytes;   // bytes have arrived; at least one is unread
    Cell expiry;  // the state's TickTimeout has expired, after the retry rules (expire())
    Cell cancel;  // the user pressed Cancel
    Cell answer;  // Answer: the reader, a piece of a send, a failed write
    Cell timer;   // the deadline, the silence limit, the unattended wait: each ends the exchange
    Cell start;
    Cell line_lost;
    Cell ended_from_outside;
    // The columns of the state's limits.
    std::int32_t wait_seconds;  // armed for the state; 0: none fixed
    ExpiryLimit expiry_limit;
    bool can_on_time_out;  // the time-out and its kin tell the device with CAN
    bool unattended_wait;  // policy_.response_wait_seconds bounds a wait with nothing armed
    bool hello_restarts;   // a hello where a frame should begin: the device has started afresh
    bool ends_held_link;   // recovering a held link, the end command's states
};

const LinkEngine::StateRow& LinkEngine::row_at(Row r) {
    // The choices the bytes make. What the command makes of an answer: a
    // damaged one is asked for again, a listing goes on with its next page,
    // a transfer starts, or the exchange ends. And the negotiation's end
    // command, when it recovers a held link: back to the hello, or on to its
    // answer when it comes at once.
    constexpr Goes kByTheAnswer = to(Row::Response, Row::RequestAck, Row::ReceiveBlocks, Row::SendStart, Row::Ended);
    constexpr Goes kBackToTheHello = to(Row::Hello, Row::HelloAck);
    // The inputs that act alike in every state, for a state that runs.
    constexpr Cell kStart = {nullptr, to(Row::Hello, Row::Ended)};
    constexpr Cell kEnds = {nullptr, to(Row::Ended)};
    static constexpr StateRow kRows[] = {
        // AwaitHello. Bytes: CR LF -> hello answer, AwaitHelloAck. No wait is
        // armed, unless a held link is recovered: expiry -> the end command
        // (AwaitRequestAck; anything but its ACK, or nothing -> CAN and back
        // here; its answer -> ACK and back here). Cancel -> Ended at once. The
        // reader started -> the request, AwaitRequestAck (the negotiation
        // stays).
        {.row = Row::Hello,
         .bytes = {&LinkEngine::step_hello_search, to(Row::Hello, Row::HelloAck)},
         .expiry = {&LinkEngine::end_held_link, to(Row::Hello, Row::RequestAck, Row::Ended)},
         .cancel = {&LinkEngine::cancel_at_once, to(Row::Ended)},
         .answer = {nullptr, to(Row::Hello, Row::RequestAck, Row::Ended)},
         .timer = {nullptr, to(Row::Hello, Row::Ended)},
         .start = kStart,
         .line_lost = kEnds,
         .ended_from_outside = kEnds,
         .wait_seconds = 0,
         .expiry_limit = ExpiryLimit::Retries,
         .can_on_time_out = false,  // the device has not spoken yet
         .unattended_wait = false,
         .hello_restarts = false,
         .ends_held_link = false},
        // AwaitHelloAck. Bytes: ACK behind nothing but CR and LF -> Ended, the
        // link is up; recovering a held link, CR LF -> the answer again. No
        // wait is armed, unless a held link is recovered: expiry as in
        // AwaitHello. Cancel -> CAN, Ended.
        {.row = Row::HelloAck,
         .bytes = {&LinkEngine::step_hello_ack, to(Row::HelloAck, Row::Ended)},
         .expiry = {&LinkEngine::end_held_link, to(Row::HelloAck, Row::RequestAck, Row::Ended)},
         .cancel = {&LinkEngine::cancel_telling_device, to(Row::Ended)},
         .answer = {nullptr, to(Row::HelloAck, Row::Ended)},
         .timer = {nullptr, to(Row::HelloAck, Row::Ended)},
         .start = kStart,
         .line_lost = kEnds,
         .ended_from_outside = kEnds,
         .wait_seconds = 0,
         .expiry_limit = ExpiryLimit::Retries,
         .can_on_time_out = true,
         .unattended_wait = false,
         .hello_restarts = false,
         .ends_held_link = false},
        // AwaitRequestAck. Bytes: ACK -> AwaitResponse, the answer read at
        // once (so on to what it makes); CAN -> Ended; any other: the request
        // again, the sixth -> Ended. Expiry: the request again. Cancel:
        // recorded for the ACK or the expiry. Ending a held link, anything
        // but the ACK, or the expiry -> CAN, AwaitHello; a hello -> its answer.
        {.row = Row::RequestAck,
         .bytes = {&LinkEngine::step_request_ack, to(Row::RequestAck) | kByTheAnswer | kBackToTheHello},
         .expiry = {&LinkEngine::resend_request, to(Row::RequestAck, Row::Hello, Row::Ended)},
         .cancel = {&LinkEngine::cancel_later, to(Row::RequestAck)},
         .answer = {nullptr, to(Row::RequestAck, Row::Ended)},
         .timer = {nullptr, to(Row::RequestAck, Row::Ended)},
         .start = kStart,
         .line_lost = kEnds,
         .ended_from_outside = kEnds,
         .wait_seconds = limits::kRequestAckSeconds,
         .expiry_limit = ExpiryLimit::RequestAttempts,
         .can_on_time_out = true,
         .unattended_wait = false,
         .hello_restarts = true,
         .ends_held_link = true},
        // AwaitResponse. Bytes: an accepted answer -> what the command makes of
        // it (Ended, AwaitRequestAck for a listing's next page, a transfer's
        // state); a damaged one -> NAK. Expiry (an answer cut short): counts only.
        // Cancel: honoured by the answer, or within the grace. Ending a held
        // link, any answer -> ACK, AwaitHello.
        {.row = Row::Response,
         .bytes = {&LinkEngine::step_response, kByTheAnswer | kBackToTheHello},
         .expiry = {&LinkEngine::keep_waiting, to(Row::Response, Row::Hello, Row::Ended)},
         .cancel = {&LinkEngine::cancel_within_grace, to(Row::Response)},
         .answer = {nullptr, to(Row::Response, Row::Ended)},
         .timer = {nullptr, to(Row::Response, Row::Ended)},
         .start = kStart,
         .line_lost = kEnds,
         .ended_from_outside = kEnds,
         .wait_seconds = 0,
         .expiry_limit = ExpiryLimit::Retries,
         .can_on_time_out = true,
         .unattended_wait = true,
         .hello_restarts = true,
         .ends_held_link = true},
        // AwaitUploadStart, AwaitSysfileStart. Bytes: NAK -> first block (or
        // EOT), the block state, once its piece is read (the answer that
        // brings it); CAN -> Ended. Expiry -> Ended. Cancel: honoured by the
        // NAK, or within the grace.
        {.row = Row::SendStart,
         .bytes = {&LinkEngine::step_send_start, to(Row::SendStart, Row::SendBlockAck, Row::Ended)},
         .expiry = {&LinkEngine::give_up_start, to(Row::Ended)},
         .cancel = {&LinkEngine::cancel_within_grace, to(Row::SendStart)},
         .answer = {nullptr, to(Row::SendStart, Row::SendBlockAck, Row::Ended)},
         .timer = {nullptr, to(Row::SendStart, Row::Ended)},
         .start = kStart,
         .line_lost = kEnds,
         .ended_from_outside = kEnds,
         .wait_seconds = limits::kSendStartSeconds,
         .expiry_limit = ExpiryLimit::Retries,
         .can_on_time_out = true,
         .unattended_wait = false,
         .hello_restarts = true,
         .ends_held_link = false},
        // AwaitUploadBlockAck, AwaitSysfileBlockAck. Bytes: ACK -> the next
        // block, or after the EOT Ended; CAN -> Ended; any other: the block (or
        // EOT) again, the tenth -> CAN, Ended. Expiry: the block (or EOT)
        // again. Cancel: honoured by the next answer or expiry.
        {.row = Row::SendBlockAck,
         .bytes = {&LinkEngine::step_send_reply, to(Row::SendBlockAck, Row::Ended)},
         .expiry = {&LinkEngine::resend_piece, to(Row::SendBlockAck, Row::Ended)},
         .cancel = {&LinkEngine::cancel_in_data_phase, to(Row::SendBlockAck)},
         .answer = {nullptr, to(Row::SendBlockAck, Row::Ended)},
         .timer = {nullptr, to(Row::SendBlockAck, Row::Ended)},
         .start = kStart,
         .line_lost = kEnds,
         .ended_from_outside = kEnds,
         .wait_seconds = limits::kBlockSeconds,
         .expiry_limit = ExpiryLimit::Retries,
         .can_on_time_out = true,
         .unattended_wait = false,
         .hello_restarts = true,
         .ends_held_link = false},
        // ReceiveFileBlocks. Bytes: the block expected -> PC file, ACK; EOT after
        // the whole file -> ACK, Ended; CAN, a block lost, too early an EOT ->
        // Ended; the rest -> NAK or ACK again (transfer.h's Arrival). Expiry: NAK.
        // Cancel: honoured by the next block or expiry.
        {.row = Row::ReceiveBlocks,
         .bytes = {&LinkEngine::step_receive_block, to(Row::ReceiveBlocks, Row::Ended)},
         .expiry = {&LinkEngine::nak_again, to(Row::ReceiveBlocks, Row::Ended)},
         .cancel = {&LinkEngine::cancel_in_data_phase, to(Row::ReceiveBlocks)},
         .answer = {nullptr, to(Row::ReceiveBlocks, Row::Ended)},
         .timer = {nullptr, to(Row::ReceiveBlocks, Row::Ended)},
         .start = kStart,
         .line_lost = kEnds,
         .ended_from_outside = kEnds,
         .wait_seconds = limits::kBlockSeconds,
         .expiry_limit = ExpiryLimit::Retries,
         .can_on_time_out = true,
         .unattended_wait = false,
         .hello_restarts = true,
         .ends_held_link = false},
        // Ended: nothing changes the outcome of an exchange that is over; a
        // failed write takes the place of an end dropped with its step
        // (write_failed()) without leaving the state.
        {.row = Row::Ended,
         .bytes = {&LinkEngine::ignore_bytes, to(Row::Ended)},
         .expiry = {&LinkEngine::keep_waiting, to(Row::Ended)},
         .cancel = {&LinkEngine::ignore_cancel, to(Row::Ended)},
         .answer = {nullptr, to(Row::Ended)},
         .timer = {nullptr, to(Row::Ended)},
         .start = kStart,
         .line_lost = kEnds,
         .ended_from_outside = kEnds,
         .wait_seconds = 0,
         .expiry_limit = ExpiryLimit::Retries,
         .can_on_time_out = false,
         .unattended_wait = false,
         .hello_restarts = false,
         .ends_held_link = false},
    };
    static_assert(std::size(kRows) == static_cast<std::size_t>(Row::Ended) + 1, "one row for every Row");
    static_assert(
        [] {
            for (std::size_t i = 0; i < std::size(kRows); ++i) {
                if (static_cast<std::size_t>(kRows[i].row) != i) return false;
            }
            return true;
        }(),
        "the rows in the order of Row");
    return kRows[static_cast<std::size_t>(r)];
}

LinkEngine::Row LinkEngine::row_of(LinkState s) {
    switch (s) {
        case LinkState::AwaitHello: return Row::Hello;
        case LinkState::AwaitHelloAck: return Row::HelloAck;
        case LinkState::AwaitRequestAck: return Row::RequestAck;
        case LinkState::AwaitResponse: return Row::Response;
        case LinkState::AwaitUploadStart:
        case LinkState::AwaitSysfileStart: return Row::SendStart;
        case LinkState::AwaitUploadBlockAck:
        case LinkState::AwaitSysfileBlockAck: return Row::SendBlockAck;
        case LinkState::ReceiveFileBlocks: return Row::ReceiveBlocks;
        case LinkState::Ended: return Row::Ended;
    }
    return Row::Ended;
}

LinkState LinkEngine::state_for(Row r) const {
    const bool system_file = send_target_ == SendTarget::SystemFile;
    switch (r) {
        case Row::Hello: return LinkState::AwaitHello;
        case Row::HelloAck: return LinkState::AwaitHelloAck;
        case Row::RequestAck: return LinkState::AwaitRequestAck;
        case Row::Response: return LinkState::AwaitResponse;
        case Row::SendStart: return system_file ? LinkState::AwaitSysfileStart : LinkState::AwaitUploadStart;
        case Row::SendBlockAck: return system_file ? LinkState::AwaitSysfileBlockAck : LinkState::AwaitUploadBlockAck;
        case Row::ReceiveBlocks: return LinkState::ReceiveFileBlocks;
        case Row::Ended: break;
    }
    return LinkState::Ended;
}

const LinkEngine::Cell& LinkEngine::cell(const StateRow& r, LinkEvent e) {
    switch (e) {
        case LinkEvent::Start: return r.start;
        case LinkEvent::Answer: return r.answer;
        case LinkEvent::Bytes: return r.bytes;
        case LinkEvent::Expiry: return r.expiry;
        case LinkEvent::Timer: return r.timer;
        case LinkEvent::Cancel: return r.cancel;
        case LinkEvent::LineLost: return r.line_lost;
        case LinkEvent::EndedFromOutside: return r.ended_from_outside;
    }
    return r.start;
}

bool LinkEngine::listed(LinkState from, LinkEvent event, LinkState to) {
    return goes_to(cell(row_at(row_of(from)), event).goes, static_cast<unsigned>(row_of(to)));
}

std::int32_t LinkEngine::wait_of(Row r) { return row_at(r).wait_seconds; }

LinkEngine::LinkEngine(ResponseHandler handle_response) : handle_response_(handle_response) {}

// ------------------------------------------------------------ every input

void LinkEngine::begin(Effects& out, LinkEvent event) {
    out_ = &out;
    trace_.set_output(&out.trace_text());
    ++inputs_;
    handling(event);
}

void LinkEngine::handling(LinkEvent event) {
    event_ = event;
    event_from_ = state_;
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
    enter(Row::Hello);
    outcome_ = Outcome{};
    cancel_requested_ = false;
    reader_running_ = false;
    end_recorded_ = false;
    clear_retries();
    send_target_ = SendTarget::PcFile;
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

void LinkEngine::enter(Row r) {
    const LinkState s = state_for(r);
    if (s == state_) return;
    // Anything the table does not list is a fault of this file.
    assert(listed(event_from_, event_, s));
    if (s == LinkState::Ended) {
        trace_end();
    } else if (state_ != LinkState::Ended) {
        trace_.state_change(link_state_name(state_), link_state_name(s));
    }
    state_ = s;
    out_->step_entered(s);
}

void LinkEngine::trace_end() {
    end_input_ = inputs_;
    trace_.exchange_end(outcome_.public_code(), outcome_.from_device(), result_name(outcome_.public_code()),
                        cause_name(outcome_.cause()));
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
    enter(Row::Ended);
}

void LinkEngine::abort_with_can(Outcome why) {
    write_bytes(kCan);
    end(why);
}

void LinkEngine::time_out(const char* what, std::int64_t value) {
    handling(LinkEvent::Timer);
    trace_.note(what, value);
    if (row().can_on_time_out) write_bytes(kCan);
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
    clear_retries();
    write_bytes(kAck);
}

void LinkEngine::send_eot() { write_bytes(kEot); }

void LinkEngine::send_request(std::span<const std::uint8_t> body) {
    enter(Row::RequestAck);
    arm_tick(wait_of(Row::RequestAck));
    last_frame_length_ =
        wire::build_command_packet(body.first(std::min(body.size(), kLastFrameCapacity - 1)), last_frame_);
    write_bytes({last_frame_, last_frame_length_});
}

void LinkEngine::resend_last_frame() {
    empty_receive_buffer();
    write_bytes({last_frame_, last_frame_length_});
}

bool LinkEngine::count_retry(Rule rule) {
    const RetryLimits& limits = policy_.retries;
    std::int32_t limit = limits.retries;
    switch (rule) {
        case Rule::RequestNotTaken: limit = limits.request_attempts; break;
        case Rule::WaitExpired:
            if (row().expiry_limit == ExpiryLimit::RequestAttempts) limit = std::min(limit, limits.request_attempts);
            break;
        case Rule::AskedAgain: break;
        case Rule::BlockRefused: limit = limits.send_refusals; break;
    }
    return ++retry_count_ >= limit;
}

void LinkEngine::ack_retry() {
    if (count_retry(Rule::AskedAgain)) {
        abort_with_can(kRetriesExhausted);
    } else {
        write_bytes(kAck);
    }
}

void LinkEngine::nak_retry() {
    if (count_retry(Rule::AskedAgain)) {
        abort_with_can(kRetriesExhausted);
    } else {
        empty_receive_buffer();
        write_bytes(kNak);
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
    arm_tick(wait_of(Row::SendBlockAck));
}

void LinkEngine::show_progress(std::int64_t done) { out_->transfer_progress(done, transfer_.transfer_size); }

void LinkEngine::note_cancel() {
    outcome_ = kUserCancelled;
    cancel_requested_ = true;
}

// ------------------------------------------------------------ start and end

void LinkEngine::start(const wire::RequestBlock& request, const StartFacts& facts, Effects& out) {
    begin(out, LinkEvent::Start);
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
    begin(out, LinkEvent::Answer);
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
    begin(out, LinkEvent::EndedFromOutside);
    if (running()) end(Outcome::ours(LinkFailed, Cause::EndedFromOutside));
    conclude();
}

void LinkEngine::on_line_lost(Effects& out) {
    begin(out, LinkEvent::LineLost);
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
    begin(out, LinkEvent::Timer);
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
    } else if (row().unattended_wait && policy_.response_wait_seconds > 0 &&
               ++quiet_ticks_ >= 2 * policy_.response_wait_seconds) {
        time_out("no answer, seconds", policy_.response_wait_seconds);
    }
    if (running() && silent_too_long) time_out("silence, seconds", options().silence_limit_seconds);
    if (running() && which == LinkTimer::Deadline) time_out("time-out, seconds", deadline_seconds());
}

// The retry rules every state shares; then the state's own.
void LinkEngine::expire() {
    handling(LinkEvent::Expiry);
    const bool limit_reached = count_retry(Rule::WaitExpired);
    note_line_error();
    trace_.note("expired, retry", retry_count_);
    if (cancel_requested_) {
        abort_with_can(kUserCancelled);
        return;
    }
    if (limit_reached) {
        give_up(kRetriesExhausted);
        return;
    }
    (this->*row().expiry.action)();
}

void LinkEngine::on_cancel(Effects& out) {
    begin(out, LinkEvent::Cancel);
    if (running()) {
        trace_.note("cancel, retry", retry_count_);
        (this->*row().cancel.action)();
    }
    conclude();
}

// ------------------------------------------------------------- the reader's input

void LinkEngine::on_received(std::span<const std::uint8_t> chunk, Effects& out) {
    begin(out, LinkEvent::Bytes);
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
    (this->*row().bytes.action)();
}

bool LinkEngine::hello_at_frame_start() const {
    if (!row().hello_restarts) return false;
    // The clock's answer begins with its code, which is CR.
    if (row_of(state_) == Row::Response && command_code_ == wire::CR) return false;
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
    switch (row_of(state_)) {
        case Row::Response: return wire::check_response(unread) == wire::FrameCheck::Incomplete;
        case Row::ReceiveBlocks:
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
    enter(Row::HelloAck);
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
    clear_retries();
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
    enter(Row::Hello);
    arm_tick(limits::kHeldLinkSettleSeconds);
}

bool LinkEngine::ending_held_link() const { return command_code_ == command::Negotiate && row().ends_held_link; }

void LinkEngine::back_to_hello() {
    // After the end command the device unlinks and says hello again; if it
    // did not answer, it is tried again until the negotiation's own bound.
    empty_receive_buffer();
    enter(Row::Hello);
    clear_retries();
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
        clear_retries();
        stop_tick();
        enter(Row::Response);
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
        if (count_retry(Rule::RequestNotTaken)) {
            end(kRetriesExhausted);
        } else {
            resend_last_frame();
            arm_tick(row().wait_seconds);
        }
    }
}

void LinkEngine::resend_request() {
    if (ending_held_link()) {
        leave_data_phase();
        return;
    }
    resend_last_frame();
    arm_tick(row().wait_seconds);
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
    while (row_of(state_) == Row::Response && examine_response() == Examined::Skipped) {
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
        case Next::SendFile: start_sending(d, SendTarget::PcFile); break;
        case Next::SendSysfile: start_sending(d, SendTarget::SystemFile); break;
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
    enter(Row::ReceiveBlocks);
    block_number_ = 1;
    empty_receive_buffer();
    nak_retry();  // counts one retry and asks the device to start
    arm_tick(row().wait_seconds);
}

void LinkEngine::step_receive_block() {
    // Bounded, only an accepted block re-arms the wait (accept_block).
    if (!options().bounded_waits) arm_tick(row().wait_seconds);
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
    clear_retries();
    if (cancel_requested_) {
        abort_with_can(kUserCancelled);
        return;
    }
    send_ack();
    note_accepted();
    // Bounded, the block's wait counts from here; otherwise it was re-armed
    // as the block arrived.
    if (options().bounded_waits) arm_tick(row().wait_seconds);
    ++block_number_;
}

void LinkEngine::write_failed() {
    // A later input has ended the exchange since: its end went out and stands.
    if (!running() && end_input_ != write_input_) return;
    const Outcome pc_failed = Outcome::ours(LinkFailed, Cause::PcSide);
    if (running()) {
        abort_with_can(pc_failed);
        return;
    }
    // The write's own step ended the exchange (a cancel honoured behind the
    // block), and that end was dropped with the rest of the step, its trace
    // line and its effects included. The state stays Ended; the end is
    // recorded again, with the PC's failure, as the write's step would have.
    end_recorded_ = false;
    reader_running_ = true;
    write_bytes(kCan);
    outcome_ = pc_failed;
    trace_end();
    out_->step_entered(LinkState::Ended);
}

void LinkEngine::nak_again() {
    empty_receive_buffer();
    arm_tick(row().wait_seconds);
    nak_retry();
}

// --------------------------------------------------- upload and system file

void LinkEngine::start_sending(const ResponseDecision& d, SendTarget target) {
    const bool refused = d.outcome.cause() != Cause::Success;
    // An upload drops whatever came before its answer, refused or not; the
    // system file only when the device is ready.
    if (target == SendTarget::PcFile || !refused) empty_receive_buffer();
    send_ack();
    if (refused) {
        end(d.outcome);
        return;
    }
    send_target_ = target;
    enter(Row::SendStart);
    arm_tick(row().wait_seconds);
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
            clear_retries();
            note_accepted();
            send_next_piece();
            break;
        case transfer::Reply::DeviceCancelled: end(kDeviceCancelled); break;
        case transfer::Reply::Refused:
            note_line_error();
            if (count_retry(Rule::BlockRefused)) {
                abort_with_can(kRetriesExhausted);
            } else if (send_stage_ == SendStage::EotSent) {
                send_next_piece();  // the EOT again, never a block beyond the data
            } else {
                resend_last_frame();
                arm_tick(row().wait_seconds);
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
    if (row_of(state_) != Row::SendStart) return;
    // An empty file is answered with the EOT at once; its acknowledgement is
    // waited for as after any block.
    if (send_stage_ == SendStage::EotSent) arm_tick(wait_of(Row::SendBlockAck));
    enter(Row::SendBlockAck);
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
    arm_tick(row().wait_seconds);
}

void LinkEngine::cancel_in_data_phase() {
    // Honoured by the next block or answer, or by the wait's expiry; a front
    // end that asks for it gets no longer than the grace when all is silent.
    if (options().prompt_cancel) arm_tick(limits::kCancelGraceSeconds);
    note_cancel();
}

}  // namespace hostlink
