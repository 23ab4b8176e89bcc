// Fault injection for the device emulator: misbehaviours that tests switch on
// to see how the PC copes. Text form: KIND[:ARG][@CODE][*TIMES]
// (see README.md for the table of kinds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hl::emu {

enum class FaultKind {
    Silent,           // no code: the device never sends anything; @code: requests with it go unanswered
    Can,              // the request is answered with CAN instead of ACK
    Status,           // the response carries status ARG and the command is not carried out
    BadChecksum,      // the response goes out once with a wrong checksum (a NAK gets the good one)
    Garbage,          // ARG bytes 0x3F before the ACK of a request (default 1)
    Delay,            // the response follows the ACK only ARG ms later
    HoldHelloAck,     // the hello answer is not acknowledged (ARG 0) or only ARG ms later
    LoseHelloAck,     // the hello answer links the device, but its ACK is lost on the line
    SendRepeat,       // download: block ARG is sent twice
    SendSkip,         // download: block ARG is never sent
    SendEotAfter,     // download: EOT right after block ARG
    SendExtra,        // download: one more block after the data, before EOT
    SendCanAfter,     // download: CAN after block ARG (0: instead of the first block)
    SendSilentAfter,  // download: nothing more after block ARG
    SendEotPause,     // download: the EOT goes out only ARG ms after the last block's ACK
    SendFlip,         // download: block ARG goes out with two bytes changed and its sum still right
    RecvNak,          // upload/system file: block ARG is refused with NAK once
    RecvCanAfter,     // upload/system file: CAN after block ARG (0: instead of the start NAK)
    RecvNoEotAck,     // upload/system file: the EOT is never acknowledged
    RecvFlip,         // upload/system file: block ARG is kept with two bytes changed (its sum was right)
    BadEntry,         // listing: entry ARG (from 1, over the whole listing) goes out invalid
};

struct Fault {
    FaultKind kind = FaultKind::Silent;
    int64_t arg = 0;
    int code = -1;   // command code the fault is limited to; -1 for any
    int times = -1;  // firings left; -1 for unlimited
};

// Parses one fault; on failure returns nullopt and describes why in *error.
std::optional<Fault> parse_fault(std::string_view text, std::string* error = nullptr);

// Canonical text of a fault (parse_fault accepts it back).
std::string to_string(const Fault& fault);

// The noise a block's 8-bit sum cannot see: two data bytes of block `block`
// (from 1) of `data`, one raised by 1 and the next lowered by 1. `firing`
// moves the pair along the block, so that corruptions in a row differ. A
// block with fewer than two bytes of data is left alone.
void flip_keeping_sum(std::vector<uint8_t>& data, int64_t block, std::size_t firing);

// The device's live faults. A fault that has fired its last time disappears.
class FaultSet {
public:
    FaultSet() = default;
    explicit FaultSet(std::vector<Fault> faults) : faults_(std::move(faults)) {}

    void add(const Fault& f) { faults_.push_back(f); }
    void clear() { faults_.clear(); }
    const std::vector<Fault>& all() const { return faults_; }

    // True when a live fault of this kind applies to `code` (-1 asks for one
    // without a command scope).
    bool has(FaultKind kind, int code) const { return find(kind, code) != nullptr; }

    // Takes one firing of the first matching fault; returns a copy of it as it
    // was, or nullopt when none applies.
    std::optional<Fault> fire(FaultKind kind, int code);

private:
    const Fault* find(FaultKind kind, int code) const;
    std::vector<Fault> faults_;
};

}  // namespace hl::emu
