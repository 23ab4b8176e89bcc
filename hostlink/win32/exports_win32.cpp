// The 21 exported functions: each hands its arguments to the call frame of
// this process.
#include "hostlink/include/hostlink.h"

#include "hostlink/command/public_codes.h"
#include "hostlink/protocol/wire_trace.h"
#include "hostlink/win32/runtime_win32.h"

namespace hostlink::win32 {

Runtime& runtime() {
    // Made on the first call, not in DllMain: opening the trace file there
    // would run under the loader lock. A user reproducing a problem sets
    // HOSTLINK_TRACE before starting the program.
    static Runtime* const instance = [] {
        trace::set_file_from_environment();
        return new Runtime;
    }();
    return *instance;
}

}  // namespace hostlink::win32

namespace {

using hostlink::CallArgs;
using hostlink::CallFrame;

template <class Command>
int call(HWND owner, int port, int display_mode, int speed_code, Command command) {
    hostlink::win32::Runtime& rt = hostlink::win32::runtime();
    const hostlink::win32::Win32FramePlatform::OfferedOwner offered(owner);
    const CallArgs args{port, display_mode, speed_code};
    return command(rt.frame, args);
}

std::uint8_t* bytes(unsigned char* p) { return reinterpret_cast<std::uint8_t*>(p); }
const std::uint8_t* bytes(const unsigned char* p) { return reinterpret_cast<const std::uint8_t*>(p); }

}  // namespace

extern "C" {

HL_API int HL_CALL u_nego(HWND owner, int port, int display_mode, int speed_code, int* err) {
    return call(owner, port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) { return f.nego(a, err); });
}

HL_API int HL_CALL u_end(HWND owner, int port, int display_mode, int speed_code, int* err) {
    return call(owner, port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) { return f.end(a, err); });
}

HL_API int HL_CALL u_copy(HWND owner, int port, int display_mode, int speed_code, const char* source,
                          const char* target, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.copy(a, source, target, err); });
}

HL_API int HL_CALL u_del(HWND owner, int port, int display_mode, int speed_code, const char* name, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.del(a, name, err); });
}

HL_API int HL_CALL u_dir(HWND owner, int port, int display_mode, int speed_code, const char* path,
                         unsigned char* entries, int capacity, int* dir_value, int* err) {
    return call(owner, port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) {
        return f.dir(a, path, bytes(entries), capacity, dir_value, err);
    });
}

HL_API int HL_CALL u_format(HWND owner, int port, int display_mode, int speed_code, int param1, int param2, int param3,
                            int param4, int format_type, int* err) {
    return call(owner, port, display_mode, speed_code, [&](CallFrame& f, const CallArgs& a) {
        return f.format(a, param1, param2, param3, param4, format_type, err);
    });
}

HL_API int HL_CALL u_stdform(HWND owner, int port, int display_mode, int speed_code, int format_type, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.stdform(a, format_type, err); });
}

HL_API int HL_CALL u_ren(HWND owner, int port, int display_mode, int speed_code, const char* old_name,
                         const char* new_name, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.ren(a, old_name, new_name, err); });
}

HL_API int HL_CALL u_reset(HWND owner, int port, int display_mode, int speed_code, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.reset(a, err); });
}

HL_API int HL_CALL u_ver(HWND owner, int port, int display_mode, int speed_code, unsigned char* version, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.ver(a, bytes(version), err); });
}

HL_API int HL_CALL u_download(HWND owner, int port, int display_mode, int speed_code, const char* device_name,
                              const char* local_path, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.download(a, device_name, local_path, err); });
}

HL_API int HL_CALL u_upload(HWND owner, int port, int display_mode, int speed_code, const char* local_path,
                            const char* device_name, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.upload(a, local_path, device_name, err); });
}

HL_API int HL_CALL u_mkdir(HWND owner, int port, int display_mode, int speed_code, const char* name, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.mkdir(a, name, err); });
}

HL_API int HL_CALL u_rmdir(HWND owner, int port, int display_mode, int speed_code, const char* name, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.rmdir(a, name, err); });
}

HL_API int HL_CALL u_chdir(HWND owner, int port, int display_mode, int speed_code, const char* name, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.chdir(a, name, err); });
}

HL_API int HL_CALL u_gtime(HWND owner, int port, int display_mode, int speed_code, unsigned char* clock, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.gtime(a, bytes(clock), err); });
}

HL_API int HL_CALL u_stime(HWND owner, int port, int display_mode, int speed_code, const unsigned char* clock,
                           int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.stime(a, bytes(clock), err); });
}

HL_API int HL_CALL u_gpower(HWND owner, int port, int display_mode, int speed_code, int* battery, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.gpower(a, battery, err); });
}

HL_API int HL_CALL u_gsysfile(HWND owner, int port, int display_mode, int speed_code, unsigned char* sys_data,
                              int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.gsysfile(a, bytes(sys_data), err); });
}

HL_API int HL_CALL u_ssysfile(HWND owner, int port, int display_mode, int speed_code, const unsigned char* sys_data,
                              int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.ssysfile(a, bytes(sys_data), err); });
}

HL_API int HL_CALL u_chkdsk(HWND owner, int port, int display_mode, int speed_code, int mode, int* code, char* text,
                            int* counts, int* err) {
    return call(owner, port, display_mode, speed_code,
                [&](CallFrame& f, const CallArgs& a) { return f.chkdsk(a, mode, code, text, counts, err); });
}

}  // extern "C"
