// What one step of the link engine asks of its neighbours, in the order it
// asked. The engine records them while it holds its lock and carries them out
// after, so that no neighbour is ever called with the engine locked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hostlink/protocol/link_host.h"
#include "hostlink/protocol/link_types.h"
#include "hostlink/protocol/wire.h"

namespace hostlink {

class Effects {
public:
    // The most one step writes is a listing's next-page request behind the
    // ACK of the page; twice the longest request leaves room to spare.
    static constexpr std::size_t kByteCapacity = 2 * (wire::kHeaderSize + wire::kMaxPayload + 1);
    // A step records a handful (a block: purge, bar, progress, ACK); the bar's
    // steps of one block are a single record.
    static constexpr std::size_t kCapacity = 24;

    // Discards unsent output, then writes.
    void write(std::span<const std::uint8_t> bytes);
    // Room for a block, built in place and written behind unsent output.
    std::span<std::uint8_t, wire::kBlockSize> write_block();
    void purge_receive();
    void start_timer(TimerId id, unsigned period_ms);
    void stop_timer(TimerId id);
    void enable_cancel();
    void bar_step();
    void transfer_progress(std::int64_t done, std::int64_t total);

    void clear();
    // Carries them out, in order.
    void apply(LinkPort& port, DialogView& view) const;

private:
    enum class Kind : std::uint8_t {
        Write,
        WriteBlock,
        PurgeReceive,
        StartTimer,
        StopTimer,
        EnableCancel,
        BarSteps,
        TransferProgress,
    };
    struct Record {
        Kind kind = Kind::Write;
        std::uint16_t offset = 0;  // a write's bytes in bytes_
        std::uint16_t length = 0;
        std::int64_t first = 0;   // timer id, bar steps, bytes done
        std::int64_t second = 0;  // timer period, bytes in all
    };

    Record& add(Kind kind);
    std::span<std::uint8_t> reserve(Record& record, std::size_t n);

    std::array<Record, kCapacity> records_{};
    std::size_t count_ = 0;
    std::array<std::uint8_t, kByteCapacity> bytes_{};
    std::size_t used_ = 0;
};

}  // namespace hostlink
