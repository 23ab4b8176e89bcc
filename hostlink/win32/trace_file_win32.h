// The file the wire trace is appended to: the one HOSTLINK_TRACE names when
// the first call is made. Each line goes out with one write on a file opened
// for appending, so that processes tracing to the same file interleave by
// line. A trace never makes a call fail: a file that cannot be written is
// dropped and the trace is off.
//
// Lines are written only while a step's effects are carried out, which
// ThreadedLink does one step at a time: the file needs no lock of its own.
#pragma once

#include <windows.h>

#include <atomic>
#include <string_view>

#include "hostlink/protocol/link_host.h"

namespace hostlink::win32 {

class TraceFile final : public TraceSink {
public:
    TraceFile() = default;
    ~TraceFile() override;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // HOSTLINK_TRACE names the file; unset or empty: off.
    void open_from_environment();

    bool on() const override { return file_.load(std::memory_order_relaxed) != INVALID_HANDLE_VALUE; }
    void write(std::string_view lines) override;

private:
    void close();

    std::atomic<HANDLE> file_{INVALID_HANDLE_VALUE};
};

}  // namespace hostlink::win32
