#include "hostlink/protocol/link_effects.h"

#include <algorithm>
#include <cassert>

namespace hostlink {

Effects::Record& Effects::add(Kind kind) {
    // Every step's effects are bounded well below the capacity; running out
    // is a fault in the engine, not something the device can cause.
    assert(count_ < kCapacity);
    Record& r = records_[std::min(count_, kCapacity - 1)];
    count_ = std::min(count_ + 1, kCapacity);
    r = Record{kind};
    return r;
}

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

std::span<std::uint8_t, wire::kBlockSize> Effects::write_block() {
    return reserve(add(Kind::WriteBlock), wire::kBlockSize).first<wire::kBlockSize>();
}

void Effects::purge_receive() { add(Kind::PurgeReceive); }

void Effects::start_timer(TimerId id, unsigned period_ms) {
    Record& r = add(Kind::StartTimer);
    r.first = static_cast<std::int64_t>(id);
    r.second = period_ms;
}

void Effects::stop_timer(TimerId id) { add(Kind::StopTimer).first = static_cast<std::int64_t>(id); }

void Effects::enable_cancel() { add(Kind::EnableCancel); }

void Effects::bar_step() {
    if (count_ > 0 && records_[count_ - 1].kind == Kind::BarSteps) {
        ++records_[count_ - 1].first;
    } else {
        add(Kind::BarSteps).first = 1;
    }
}

void Effects::transfer_progress(std::int64_t done, std::int64_t total) {
    Record& r = add(Kind::TransferProgress);
    r.first = done;
    r.second = total;
}

void Effects::clear() {
    count_ = 0;
    used_ = 0;
}

void Effects::apply(LinkPort& port, DialogView& view) const {
    for (std::size_t i = 0; i < count_; ++i) {
        const Record& r = records_[i];
        const std::span<const std::uint8_t> bytes{bytes_.data() + r.offset, r.length};
        switch (r.kind) {
            case Kind::Write: port.write_bytes(bytes); break;
            case Kind::WriteBlock: port.write_block(bytes); break;
            case Kind::PurgeReceive: port.purge_receive(); break;
            case Kind::StartTimer:
                view.start_timer(static_cast<TimerId>(r.first), static_cast<unsigned>(r.second));
                break;
            case Kind::StopTimer: view.stop_timer(static_cast<TimerId>(r.first)); break;
            case Kind::EnableCancel: view.enable_cancel_and_dialog(); break;
            case Kind::BarSteps:
                for (std::int64_t n = 0; n < r.first; ++n) view.progress_step();
                break;
            case Kind::TransferProgress: view.transfer_progress(r.first, r.second); break;
        }
    }
}

}  // namespace hostlink
