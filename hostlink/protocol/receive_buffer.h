// The bytes received from the device that the engine has not yet consumed.
// It is the engine's own, and whoever feeds the engine feeds it one input at
// a time: nothing here is synchronised. The indices never wrap: only empty()
// brings them back to 0, so the engine empties the buffer between frames and
// blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hostlink {

class ReceiveBuffer {
public:
    static constexpr std::size_t kCapacity = 1024;
    static constexpr std::size_t kFullAt = kCapacity - 1;

    // Appends a chunk whole, or refuses it (false) when it does not fit.
    bool append_received(std::span<const std::uint8_t> chunk);
    // Moves up to n unread bytes to dest; returns how many.
    std::size_t take_received(std::uint8_t* dest, std::size_t n);
    // Drops up to n unread bytes; returns how many.
    std::size_t skip_received(std::size_t n);
    // The unread bytes in place. Valid until the next take, skip or empty;
    // appending never moves data.
    std::span<const std::uint8_t> unread_bytes() const;
    std::size_t unread_count() const;
    bool full() const;
    // Both indices to 0. The port's own input queue is the caller's to purge.
    void empty();

private:
    std::uint8_t data_[kCapacity]{};
    std::size_t read_ = 0;
    std::size_t write_ = 0;
};

}  // namespace hostlink
