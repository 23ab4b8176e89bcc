// The one reader of the device's 22-byte directory entry.
//
// What the bytes mean is the device's business; this is the layout the
// library assumes (and the README names, so that a user whose device differs
// knows where to look): the DOS time of the last change (2 bytes, little
// endian, the device's local time), its DOS date (2 bytes), the size (4
// bytes), the attribute byte (the DOS bits: 0x01 read-only, 0x02 hidden, 0x04
// system, 0x10 folder, 0x20 archive) and the name, Shift-JIS bytes padded
// with NULs (13 bytes, normally at most 12 and a NUL). Every front end gets entries
// from here, raw bytes beside the decoded fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "hostlink/protocol/device_facts.h"

namespace hostlink {

inline constexpr std::size_t kDirEntryBytes = 22;
inline constexpr std::size_t kDirEntryNameOffset = 9;
// The name field; a name the device makes leaves room for its NUL in it.
inline constexpr std::size_t kDirEntryNameField = kDirEntryBytes - kDirEntryNameOffset;
inline constexpr std::size_t kDirEntryNameBytes = kDirEntryNameField - 1;

struct DirEntry {
    std::string name;  // the device's bytes, up to the first NUL of the name field
    std::uint32_t size = 0;
    std::uint8_t attributes = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
    std::array<std::uint8_t, kDirEntryBytes> raw{};

    bool is_directory() const { return (attributes & attribute::Directory) != 0; }
    bool is_read_only() const { return (attributes & attribute::ReadOnly) != 0; }
    DosDateTime changed() const { return split_dos_date_time(dos_date, dos_time); }
};

DirEntry decode_dir_entry(std::span<const std::uint8_t, kDirEntryBytes> raw);

}  // namespace hostlink
