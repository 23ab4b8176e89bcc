/*
 * Appends trace text to a file line by line; the atomic handle doubles as the on/off switch, with
 * INVALID_HANDLE_VALUE meaning off. A failed open stores that same value, so tracing stays off.
 */
#include "hostlink/win32/trace_file_win32.h"

#include <cstdlib>

namespace hostlink::win32 {

TraceFile::~TraceFile() { close(); }

void TraceFile::close() {
    // Swapping the handle out first lets a repeated close find nothing left to close.
    HANDLE file = file_.exchange(INVALID_HANDLE_VALUE);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

void TraceFile::open_from_environment() {
    close();
    const char* path = std::getenv("HOSTLINK_TRACE");
    if (path == nullptr || *path == '\0') return;
    // Appending only: every write lands at the end, whoever else writes.
    file_.store(CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

void TraceFile::write(std::string_view lines) {
    while (on() && !lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string_view line = lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1);
        lines.remove_prefix(line.size());
        DWORD written = 0;
        // A short write counts as failure too; close() makes on() false, which ends the loop and
        // drops the remaining lines.
        if (!WriteFile(file_.load(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
            written != line.size()) {
            close();
        }
    }
}

}  // namespace hostlink::win32
