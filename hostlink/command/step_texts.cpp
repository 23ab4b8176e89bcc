#include "hostlink/command/step_texts.h"

#include <algorithm>

#include "hostlink/command/command_table.h"
#include "hostlink/protocol/wire.h"

namespace hostlink {

namespace {

std::string text_until_nul(std::span<const std::uint8_t> bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::string(bytes.begin(), end);
}

// What the device works on while the PC waits for its answer.
std::string awaited_work(std::uint8_t command, std::string_view name) {
    const CommandRow* row = command_row(command);
    if (row == nullptr) return "waiting for the answer";
    std::string text(row->work);
    if (row->names_it) text.append(" ").append(name);
    return text;
}

}  // namespace

std::string request_name(std::span<const std::uint8_t> request) {
    if (request.size() < wire::kHeaderSize) return {};
    const CommandRow* row = command_row(request[0]);
    if (row == nullptr) return {};
    const std::size_t length =
        std::clamp<std::size_t>(wire::get_u16(request.data() + 2), wire::kHeaderSize, request.size());
    const auto payload = request.subspan(wire::kHeaderSize, length - wire::kHeaderSize);
    switch (row->names) {
        case NameLayout::None: return {};
        case NameLayout::Single: return text_until_nul(payload);
        case NameLayout::Pair:
            // Two lengths, then the names with their NULs.
            return payload.size() > 4 ? text_until_nul(payload.subspan(4)) : std::string{};
        case NameLayout::Upload: {
            if (payload.size() < 2) return {};
            const std::size_t n = std::min<std::size_t>(wire::get_u16(payload.data()), payload.size() - 2);
            return text_until_nul(payload.subspan(2, n));
        }
    }
    return {};
}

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
        case LinkState::Ended: break;
    }
    return "working";
}

std::string verifying_text(std::string_view name) { return "verifying " + std::string(name); }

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
        case Cause::EndedFromOutside: return "the exchange was ended from outside";
        case Cause::NotStarted: return "the call could not start";
        case Cause::LineLost: return "the line was lost: the adapter was unplugged or the device went away";
        case Cause::ReadsDisagree:
            return "the device's file could not be read the same way twice: the line may be disturbed";
        case Cause::CopyDiffers:
            return "the device's copy kept differing from the file sent: the line may be disturbed";
        case Cause::DeviceRestarted: return "the device restarted";
    }
    return "";
}

}  // namespace hostlink
