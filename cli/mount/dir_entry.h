// What the mount derives from a directory entry as the library decodes it: the moment of the last
// change and the version a cached copy is checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "hostlink/include/hostlink.h"

namespace hostlink::mount {

// The longest name component a directory entry holds, in the device's bytes.
inline constexpr std::size_t kMaxComponentBytes = HL_NAME_SIZE - 2;

struct DirEntry {
    std::string name;  // the device's bytes
    std::uint32_t size = 0;
    std::uint8_t attributes = 0;
    std::uint16_t dos_date = 0;  // as sent: the version of the file, with the size
    std::uint16_t dos_time = 0;
    std::time_t mtime = 0;

    bool directory() const { return (attributes & HL_ATTR_DIRECTORY) != 0; }
    bool read_only() const { return (attributes & HL_ATTR_READ_ONLY) != 0; }
    // Size and date as the device gave them: a cached copy is current while they match.
    bool same_version(const DirEntry& other) const;
};

DirEntry entry_of(const hl_entry& entry);
// A date and time of the device (its local time) as a moment; fields out of range are brought
// into range, so that a device's odd value still gives a time near it.
std::time_t local_time_of(int year, int month, int day, int hour, int minute, int second);

}  // namespace hostlink::mount
