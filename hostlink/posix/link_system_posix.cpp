// A link's system on POSIX: the cancel pipe and the trace file of this layer
// behind the portable declarations, and links on device paths. The PC files
// are link_files_posix.cpp's.
#include "hostlink/link/link_system.h"

#include "hostlink/posix/cancel_signal_posix.h"
#include "hostlink/posix/port_link_posix.h"
#include "hostlink/posix/serial_port_posix.h"
#include "hostlink/posix/trace_file_posix.h"

namespace hostlink {

CallCancel* claim_link_cancel() { return posix::CancelSignal::claim(); }

std::unique_ptr<LinkTraceFile> make_link_trace_file() { return std::make_unique<posix::TraceFile>(); }

namespace posix {

std::unique_ptr<DeviceLink> make_port_link(std::string path, TraceSink* shared_trace) {
    CancelSignal* cancel = CancelSignal::claim();
    if (cancel == nullptr) return nullptr;
    auto port = std::make_unique<SerialPort>(std::move(path), cancel);
    return DeviceLink::make(std::move(port), cancel, shared_trace);
}

}  // namespace posix
}  // namespace hostlink
