// Every way a call can end, in one place: the err values of the 21 calls, the
// handle calls' codes, the causes behind them, and each one's name for the
// trace and English text for people. Every function that turns a code or a
// cause into words reads these tables; the Python package's tests check its
// own copy against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace hostlink {

// The outcome of one exchange, handed to the caller through `err`. Any other
// positive value is the device's own status word, passed through unchanged.
enum ResultCode : std::int32_t {
    ResultOk = 0,
    LinkFailed = -1,
    Cancelled = -3,
    TimedOut = -5,
    LinkBusy = -6,
    SystemError = -16,
    BadDirectoryEntry = 2,
    ArgumentTooLong = 3,
};

// The handle calls' results; public_codes.h holds them to hostlink.h's
// HL_E_*. Where a number is also an err value of the 21 calls it means the
// same there.
enum HandleCode : std::int32_t {
    HandleOk = 0,
    HandleLinkFailed = -1,
    HandleBadEntry = -2,
    HandleCancelled = -3,
    HandleName = -4,
    HandleTimedOut = -5,
    HandleBusy = -6,
    HandleNotConnected = -7,
    HandleArgument = -8,
    HandlePort = -9,
    HandleVerify = -10,
    HandlePcSide = -16,
    // HandleDevice - s: the device refused with its status word s.
    HandleDevice = -65536,
};

// A device's status words: 1 to 65535.
inline constexpr std::int32_t kHighestDeviceStatus = 0xFFFF;

enum class Cause : std::uint8_t {
    Success,
    DeviceStatus,      // the device answered with its own status word
    DeviceCancelled,   // the device sent CAN
    RetriesExhausted,  // our retries, or the device's refusals, ran out
    IncompleteAnswer,  // a success without its data, or another command's answer
    BrokenTransfer,    // a block lost, a file that ends early or runs long
    PcSide,            // the PC's file or disk
    UserCancelled,
    TimedOut,
    PortBusy,          // another process holds the port
    CallBusy,          // another call is running
    ArgumentRefused,   // refused before anything was sent
    NoReader,          // the port could not be opened or read
    EndedFromOutside,  // whoever ran the exchange stopped running it
    NotStarted,        // the call failed before any exchange
    LineLost,          // the port hung up: the adapter was pulled or the device went away
    ReadsDisagree,     // a checked download: no two fetches of the device's file in a row agreed
    CopyDiffers,       // a checked upload: the device's copy kept differing from the file sent
    DeviceRestarted,   // the device said hello where a frame should begin
};

// One row per meaning of a result, with the number each kind of value gives it.
struct ResultRow {
    bool has_err;  // false: only a handle call says it
    std::int32_t err;
    HandleCode code;
    const char* name;  // for the trace; "" where only a handle call says it
    const char* text;
};
inline constexpr ResultRow kResultRows[] = {
    {true, ResultOk, HandleOk, "ok", "success"},
    {true, LinkFailed, HandleLinkFailed, "LinkFailed", "the link failed"},
    {true, BadDirectoryEntry, HandleBadEntry, "BadDirectoryEntry", "the device sent a damaged directory entry"},
    {true, Cancelled, HandleCancelled, "Cancelled", "cancelled"},
    {true, ArgumentTooLong, HandleName, "ArgumentTooLong", "a name that is empty or longer than the device takes"},
    {true, TimedOut, HandleTimedOut, "TimedOut", "the device did not answer in time"},
    {true, LinkBusy, HandleBusy, "LinkBusy", "the link is busy: another program is using the port"},
    {false, 0, HandleNotConnected, "", "the link is not connected"},
    {false, 0, HandleArgument, "", "a missing argument or a value out of range"},
    {false, 0, HandlePort, "", "the port cannot be opened or is not a serial port"},
    {false, 0, HandleVerify, "", "a checked transfer could not be made to agree: the line may be disturbed"},
    {true, SystemError, HandlePcSide, "SystemError", "a PC-side failure"},
};

