// The file the wire trace is appended to: HOSTLINK_TRACE when the library is
// loaded, or whatever hl_set_trace_file names later, from any thread.
//
// Each line goes out with one write on a file opened for appending, so that
// processes tracing to the same file interleave by line. A trace never makes
// a call fail: a file that cannot be written is dropped and the trace is off.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

#include "hostlink/link/link_system.h"

namespace hostlink::posix {

class TraceFile final : public LinkTraceFile {
public:
    TraceFile() = default;
    ~TraceFile() override;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // nullptr or "" turns the trace off; false (and off) if the file cannot be opened.
    bool open(const char* path) override;
    // HOSTLINK_TRACE names the file; unset or empty: off.
    void open_from_environment() override;

    bool on() const override { return fd_open_.load(std::memory_order_relaxed); }
    void write(std::string_view lines) override;

private:
    void close_locked();

    std::mutex lock_;  // hl_set_trace_file may come from any thread
    int fd_ = -1;
    std::atomic<bool> fd_open_{false};
};

}  // namespace hostlink::posix
