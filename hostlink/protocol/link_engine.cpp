#include "hostlink/protocol/link_engine.h"

#include <algorithm>
#include <cstring>

#include "hostlink/protocol/link_limits.h"
#include "hostlink/protocol/wire_trace.h"

namespace hostlink {

namespace {
constexpr std::uint8_t kAck[] = {wire::ACK};
constexpr std::uint8_t kNak[] = {wire::NAK};
constexpr std::uint8_t kCan[] = {wire::CAN};
constexpr std::uint8_t kEot[] = {wire::EOT};
}  // namespace

const char* link_state_name(LinkState s) {
    switch (s) {
        case LinkState::AwaitHello: return "AwaitHello";
        case LinkState::AwaitHelloAck: return "AwaitHelloAck";
        case LinkState::AwaitRequestAck: return "AwaitRequestAck";
        case LinkState::AwaitResponse: return "AwaitResponse";
        case LinkState::AwaitUploadStart: return "AwaitUploadStart";
        case LinkState::AwaitUploadBlockAck: return "AwaitUploadBlockAck";
        case LinkState::ReceiveFileBlocks: return "ReceiveFileBlocks";
        case LinkState::AwaitSysfileStart: return "AwaitSysfileStart";
        case LinkState::AwaitSysfileBlockAck: return "AwaitSysfileBlockAck";
    }
    return "?";
}

const char* send_stage_name(SendStage s) {
    switch (s) {
        case SendStage::Data: return "Data";
        case SendStage::LastBlockSent: return "LastBlockSent";
        case SendStage::EotSent: return "EotSent";
    }
    return "?";
}

const char* cause_name(Cause c) {
    switch (c) {
        case Cause::Success: return "success";
        case Cause::DeviceStatus: return "device status";
        case Cause::DeviceCancelled: return "device sent CAN";
        case Cause::RetriesExhausted: return "retries ran out";
        case Cause::IncompleteAnswer: return "answer incomplete";
        case Cause::BrokenTransfer: return "transfer broken";
        case Cause::PcSide: return "PC file or disk";
        case Cause::UserCancelled: return "cancelled";
        case Cause::TimedOut: return "timed out";
        case Cause::PortBusy: return "port busy";
        case Cause::CallBusy: return "another call runs";
        case Cause::ArgumentRefused: return "argument refused";
        case Cause::NoReader: return "port not open";
        case Cause::DialogClosed: return "dialog closed";
        case Cause::NotStarted: return "not started";
    }
    return "?";
}

const char* command_name(std::uint8_t code) {
    static constexpr const char* kNames[] = {
        "u_end",   "u_copy",     "u_del",      "u_dir",      "u_format", "u_ren",   "u_reset",
        "u_ver",   "u_download", "u_upload",   "u_mkdir",    "u_rmdir",  "u_chdir", "u_gtime",
        "u_stime", "u_gpower",   "u_gsysfile", "u_ssysfile", "u_chkdsk",
    };
    if (code <= command::Highest) return kNames[code];
    return code == command::Negotiate ? "u_nego" : "?";
}

const char* result_name(std::int32_t r) {
    switch (r) {
        case ResultOk: return "ok";
        case LinkFailed: return "LinkFailed";
        case Cancelled: return "Cancelled";
        case TimedOut: return "TimedOut";
        case LinkBusy: return "LinkBusy";
        case SystemError: return "SystemError";
        default: return r > 0 ? "status" : "?";
    }
}

LinkEngine::LinkEngine(LinkPort& port, DialogView& view, ReaderControl& reader, ReceiveBuffer& buffer,
                       ResponseHandler handle_response)
    : port_(port), view_(view), reader_(reader), buffer_(buffer), handle_response_(handle_response) {}

// ---------------------------------------------------------------- operations

void LinkEngine::reset_exchange() {
    state_ = LinkState::AwaitHello;
    outcome_ = Outcome{};
    cancel_requested_ = false;
    retry_count_ = 0;
    block_number_ = 0;
    send_stage_ = SendStage::Data;
    last_frame_length_ = 0;
    tick_ = TickTimeout{};
    quiet_ticks_ = 0;
    buffer_.empty();
    results_.listing_total = 0;
    results_.battery = 0;
    results_.chkdsk_counts_arrived = false;
}

void LinkEngine::set_state(LinkState s) {
    if (trace::enabled() && s != state_) trace::state_change(link_state_name(state_), link_state_name(s));
    state_ = s;
}

void LinkEngine::write_bytes(std::span<const std::uint8_t> bytes) {
    if (trace::enabled()) trace::bytes(trace::Direction::ToDevice, bytes);
    effects().write(bytes);
}

void LinkEngine::carry_out(std::unique_lock<std::mutex>& guard) {
    std::lock_guard applying(apply_lock_);
    Effects& ready = outboxes_[filling_];
    // The other outbox was carried out by whoever held apply_lock_ before.
    filling_ ^= 1;
    effects().clear();
    guard.unlock();
    ready.apply(port_, view_);
}

void LinkEngine::trace_end() const {
    if (trace::enabled()) {
        trace::exchange_end(outcome_.public_code(), outcome_.from_device(), result_name(outcome_.public_code()),
                            cause_name(outcome_.cause()));
    }
}

void LinkEngine::arm_tick(std::int32_t seconds) {
    tick_.seconds = 0;
    tick_.toggle = false;
    tick_.threshold = seconds;
    tick_.armed = true;
    quiet_ticks_ = 0;
}

void LinkEngine::set_send_stage(SendStage s) {
    if (trace::enabled() && s != send_stage_)
        trace::send_stage_change(send_stage_name(send_stage_), send_stage_name(s));
    send_stage_ = s;
}

void LinkEngine::send_request(std::span<const std::uint8_t> body) {
    set_state(LinkState::AwaitRequestAck);
    arm_tick(limits::kRequestAckSeconds);
    last_frame_length_ =
        wire::build_command_packet(body.first(std::min(body.size(), kLastFrameCapacity - 1)), last_frame_);
    write_bytes({last_frame_, last_frame_length_});
}

void LinkEngine::send_block(std::span<const std::uint8_t> data) {
    empty_receive_buffer();
    // Built where it waits to be written; the copy kept for resending is the
    // only one the engine makes.
    const auto block = effects().write_block();
    wire::build_block(static_cast<std::uint8_t>(block_number_), data, block);
    std::memcpy(last_frame_, block.data(), wire::kBlockSize);
    last_frame_length_ = wire::kBlockSize;
    if (trace::enabled()) trace::bytes(trace::Direction::ToDevice, block);
    arm_tick(limits::kBlockSeconds);
}

void LinkEngine::resend_last_frame() {
    empty_receive_buffer();
    write_bytes({last_frame_, last_frame_length_});
}

void LinkEngine::send_ack() {
    retry_count_ = 0;
    write_bytes(kAck);
}

void LinkEngine::ack_retry() {
    if (++retry_count_ < limits::kRetryLimit) {
        write_bytes(kAck);
    } else {
        abort_with_can(Outcome::ours(LinkFailed, Cause::RetriesExhausted));
    }
}

void LinkEngine::nak_retry() {
    if (++retry_count_ < limits::kRetryLimit) {
        empty_receive_buffer();
        write_bytes(kNak);
    } else {
        abort_with_can(Outcome::ours(LinkFailed, Cause::RetriesExhausted));
    }
}

void LinkEngine::send_eot() { write_bytes(kEot); }

void LinkEngine::end_exchange(Outcome why) {
    outcome_ = why;
    receiving_ = false;
}

void LinkEngine::abort_with_can(Outcome why) {
    end_exchange(why);
    write_bytes(kCan);
}

void LinkEngine::empty_receive_buffer() {
    buffer_.empty();
    effects().purge_receive();
}

// ------------------------------------------------------------ start and end

bool LinkEngine::start(wire::RequestBlock& request) {
    std::unique_lock guard(lock_);
    // Leftover from an exchange whose reader never ran its exit path.
    ended_by_dialog_ = false;
    mode_ = mode_.for_command(request.command);
    command_code_ = request.command;
    if (trace::enabled()) trace::exchange_start(command_name(command_code_), command_code_, mode_.value());

    if (!reader_.port_owned()) {
        outcome_ = Outcome::ours(LinkBusy, Cause::PortBusy);
        trace_end();
        guard.unlock();
        view_.close_dialog();
        return false;
    }
    // The reader may start at once, but it cannot step before the set-up
    // below is complete: it needs the lock.
    if (!reader_.start_reader(command_code_)) {
        outcome_ = Outcome::ours(LinkFailed, Cause::NoReader);
        trace_end();
        guard.unlock();
        view_.close_dialog();
        return false;
    }
    reset_exchange();
    empty_receive_buffer();
    receiving_ = true;
    close_port_at_end_ = false;

    if (mode_.has_overall_timeout()) {
        effects().start_timer(TimerId::Overall, static_cast<unsigned>(mode_.overall_timeout_seconds()) * 1000u);
    } else if (command_code_ == command::Negotiate && mode_.unattended()) {
        effects().start_timer(TimerId::Overall, static_cast<unsigned>(limits::kUnattendedHelloWaitSeconds) * 1000u);
    }

    if (command_code_ == command::Negotiate) {
        set_state(LinkState::AwaitHello);
    } else {
        effects().start_timer(TimerId::Tick, kTickPeriodMs);
        send_request({request.bytes(), request.length()});
    }
    carry_out(guard);
    return true;
}

void LinkEngine::begin_ending_by_dialog(Outcome outcome) {
    ended_by_dialog_ = true;
    receiving_ = false;
    outcome_ = outcome;
    trace_end();
    effects().stop_timer(TimerId::Tick);
    effects().stop_timer(TimerId::Overall);
    // A negotiation that did not succeed closes the port.
    if (command_code_ == command::Negotiate) command_code_ = command::End;
    close_port_at_end_ = command_code_ == command::End;
}

void LinkEngine::finish_ending_by_dialog() {
    reader_.stop_reader(close_port_at_end_);
    view_.close_dialog();
}

bool LinkEngine::receiving() {
    std::lock_guard guard(lock_);
    return receiving_;
}

void LinkEngine::on_reader_exit() {
    std::unique_lock guard(lock_);
    if (ended_by_dialog_) {
        ended_by_dialog_ = false;
        return;
    }
    if (receiving_) return;  // the reader was stopped before the exchange ended
    trace_end();
    const bool close_port = command_code_ == command::End;
    guard.unlock();
    view_.stop_timer(TimerId::Tick);
    view_.stop_timer(TimerId::Overall);
    reader_.stop_reader(close_port);
    view_.close_dialog();
}

bool LinkEngine::on_dialog_closed() {
    std::lock_guard guard(lock_);
    if (!receiving_) return false;
    end_exchange(Outcome::ours(LinkFailed, Cause::DialogClosed));
    trace_end();
    return true;
}

// ------------------------------------------------------------- dialog thread

void LinkEngine::on_tick(TimerId which) {
    std::unique_lock guard(lock_);
    const DialogEnd end = tick_locked(which);
    carry_out(guard);
    if (end == DialogEnd::End) finish_ending_by_dialog();
}

void LinkEngine::on_cancel() {
    std::unique_lock guard(lock_);
    const DialogEnd end = cancel_locked();
    carry_out(guard);
    if (end == DialogEnd::End) finish_ending_by_dialog();
}

LinkEngine::DialogEnd LinkEngine::tick_locked(TimerId which) {
    // An exchange that has finished is being ended by the reader thread; a
    // late timer message must not overwrite its result.
    if (!receiving_) return DialogEnd::None;

    // In the modes with texts the Cancel button becomes usable with the first
    // tick after the request, also while the device works on a long command
    // and no TickTimeout is armed.
    if ((mode_.has_usable_cancel() || tick_.armed) && !view_.dialog_enabled()) effects().enable_cancel();

    if (tick_.armed) {
        if (!tick_.toggle) {
            tick_.toggle = true;
        } else {
            tick_.toggle = false;
            ++tick_.seconds;
        }
        if (tick_.expired()) {
            if (expire_locked() == DialogEnd::End) return DialogEnd::End;
        }
    } else if (state_ == LinkState::AwaitResponse && mode_.unattended() &&
               ++quiet_ticks_ >= 2 * limits::kUnattendedResponseWaitSeconds) {
        return time_out_locked();
    }

    if (which == TimerId::Overall) return time_out_locked();
    return DialogEnd::None;
}

LinkEngine::DialogEnd LinkEngine::expire_locked() {
    ++retry_count_;
    if (trace::enabled()) trace::note("expired, retry", retry_count_);
    if (cancel_requested_) {
        const Outcome cancelled = Outcome::ours(Cancelled, Cause::UserCancelled);
        abort_with_can(cancelled);
        begin_ending_by_dialog(cancelled);
        return DialogEnd::End;
    }
    if ((state_ == LinkState::AwaitRequestAck && retry_count_ >= limits::kRequestAttempts) ||
        retry_count_ >= limits::kRetryLimit) {
        begin_ending_by_dialog(Outcome::ours(LinkFailed, Cause::RetriesExhausted));
        return DialogEnd::End;
    }
    switch (state_) {
        case LinkState::AwaitRequestAck:
            resend_last_frame();
            arm_tick(limits::kRequestAckSeconds);
            break;
        case LinkState::AwaitUploadStart:
        case LinkState::AwaitSysfileStart:
            begin_ending_by_dialog(Outcome::ours(LinkFailed, Cause::TimedOut));
            return DialogEnd::End;
        case LinkState::AwaitUploadBlockAck:
        case LinkState::AwaitSysfileBlockAck:
            // Once the EOT is out, the EOT is what the receiver lacks: a data
            // block sent again could be acknowledged as a duplicate and pass
            // for the EOT's acknowledgement.
            if (send_stage_ == SendStage::EotSent) {
                empty_receive_buffer();
                send_eot();
            } else {
                resend_last_frame();
            }
            arm_tick(limits::kBlockSeconds);
            break;
        case LinkState::ReceiveFileBlocks:
            empty_receive_buffer();
            arm_tick(limits::kBlockSeconds);
            nak_retry();
            break;
        default: break;
    }
    // nak_retry gave up on this thread: no reader step may come to end the
    // exchange, so end it here with the result it left.
    if (!receiving_) {
        begin_ending_by_dialog(outcome_);
        return DialogEnd::End;
    }
    return DialogEnd::None;
}

LinkEngine::DialogEnd LinkEngine::time_out_locked() {
    if (trace::enabled()) trace::note("time-out, mode", mode_.value());
    if (state_ != LinkState::AwaitHello) write_bytes(kCan);
    begin_ending_by_dialog(Outcome::ours(TimedOut, Cause::TimedOut));
    return DialogEnd::End;
}

LinkEngine::DialogEnd LinkEngine::cancel_locked() {
    if (!receiving_) return DialogEnd::None;
    if (trace::enabled()) trace::note("cancel, retry", retry_count_);
    switch (state_) {
        case LinkState::AwaitHello:
            begin_ending_by_dialog(Outcome::ours(Cancelled, Cause::UserCancelled));
            return DialogEnd::End;
        case LinkState::AwaitHelloAck:
            // No tick runs in the negotiation, so nothing would honour a
            // recorded cancel: end now, telling the device.
            write_bytes(kCan);
            begin_ending_by_dialog(Outcome::ours(Cancelled, Cause::UserCancelled));
            return DialogEnd::End;
        case LinkState::AwaitResponse:
        case LinkState::AwaitUploadStart:
        case LinkState::AwaitSysfileStart:
            // Nothing else may come for a long time: honour it within seconds.
            arm_tick(limits::kCancelGraceSeconds);
            break;
        default: break;
    }
    outcome_ = Outcome::ours(Cancelled, Cause::UserCancelled);
    cancel_requested_ = true;
    return DialogEnd::None;
}

// ------------------------------------------------------------- reader thread

bool LinkEngine::on_received(std::span<const std::uint8_t> chunk) {
    const bool kept = buffer_.append_received(chunk);  // a chunk that does not fit is dropped
    std::unique_lock guard(lock_);
    if (trace::enabled()) {
        trace::bytes(trace::Direction::FromDevice, chunk);
        if (!kept) trace::note("dropped, buffer full, bytes", static_cast<std::int64_t>(chunk.size()));
    }
    if (!receiving_) return false;
    step_engine();
    const bool still_receiving = receiving_;
    carry_out(guard);
    return still_receiving;
}

void LinkEngine::step_engine() {
    if (buffer_.unread_count() == 0) return;
    switch (state_) {
        case LinkState::AwaitHello: step_hello_search(); break;
        case LinkState::AwaitHelloAck: step_hello_ack(); break;
        case LinkState::AwaitRequestAck: step_request_ack(); break;
        case LinkState::AwaitResponse: step_response(); break;
        case LinkState::ReceiveFileBlocks: step_receive_block(); break;
        case LinkState::AwaitUploadStart:
        case LinkState::AwaitSysfileStart: step_send_start(); break;
        case LinkState::AwaitUploadBlockAck:
        case LinkState::AwaitSysfileBlockAck: step_send_reply(); break;
    }
}

// ---------------------------------------------------------------- negotiation

void LinkEngine::step_hello_search() {
    const auto unread = buffer_.unread_bytes();
    const auto crlf = std::adjacent_find(unread.begin(), unread.end(),
                                         [](std::uint8_t a, std::uint8_t b) { return a == wire::CR && b == wire::LF; });
    if (crlf != unread.end()) {
        empty_receive_buffer();
        write_bytes(wire::kHelloAnswer);
        set_state(LinkState::AwaitHelloAck);
    } else if (buffer_.full()) {
        empty_receive_buffer();
    }
}

void LinkEngine::step_hello_ack() {
    std::uint8_t taken[256];
    const std::size_t n = buffer_.take_received(taken, sizeof taken);
    for (std::size_t i = 0; i < n; ++i) {
        if (taken[i] == wire::ACK) {
            end_exchange(Outcome{});
            return;
        }
        if (taken[i] != wire::CR && taken[i] != wire::LF) return;
    }
}

// ------------------------------------------------------ request and response

void LinkEngine::step_request_ack() {
    std::uint8_t b = 0;
    buffer_.take_received(&b, 1);
    if (b == wire::ACK) {
        retry_count_ = 0;
        stop_tick();
        set_state(LinkState::AwaitResponse);
        quiet_ticks_ = 0;
        // A cancel pressed while the request was retried: the ACK must not
        // leave it waiting for a response that may never come.
        if (cancel_requested_) arm_tick(limits::kCancelGraceSeconds);
        step_response();
    } else if (b == wire::CAN) {
        end_exchange(Outcome::ours(LinkFailed, Cause::DeviceCancelled));
    } else if (++retry_count_ >= limits::kRequestAttempts) {
        end_exchange(Outcome::ours(LinkFailed, Cause::RetriesExhausted));
    } else {
        resend_last_frame();
        arm_tick(limits::kRequestAckSeconds);
    }
}

void LinkEngine::step_response() {
    // A packet without a handler is passed over and the next one, maybe in
    // the same read, examined at once.
    while (receiving_ && state_ == LinkState::AwaitResponse && examine_response() == Examined::Skipped) {
    }
}

LinkEngine::Examined LinkEngine::examine_response() {
    const auto unread = buffer_.unread_bytes();
    if (unread.empty()) return Examined::Done;
    const wire::FrameCheck check = wire::check_response(unread);
    if (check == wire::FrameCheck::Incomplete || check == wire::FrameCheck::BadLength) {
        arm_tick(limits::kResponseGapSeconds);
        return Examined::Done;
    }
    stop_tick();
    if (cancel_requested_) {
        abort_with_can(Outcome::ours(Cancelled, Cause::UserCancelled));
        return Examined::Done;
    }
    if (check == wire::FrameCheck::BadChecksum) {
        nak_retry();
        return Examined::Done;
    }
    const auto packet = unread.first(wire::get_u16(unread.data() + 2) + 1u);
    if (packet[0] > command::Highest) {
        // No handler: the packet is passed over unanswered, so that what
        // follows it can still be read.
        buffer_.skip_received(packet.size());
        return Examined::Skipped;
    }
    act_on_response(handle_response_(command_code_, packet, results_));
    return Examined::Done;
}

void LinkEngine::act_on_response(const ResponseDecision& d) {
    using Next = ResponseDecision::Next;
    switch (d.next) {
        case Next::Finish:
            send_ack();
            end_exchange(d.outcome);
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
    if (!transfer::room_for(d.file.size, transfer_.download ? transfer_.download->free_space() : std::nullopt)) {
        abort_with_can(Outcome::ours(SystemError, Cause::PcSide));
        return;
    }
    send_ack();
    if (d.outcome.cause() != Cause::Success) {
        end_exchange(d.outcome);
        return;
    }
    set_state(LinkState::ReceiveFileBlocks);
    block_number_ = 1;
    empty_receive_buffer();
    nak_retry();  // counts one retry and asks the device to start
    arm_tick(limits::kBlockSeconds);
}

void LinkEngine::step_receive_block() {
    arm_tick(limits::kBlockSeconds);
    const auto unread = buffer_.unread_bytes();
    const transfer::Arrival arrival = transfer::judge_arrival(unread, block_number_, transfer_.bytes_left);
    if (trace::enabled() && transfer::is_irregular(arrival)) {
        trace::arrival(transfer::arrival_name(arrival), block_number_ & 0xFF);
    }
    switch (arrival) {
        case transfer::Arrival::Partial: break;
        case transfer::Arrival::Stray:
            // Unless a block follows, the time-out drops it and asks again.
            arm_tick(limits::kStrayByteSeconds);
            break;
        case transfer::Arrival::DeviceCancelled: end_exchange(Outcome::ours(LinkFailed, Cause::DeviceCancelled)); break;
        case transfer::Arrival::Complete:
            // The file is complete and the device saw a clean end: that
            // outcome stands even if a cancel is pending.
            send_ack();
            end_exchange(Outcome{});
            break;
        case transfer::Arrival::Broken: abort_with_can(Outcome::ours(LinkFailed, Cause::BrokenTransfer)); break;
        case transfer::Arrival::DamagedNumber: nak_retry(); break;
        case transfer::Arrival::Repeated:
            // Not written twice; acknowledged again.
            empty_receive_buffer();
            ack_retry();
            break;
        case transfer::Arrival::BadSum:
            if (cancel_requested_) {
                abort_with_can(Outcome::ours(Cancelled, Cause::UserCancelled));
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
    if (!transfer_.download || !transfer_.download->write(block.subspan(3, static_cast<std::size_t>(n)))) {
        abort_with_can(Outcome::ours(LinkFailed, Cause::PcSide));
        return;
    }
    empty_receive_buffer();
    show_progress();
    effects().transfer_progress(transfer_.transfer_size - transfer_.bytes_left, transfer_.transfer_size);
    retry_count_ = 0;
    if (cancel_requested_) {
        abort_with_can(Outcome::ours(Cancelled, Cause::UserCancelled));
        return;
    }
    send_ack();
    ++block_number_;
}

// --------------------------------------------------- upload and system file

void LinkEngine::start_sending(const ResponseDecision& d, LinkState await_start) {
    const bool refused = d.outcome.cause() != Cause::Success;
    // An upload drops whatever came before its answer, refused or not; the
    // system file only when the device is ready.
    if (await_start == LinkState::AwaitUploadStart || !refused) empty_receive_buffer();
    send_ack();
    if (refused) {
        end_exchange(d.outcome);
        return;
    }
    set_state(await_start);
    arm_tick(limits::kSendStartSeconds);
}

void LinkEngine::step_send_start() {
    std::uint8_t b = 0;
    buffer_.take_received(&b, 1);
    if (b == wire::CAN) {
        end_exchange(Outcome::ours(LinkFailed, Cause::DeviceCancelled));
        return;
    }
    if (b != wire::NAK) return;
    if (cancel_requested_) {
        // The device is ready to take the data, the user no longer wants it sent.
        abort_with_can(Outcome::ours(Cancelled, Cause::UserCancelled));
        return;
    }
    stop_tick();
    empty_receive_buffer();
    ++block_number_;
    send_next_piece();
    if (!receiving_) return;
    // An empty file is answered with the EOT at once; its acknowledgement is
    // waited for as after any block.
    if (send_stage_ == SendStage::EotSent) arm_tick(limits::kBlockSeconds);
    set_state(state_ == LinkState::AwaitUploadStart ? LinkState::AwaitUploadBlockAck : LinkState::AwaitSysfileBlockAck);
}

void LinkEngine::step_send_reply() {
    std::uint8_t b = 0;
    buffer_.take_received(&b, 1);
    empty_receive_buffer();
    const transfer::Reply reply = transfer::judge_reply(b, send_stage_);
    if (reply == transfer::Reply::Delivered) {
        // The device has the whole file, whatever the user pressed meanwhile.
        end_exchange(Outcome{});
        return;
    }
    if (cancel_requested_) {
        abort_with_can(Outcome::ours(Cancelled, Cause::UserCancelled));
        return;
    }
    switch (reply) {
        case transfer::Reply::Acked:
            show_progress();
            effects().transfer_progress(transfer::bytes_sent_after(block_number_, transfer_.transfer_size),
                                        transfer_.transfer_size);
            ++block_number_;
            retry_count_ = 0;
            send_next_piece();
            break;
        case transfer::Reply::DeviceCancelled: end_exchange(Outcome::ours(LinkFailed, Cause::DeviceCancelled)); break;
        case transfer::Reply::Refused:
            if (++retry_count_ >= limits::kSendRefusals) {
                abort_with_can(Outcome::ours(LinkFailed, Cause::RetriesExhausted));
            } else if (send_stage_ == SendStage::EotSent) {
                send_next_piece();  // the EOT again, never a block beyond the data
            } else {
                resend_last_frame();
                arm_tick(limits::kBlockSeconds);
            }
            break;
        case transfer::Reply::Delivered: break;
    }
}

void LinkEngine::send_next_piece() {
    std::uint8_t data[wire::kBlockDataSize];
    std::ptrdiff_t n = 0;
    if (send_stage_ == SendStage::Data) {
        n = transfer_.upload ? transfer_.upload->read(data, sizeof data) : -1;
        if (n < 0) {
            abort_with_can(Outcome::ours(SystemError, Cause::PcSide));
            return;
        }
        set_send_stage(transfer::stage_after_read(static_cast<std::size_t>(n)));
    } else {
        set_send_stage(SendStage::EotSent);
    }
    if (send_stage_ == SendStage::EotSent) {
        empty_receive_buffer();
        send_eot();
        return;
    }
    send_block({data, static_cast<std::size_t>(n)});
}

void LinkEngine::show_progress() {
    if (!mode_.shows_bar()) return;
    const std::int32_t position =
        transfer::bar_position_after(block_number_, transfer_.transfer_size, transfer_.bar_position);
    for (; transfer_.bar_position < position; ++transfer_.bar_position) effects().bar_step();
}

}  // namespace hostlink
