/*
 * hostlink.h - the link library's public interface, for C and C++ callers.
 *
 * Every function runs one complete exchange with the handheld device while a
 * small modal progress dialog is shown, and returns 0 on success or -1 on
 * failure with the reason in *err (0 on success).  u_dir returns the listing
 * total and u_chkdsk 0 or 1 on success.
 *
 * The four leading arguments are common to all functions:
 *   owner         owner window of the progress dialog
 *   port          COM port number (n of "COMn")
 *   display_mode  HL_MODE_* below, or a positive overall time-out in seconds
 *   speed_code    line speed, HL_SPEED_*
 */
#ifndef HOSTLINK_H
#define HOSTLINK_H

#if defined(_WIN32)
#include <windows.h>
/* The owner window of the progress dialog. */
typedef HWND HL_OWNER;
#else
#include <stddef.h> /* size_t, for the name calls */
/* No dialog outside Windows: the owner is an opaque pointer the library
 * ignores (pass NULL), so a caller's code compiles on both systems. */
typedef void* HL_OWNER;
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(HOSTLINK_BUILDING_DLL)
#define HL_API __declspec(dllexport)
#else
#define HL_API __declspec(dllimport)
#endif
#define HL_CALL WINAPI
#else
#define HL_API __attribute__((visibility("default")))
#define HL_CALL
#endif

/* Result codes written through err.  Any other positive value is the
 * device's own status word, passed through unchanged. */
enum {
    HL_OK = 0,
    HL_LINK_FAILED = -1,
    HL_CANCELLED = -3,
    HL_TIMED_OUT = -5,
    HL_LINK_BUSY = -6,
    HL_SYSTEM_ERROR = -16,
    HL_BAD_DIRECTORY_ENTRY = 2,
    HL_ARGUMENT_TOO_LONG = 3
};

/* Display modes.  A value above 0 also bounds the whole exchange to that
 * many seconds (1 counts as 2, except for u_end). */
enum {
    HL_MODE_MINIMISED = 0,     /* minimised, not activated, no time-out */
    HL_MODE_PROGRESS_BAR = -1, /* progress bar and file name */
    HL_MODE_TEXT = -2          /* status texts, no progress bar */
};

/* Speed codes (baud). Any other value runs at 9600. */
enum {
    HL_SPEED_38400 = 3,
    HL_SPEED_19200 = 4,
    HL_SPEED_9600 = 5,
    HL_SPEED_4800 = 6,
    HL_SPEED_2400 = 7,
    HL_SPEED_1200 = 8,
    HL_SPEED_600 = 9,
    HL_SPEED_300 = 10
};

/* One directory entry as the device sends it: 22 bytes, handed over unchanged. */
#define HL_DIR_ENTRY_SIZE 22
/* u_chkdsk's text buffer must hold at least this many bytes. */
#define HL_CHKDSK_TEXT_SIZE 513

HL_API int HL_CALL u_nego(HL_OWNER owner, int port, int display_mode, int speed_code, int* err);
HL_API int HL_CALL u_end(HL_OWNER owner, int port, int display_mode, int speed_code, int* err);
HL_API int HL_CALL u_copy(HL_OWNER owner, int port, int display_mode, int speed_code, const char* source,
                          const char* target, int* err);
HL_API int HL_CALL u_del(HL_OWNER owner, int port, int display_mode, int speed_code, const char* name, int* err);
HL_API int HL_CALL u_dir(HL_OWNER owner, int port, int display_mode, int speed_code, const char* path,
                         unsigned char* entries, int capacity, int* dir_value, int* err);
HL_API int HL_CALL u_format(HL_OWNER owner, int port, int display_mode, int speed_code, int param1, int param2,
                            int param3, int param4, int format_type, int* err);
HL_API int HL_CALL u_stdform(HL_OWNER owner, int port, int display_mode, int speed_code, int format_type, int* err);
HL_API int HL_CALL u_ren(HL_OWNER owner, int port, int display_mode, int speed_code, const char* old_name,
                         const char* new_name, int* err);
HL_API int HL_CALL u_reset(HL_OWNER owner, int port, int display_mode, int speed_code, int* err);
HL_API int HL_CALL u_ver(HL_OWNER owner, int port, int display_mode, int speed_code,
                         unsigned char* version /* 8 bytes */, int* err);
HL_API int HL_CALL u_download(HL_OWNER owner, int port, int display_mode, int speed_code, const char* device_name,
                              const char* local_path, int* err);
HL_API int HL_CALL u_upload(HL_OWNER owner, int port, int display_mode, int speed_code, const char* local_path,
                            const char* device_name, int* err);
HL_API int HL_CALL u_mkdir(HL_OWNER owner, int port, int display_mode, int speed_code, const char* name, int* err);
HL_API int HL_CALL u_rmdir(HL_OWNER owner, int port, int display_mode, int speed_code, const char* name, int* err);
HL_API int HL_CALL u_chdir(HL_OWNER owner, int port, int display_mode, int speed_code, const char* name, int* err);
HL_API int HL_CALL u_gtime(HL_OWNER owner, int port, int display_mode, int speed_code,
                           unsigned char* clock /* 6 bytes */, int* err);
HL_API int HL_CALL u_stime(HL_OWNER owner, int port, int display_mode, int speed_code,
                           const unsigned char* clock /* 6 bytes */, int* err);