// One row per cause. handle: the handle calls' code the cause decides on its
// own, whatever err value it came with; HandleOk where the err value decides.
struct CauseRow {
    Cause cause;
    const char* name;  // a few words for the trace's end line
    const char* text;  // why, for people; "" where the result's text says it all
    HandleCode handle;
};
inline constexpr CauseRow kCauseRows[] = {
    {Cause::Success, "success", "", HandleOk},
    {Cause::DeviceStatus, "device status", "", HandleOk},
    {Cause::DeviceCancelled, "device sent CAN", "the device cancelled", HandleOk},
    {Cause::RetriesExhausted, "retries ran out", "too many retries: the line may be disturbed", HandleOk},
    {Cause::IncompleteAnswer, "answer incomplete", "the device's answer was not what the command expects", HandleOk},
    {Cause::BrokenTransfer, "transfer broken", "the transfer broke off: a block was lost or the file ended early",
     HandleOk},
    // A download's file that could not be written comes with LinkFailed.
    {Cause::PcSide, "PC file or disk", "a file or disk on this computer", HandlePcSide},
    {Cause::UserCancelled, "cancelled", "cancelled", HandleOk},
    {Cause::TimedOut, "timed out", "no answer in time", HandleOk},
    {Cause::PortBusy, "port busy", "another program holds the port", HandleOk},
    {Cause::CallBusy, "another call runs", "another call of this program is running", HandleOk},
    {Cause::ArgumentRefused, "argument refused", "refused before anything was sent", HandleOk},
    {Cause::NoReader, "port not open", "the port could not be opened", HandleOk},
    {Cause::EndedFromOutside, "ended from outside", "the exchange was ended from outside", HandleOk},
    {Cause::NotStarted, "not started", "the call could not start", HandleOk},
    {Cause::LineLost, "line lost", "the line was lost: the adapter was unplugged or the device went away", HandleOk},
    {Cause::ReadsDisagree, "fetches disagree",
     "the device's file could not be read the same way twice: the line may be disturbed", HandleVerify},
    {Cause::CopyDiffers, "device copy differs",
     "the device's copy kept differing from the file sent: the line may be disturbed", HandleVerify},
    {Cause::DeviceRestarted, "device restarted", "the device restarted", HandleOk},
};

// Row i of kCauseRows is cause i, so a cause finds its row by its number.
constexpr bool cause_rows_in_order() {
    for (std::size_t i = 0; i < std::size(kCauseRows); ++i)
        if (static_cast<std::size_t>(kCauseRows[i].cause) != i) return false;
    return true;
}
static_assert(cause_rows_in_order());
static_assert(std::size(kCauseRows) == static_cast<std::size_t>(Cause::DeviceRestarted) + 1);

// The row that says a number, read as an err value or as a handle code.
constexpr bool says(const ResultRow& row, std::int32_t n) { return (row.has_err && row.err == n) || row.code == n; }

// The lookup takes a number for either kind of value: no number may stand
// for two meanings.
constexpr bool each_number_means_one_thing() {
    for (const ResultRow& a : kResultRows)
        for (const ResultRow& b : kResultRows) {
            if (&a == &b) continue;
            if (says(b, a.code) || (a.has_err && says(b, a.err))) return false;
        }
    return true;
}
static_assert(each_number_means_one_thing());

constexpr const ResultRow* result_row(std::int32_t n) {
    for (const ResultRow& row : kResultRows)
        if (says(row, n)) return &row;
    return nullptr;
}

constexpr const CauseRow* cause_row(Cause c) {
    const auto i = static_cast<std::size_t>(c);
    return i < std::size(kCauseRows) ? &kCauseRows[i] : nullptr;
}

// "ok", "LinkFailed", ... for the engine's own outcomes; "status" for a
// device's status word.
constexpr const char* result_name(std::int32_t r) {
    for (const ResultRow& row : kResultRows)
        if (row.has_err && row.err == r && r <= 0) return row.name;
    return r > 0 ? "status" : "?";
}

// A few words for the trace's end line.
constexpr const char* cause_name(Cause c) { return cause_row(c) ? cause_row(c)->name : "?"; }

// Why a call ended, in a few words ("the device cancelled"); "" for a
// success and for a device's status, which result_text already names.
constexpr const char* cause_text(Cause c) { return cause_row(c) ? cause_row(c)->text : ""; }

}  // namespace hostlink
