// The 21 exported functions (their bodies are every platform's:
// hostlink/command/export_bodies.h) and the six that stand in for the dialog.
#include "hostlink/include/hostlink.h"

#include "hostlink/command/call_frame.h"
#include "hostlink/command/catalogue.h"
#include "hostlink/command/public_codes.h"
#include "hostlink/command/step_texts.h"
#include "hostlink/posix/cancel_signal_posix.h"
#include "hostlink/posix/exchange_loop_posix.h"
#include "hostlink/posix/frame_platform_posix.h"
#include "hostlink/posix/port_paths_posix.h"
#include "hostlink/posix/serial_port_posix.h"
#include "hostlink/posix/trace_file_posix.h"
#include "hostlink/protocol/link_engine.h"

namespace hostlink::posix {
namespace {

// The file of the wire trace: HOSTLINK_TRACE as the library is loaded.
TraceFile& trace_file() {
    static TraceFile* const file = new TraceFile;
    return *file;
}

__attribute__((constructor)) void trace_from_environment() { trace_file().open_from_environment(); }

// One port, one engine, one loop and one call frame per process.
struct Runtime {
    SerialPort port;
    LinkEngine engine{handle_response};
    ExchangeLoop loop{port, engine, trace_file()};
    PosixFramePlatform platform{loop, port};
    CallFrame frame{platform, engine};
};

// Created on first use and never destroyed: nothing of it may run while the
// library is being unloaded. The kernel closes the port and drops the locks
// when the process ends.
Runtime& runtime() {
    static Runtime* const instance = new Runtime;
    return *instance;
}

}  // namespace
}  // namespace hostlink::posix

namespace {

// The owner window is Windows' business: ignored here.
template <class Command>
int call(HL_OWNER, int port, int display_mode, int speed_code, Command command) {
    hostlink::posix::Runtime& rt = hostlink::posix::runtime();
    hostlink::posix::PosixFramePlatform::begin_call(port);
    const hostlink::CallArgs args{port, display_mode, speed_code};
    return command(rt.frame, args);
}

}  // namespace

#include "hostlink/command/export_bodies.h"

extern "C" {

HL_API int hl_set_port_path(int port, const char* path) { return hostlink::posix::set_port_path(port, path) ? 0 : -1; }

HL_API void hl_set_progress_callback(hl_progress_fn callback, void* context) {
    hostlink::posix::runtime().loop.set_progress_callback(callback, context);
}

HL_API void hl_cancel(void) { hostlink::posix::raise_cancel(); }

HL_API int hl_set_trace_file(const char* path) { return hostlink::posix::trace_file().open(path) ? 0 : -1; }

HL_API const char* hl_strerror(int err) { return hostlink::result_text(err); }

HL_API hl_outcome hl_last_outcome(void) {
    const hostlink::Outcome& o = hostlink::CallFrame::last_outcome();
    return hl_outcome{o.public_code(), o.from_device() ? 1 : 0, hostlink::cause_text(o.cause())};
}

}  // extern "C"
