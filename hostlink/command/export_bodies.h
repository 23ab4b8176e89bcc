// The bodies of the 21 exported calls, the same on every platform: each hands
// its arguments to the call frame of its process. The names and argument
// sizes are hostlink/exports.cmake's, the prototypes hostlink.h's.
//
// Included once, at namespace scope, by each platform's exports file after it
// has defined, visible here,
//     template <class Command>
//     int call(HL_OWNER owner, int port, int display_mode, int speed_code, int* err, Command command);
// which runs command(CallFrame&, const CallArgs&) on its frame for that port;
// err is the caller's, for a platform that fails before any frame runs.
// No include guard: it defines the functions.

namespace hostlink::exports {

// Only the pointer type changes: no byte is copied and null stays null, so the frame gets the
// address of the caller's own buffer.
inline std::uint8_t* bytes(unsigned char* p) { return reinterpret_cast<std::uint8_t*>(p); }
// Chosen by the argument's type for buffers the caller only supplies (u_stime, u_ssysfile); the
// const stays on, so a frame method that wanted to write there would not compile.
inline const std::uint8_t* bytes(const unsigned char* p) { return reinterpret_cast<const std::uint8_t*>(p); }

}  // namespace hostlink::exports

extern "C" {

// The pattern of all the calls below: owner, port, display mode and speed go to call, which
// answers with the CallArgs the frame's method receives. err goes both ways, to call for a failure
// before a frame runs and through the capture to the method itself.
HL_API int HL_CALL u_nego(HL_OWNER owner, int port, int display_mode, int speed_code, int* err) {
    // The lambda captures this function's parameters by reference. They are gone once the export
    // returns, so call has to finish running the command before it returns and must not keep it
    // for later.
    return call(owner, port, display_mode, speed_code, err,
                [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.nego(a, err); });
}

// Nothing is stored here between u_nego and u_end; whatever has to last from one call to the next
// lives behind call, which picks the frame by port.
HL_API int HL_CALL u_end(HL_OWNER owner, int port, int display_mode, int speed_code, int* err) {
    return call(owner, port, display_mode, speed_code, err,
                [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.end(a, err); });
}

// source comes before target in the prototype and in f.copy. Both are const char*, so swapped
// arguments would still compile and copy the wrong way.
HL_API int HL_CALL u_copy(HL_OWNER owner, int port, int display_mode, int speed_code, const char* source,
                          const char* target, int* err) {
    return call(owner, port, display_mode, speed_code, err,
                [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.copy(a, source, target, err); });
}

// name goes on exactly as the caller gave it: no separator or letter is changed before f.del sees
// it.
HL_API int HL_CALL u_del(HL_OWNER owner, int port, int display_mode, int speed_code, const char* name, int* err) {
    return call(owner, port, display_mode, speed_code, err,
                [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.del(a, name, err); });
}

// Two outputs besides err: entries, whose room is described by capacity, and dir_value. capacity
// is passed on as it is, without being converted to another unit, so it must keep the meaning
// f.dir gives it.
HL_API int HL_CALL u_dir(HL_OWNER owner, int port, int display_mode, int speed_code, const char* path,
                         unsigned char* entries, int capacity, int* dir_value, int* err) {
    return call(owner, port, display_mode, speed_code, err, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.dir(a, path, hostlink::exports::bytes(entries), capacity, dir_value, err);
    });
}

// The four parameters and format_type are all int, so only their order tells them apart; keep it
// equal to that of f.format.
HL_API int HL_CALL u_format(HL_OWNER owner, int port, int display_mode, int speed_code, int param1, int param2,
                            int param3, int param4, int format_type, int* err) {
    return call(owner, port, display_mode, speed_code, err, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.format(a, param1, param2, param3, param4, format_type, err);
    });
}

// Hands over format_type alone; no values for the four parameters of u_format are filled in here.
HL_API int HL_CALL u_stdform(HL_OWNER owner, int port, int display_mode, int speed_code, int format_type, int* err) {
    return call(owner, port, display_mode, speed_code, err,
                [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.stdform(a, format_type, err); });
}

// The old name comes first, then the new one, and the compiler cannot notice an exchange of the
// two.
HL_API int HL_CALL u_ren(HL_OWNER owner, int port, int display_mode, int speed_code, const char* old_name,
                         const char* new_name, int* err) {
    return call(owner, port, display_mode, speed_code, err,
                [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.ren(a, old_name, new_name, err); });
}

