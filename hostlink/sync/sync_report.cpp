#include "hostlink/sync/sync_report.h"

#include <cstdio>

namespace hostlink::sync {

namespace {

// The kind words line up in a column as wide as the longest, "unchanged".
constexpr int kKindColumn = 10;

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

}  // namespace

const char* kind_word(ItemKind kind) {
    switch (kind) {
        case ItemKind::Folder: return "folder";
        case ItemKind::New: return "new";
        case ItemKind::Changed: return "changed";
        case ItemKind::Deleted: return "deleted";
        case ItemKind::Kept: return "kept";
        case ItemKind::Unchanged: return "unchanged";
        case ItemKind::Gone: return "gone";
        case ItemKind::Missing: return "missing";
        case ItemKind::Damaged: return "damaged";
        case ItemKind::Differs: return "differs";
        case ItemKind::Repaired: return "repaired";
        case ItemKind::Renamed: return "renamed";
        case ItemKind::Replaced: return "replaced";
    }
    return "?";
}

std::string item_line(const Item& item) {
    std::string line = kind_word(item.kind);
    // "new" gets seven spaces; resize would also cut a word longer than the column.
    line.resize(kKindColumn, ' ');
    line += item.local_path;
    if (item.folder) line += '/';
    // A planned item reads just like a done one; the state shows only on failure.
    if (item.state == ItemState::Failed) line += ": " + item.failure.text;
    return line;
}

std::string summary_line(Operation operation, const Summary& s) {
    std::string line;
    // Verify states its differences even when there are none, and leaves the bytes out.
    if (operation == Operation::Verify)
        line = plural(s.files, "file", "files") + " checked, " + std::to_string(s.differences) + " differ";
    else
        line = plural(s.files, "file", "files") + ", " + plural(s.bytes, "byte", "bytes");
    line += " in " + seconds_text(s.seconds);
    if (s.failed) line += ", " + std::to_string(s.failed) + " failed";
    if (s.end != RunEnd::Completed) line += "; stopped: " + s.why.text;
    return line;
}

}  // namespace hostlink::sync
