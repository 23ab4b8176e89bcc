// A directory entry as the handle API hands it out: the library's one
// reading of the device's bytes (hostlink/command/dir_entry.h) in the public
// struct. Shared by hl_list and the fuzz target that checks the front ends
// read the same entries.
#pragma once

#include <algorithm>
#include <cstring>

#include "hostlink/command/dir_entry.h"
#include "hostlink/include/hostlink.h"

namespace hostlink {

inline hl_entry handed_out_entry(const DirEntry& e) {
    hl_entry out{};
    std::memcpy(out.name, e.name.data(), std::min(e.name.size(), sizeof out.name - 1));
    out.attributes = e.attributes;
    out.size = e.size;
    out.dos_date = e.dos_date;
    out.dos_time = e.dos_time;
    const DosDateTime t = e.changed();
    out.year = t.year;
    out.month = t.month;
    out.day = t.day;
    out.hour = t.hour;
    out.minute = t.minute;
    out.second = t.second;
    std::memcpy(out.raw, e.raw.data(), sizeof out.raw);
    return out;
}

}  // namespace hostlink
