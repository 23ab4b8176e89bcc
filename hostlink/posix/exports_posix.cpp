// The 21 exported functions and the six that stand in for the dialog: each
// hands its arguments to the call frame of this process.
#include "hostlink/include/hostlink.h"

#include "hostlink/command/call_frame.h"
#include "hostlink/command/catalogue.h"
#include "hostlink/command/public_codes.h"
#include "hostlink/posix/cancel_signal_posix.h"
#include "hostlink/posix/exchange_loop_posix.h"
#include "hostlink/posix/frame_platform_posix.h"
#include "hostlink/posix/port_paths_posix.h"
#include "hostlink/posix/serial_port_posix.h"
#include "hostlink/posix/step_texts.h"
#include "hostlink/protocol/link_engine.h"
#include "hostlink/protocol/receive_buffer.h"

#include "hostlink/protocol/wire_trace.h"

namespace hostlink::posix {
namespace {

// One port, one loop, one receive buffer, one engine and one call frame per
// process.
struct Runtime {
    SerialPort port;
    ExchangeLoop loop{port};
    ReceiveBuffer buffer;
    LinkEngine engine{port, loop, loop, buffer, handle_response};
    PosixFramePlatform platform{loop, port};
    CallFrame frame{platform, engine};

    Runtime() { loop.attach_engine(engine); }
};

// Created on first use and never destroyed: nothing of it may run while the
// library is being unloaded. The kernel closes the port and drops the locks
// when the process ends.
Runtime& runtime() {
    static Runtime* const instance = new Runtime;
    return *instance;
}

__attribute__((constructor)) void trace_from_environment() { trace::set_file_from_environment(); }

template <class Command>
int call(int port, int display_mode, int speed_code, Command command) {
    Runtime& rt = runtime();
    PosixFramePlatform::begin_call(port);
    const CallArgs args{port, display_mode, speed_code};
    return command(rt.frame, args);
}

std::uint8_t* bytes(unsigned char* p) { return reinterpret_cast<std::uint8_t*>(p); }
const std::uint8_t* bytes(const unsigned char* p) { return reinterpret_cast<const std::uint8_t*>(p); }

}  // namespace
}  // namespace hostlink::posix

using hostlink::CallArgs;
using hostlink::CallFrame;
using hostlink::posix::bytes;
using hostlink::posix::call;

extern "C" {

HL_API int u_nego(HL_OWNER, int port, int display_mode, int speed_code, int* err) {
    return call(port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) { return f.nego(a, err); });
}

HL_API int u_end(HL_OWNER, int port, int display_mode, int speed_code, int* err) {
    return call(port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) { return f.end(a, err); });
}

HL_API int u_copy(HL_OWNER, int port, int display_mode, int speed_code, const char* source, const char* target,
                  int* err) {
    return call(port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.copy(a, source, target, err); });
}

HL_API int u_del(HL_OWNER, int port, int display_mode, int speed_code, const char* name, int* err) {
    return call(port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) { return f.del(a, name, err); });
}

HL_API int u_dir(HL_OWNER, int port, int display_mode, int speed_code, const char* path, unsigned char* entries,
                 int capacity, int* dir_value, int* err) {
    return call(port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) {
        return f.dir(a, path, bytes(entries), capacity, dir_value, err);
    });
}

HL_API int u_format(HL_OWNER, int port, int display_mode, int speed_code, int param1, int param2, int param3,
                    int param4, int format_type, int* err) {
    return call(port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) {
        return f.format(a, param1, param2, param3, param4, format_type, err);
    });
}

HL_API int u_stdform(HL_OWNER, int port, int display_mode, int speed_code, int format_type, int* err) {
    return call(port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.stdform(a, format_type, err); });
}

HL_API int u_ren(HL_OWNER, int port, int display_mode, int speed_code, const char* old_name, const char* new_name,
                 int* err) {
    return call(port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.ren(a, old_name, new_name, err); });
}

HL_API int u_reset(HL_OWNER, int port, int display_mode, int speed_code, int* err) {
    return call(port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) { return f.reset(a, err); });
}

HL_API int u_ver(HL_OWNER, int port, int display_mode, int speed_code, unsigned char* version, int* err) {
    return call(port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.ver(a, bytes(version), err); });
}

HL_API int u_download(HL_OWNER, int port, int display_mode, int speed_code, const char* device_name,
                      const char* local_path, int* err) {
    return call(port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.download(a, device_name, local_path, err); });
}

HL_API int u_upload(HL_OWNER, int port, int display_mode, int speed_code, const char* local_path,
                    const char* device_name, int* err) {
    return call(port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.upload(a, local_path, device_name, err); });
}

HL_API int u_mkdir(HL_OWNER, int port, int display_mode, int speed_code, const char* name, int* err) {
    return call(port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) { return f.mkdir(a, name, err); });
}

HL_API int u_rmdir(HL_OWNER, int port, int display_mode, int speed_code, const char* name, int* err) {
    return call(port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) { return f.rmdir(a, name, err); });
}

HL_API int u_chdir(HL_OWNER, int port, int display_mode, int speed_code, const char* name, int* err) {
    return call(port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) { return f.chdir(a, name, err); });
}

HL_API int u_gtime(HL_OWNER, int port, int display_mode, int speed_code, unsigned char* clock, int* err) {
    return call(port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.gtime(a, bytes(clock), err); });
}

HL_API int u_stime(HL_OWNER, int port, int display_mode, int speed_code, const unsigned char* clock, int* err) {
    return call(port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.stime(a, bytes(clock), err); });
}

HL_API int u_gpower(HL_OWNER, int port, int display_mode, int speed_code, int* battery, int* err) {
    return call(port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.gpower(a, battery, err); });
}

HL_API int u_gsysfile(HL_OWNER, int port, int display_mode, int speed_code, unsigned char* sys_data, int* err) {
    return call(port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.gsysfile(a, bytes(sys_data), err); });
}

HL_API int u_ssysfile(HL_OWNER, int port, int display_mode, int speed_code, const unsigned char* sys_data, int* err) {
    return call(port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.ssysfile(a, bytes(sys_data), err); });
}

HL_API int u_chkdsk(HL_OWNER, int port, int display_mode, int speed_code, int mode, int* code, char* text, int* counts,
                    int* err) {
    return call(port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.chkdsk(a, mode, code, text, counts, err); });
}

HL_API int hl_set_port_path(int port, const char* path) { return hostlink::posix::set_port_path(port, path) ? 0 : -1; }

HL_API void hl_set_progress_callback(hl_progress_fn callback, void* context) {
    hostlink::posix::runtime().loop.set_progress_callback(callback, context);
}

HL_API void hl_cancel(void) { hostlink::posix::raise_cancel(); }

HL_API int hl_set_trace_file(const char* path) { return hostlink::trace::set_file(path) ? 0 : -1; }

HL_API const char* hl_strerror(int err) { return hostlink::posix::result_text(err); }

HL_API hl_outcome hl_last_outcome(void) {
    const hostlink::Outcome& o = CallFrame::last_outcome();
    return hl_outcome{o.public_code(), o.from_device() ? 1 : 0, hostlink::posix::cause_text(o.cause())};
}

}  // extern "C"