HL_API int HL_CALL u_reset(HL_OWNER owner, int port, int display_mode, int speed_code, int* err) {
    return call(owner, port, display_mode, speed_code, err,
                [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.reset(a, err); });
}

// version comes without a size, so the frame cannot learn from this call how much room there is:
// the buffer must hold all that f.ver writes.
HL_API int HL_CALL u_ver(HL_OWNER owner, int port, int display_mode, int speed_code, unsigned char* version, int* err) {
    return call(owner, port, display_mode, speed_code, err, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.ver(a, hostlink::exports::bytes(version), err);
    });
}

// The device's name comes first and the local path second, the source before the target; u_upload
// has them the other way round for the same reason.
HL_API int HL_CALL u_download(HL_OWNER owner, int port, int display_mode, int speed_code, const char* device_name,
                              const char* local_path, int* err) {
    return call(owner, port, display_mode, speed_code, err, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.download(a, device_name, local_path, err);
    });
}

// Mirrors u_download: local_path is the source here and so comes first. Copying the argument list
// from there would compile and mix up the two sides.
HL_API int HL_CALL u_upload(HL_OWNER owner, int port, int display_mode, int speed_code, const char* local_path,
                            const char* device_name, int* err) {
    return call(owner, port, display_mode, speed_code, err, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.upload(a, local_path, device_name, err);
    });
}

// u_mkdir, u_rmdir and u_chdir have the same signature, so the method named in the lambda is all
// that separates them.
HL_API int HL_CALL u_mkdir(HL_OWNER owner, int port, int display_mode, int speed_code, const char* name, int* err) {
    return call(owner, port, display_mode, speed_code, err,
                [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.mkdir(a, name, err); });
}

HL_API int HL_CALL u_rmdir(HL_OWNER owner, int port, int display_mode, int speed_code, const char* name, int* err) {
    return call(owner, port, display_mode, speed_code, err,
                [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.rmdir(a, name, err); });
}

// No current folder is remembered here; the name goes to the frame like any other argument.
HL_API int HL_CALL u_chdir(HL_OWNER owner, int port, int display_mode, int speed_code, const char* name, int* err) {
    return call(owner, port, display_mode, speed_code, err,
                [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.chdir(a, name, err); });
}

// clock is an output here and therefore not const; as with version, no size goes with it.
HL_API int HL_CALL u_gtime(HL_OWNER owner, int port, int display_mode, int speed_code, unsigned char* clock, int* err) {
    return call(owner, port, display_mode, speed_code, err, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.gtime(a, hostlink::exports::bytes(clock), err);
    });
}

// The same clock buffer as an input: its const type selects the read-only overload of bytes.
HL_API int HL_CALL u_stime(HL_OWNER owner, int port, int display_mode, int speed_code, const unsigned char* clock,
                           int* err) {
    return call(owner, port, display_mode, speed_code, err, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.stime(a, hostlink::exports::bytes(clock), err);
    });
}

// battery and err are both int*, so their order in f.gpower matters; battery needs no conversion
// by bytes.
HL_API int HL_CALL u_gpower(HL_OWNER owner, int port, int display_mode, int speed_code, int* battery, int* err) {
    return call(owner, port, display_mode, speed_code, err,
                [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.gpower(a, battery, err); });
}

// sys_data is filled by the frame, again without a size argument; u_ssysfile takes it in the other
// direction.
HL_API int HL_CALL u_gsysfile(HL_OWNER owner, int port, int display_mode, int speed_code, unsigned char* sys_data,
                              int* err) {
    return call(owner, port, display_mode, speed_code, err, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.gsysfile(a, hostlink::exports::bytes(sys_data), err);
    });
}

HL_API int HL_CALL u_ssysfile(HL_OWNER owner, int port, int display_mode, int speed_code, const unsigned char* sys_data,
                              int* err) {
    return call(owner, port, display_mode, speed_code, err, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.ssysfile(a, hostlink::exports::bytes(sys_data), err);
    });
}

// mode goes in by value, while code, text, counts and err are pointers for results. Three of them
// are int*, so keep the order; text stays char* and needs no conversion.
HL_API int HL_CALL u_chkdsk(HL_OWNER owner, int port, int display_mode, int speed_code, int mode, int* code, char* text,
                            int* counts, int* err) {
    return call(owner, port, display_mode, speed_code, err, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.chkdsk(a, mode, code, text, counts, err);
    });
}

}  // extern "C"
