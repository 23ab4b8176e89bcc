/*
 * Turns link states, commands, result codes and causes into short English phrases. request_name
 * reads the file or folder name out of an encoded request, the kind of name step_text puts behind
 * its verbs; step_text goes by the link state and turns to the command only while an answer is
 * awaited. result_text and cause_text are plain lookups that return C strings. The one piece of
 * state is a per-thread buffer in result_text.
 */
#include "hostlink/posix/step_texts.h"

#include <algorithm>
#include <cstdio>

#include "hostlink/protocol/wire.h"

namespace hostlink::posix {

namespace {

// Takes the whole span when it holds no NUL, so an unterminated field is not read past its end.
std::string text_until_nul(std::span<const std::uint8_t> bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::string(bytes.begin(), end);
}

// What the device works on while the PC waits for its answer.
std::string awaited_work(std::uint8_t command, std::string_view name) {
    // A copy, because a string literal and a string_view cannot be joined with +.
    const std::string n(name);
    switch (command) {
        case command::End: return "ending the link";
        case command::Copy: return "copying " + n;
        case command::Delete: return "deleting " + n;
        case command::Directory: return "reading the directory";
        case command::Format: return "formatting";
        case command::Rename: return "renaming " + n;
        case command::Reset: return "resetting the device";
        case command::Version: return "reading the version";
        case command::Download: return "asking for " + n;
        case command::Upload: return "announcing " + n;
        case command::MakeDirectory: return "making directory " + n;
        case command::RemoveDirectory: return "removing directory " + n;
        case command::ChangeDirectory: return "changing to " + n;
        case command::GetClock: return "reading the clock";
        case command::SetClock: return "setting the clock";
        case command::Battery: return "reading the battery";
        case command::GetSysfile: return "receiving the system file";
        case command::SetSysfile: return "announcing the system file";
        case command::CheckDisk: return "checking the flash memory";
        default: return "waiting for the answer";
    }
}

}  // namespace

// Works on raw bytes: the command is byte 0, and the 16-bit value at offset 2 is the length with
// the header counted in. Gives an empty string for commands that carry no name and for requests
// too short to hold one.
std::string request_name(std::span<const std::uint8_t> request) {
    if (request.size() < wire::kHeaderSize) return {};
    // The length field is not taken at its word: in a 20-byte request a field of 50 counts as 20,
    // and a field of 0 as the bare header, which leaves an empty payload. std::clamp needs its
    // lower bound not to exceed the upper, which the size check above ensures.
    const std::size_t length =
        std::clamp<std::size_t>(wire::get_u16(request.data() + 2), wire::kHeaderSize, request.size());
    const auto payload = request.subspan(wire::kHeaderSize, length - wire::kHeaderSize);
    switch (request[0]) {
        case command::Delete:
        case command::Download:
        case command::MakeDirectory:
        case command::RemoveDirectory:
        case command::ChangeDirectory:
        case command::Directory: return text_until_nul(payload);
        // The lengths are skipped unread, as the first name's NUL ends the text: "old", NUL,
        // "new", NUL gives "old". The second name is not shown.
        case command::Copy:
        case command::Rename:
            // Two lengths, then the names with their NULs.
            return payload.size() > 4 ? text_until_nul(payload.subspan(4)) : std::string{};
        case command::Upload: {
            if (payload.size() < 2) return {};
            // The count is limited to what follows its own two bytes: a count of 12 in a 10-byte
            // payload takes 8. A NUL inside the counted bytes still ends the name earlier.
            const std::size_t n = std::min<std::size_t>(wire::get_u16(payload.data()), payload.size() - 2);
            return text_until_nul(payload.subspan(2, n));
        }
        default: return {};
    }
}

// The switch has no default, so a compiler can warn when a new LinkState is not handled; at run
// time such a state reads "working".
std::string step_text(std::uint8_t command, LinkState state, std::string_view name) {
    switch (state) {
        case LinkState::AwaitHello: return "waiting for the device";
        case LinkState::AwaitHelloAck: return "answering the device";
        case LinkState::AwaitRequestAck: return "sending request";
        case LinkState::AwaitResponse: return awaited_work(command, name);
        case LinkState::ReceiveFileBlocks: return "receiving " + std::string(name);
        case LinkState::AwaitUploadStart:
        case LinkState::AwaitUploadBlockAck: return "sending " + std::string(name);
        case LinkState::AwaitSysfileStart:
        case LinkState::AwaitSysfileBlockAck: return "sending the system file";
    }
    return "working";
}

// Listed codes give string literals. Any other code is formatted into a buffer of the calling
// thread, which the next such call on that thread overwrites, so copy the text if it must last.
const char* result_text(int code) {
    switch (code) {
        case ResultOk: return "success";
        case LinkFailed: return "the link failed";
        case Cancelled: return "cancelled";
        case TimedOut: return "the device did not answer in time";
        case LinkBusy: return "the link is busy: another program is using the port";
        case SystemError: return "a PC-side failure";
        case BadDirectoryEntry: return "the device sent a bad directory entry";
        case ArgumentTooLong: return "a name is empty or too long";
        default: break;
    }
    // Large enough for any 32-bit int: 14 characters of words and blanks, at most 11 for the
    // number with its sign, and the NUL make 26.
    thread_local char text[32];
    std::snprintf(text, sizeof text, "device status %d", code);
    return text;
}

// Never returns null. An empty text means there is nothing to add, as for success, for a plain
// device status or for a value outside the enum.
const char* cause_text(Cause why) {
    switch (why) {
        case Cause::Success:
        case Cause::DeviceStatus: return "";
        case Cause::DeviceCancelled: return "the device cancelled";
        case Cause::RetriesExhausted: return "too many retries: the line may be disturbed";
        case Cause::IncompleteAnswer: return "the device's answer was not what the command expects";
        case Cause::BrokenTransfer: return "the transfer broke off: a block was lost or the file ended early";
        case Cause::PcSide: return "a file or disk on this computer";
        case Cause::UserCancelled: return "cancelled";
        case Cause::TimedOut: return "no answer in time";
        case Cause::PortBusy: return "another program holds the port";
        case Cause::CallBusy: return "another call of this program is running";
        case Cause::ArgumentRefused: return "refused before anything was sent";
        case Cause::NoReader: return "the port could not be opened";
        case Cause::DialogClosed: return "the exchange was ended from outside";
        case Cause::NotStarted: return "the call could not start";
    }
    return "";
}

}  // namespace hostlink::posix
