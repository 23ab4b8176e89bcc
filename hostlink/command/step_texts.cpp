#include "hostlink/command/step_texts.h"

#include <algorithm>

#include "hostlink/command/command_table.h"
#include "hostlink/protocol/wire.h"

namespace hostlink {

namespace {

std::string text_until_nul(std::span<const std::uint8_t> bytes) {
    // Without a NUL the search ends at bytes.end() and the whole span is the text.
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::string(bytes.begin(), end);
}

// What the device works on while the PC waits for its answer.
std::string awaited_work(std::uint8_t command, std::string_view name) {
    // A command the table does not know still gets a general text, so the row is never read
    // through null.
    const CommandRow* row = command_row(command);
    if (row == nullptr) return "waiting for the answer";
    std::string text(row->work);
    if (row->names_it) text.append(" ").append(name);
    return text;
}

}  // namespace

std::string request_name(std::span<const std::uint8_t> request) {
    // Needed before the length field is read, and it also keeps the lower bound of the clamp below
    // from exceeding the upper one.
    if (request.size() < wire::kHeaderSize) return {};
    const CommandRow* row = command_row(request[0]);
    if (row == nullptr) return {};
    // The block's own length field counts the header. A value of 0 is raised to the header size
    // and leaves an empty payload; a value beyond the block is lowered to what is really there.
    const std::size_t length =
        std::clamp<std::size_t>(wire::get_u16(request.data() + 2), wire::kHeaderSize, request.size());
    const auto payload = request.subspan(wire::kHeaderSize, length - wire::kHeaderSize);
    switch (row->names) {
        case NameLayout::None: return {};
        case NameLayout::Single: return text_until_nul(payload);
        // The two lengths are skipped, not used: the first name ends at its NUL.
        case NameLayout::Pair:
            // Two lengths, then the names with their NULs.
            return payload.size() > 4 ? text_until_nul(payload.subspan(4)) : std::string{};
        case NameLayout::Upload: {
            if (payload.size() < 2) return {};
            // The payload must hold the 2-byte prefix first, or size() - 2 would wrap. With a
            // prefix of 20 and 10 bytes left after it, n is 10.
            const std::size_t n = std::min<std::size_t>(wire::get_u16(payload.data()), payload.size() - 2);
            return text_until_nul(payload.subspan(2, n));
        }
    }
    return {};
}

// command matters only in AwaitResponse; the other states have fixed texts or use name alone.
// Ended shares the fallback after the switch.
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

}  // namespace hostlink