HL_API int HL_CALL u_gpower(HL_OWNER owner, int port, int display_mode, int speed_code, int* battery, int* err);
HL_API int HL_CALL u_gsysfile(HL_OWNER owner, int port, int display_mode, int speed_code,
                              unsigned char* sys_data /* 512 bytes */, int* err);
HL_API int HL_CALL u_ssysfile(HL_OWNER owner, int port, int display_mode, int speed_code,
                              const unsigned char* sys_data /* 512 bytes */, int* err);
HL_API int HL_CALL u_chkdsk(HL_OWNER owner, int port, int display_mode, int speed_code, int mode, int* code,
                            char* text /* HL_CHKDSK_TEXT_SIZE */, int* counts /* 2 ints */, int* err);

#if !defined(_WIN32)
/*
 * Outside Windows there is no dialog; these take its place.
 *
 * Ports.  The port argument is a number as on Windows.  hl_set_port_path
 * names the serial device behind it (for example 1 -> "/dev/ttyUSB0");
 * without it, port n is "/dev/ttyS<n-1>" on Linux and the n-th
 * "/dev/cu.*" device on macOS.  Returns 0, or -1 for a port number out of
 * range (1..255) or a path that is empty or too long.  NULL forgets it.
 */
HL_API int hl_set_port_path(int port, const char* path);

/*
 * Progress.  While an exchange runs, the callback is called on the thread
 * of the exported call with the bytes done and the total of a transfer
 * (both 0 for a command without data) and a short English text of the
 * current step (for example "receiving MEMO.TXT").  It must not call back
 * into the library.  NULL removes it.  Applies to every later call of this
 * process.
 */
typedef void (*hl_progress_fn)(void* context, long long done, long long total, const char* step);
HL_API void hl_set_progress_callback(hl_progress_fn callback, void* context);

/*
 * Cancel.  Cancels the exchange running in this process as the dialog's
 * Cancel button does (the device is told with CAN, a download keeps the
 * earlier file); the call ends with HL_CANCELLED.  Harmless when nothing
 * runs.  Safe from any thread and from a signal handler.
 */
HL_API void hl_cancel(void);

/*
 * Wire trace.  Appends one line per event of every later exchange to the
 * file (see HOSTLINK_TRACE); NULL turns it off.  Returns 0, or -1 when the
 * file cannot be opened.  A trace never fails a call.
 */
HL_API int hl_set_trace_file(const char* path);

/* A short English text for a result code written through err: one of
 * ours, or a device status.  Never NULL; static storage. */
HL_API const char* hl_strerror(int err);

/*
 * Why the last call of this thread ended as it did.  err alone cannot always
 * say: a device's status word 2 or 3 has the value of HL_BAD_DIRECTORY_ENTRY
 * or HL_ARGUMENT_TOO_LONG, and HL_LINK_FAILED has several causes.  After a
 * success: err 0, from_device 0, cause "".
 */
typedef struct hl_outcome {
    int err;           /* the value written through err */
    int from_device;   /* 1 when err is the device's own status word */
    const char* cause; /* short English text, e.g. "the device cancelled"; static storage */
} hl_outcome;
HL_API hl_outcome hl_last_outcome(void);

/*
 * Names.  The device's file names are Shift-JIS (code page 932) bytes, with
 * '\' between folders; on Linux and macOS file names and terminals are
 * UTF-8.  These two calls convert between them by one rule, so that every
 * program shows and makes the same names (the C library's iconv converts the
 * characters: "CP932", or "SHIFT_JIS" where it lacks CP932):
 *
 *   device -> local: each valid character becomes UTF-8.  A byte that does
 *   not convert (a lone lead byte, an undefined code, one of CP932's
 *   duplicate codes), '/', ':' and the bytes below 0x20 become ':' and two
 *   upper-case hex digits (":5C").  '\' between folders stays '\'.
 *   local -> device: ":XX" (two hex digits, not 00) becomes the byte XX, '/'
 *   becomes '\' (a path may use either), every other character its CP932
 *   bytes.  A character the device cannot hold, or bytes that are not UTF-8,
 *   refuse the name.
 *
 * A device name always comes back to the same bytes: converted to local and
 * back it is what it was.  Both take a name or a whole path.
 *
 * Both return the converted name's length in bytes, without its NUL.  out
 * gets the name only when out_size is above that length; otherwise out gets
 * "" (when out_size is above 0): call again with length + 1 bytes (out may be
 * NULL with out_size 0 to ask for the length).  Safe from any thread.
 */
enum {
    HL_NAME_REFUSED = -1,     /* hl_name_to_device: the device cannot hold this name */
    HL_NAME_BAD_ARGUMENT = -2 /* a NULL name, or a NULL out with out_size above 0 */
};
HL_API int hl_name_to_local(const char* device_name, char* out, size_t out_size);
/* On HL_NAME_REFUSED, why (unless NULL) gets a short English text in UTF-8
 * naming the character or byte, such as
 *   name "<s-circumflex>.TXT": the device cannot hold "<s-circumflex>" (U+015D)
 *   name "caf\xE9.TXT": byte 0xE9 is not UTF-8
 * (the character itself in place of <s-circumflex>), cut to why_size bytes
 * at a character boundary, with its NUL. */
HL_API int hl_name_to_device(const char* local_name, char* out, size_t out_size, char* why, size_t why_size);
#endif

#ifdef __cplusplus
}
#endif

#endif /* HOSTLINK_H */
