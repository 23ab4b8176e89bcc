// The data phases of the bulk transfers: a device file to the PC, a PC file
// to the device, and the system file to the device, as XMODEM blocks.
#include <algorithm>

#include "hostlink/protocol/link_engine.h"
#include "hostlink/protocol/link_limits.h"

namespace hostlink {

namespace {
constexpr std::int32_t kSysfileBlocks = 4;

// Offsets of the download response.
constexpr std::size_t kSizeOffset = 6;
constexpr std::size_t kTimeOffset = 10;
constexpr std::size_t kDateOffset = 12;
constexpr std::size_t kAttributesOffset = 14;
constexpr std::size_t kDownloadResponseLength = 15;

std::uint16_t status_of(std::span<const std::uint8_t> packet) {
    return wire::get_u16(packet.data() + wire::kStatusOffset);
}
std::uint16_t length_of(std::span<const std::uint8_t> packet) { return wire::get_u16(packet.data() + 2); }
}  // namespace

// ------------------------------------------------------------------ download

void LinkEngine::start_download(std::span<const std::uint8_t> packet) {
    const std::uint16_t status = status_of(packet);
    if (length_of(packet) < kDownloadResponseLength) {
        // Too short to carry the file's facts: a refusal is passed on, and a
        // "success" without facts cannot be received.
        if (status == 0) {
            abort_with_can(Outcome::ours(LinkFailed, Cause::IncompleteAnswer));
            return;
        }
        outcome_ = Outcome::device(status);
        send_ack();
        finish_exchange();
        return;
    }
    const auto size = static_cast<std::int32_t>(wire::get_u32(packet.data() + kSizeOffset));
    transfer_.bytes_left = transfer_.transfer_size = size;
    transfer_.file_time = wire::get_u16(packet.data() + kTimeOffset);
    transfer_.file_date = wire::get_u16(packet.data() + kDateOffset);
    transfer_.file_attributes = packet[kAttributesOffset];
    if (size < 0) {
        abort_with_can(Outcome::ours(LinkFailed, Cause::IncompleteAnswer));
        return;
    }
    const auto space = transfer_.download ? transfer_.download->free_space() : std::nullopt;
    if (!space || space->cluster_bytes == 0) {
        abort_with_can(Outcome::ours(SystemError, Cause::PcSide));
        return;
    }
    const std::uint64_t needed = (static_cast<std::uint64_t>(size) + space->cluster_bytes - 1) / space->cluster_bytes;
    if (space->free_clusters < needed) {
        abort_with_can(Outcome::ours(SystemError, Cause::PcSide));
        return;
    }
    send_ack();
    if (status != 0) {
        outcome_ = Outcome::device(status);
        finish_exchange();
        return;
    }
    set_state(LinkState::ReceiveFileBlocks);
    block_number_ = 1;
    empty_receive_buffer();
    nak_retry();  // counts one retry and asks the device to start
    arm_tick(limits::kBlockSeconds);
}

bool LinkEngine::receive_block() {
    arm_tick(limits::kBlockSeconds);
    const auto unread = buffer_.unread_bytes();
    switch (unread[0]) {
        case wire::CAN:
            outcome_ = Outcome::ours(LinkFailed, Cause::DeviceCancelled);
            finish_exchange();
            return false;
        case wire::EOT:
            if (transfer_.bytes_left > 0) {
                abort_with_can(Outcome::ours(LinkFailed, Cause::BrokenTransfer));  // the device ended early
            } else {
                // The file is complete and the device saw a clean end: that
                // outcome stands even if a cancel is pending.
                send_ack();
                outcome_ = Outcome{};
                finish_exchange();
            }
            return false;
        case wire::SOH: break;
        default:
            // Unless a block follows, the time-out action drops it and asks again.
            arm_tick(limits::kStrayByteSeconds);
            return false;
    }
    if (transfer_.bytes_left <= 0) {
        // All data is in. Only the last block again (its ACK was lost) is
        // answered, with ACK; any other block is more than the size announced.
        if (unread.size() < 3) return false;  // its number is still to come
        const bool number_intact = wire::block_number_pair_valid(unread[1], unread[2]);
        const auto last = static_cast<std::uint8_t>(block_number_ - 1);
        if (number_intact && unread[1] != last) {
            abort_with_can(Outcome::ours(LinkFailed, Cause::BrokenTransfer));
            return false;
        }
        if (unread.size() < wire::kBlockSize) return false;
        if (number_intact) {
            empty_receive_buffer();
            ack_retry();
        } else {
            // A number damaged on the line says nothing about the block: ask
            // again, as before the end, rather than cancel a complete file.
            nak_retry();
        }
        return false;
    }
    if (unread.size() < wire::kBlockSize) return false;
    stop_tick();
    const auto block = unread.first<wire::kBlockSize>();
    if (!check_block_number(block[1], block[2])) {
        arm_tick(limits::kBlockSeconds);
        return false;
    }
    if (!wire::block_sum_valid(block)) {
        if (cancel_requested_) {
            abort_with_can(Outcome::ours(Cancelled, Cause::UserCancelled));
        } else {
            arm_tick(limits::kBlockSeconds);
            nak_retry();
        }
        return false;
    }
    const auto n = std::min<std::int32_t>(transfer_.bytes_left, wire::kBlockDataSize);
    transfer_.bytes_left -= n;
    if (!transfer_.download || !transfer_.download->write(block.subspan(3, static_cast<std::size_t>(n)))) {
        abort_with_can(Outcome::ours(LinkFailed, Cause::PcSide));
        return false;
    }
    empty_receive_buffer();
    show_progress();
    effects().transfer_progress(transfer_.transfer_size - transfer_.bytes_left, transfer_.transfer_size);
    retry_count_ = 0;
    if (cancel_requested_) {
        abort_with_can(Outcome::ours(Cancelled, Cause::UserCancelled));
        return false;
    }
    send_ack();
    arm_tick(limits::kBlockSeconds);
    return true;
}

bool LinkEngine::check_block_number(std::uint8_t number, std::uint8_t complement) {
    if (!wire::block_number_pair_valid(number, complement)) {
        nak_retry();
        return false;
    }
    const auto expected = static_cast<std::uint8_t>(block_number_);
    if (expected > number) {
        // Sent before; its acknowledgement was lost. Not written twice.
        empty_receive_buffer();
        ack_retry();
        return false;
    }
    if (expected < number) {
        abort_with_can(Outcome::ours(LinkFailed, Cause::BrokenTransfer));  // a block was lost
        return false;
    }
    return true;
}

// -------------------------------------------------------------------- upload

void LinkEngine::start_upload(std::span<const std::uint8_t> packet) {
    outcome_ = Outcome::device(status_of(packet));
    empty_receive_buffer();
    send_ack();
    if (outcome_.public_code() != 0) {
        finish_exchange();
        return;
    }
    set_state(LinkState::AwaitUploadStart);
    arm_tick(limits::kSendStartSeconds);
}

void LinkEngine::send_file_block() {
    if (send_stage_ != SendStage::Data) {
        send_stage_ = SendStage::EotSent;
        empty_receive_buffer();
        send_eot();
        return;
    }
    std::uint8_t data[wire::kBlockDataSize];
    const std::ptrdiff_t n = transfer_.upload ? transfer_.upload->read(data, sizeof data) : -1;
    if (n < 0) {
        abort_with_can(Outcome::ours(SystemError, Cause::PcSide));
        return;
    }
    if (n == 0) {  // the end of a file whose size is a multiple of 128, or an empty one
        send_stage_ = SendStage::EotSent;
        empty_receive_buffer();
        send_eot();
        return;
    }
    if (n < static_cast<std::ptrdiff_t>(wire::kBlockDataSize)) send_stage_ = SendStage::LastBlockSent;
    send_block({data, static_cast<std::size_t>(n)});
}

LinkEngine::BlockAck LinkEngine::await_block_ack() {
    std::uint8_t b = 0;
    buffer_.take_received(&b, 1);
    empty_receive_buffer();
    if (b == wire::ACK && send_stage_ == SendStage::EotSent) {
        // The EOT is acknowledged: the device has the whole file, whatever
        // the user pressed meanwhile.
        outcome_ = Outcome{};
        finish_exchange();
        return BlockAck::Wait;
    }
    if (cancel_requested_) {
        abort_with_can(Outcome::ours(Cancelled, Cause::UserCancelled));
        return BlockAck::Wait;
    }
    if (b == wire::ACK) {
        show_progress();
        report_sent_block();
        ++block_number_;
        retry_count_ = 0;
        return BlockAck::Next;
    }
    if (b == wire::CAN) {
        outcome_ = Outcome::ours(LinkFailed, Cause::DeviceCancelled);
        finish_exchange();
        return BlockAck::Wait;
    }
    if (++retry_count_ >= limits::kSendRefusals) {
        abort_with_can(Outcome::ours(LinkFailed, Cause::RetriesExhausted));
        return BlockAck::Wait;
    }
    if (send_stage_ == SendStage::EotSent) return BlockAck::Next;  // the EOT again, never a block beyond the data
    resend_last_frame();
    arm_tick(limits::kBlockSeconds);
    return BlockAck::Wait;
}

// --------------------------------------------------------------- system file

void LinkEngine::start_sysfile_send(std::span<const std::uint8_t> packet) {
    outcome_ = Outcome::device(status_of(packet));
    if (outcome_.public_code() != 0) {
        send_ack();
        finish_exchange();
        return;
    }
    set_state(LinkState::AwaitSysfileStart);
    empty_receive_buffer();
    arm_tick(limits::kSendStartSeconds);
    send_ack();
}

void LinkEngine::send_sysfile_block() {
    if (send_stage_ != SendStage::Data) {
        send_stage_ = SendStage::EotSent;
        empty_receive_buffer();
        send_eot();
        return;
    }
    if (!transfer_.sysfile_cursor) {
        abort_with_can(Outcome::ours(SystemError, Cause::PcSide));
        return;
    }
    if (block_number_ == kSysfileBlocks) send_stage_ = SendStage::LastBlockSent;
    send_block({transfer_.sysfile_cursor, wire::kBlockDataSize});
}

// ------------------------------------------------------------------ progress

void LinkEngine::report_sent_block() {
    const std::int64_t total = transfer_.transfer_size;
    const std::int64_t done = std::min<std::int64_t>(std::int64_t{block_number_} * wire::kBlockDataSize, total);
    effects().transfer_progress(done, total);
}

void LinkEngine::show_progress() {
    if (!mode_.shows_bar()) return;
    double percent = 100.0;
    if (transfer_.transfer_size > 0) {
        percent = std::min(100.0,
                           static_cast<double>(block_number_) * wire::kBlockDataSize * 100.0 / transfer_.transfer_size);
    }
    while ((transfer_.bar_position + 1) * 3 <= percent && transfer_.bar_position != DisplayMode::kBarSteps) {
        effects().bar_step();
        ++transfer_.bar_position;
    }
}

}  // namespace hostlink
