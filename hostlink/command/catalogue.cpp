#include "hostlink/command/catalogue.h"

#include <algorithm>
#include <cstring>

#include "hostlink/protocol/link_engine.h"

namespace hostlink::catalogue {

namespace {
std::size_t name_length(const char* s) { return s ? std::strlen(s) : 0; }
// A null name is an empty one; memcpy may not be handed null even for no bytes.
const char* name_bytes(const char* s) { return s ? s : ""; }
constexpr Outcome refused(ResultCode code) { return Outcome::ours(code, Cause::ArgumentRefused); }
std::size_t name_limit(std::uint8_t code) {
    const CommandRow* row = command_row(code);
    return row ? row->name_limit : 0;
}
}  // namespace

Outcome check_single_name(std::uint8_t code, const char* name) {
    const std::size_t n = name_length(name);
    return (n == 0 || n > name_limit(code)) ? refused(ArgumentTooLong) : Outcome{};
}

Outcome check_name_pair(std::uint8_t code, const char* first, const char* second) {
    const std::size_t n1 = name_length(first);
    const std::size_t n2 = name_length(second);
    if (n1 == 0 || n2 == 0) return refused(SystemError);
    const std::size_t limit = name_limit(code);
    if (n1 + 1 > limit || n2 + 1 > limit) return refused(ArgumentTooLong);
    return Outcome{};
}

Outcome check_upload_size(const UploadFacts& facts) {
    return facts.size > 0x7FFFFFFFu ? Outcome::ours(SystemError, Cause::PcSide) : Outcome{};
}

void fill_plain(wire::RequestBlock& block, std::uint8_t code, std::uint8_t subcode) {
    block.command = code;
    block.subcode = subcode;
    block.set_length(wire::kHeaderSize);
}

void fill_single_name(wire::RequestBlock& block, std::uint8_t code, std::uint8_t subcode, const char* name) {
    const std::size_t n = std::min(name_length(name), wire::kMaxPayload);
    fill_plain(block, code, subcode);
    std::memcpy(block.payload, name_bytes(name), n);
    block.set_length(static_cast<std::uint16_t>(wire::kHeaderSize + n));
}

void fill_name_pair(wire::RequestBlock& block, std::uint8_t code, const char* first, const char* second) {
    const auto l1 = static_cast<std::uint16_t>(name_length(first) + 1);
    const auto l2 = static_cast<std::uint16_t>(name_length(second) + 1);
    fill_plain(block, code);
    wire::put_u16(block.payload, l1);
    wire::put_u16(block.payload + 2, l2);
    std::memcpy(block.payload + 4, name_bytes(first), l1);
    std::memcpy(block.payload + 4 + l1, name_bytes(second), l2);
    block.set_length(static_cast<std::uint16_t>(8 + l1 + l2));
}

void fill_format(wire::RequestBlock& block, int format_type, const int (&params)[4]) {
    const bool known = format_type >= 1 && format_type <= 3;
    fill_plain(block, command::Format, static_cast<std::uint8_t>(known ? format_type : 1));
    for (std::size_t i = 0; i < 4; ++i) wire::put_u16(block.payload + 2 * i, static_cast<std::uint16_t>(params[i]));
    block.set_length(12);
}

void fill_upload(wire::RequestBlock& block, const char* device_name, const UploadFacts& facts) {
    const auto n = static_cast<std::uint16_t>(std::min(name_length(device_name), name_limit(command::Upload)));
    fill_plain(block, command::Upload);
    std::uint8_t* p = block.payload;
    wire::put_u16(p, n);
    std::memcpy(p + 2, name_bytes(device_name), n);
    wire::put_u32(p + n + 2, static_cast<std::uint32_t>(facts.size));
    wire::put_u16(p + n + 6, facts.dos_time);
    wire::put_u16(p + n + 8, facts.dos_date);
    p[n + 10] = static_cast<std::uint8_t>(facts.attributes & 0x7E);  // read-only and the higher flags dropped
    block.set_length(static_cast<std::uint16_t>(n + 15));
}

void fill_clock(wire::RequestBlock& block, const std::uint8_t* clock) {
    fill_plain(block, command::SetClock);
    std::memcpy(block.payload, clock, kClockSize);
    block.set_length(static_cast<std::uint16_t>(wire::kHeaderSize + kClockSize));
}

bool dir_entry_valid(const std::uint8_t* e) {
    static constexpr std::uint8_t kErasedName[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return wire::get_u16(e) != 0xFFFF && wire::get_u16(e + 2) != 0xFFFF && wire::get_u32(e + 4) != 0xFFFFFFFFu &&
           e[8] != 0xFF && std::memcmp(e + 9, kErasedName, sizeof kErasedName) != 0;
}

}  // namespace hostlink::catalogue

// ------------------------------------------------------- response handlers

namespace hostlink {

namespace {

using catalogue::kDirEntrySize;

constexpr std::size_t kListingCountOffset = 12;
constexpr std::size_t kListingEntriesOffset = 14;
constexpr std::size_t kListingDirValueOffset = 8;
constexpr std::uint16_t kListingFullPage = 5;  // a page this full has a successor
constexpr std::size_t kDownloadSizeOffset = 6;
constexpr std::size_t kDownloadTimeOffset = 10;
constexpr std::size_t kDownloadDateOffset = 12;
constexpr std::size_t kDownloadAttributesOffset = 14;
constexpr Outcome kIncomplete = Outcome::ours(LinkFailed, Cause::IncompleteAnswer);

struct Response {
    std::span<const std::uint8_t> packet;
    std::uint16_t length() const { return wire::get_u16(packet.data() + 2); }
    std::uint16_t status() const { return wire::get_u16(packet.data() + wire::kStatusOffset); }
    // Whether the response really holds `n` data bytes.
    bool carries(std::size_t n) const { return length() >= wire::kDataOffset + n; }
    const std::uint8_t* data() const { return packet.data() + wire::kDataOffset; }
};

using Next = ResponseDecision::Next;

ResponseDecision finish(Outcome o) { return {Next::Finish, o, {}, {}}; }
ResponseDecision abort_with(Outcome o) { return {Next::Abort, o, {}, {}}; }

// The data bytes a successful answer of this code carries.
std::size_t answer_size(std::uint8_t code) {
    const CommandRow* row = command_row(code);
    return row ? row->answer_size : 0;
}

// Commands whose successful answer carries nothing or a fixed number of bytes.
ResponseDecision handle_simple(const Response& r, CommandResults& out) {
    const std::size_t size = answer_size(r.packet[0]);
    if (r.status() != 0 || size == 0) return finish(Outcome::device(r.status()));
    if (!r.carries(size)) return finish(kIncomplete);  // "success" without its data
    if (r.packet[0] == command::Battery) {
        out.battery = static_cast<std::int32_t>(wire::get_u32(r.data()));
    } else if (out.destination) {
        std::memcpy(out.destination, r.data(), size);
    }
    return finish(Outcome::device(0));
}

ResponseDecision handle_listing(const Response& r, CommandResults& out) {
    if (!r.carries(kListingEntriesOffset - wire::kDataOffset)) {
        return finish(r.status() != 0 ? Outcome::device(r.status()) : kIncomplete);
    }
    const std::uint16_t count = wire::get_u16(r.packet.data() + kListingCountOffset);
    out.listing_total += count;
    out.dir_value = wire::get_u32(r.packet.data() + kListingDirValueOffset);
    if (r.status() != 0) return finish(Outcome::device(r.status()));
    for (std::size_t i = 0; i < count && out.capacity_left >= static_cast<std::int32_t>(kDirEntrySize); ++i) {
        const std::size_t offset = kListingEntriesOffset + kDirEntrySize * i;
        // The count promises entries the response does not hold.
        if (offset + kDirEntrySize > r.length()) return finish(kIncomplete);
        out.capacity_left -= static_cast<std::int32_t>(kDirEntrySize);
        const std::uint8_t* entry = r.packet.data() + offset;
        if (!catalogue::dir_entry_valid(entry))
            return finish(Outcome::ours(BadDirectoryEntry, Cause::IncompleteAnswer));
        std::memcpy(out.destination, entry, kDirEntrySize);
        out.destination += kDirEntrySize;
    }
    if (count < kListingFullPage) return finish(Outcome::device(0));
    out.continuation[0] = command::Directory;
    out.continuation[1] = 2;
    wire::put_u16(out.continuation + 2, wire::kHeaderSize);
    return {Next::NextPage, Outcome::device(0), {}, out.continuation};
}

ResponseDecision handle_download(const Response& r) {
    if (!r.carries(answer_size(command::Download))) {
        // Too short to carry the file's facts: a refusal is passed on, and a
        // "success" without facts cannot be received.
        return r.status() == 0 ? abort_with(kIncomplete) : finish(Outcome::device(r.status()));
    }
    transfer::FileFacts file;
    file.size = static_cast<std::int32_t>(wire::get_u32(r.packet.data() + kDownloadSizeOffset));
    file.dos_time = wire::get_u16(r.packet.data() + kDownloadTimeOffset);
    file.dos_date = wire::get_u16(r.packet.data() + kDownloadDateOffset);
    file.attributes = r.packet[kDownloadAttributesOffset];
    if (file.size < 0) return abort_with(kIncomplete);
    return {Next::ReceiveFile, Outcome::device(r.status()), file, {}};
}

ResponseDecision handle_check_disk(const Response& r, CommandResults& out) {
    if (r.status() != 0) return finish(Outcome::device(r.status()));
    if (r.packet[1] == 0) {
        if (!r.carries(4)) return finish(kIncomplete);
        out.chkdsk_counts_arrived = true;
        if (out.chkdsk_counts) {
            out.chkdsk_counts[0] = wire::get_u16(r.data());
            out.chkdsk_counts[1] = wire::get_u16(r.data() + 2);
        }
        return finish(Outcome::device(0));
    }
    if (!r.carries(1)) return finish(kIncomplete);
    if (out.chkdsk_code) *out.chkdsk_code = r.data()[0];
    if (out.chkdsk_text) {
        // Up to the NUL or the response's end, always terminated.
        const std::uint8_t* text = r.data() + 1;
        const std::size_t available =
            std::min<std::size_t>(r.length() - wire::kDataOffset - 1, catalogue::kChkdskTextCapacity - 1);
        const std::size_t n = static_cast<std::size_t>(std::find(text, text + available, 0) - text);
        std::memcpy(out.chkdsk_text, text, n);
        out.chkdsk_text[n] = '\0';
    }
    return finish(Outcome::device(0));
}

// Commands that bring data back or start a data phase: only their own
// answer may fill the caller's buffers or start a transfer, and only their own
// answer means they succeeded.
bool acts_on_caller_data(std::uint8_t code) {
    const CommandRow* row = command_row(code);
    return row && row->acts_on_caller_data;
}

}  // namespace

ResponseDecision handle_response(std::uint8_t running_command, std::span<const std::uint8_t> packet,
                                 CommandResults& results) {
    const Response r{packet};
    // The answer's own code picks its handler. One that would fill a buffer
    // or start a transfer must answer the command that is running (a 512-byte
    // system file must never land in an 8-byte version buffer), and a command
    // that expects data is not answered by another command's bare success (a
    // download would replace the user's file with an empty attempt).
    const bool data_involved = acts_on_caller_data(packet[0]) || acts_on_caller_data(running_command);
    if (data_involved && packet[0] != running_command) return finish(kIncomplete);
    switch (packet[0]) {
        case command::Directory: return handle_listing(r, results);
        case command::Download: return handle_download(r);
        case command::Upload: return {Next::SendFile, Outcome::device(r.status()), {}, {}};
        case command::SetSysfile: return {Next::SendSysfile, Outcome::device(r.status()), {}, {}};
        case command::CheckDisk: return handle_check_disk(r, results);
        default: return handle_simple(r, results);
    }
}

}  // namespace hostlink
