// One row per command: what the library knows of each command beside its
// wire code (hostlink/protocol/link_types.h). The catalogue's checks and
// answers, the call frame, the trace's names and the progress callback's
// step texts all read it; nothing else lists the commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "hostlink/protocol/device_facts.h"
#include "hostlink/protocol/link_types.h"

namespace hostlink {

// Where a request carries the device name a command works on.
enum class NameLayout : std::uint8_t {
    None,
    Single,  // the name without its NUL, from payload byte 0
    Pair,    // two u16 lengths that count each name's NUL, then both names with their NULs
    Upload,  // a u16 length without the NUL, the name, then the PC file's facts
};

// Name limits in bytes: without the NUL, except a pair's, which counts it.
inline constexpr std::size_t kLongNameLimit = kLongNameMax;
inline constexpr std::size_t kShortNameLimit = kShortNameMax;
inline constexpr std::size_t kPairNameLimit = kPairNameWithNul;

// The system file, both ways.
inline constexpr std::size_t kSysfileSize = 512;

struct CommandRow {
    std::uint8_t code;
    std::string_view export_name;
    NameLayout names;
    std::size_t name_limit;  // 0: no name
    // Data bytes a successful answer carries from byte 6 on; 0 for none, or
    // for answers that say themselves how much they hold (listing, check disk).
    std::size_t answer_size;
    // Its answer fills the caller's buffers or starts a data phase: only its
    // own answer may do that, and only its own answer means success.
    bool acts_on_caller_data;
    // What the device does while the PC waits for the answer, in English,
    // for the POSIX progress callback; the name follows it where `names_it`.
    std::string_view work;
    bool names_it;
};

// In code order; u_stdform runs command 4 as u_format does.
inline constexpr CommandRow kCommands[] = {
    // code, export, names, name limit, answer size, caller data, work, names it
    {command::End, "u_end", NameLayout::None, 0, 0, false, "ending the link", false},
    {command::Copy, "u_copy", NameLayout::Pair, kPairNameLimit, 0, false, "copying", true},
    {command::Delete, "u_del", NameLayout::Single, kLongNameLimit, 0, false, "deleting", true},
    {command::Directory, "u_dir", NameLayout::Single, kLongNameLimit, 0, true, "reading the directory", false},
    {command::Format, "u_format", NameLayout::None, 0, 0, false, "formatting", false},
    {command::Rename, "u_ren", NameLayout::Pair, kPairNameLimit, 0, false, "renaming", true},
    {command::Reset, "u_reset", NameLayout::None, 0, 0, false, "resetting the device", false},
    {command::Version, "u_ver", NameLayout::None, 0, 8, true, "reading the version", false},
    // The answer: size, time, date and attributes of the file to come.
    {command::Download, "u_download", NameLayout::Single, kLongNameLimit, 9, true, "asking for", true},
    {command::Upload, "u_upload", NameLayout::Upload, kShortNameLimit, 0, true, "announcing", true},
    {command::MakeDirectory, "u_mkdir", NameLayout::Single, kShortNameLimit, 0, false, "making directory", true},
    {command::RemoveDirectory, "u_rmdir", NameLayout::Single, kLongNameLimit, 0, false, "removing directory", true},
    {command::ChangeDirectory, "u_chdir", NameLayout::Single, kLongNameLimit, 0, false, "changing to", true},
    {command::GetClock, "u_gtime", NameLayout::None, 0, 6, true, "reading the clock", false},
    {command::SetClock, "u_stime", NameLayout::None, 0, 0, false, "setting the clock", false},
    {command::Battery, "u_gpower", NameLayout::None, 0, 4, true, "reading the battery", false},
    {command::GetSysfile, "u_gsysfile", NameLayout::None, 0, kSysfileSize, true, "receiving the system file", false},
    {command::SetSysfile, "u_ssysfile", NameLayout::None, 0, 0, true, "announcing the system file", false},
    {command::CheckDisk, "u_chkdsk", NameLayout::None, 0, 0, true, "checking the flash memory", false},
    // Never sent as a packet: no answer is ever waited for.
    {command::Negotiate, "u_nego", NameLayout::None, 0, 0, false, "waiting for the answer", false},
};

// The row of a command code; nullptr for a code no command has.
constexpr const CommandRow* command_row(std::uint8_t code) {
    for (const CommandRow& row : kCommands) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

// The export that runs a command code ("u_download"); "?" for none.
constexpr std::string_view export_name(std::uint8_t code) {
    const CommandRow* row = command_row(code);
    return row ? row->export_name : "?";
}

constexpr bool command_rows_in_code_order() {
    for (std::size_t i = 0; i + 1 < std::size(kCommands); ++i) {
        if (kCommands[i].code >= kCommands[i + 1].code) return false;
    }
    return true;
}
static_assert(command_rows_in_code_order(), "one row per code, in code order");

}  // namespace hostlink
