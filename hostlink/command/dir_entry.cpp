#include "hostlink/command/dir_entry.h"

#include <algorithm>

namespace hostlink {

namespace {
std::uint16_t u16_at(std::span<const std::uint8_t, kDirEntryBytes> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
}  // namespace

DirEntry decode_dir_entry(std::span<const std::uint8_t, kDirEntryBytes> raw) {
    DirEntry e;
    e.dos_time = u16_at(raw, 0);
    e.dos_date = u16_at(raw, 2);
    // Low half first; the cast before the shift keeps the arithmetic unsigned.
    e.size = static_cast<std::uint32_t>(u16_at(raw, 4)) | static_cast<std::uint32_t>(u16_at(raw, 6)) << 16;
    e.attributes = raw[8];
    // A name that fills the whole field has no NUL: it ends with the entry.
    const auto field = raw.subspan(kDirEntryNameOffset, kDirEntryNameField);
    e.name.assign(field.begin(), std::find(field.begin(), field.end(), std::uint8_t{0}));
    std::copy(raw.begin(), raw.end(), e.raw.begin());
    return e;
}

}  // namespace hostlink
