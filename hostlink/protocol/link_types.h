// Names shared by every layer of the link: states, timers, and the outcomes
// of outcome_table.h. Each enum has its name function beside it, for the
// trace and the texts.
#pragma once

#include <cstdint>

#include "hostlink/protocol/outcome_table.h"

namespace hostlink {

// What the engine waits for. 7 is not a state. Ended is where every exchange
// ends, and where the engine rests between exchanges.
enum class LinkState : std::int32_t {
    AwaitHello = 0,
    AwaitHelloAck = 1,
    AwaitRequestAck = 2,
    AwaitResponse = 3,
    AwaitUploadStart = 4,
    AwaitUploadBlockAck = 5,
    ReceiveFileBlocks = 6,
    AwaitSysfileStart = 8,
    AwaitSysfileBlockAck = 9,
    Ended = 10,
};
constexpr const char* link_state_name(LinkState s) {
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
        case LinkState::Ended: return "Ended";
    }
    return "?";
}

// Where a send (a PC file, the system file) stands inside its block states.
enum class SendStage : std::uint8_t {
    Data = 0,           // full blocks go out
    LastBlockSent = 1,  // the short or last block is out; the EOT follows its ACK
    EotSent = 2,        // only the EOT is sent again
};
constexpr const char* send_stage_name(SendStage s) {
    switch (s) {
        case SendStage::Data: return "Data";
        case SendStage::LastBlockSent: return "LastBlockSent";
        case SendStage::EotSent: return "EotSent";
    }
    return "?";
}

// Command codes as they travel in byte 0 of a request and of its response.
// What each command is beyond its code is the command table's
// (hostlink/command/command_table.h).
namespace command {
inline constexpr std::uint8_t End = 0;
inline constexpr std::uint8_t Copy = 1;
inline constexpr std::uint8_t Delete = 2;
inline constexpr std::uint8_t Directory = 3;
inline constexpr std::uint8_t Format = 4;
inline constexpr std::uint8_t Rename = 5;
inline constexpr std::uint8_t Reset = 6;
inline constexpr std::uint8_t Version = 7;
inline constexpr std::uint8_t Download = 8;
inline constexpr std::uint8_t Upload = 9;
inline constexpr std::uint8_t MakeDirectory = 10;
inline constexpr std::uint8_t RemoveDirectory = 11;
inline constexpr std::uint8_t ChangeDirectory = 12;
inline constexpr std::uint8_t GetClock = 13;
inline constexpr std::uint8_t SetClock = 14;
inline constexpr std::uint8_t Battery = 15;
inline constexpr std::uint8_t GetSysfile = 16;
inline constexpr std::uint8_t SetSysfile = 17;
inline constexpr std::uint8_t CheckDisk = 18;
inline constexpr std::uint8_t Highest = 18;    // codes above have no handler
inline constexpr std::uint8_t Negotiate = 20;  // never sent as a packet
}  // namespace command

// The engine's two timers, run by whoever feeds it.
enum class LinkTimer : int {
    Tick = 1,      // periodic, every kTickPeriodMs: counts the TickTimeout
    Deadline = 2,  // one-shot: its expiry ends the exchange
};
inline constexpr unsigned kTickPeriodMs = 500;

}  // namespace hostlink
