/*
 * Writes timestamped hex lines to a file that open() truncates; with no file open or an empty
 * chunk, write() does nothing, so callers need no check.
 */
#include "wire_log.h"

#include "bytes.h"

namespace hl::emu {

WireLog::~WireLog() {
    if (file_) std::fclose(file_);
}

bool WireLog::open(const std::string& path) {
    if (file_) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

void WireLog::write(uint64_t ms, const char* who, std::span<const uint8_t> bytes) {
    if (!file_ || bytes.empty()) return;
    std::fprintf(file_, "%llu %s %s\n", static_cast<unsigned long long>(ms), who, hex_bytes(bytes).c_str());
    std::fflush(file_);
}

}  // namespace hl::emu
