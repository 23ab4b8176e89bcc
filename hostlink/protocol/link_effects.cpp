/*
 * Queues what one engine step asks for in fixed arrays, then replays the queue on the port, view,
 * reader and files. The recording methods claim a record through add(), and those that carry data
 * also claim a stretch of one shared byte pool through reserve(). carry_out() walks the records in
 * order and returns an Answer, which carry_out_end() then needs to decide whether the step's end
 * still counts. clear() has to run before the outbox is used for another step, or the old records
 * would be carried out again.
 */
#include "hostlink/protocol/link_effects.h"

#include <algorithm>
#include <cassert>

namespace hostlink {

Effects::Record& Effects::add(Kind kind) {
    // Every step's effects are bounded well below the capacity; running out
    // is a fault in the engine, not something the device can cause.
    assert(count_ < kCapacity);
    // With assertions compiled out, a 25th record reuses the last slot (index 23) and count_ stays
    // at 24, so nothing is written past the array.
    Record& r = records_[std::min(count_, kCapacity - 1)];
    count_ = std::min(count_ + 1, kCapacity);
    r = Record{kind};
    // Marks where the trace stood before this effect; carry_out() cuts the text here if the effect
    // is a file write that fails.
    r.trace_length = trace_.size();
    return r;
}

// The span may come back shorter than n when the pool runs low, so callers copy room.size() bytes,
// not the size they asked for. The 16-bit offset and length hold only while kByteCapacity stays
// below 65536.
std::span<std::uint8_t> Effects::reserve(Record& record, std::size_t n) {
    assert(used_ + n <= kByteCapacity);
    n = std::min(n, kByteCapacity - used_);
    record.offset = static_cast<std::uint16_t>(used_);
    record.length = static_cast<std::uint16_t>(n);
    used_ += n;
    return {bytes_.data() + record.offset, n};
}

void Effects::write(std::span<const std::uint8_t> bytes) {
    const auto room = reserve(add(Kind::Write), bytes.size());
    std::copy_n(bytes.begin(), room.size(), room.begin());
}

// The caller fills the span before carry_out() runs; until then it holds whatever the pool held
// before. first() requires that the whole block fitted.
std::span<std::uint8_t, wire::kBlockSize> Effects::write_block() {
    return reserve(add(Kind::WriteBlock), wire::kBlockSize).first<wire::kBlockSize>();
}

void Effects::purge_receive() { add(Kind::PurgeReceive); }

void Effects::start_timer(LinkTimer id, unsigned period_ms) {
    Record& r = add(Kind::StartTimer);
    r.first = static_cast<std::int64_t>(id);
    r.second = period_ms;
}

void Effects::ticked(bool waiting) { add(Kind::Ticked).first = waiting; }

void Effects::step_entered(LinkState step) { add(Kind::StepEntered).first = static_cast<std::int64_t>(step); }

void Effects::transfer_progress(std::int64_t done, std::int64_t total) {
    Record& r = add(Kind::TransferProgress);
    r.first = done;
    r.second = total;
}

void Effects::start_reader(std::uint8_t command_code) { add(Kind::StartReader).first = command_code; }

// The bytes are copied, so the engine can empty its receive buffer, where they came from, right
// after this call.
void Effects::write_file(std::span<const std::uint8_t> bytes) {
    const auto room = reserve(add(Kind::WriteFile), bytes.size());
    std::copy_n(bytes.begin(), room.size(), room.begin());
}

void Effects::read_file(std::size_t n) { add(Kind::ReadFile).first = static_cast<std::int64_t>(n); }

// Resetting the counts is enough: add() overwrites each record it hands out, and old pool bytes
// are no longer referred to.
void Effects::clear() {
    count_ = 0;
    used_ = 0;
    ending_ = Ending{};
    trace_.clear();
}

namespace {

// The next piece of a send, as the engine is owed it.
void read_piece(UploadSource* source, std::size_t n, Answer& answer) {
    // No source counts as a failed read. A result of 0 is not a failure: it becomes a Piece of
    // size 0.
    const std::ptrdiff_t got = source ? source->read(answer.piece.data(), std::min(n, answer.piece.size())) : -1;
    if (got < 0) {
        answer.kind = Answer::Kind::ReadFailed;
        return;
    }
    answer.kind = Answer::Kind::Piece;
    answer.size = static_cast<std::size_t>(got);
}

}  // namespace

// There is room for one answer, so if a step held two answered effects the later would replace the
// earlier. A successful file write leaves the answer as it was.
Answer carry_out(const Effects& e, const LinkNeighbours& n) {
    using Kind = Effects::Kind;
    Answer answer;
    std::size_t traced = e.trace_.size();
    for (std::size_t i = 0; i < e.count_ && answer.kind != Answer::Kind::WriteFailed; ++i) {
        const Effects::Record& r = e.records_[i];
        const std::span<const std::uint8_t> bytes{e.bytes_.data() + r.offset, r.length};
        switch (r.kind) {
            case Kind::Write: n.port.write_bytes(bytes); break;
            case Kind::WriteBlock: n.port.write_block(bytes); break;
            case Kind::PurgeReceive: n.port.purge_receive(); break;
            case Kind::StartTimer:
                n.view.start_timer(static_cast<LinkTimer>(r.first), static_cast<unsigned>(r.second));
                break;
            case Kind::Ticked: n.view.ticked(r.first != 0); break;
            case Kind::StepEntered: n.view.step_entered(static_cast<LinkState>(r.first)); break;
            case Kind::TransferProgress: n.view.transfer_progress(r.first, r.second); break;
            case Kind::StartReader:
                answer.kind = n.reader.start_reader(static_cast<std::uint8_t>(r.first)) ? Answer::Kind::ReaderStarted
                                                                                        : Answer::Kind::ReaderFailed;
                break;
            case Kind::WriteFile:
                if (n.download == nullptr || !n.download->write(bytes)) {
                    // Nothing of the step after the write happens, its trace lines included.
                    answer.kind = Answer::Kind::WriteFailed;
                    // If the trace held 40 characters when the write was recorded and 90 at the
                    // end of the step, only the first 40 are written out.
                    traced = r.trace_length;
                }
                break;
            case Kind::ReadFile: read_piece(n.upload, static_cast<std::size_t>(r.first), answer); break;
        }
    }
    if (n.trace != nullptr && traced != 0) n.trace->write({e.trace_.data(), traced});
    return answer;
}

// Expects the answer carry_out() gave for the same step. The ending is taken by value, so it does
// not depend on the outbox staying unchanged.
void carry_out_end(Ending ending, const LinkNeighbours& n, const Answer& answer) {
    // A failed write dropped the end with the rest of its step; the engine
    // makes it again.
    if (!ending.ended || answer.kind == Answer::Kind::WriteFailed) return;
    // False when the exchange ended before a reader ran, as when the port was not owned; then only
    // the view is told.
    if (ending.stop_reader) {
        n.view.stop_timer(LinkTimer::Tick);
        n.view.stop_timer(LinkTimer::Deadline);
        n.reader.stop_reader(ending.close_port);
    }
    n.view.exchange_ended();
}

}  // namespace hostlink
