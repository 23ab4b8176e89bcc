/*
 * Runs either end of a checksum XMODEM transfer as a state machine without a clock or I/O of its
 * own: the caller passes in each byte and the time, sends what lands in `out`, and calls on_time()
 * by deadline(). The sender walks a plan of steps fixed in its constructor, moving on at each ACK.
 * The receiver gathers a whole block, then judges it in take_block(), with refuse() as the shared
 * path for bad blocks and timeouts. Once Finished, both ignore further bytes and ticks. The watch
 * at the end only follows framing.
 */
#include "xmodem.h"

#include <algorithm>

namespace hl::emu {

// ---------------------------------------------------------------- sender

XmodemSender::XmodemSender(Bytes data, SendFaults f, uint64_t now_ms) : data_(std::move(data)), last_heard_ms_(now_ms) {
    // Rounds up: 129 bytes make 2 blocks, and empty data makes 0, so without faults the plan is
    // then a lone EOT.
    const std::size_t blocks = (data_.size() + kBlockData - 1) / kBlockData;
    auto at = [](int64_t k, std::size_t ordinal) { return k >= 0 && static_cast<std::size_t>(k) == ordinal; };
    // The whole run is planned up front; faults only change the plan.
    if (at(f.can_after, 0)) {
        plan_.push_back({Step::Can, 0});
        return;
    }
    if (at(f.silent_after, 0)) {
        plan_.push_back({Step::Silent, 0});
        return;
    }
    for (std::size_t k = 1; k <= blocks; ++k) {
        if (!at(f.skip_block, k)) {
            plan_.push_back({Step::Block, k});
            if (at(f.repeat_block, k)) plan_.push_back({Step::Block, k});
        }
        if (at(f.can_after, k)) {
            plan_.push_back({Step::Can, 0});
            return;
        }
        if (at(f.silent_after, k)) {
            plan_.push_back({Step::Silent, 0});
            return;
        }
        // After the last block an EOT follows anyway, so K equal to the block count leaves the
        // normal ending, with its extra block and pause, in place.
        if (at(f.eot_after, k) && k < blocks) {
            plan_.push_back({Step::Eot, 0});
            return;
        }
    }
    if (f.extra_block) plan_.push_back({Step::Block, blocks + 1});
    if (f.eot_pause_ms > 0) plan_.push_back({Step::Pause, static_cast<std::size_t>(f.eot_pause_ms)});
    // Each plan ends in Eot, Can or Silent, and none of these lets on_byte() advance, which keeps
    // index_ inside plan_.
    plan_.push_back({Step::Eot, 0});
}

void XmodemSender::finish(TransferStatus s, std::string why) {
    status_ = s;
    outcome_ = std::move(why);
    phase_ = Phase::Finished;
}

void XmodemSender::send_step(Bytes& out, uint64_t now_ms) {
    const Step& step = plan_[index_];
    switch (step.kind) {
        case Step::Block: {
            // Block 2 of 130 bytes covers 128 to 130. The clamp gives the extra block past the end
            // an empty slice.
            const std::size_t begin = std::min(data_.size(), (step.ordinal - 1) * kBlockData);
            const std::size_t end = std::min(data_.size(), begin + kBlockData);
            Bytes block = make_block(static_cast<uint8_t>(step.ordinal),
                                     std::span<const uint8_t>(data_).subspan(begin, end - begin));
            out.insert(out.end(), block.begin(), block.end());
            phase_ = Phase::AwaitAck;
            break;
        }
        case Step::Eot:
            out.push_back(kEot);
            phase_ = Phase::AwaitAck;
            break;
        case Step::Can:
            out.push_back(kCan);
            finish(TransferStatus::Failed, "cancelled by the sender (fault)");
            break;
        case Step::Silent: phase_ = Phase::Quiet; break;
        case Step::Pause:
            phase_ = Phase::Paused;
            resume_at_ms_ = now_ms + step.ordinal;
            break;
    }
}

void XmodemSender::on_byte(uint8_t b, uint64_t now_ms, Bytes& out) {
    if (phase_ == Phase::Finished) return;
    last_heard_ms_ = now_ms;
    if (b == kCan) {
        finish(TransferStatus::Failed, "cancelled by the receiver");
        return;
    }
    switch (phase_) {
        case Phase::AwaitStart:
            // Only the checksum variant is offered, so a CRC request ('C') is
            // left unanswered until the receiver falls back to NAK.
            if (b == kNak) send_step(out, now_ms);
            break;
        case Phase::AwaitAck:
            if (b == kAck) {
                // Each step gets its own allowance: ten refusals are answered by resending, the
                // eleventh with CAN.
                retries_ = 0;
                const Step done = plan_[index_];
                if (done.kind == Step::Eot) {
                    finish(TransferStatus::Done, "sent");
                    return;
                }
                // A repeated block fills two plan steps with one ordinal and needs an ACK for
                // each, but counts once.
                if (done.kind == Step::Block && done.ordinal != last_acked_ordinal_) {
                    ++blocks_acked_;
                    last_acked_ordinal_ = done.ordinal;
                }
                ++index_;
                send_step(out, now_ms);
            } else if (++retries_ > kMaxRetries) {
                out.push_back(kCan);
                finish(TransferStatus::Failed, "too many refusals");
            } else {
                send_step(out, now_ms);  // anything but ACK: the same block (or EOT) again
            }
            break;
        case Phase::Quiet:
        case Phase::Paused:
        case Phase::Finished: break;
    }
}

void XmodemSender::on_time(uint64_t now_ms, Bytes& out) {
    if (phase_ == Phase::Finished) return;
    if (phase_ == Phase::Paused && now_ms >= resume_at_ms_) {
        last_heard_ms_ = now_ms;  // the pause is ours, not the receiver's silence
        ++index_;
        send_step(out, now_ms);
        return;
    }
    if (now_ms >= last_heard_ms_ + kIdleLimitMs) finish(TransferStatus::Failed, "receiver silent");
}

std::optional<uint64_t> XmodemSender::deadline() const {
    if (phase_ == Phase::Finished) return std::nullopt;
    // A pause of 5000 ms begun at 1000, with the last byte also at 1000, gives 6000, not 61000;
    // with a pause beyond the idle limit, the limit comes first.
    if (phase_ == Phase::Paused) return std::min(resume_at_ms_, last_heard_ms_ + kIdleLimitMs);
    return last_heard_ms_ + kIdleLimitMs;
}

// -------------------------------------------------------------- receiver

XmodemReceiver::XmodemReceiver(std::optional<uint32_t> size, ReceiveFaults faults) : size_(size), faults_(faults) {
    block_.reserve(kBlockSize);
}

void XmodemReceiver::finish(TransferStatus s, std::string why) {
    status_ = s;
    outcome_ = std::move(why);
    phase_ = Phase::Finished;
}

void XmodemReceiver::fail_with_can(std::string why, Bytes& out) {
    out.push_back(kCan);
    finish(TransferStatus::Failed, std::move(why));
}

// Drops the partial or bad block and asks again. Timeouts and bad blocks share one count that only
// a newly kept block resets: after start() at 0, a silent peer gets ten more NAKs at 10 s
// intervals, then CAN at 110 s.
void XmodemReceiver::refuse(Bytes& out) {
    block_.clear();
    phase_ = Phase::Idle;
    if (++retries_ > kMaxRetries) {
        fail_with_can("too many bad blocks", out);
        return;
    }
    out.push_back(kNak);
}

void XmodemReceiver::start(uint64_t now_ms, Bytes& out) {
    last_ms_ = now_ms;
    if (faults_.can_after == 0) {
        fail_with_can("cancelled by the receiver (fault)", out);
        return;
    }
    out.push_back(kNak);
}

void XmodemReceiver::take_block(Bytes& out) {
    // The layout is SOH, number, complement, 128 data bytes, then the sum at index 131. Number 5
    // needs complement 250 to reach 0xFF.
    const uint8_t number = block_[1];
    const uint8_t complement = block_[2];
    const auto payload = std::span<const uint8_t>(block_).subspan(3, kBlockData);
    if (static_cast<uint8_t>(number + complement) != 0xFF || sum8(payload) != block_[131]) {
        refuse(out);
        return;
    }
    const auto expected = static_cast<uint8_t>(next_ordinal_);
    // Checked before the sequence test, which would cancel. With block 257 due, expected is 1 and
    // a repeated block 256 carries 0. The repeat leaves retries_ as it is.
    if (number == static_cast<uint8_t>(expected - 1)) {
        // Our ACK was lost and the peer repeats the block: acknowledge, keep once.
        block_.clear();
        phase_ = Phase::Idle;
        out.push_back(kAck);
        return;
    }
    // A gap cannot be mended by NAK, since the peer would only resend the same block.
    if (number != expected) {
        fail_with_can("block out of sequence", out);
        return;
    }
    // The flag is needed because the resent block meets the same next_ordinal_ and would be
    // refused again until the retries ran out.
    if (faults_.nak_block >= 0 && static_cast<std::size_t>(faults_.nak_block) == next_ordinal_ && !nak_fault_used_) {
        nak_fault_used_ = true;
        refuse(out);
        return;
    }
    // With can_after 3, this fires on good block 4; an EOT arriving there instead is caught in
    // on_byte().
    if (faults_.can_after >= 0 && static_cast<std::size_t>(faults_.can_after) + 1 == next_ordinal_) {
        fail_with_can("cancelled by the receiver (fault)", out);
        return;
    }
    std::size_t keep = kBlockData;
    // Cuts the padding: size 130 with 128 bytes held keeps 2. Once the size is reached, further
    // blocks are acknowledged but add nothing.
    if (size_) keep = std::min<std::size_t>(keep, *size_ > data_.size() ? *size_ - data_.size() : 0);
    data_.insert(data_.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(keep));
    ++next_ordinal_;
    retries_ = 0;
    block_.clear();
    phase_ = Phase::Idle;
    out.push_back(kAck);
}

void XmodemReceiver::on_byte(uint8_t b, uint64_t now_ms, Bytes& out) {
    last_ms_ = now_ms;
    switch (phase_) {
        case Phase::Finished: return;
        case Phase::IgnoringEot:
            if (b == kCan) finish(TransferStatus::Failed, "cancelled by the sender after EOT");
            return;
        case Phase::InBlock:
            // Taken whatever its value, so EOT or CAN codes inside a block are data.
            block_.push_back(b);
            if (block_.size() == kBlockSize) take_block(out);
            return;
        case Phase::Idle: break;
    }
    if (b == kSoh) {
        block_.assign(1, b);
        phase_ = Phase::InBlock;
    } else if (b == kEot) {
        if (faults_.can_after >= 0 && static_cast<std::size_t>(faults_.can_after) + 1 == next_ordinal_) {
            fail_with_can("cancelled by the receiver (fault)", out);
        } else if (size_ && data_.size() < *size_) {
            fail_with_can("EOT before the announced size", out);
        } else if (faults_.no_eot_ack) {
            phase_ = Phase::IgnoringEot;
        } else {
            out.push_back(kAck);
            finish(TransferStatus::Done, "received");
        }
    } else if (b == kCan) {
        finish(TransferStatus::Failed, "cancelled by the sender");
    }
    // Any other byte between blocks is line noise and is dropped.
}

void XmodemReceiver::on_time(uint64_t now_ms, Bytes& out) {
    switch (phase_) {
        case Phase::Finished: return;
        case Phase::IgnoringEot:
            if (now_ms >= last_ms_ + kBlockWaitMs * kMaxRetries)
                finish(TransferStatus::Failed, "EOT left unacknowledged");
            return;
        case Phase::InBlock:
            if (now_ms >= last_ms_ + kByteGapMs) {
                last_ms_ = now_ms;
                refuse(out);
            }
            return;
        case Phase::Idle:
            if (now_ms >= last_ms_ + kBlockWaitMs) {
                // Moved to now so the next wait runs from this NAK; with the old time, the
                // following tick would use up another retry.
                last_ms_ = now_ms;
                refuse(out);
            }
            return;
    }
}

std::optional<uint64_t> XmodemReceiver::deadline() const {
    switch (phase_) {
        case Phase::Finished: return std::nullopt;
        case Phase::IgnoringEot: return last_ms_ + kBlockWaitMs * kMaxRetries;
        case Phase::InBlock: return last_ms_ + kByteGapMs;
        case Phase::Idle: return last_ms_ + kBlockWaitMs;
    }
    return std::nullopt;
}

// SOH sets 131 bytes to skip, and while they run, an EOT value is payload and does not end
// anything.
bool XmodemEndWatch::frame_byte(uint8_t b) {
    if (block_left_ > 0) {
        --block_left_;
        return false;
    }
    if (b == kSoh) block_left_ = kBlockSize - 1;
    return b == kEot;
}

bool XmodemEndWatch::pc_byte(uint8_t b) {
    if (over_) return false;
    // Sampled before frame_byte() counts this byte: the last byte of a block brings block_left_ to
    // 0, and a CAN value there would otherwise look like a cancel.
    const bool in_block = block_left_ > 0;
    if (device_sends_) {
        if (eot_seen_ && b == kAck) over_ = true;
    } else if (frame_byte(b)) {
        eot_seen_ = true;
    }
    if (!in_block && b == kCan) over_ = true;
    // The byte that ends the phase still belongs to it; the next one gets false.
    return true;
}

void XmodemEndWatch::peer_byte(uint8_t b) {
    if (over_) return;
    if (device_sends_) {
        const bool in_block = block_left_ > 0;
        if (frame_byte(b)) eot_seen_ = true;
        if (!in_block && b == kCan) over_ = true;
    } else if (b == kAck && eot_seen_) {
        over_ = true;
    } else if (b == kCan) {
        over_ = true;
    }
}

}  // namespace hl::emu
