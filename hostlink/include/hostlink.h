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

/* HL_VERSION_MAJOR, _MINOR, _PATCH and HL_VERSION_STRING ("1.0.0"): the
 * version of the library these headers come with.  Outside Windows,
 * hl_library_version says which version a program has actually loaded. */
#include "hostlink_version.h"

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

/* The loaded library's version, "MAJOR.MINOR.PATCH" (compare
 * HL_VERSION_STRING, the version a program was built with).  Static storage. */
HL_API const char* hl_library_version(void);

/* A short English text for a value written through err by the calls above
 * (one of ours, or a device status) or returned by the link calls below
 * (HL_E_*, a device status as HL_E_DEVICE - s).  Never NULL; static storage,
 * except a device status's text: valid until this thread's next call. */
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
 *   local -> device: ":XX" (two hex digits, not 00) becomes the byte XX
 *   where the other way writes it (a byte below 0x20, '/', ':', above 0x7F,
 *   or the second byte after an escaped first); any other ':' is itself.
 *   '/' becomes '\' (a path may use either), every other character its
 *   CP932 bytes.  A character the device cannot hold, or bytes that are not UTF-8,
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

/* ===================================================================== *
 * Links: one object per device (Linux, macOS, WebAssembly).
 *
 * An hl_link is one device on one line, as libserialport's sp_port or
 * libmodbus's modbus_t: it keeps its own line, line speed, time-outs,
 * progress callback, cancel, trace and last error, so several devices can
 * be used at once, from one thread each or from several processes.  The
 * line is a serial port named by its path (hl_new) or callbacks the caller
 * provides (hl_new_with_transport: an emulator, a test, a browser's serial
 * port); every call below behaves the same over either.  A WebAssembly build
 * has hl_new_with_transport only (no ports, backups or 21 calls).
 *
 *     hl_link* dev = hl_new("/dev/ttyUSB0");
 *     hl_set_speed(dev, 38400);
 *     if (hl_connect(dev) == 0) {
 *         hl_entry e[64];
 *         int n = hl_list(dev, "\\", e, 64, NULL);
 *         for (int i = 0; i < n && i < 64; ++i)
 *             printf("%-12s %10lu\n", e[i].name, (unsigned long)e[i].size);
 *         if (hl_download(dev, "MEMO.TXT", "memo.txt") < 0)
 *             fprintf(stderr, "memo.txt: %s\n", hl_last_error(dev).text);
 *         hl_disconnect(dev);
 *     } else {
 *         fprintf(stderr, "/dev/ttyUSB0: %s\n", hl_last_error(dev).text);
 *     }
 *     hl_free(dev);
 *
 * Results.  Every call returns 0 (or a count, where it says so) on success
 * and a negative HL_E_* code on failure.  A device's own status word s
 * (1..65535) comes back as HL_E_DEVICE - s: it can never be mistaken for a
 * code of the library.  The device's status words have no meaning the
 * library knows; HL_IS_DEVICE_STATUS and HL_DEVICE_STATUS take them apart.
 *
 * Ownership.  The caller owns an hl_link from hl_new (or
 * hl_new_with_transport) to hl_free; the library owns what is in it: the
 * port, opened by hl_connect and held until hl_disconnect, hl_free or a lost
 * line, and its own copies of the path, name and transport table.  A
 * transport's ctx stays the caller's: it must outlive the link and is never
 * freed by the library.  Texts a link hands out (hl_path, hl_last_error)
 * belong to the link, valid as each says.
 *
 * Threads.  One call at a time runs on a link; a call made while another
 * runs on the same link returns HL_E_BUSY at once (it does not wait).
 * Different links share nothing and may be used from different threads at
 * once.  hl_cancel_call may be called from any thread, and from a signal
 * handler on a serial port's link (on a caller's transport, as far as its
 * wake callback allows).  hl_free must not race another call on its link.
 * The progress callback and a transport's callbacks run on the thread of
 * the link's call, one at a time; they must not call the library on that
 * link, hl_cancel_call excepted.  No call needs a thread of its own: an
 * exchange runs on the caller's thread, woken by the line, a cancel or a
 * time-out, so a build without threads (WebAssembly) runs the same calls.
 * While a link is connected its device is held: another process (or another
 * link on the same device) gets HL_E_BUSY.  The kernel lets the device go if
 * the process dies.
 *
 * Time.  Without time-outs a call ends when the device answers, refuses,
 * goes silent for longer than the protocol allows (60 s for the hello,
 * 5 minutes for an answer, 10 s for a block), or its line is lost (the
 * adapter unplugged): then at once, with HL_E_LINK.
 */
typedef struct hl_link hl_link;

enum {
    HL_E_LINK = -1,          /* the link failed: see hl_last_error's text for why */
    HL_E_BAD_ENTRY = -2,     /* the device sent a damaged directory entry */
    HL_E_CANCELLED = -3,     /* hl_cancel_call (the device was told) */
    HL_E_NAME = -4,          /* a name that is empty or longer than the device takes */
    HL_E_TIMED_OUT = -5,     /* hl_set_timeouts' bound was reached */
    HL_E_BUSY = -6,          /* another call runs on this link, or another program holds the device */
    HL_E_NOT_CONNECTED = -7, /* the link is not connected (hl_connect first) */
    HL_E_ARGUMENT = -8,      /* NULL where something is needed, or a value out of range */
    HL_E_PORT = -9,          /* the port cannot be opened or is not a serial port (sys_errno says why) */
    HL_E_VERIFY = -10,       /* a checked transfer (hl_set_verify) could not be made to agree */
    HL_E_PC = -16,           /* a file or disk of this computer (sys_errno says why, where known) */
    HL_E_DEVICE = -65536     /* HL_E_DEVICE - s: the device refused with its status word s */
};
#define HL_IS_DEVICE_STATUS(rc) ((rc) < HL_E_DEVICE)
#define HL_DEVICE_STATUS(rc) (HL_E_DEVICE - (rc))

/* What the last call on a link that failed says of itself. */
typedef struct hl_error {
    int code;          /* the value the call returned (HL_E_*), 0 after a success */
    int device_status; /* the device's status word for an HL_E_DEVICE code, else 0 */
    int sys_errno;     /* the errno of the system call that failed (port, PC file), else 0 */
    const char* text;  /* one line of English, e.g. "the device cancelled"; "" after a success.
                          Valid until the next call on the link. */
} hl_error;

/* A new link to the device at path (e.g. "/dev/ttyUSB0").  Nothing is
 * opened yet.  NULL for a NULL or empty path, or when memory runs out. */
HL_API hl_link* hl_new(const char* path);
/*
 * A link over a line the caller carries: an emulator, a test, a browser's
 * serial port, a transport of its own.  The library calls these in place of
 * a serial port's, on the thread of the link's call (wake excepted).
 *
 * size is sizeof(hl_transport) as the caller compiled it: members past it
 * are taken as NULL, so a caller built against an older header keeps
 * working when members are added at the end.  open, close, read and write
 * are required; the rest may be NULL.
 *
 *   open      opens the line at baud; 0, HL_E_BUSY when someone else holds
 *             it, HL_E_PORT when it cannot be opened.  Called by hl_connect.
 *   close     lines down, closed.  Called by hl_disconnect, hl_free and
 *             after the line was lost.
 *   read      waits at most timeout_ms (-1: as long as it takes) for bytes,
 *             then reads up to n of them; returns how many (0 when none came
 *             in time), or -1 when the line is gone (an unplugged adapter).
 *             With n 0 it only waits (buffer may be NULL): the adapter's
 *             pulses and the time between the link's timers, also while
 *             the line is closed.  The link's clock is the caller's only
 *             through now_ms; without it a read must take the time it says.
 *   write     sends n bytes; returns n, or -1 (a lost frame: the protocol's
 *             own retries deal with it).
 *   flush     drops the bytes received and not read yet.
 *   set_lines drives DTR and RTS (1 on, 0 off, -1 leave as is); with
 *   get_lines the HL_LINE_* inputs, it lets the adapters be told apart and
 *             switched to the line speed.  Without them the line is used as
 *             it is.
 *   set_speed changes the baud of the open line (the adapter's programming
 *             rate); 0, or -1 when the rate is not taken.
 *   wake      makes a read that waits return at once (or the next one, if
 *             none waits); called by hl_cancel_call from any thread, and
 *             from a signal handler if the caller cancels from one.  Without
 *             it a read is asked to wait 100 ms at most, so that a cancel is
 *             seen.
 *   now_ms    a monotonic clock in milliseconds for the link's time-outs
 *             (a test's simulated time); NULL: the system's.
 *
 * The library copies the table; ctx is the caller's and must outlive the
 * link.  Errors of the line are reported as for a port named `name`.
 */
enum { HL_LINE_CTS = 1, HL_LINE_DSR = 2, HL_LINE_RING = 4, HL_LINE_CARRIER = 8 };
typedef struct hl_transport {
    unsigned size;
    int (*open)(void* ctx, int baud);
    void (*close)(void* ctx);
    int (*read)(void* ctx, unsigned char* buffer, int n, int timeout_ms);
    int (*write)(void* ctx, const unsigned char* bytes, int n);
    void (*flush)(void* ctx);
    void (*set_lines)(void* ctx, int dtr, int rts);
    int (*get_lines)(void* ctx);
    int (*set_speed)(void* ctx, int baud);
    void (*wake)(void* ctx);
    long long (*now_ms)(void* ctx);
} hl_transport;
/* A new link over ops (copied) and ctx.  NULL when ops, a required member
 * or name is missing, size is too small for them, or memory runs out. */
HL_API hl_link* hl_new_with_transport(const hl_transport* ops, void* ctx, const char* name);
/* Disconnects (as hl_disconnect) if connected, then frees.  NULL is fine. */
HL_API void hl_free(hl_link* link);
/* The path the link was made with. */
HL_API const char* hl_path(const hl_link* link);

/* Line speed in baud: 38400, 19200 (the default), 9600, 4800, 2400, 1200,
 * 600 or 300; HL_E_ARGUMENT for any other.  Used from the next hl_connect. */
HL_API int hl_set_speed(hl_link* link, int baud);
/* call_seconds: the longest any one call may take in all (0: no limit).
 * idle_seconds: the longest the device may stay silent during a call, also
 * in the middle of a transfer (0: the protocol's own limits).  Either
 * bound ends the call with HL_E_TIMED_OUT (the device is told).  Applies
 * to the calls after it; negative values give HL_E_ARGUMENT. */
HL_API int hl_set_timeouts(hl_link* link, int call_seconds, int idle_seconds);
/* The progress callback of this link's calls (see hl_progress_fn), called
 * on the calling thread; NULL removes it.  It may call hl_cancel_call, but
 * no other function on this link. */
HL_API void hl_set_progress(hl_link* link, hl_progress_fn callback, void* context);
/* A wire trace of this link's exchanges, appended to path; every line
 * begins with the link's path.  NULL turns it off.  HOSTLINK_TRACE, where
 * set, gives every new link a trace.  Returns 0, or HL_E_PC when the file
 * cannot be opened (or is a symbolic link). */
HL_API int hl_set_trace(hl_link* link, const char* path);

/* A check above the transfers' own.  The 8-bit sum of a block lets about
 * one in 256 bursts of noise through unseen, so a download or an upload can
 * succeed with wrong bytes.  With HL_VERIFY_ALWAYS hl_download fetches the
 * file twice (beside local_path) and compares, fetching again until two
 * fetches in a row agree; after 4 fetches it fails with HL_E_VERIFY, the
 * earlier local file kept.  hl_upload reads the device's copy back and
 * compares it with the file sent, sending it again up to 3 times in all
 * before it fails with HL_E_VERIFY.  HL_VERIFY_AFTER_LINE_ERRORS checks
 * only a transfer that saw line errors (hl_last_line_errors): noise that
 * passed the sum comes with noise that did not.  A check costs a second
 * full transfer; AFTER_LINE_ERRORS costs nothing on a clean line.  The
 * progress step says "verifying NAME" while it runs.  Applies to the calls
 * after it, backups and restores on the link included; HL_VERIFY_OFF is
 * the default.  HL_E_ARGUMENT for any other mode. */
enum { HL_VERIFY_OFF = 0, HL_VERIFY_ALWAYS = 1, HL_VERIFY_AFTER_LINE_ERRORS = 2 };
HL_API int hl_set_verify(hl_link* link, int mode);
/* How often the line misbehaved during the last call on the link: damaged,
 * repeated or refused blocks and answers, requests and blocks sent again,
 * waits that expired.  0 on a clean line; HL_E_ARGUMENT for NULL. */
HL_API int hl_last_line_errors(const hl_link* link);

/* Opens the port, negotiates with the device and keeps both until
 * hl_disconnect.  0 when already connected. */
HL_API int hl_connect(hl_link* link);
/* Ends the link (the device's end command) and closes the port.  The port
 * is closed even when the device does not answer. */
HL_API int hl_disconnect(hl_link* link);
/* 1 while connected; 0 before hl_connect, after hl_disconnect, and after the
 * line was lost (hl_connect again). */
HL_API int hl_is_connected(const hl_link* link);

/* Cancels the call running on the link, as the dialog's Cancel button does
 * on Windows; it ends with HL_E_CANCELLED (a download keeps the earlier
 * file).  Harmless when nothing runs; a cancel before a call does not carry
 * over to it.  Async-signal-safe. */
HL_API void hl_cancel_call(hl_link* link);
/* Why the last call on the link failed. */
HL_API hl_error hl_last_error(const hl_link* link);

/* A directory entry, decoded.  The 22 bytes a device sends are its own
 * business; the library reads them in one place, after the layout the
 * README names, and hands out the raw bytes as well. */
#define HL_NAME_SIZE 14 /* the entry's 13-byte name field and a NUL */
enum {
    HL_ATTR_READ_ONLY = 0x01,
    HL_ATTR_HIDDEN = 0x02,
    HL_ATTR_SYSTEM = 0x04,
    HL_ATTR_DIRECTORY = 0x10,
    HL_ATTR_ARCHIVE = 0x20
};
typedef struct hl_entry {
    char name[HL_NAME_SIZE];  /* the device's name bytes (Shift-JIS), NUL-terminated */
    unsigned char attributes; /* HL_ATTR_* bits */
    unsigned long size;       /* bytes */
    unsigned short dos_date;  /* the last change, the device's local time, DOS format */
    unsigned short dos_time;
    int year, month, day, hour, minute, second; /* the same, decoded */
    unsigned char raw[HL_DIR_ENTRY_SIZE];       /* as the device sent it */
} hl_entry;

/* Lists a folder, a file or a pattern ("LOGS\\*.TXT"; '/' or '\\' between
 * folders).  Fills up to capacity entries and returns how many the device
 * has (which may be more).  entries may be NULL when capacity is 0.
 * dir_value (unless NULL) gets the listing's own value as the device sends
 * it (its meaning is the device's). */
HL_API int hl_list(hl_link* link, const char* path, hl_entry* entries, int capacity, int* dir_value);
/* Fetches a device file into local_path, written beside it and put in
 * place only when complete (a failed or cancelled download keeps the file
 * that was there), dated with the device's date. */
HL_API int hl_download(hl_link* link, const char* device_name, const char* local_path);
/* Sends a regular file with its date; device_name up to 63 bytes. */
HL_API int hl_upload(hl_link* link, const char* local_path, const char* device_name);
HL_API int hl_copy(hl_link* link, const char* source, const char* target);
HL_API int hl_rename(hl_link* link, const char* old_name, const char* new_name);
HL_API int hl_remove(hl_link* link, const char* name);
HL_API int hl_mkdir(hl_link* link, const char* name);
HL_API int hl_rmdir(hl_link* link, const char* name);
/* The device's current folder, for the names that follow, until the link ends. */
HL_API int hl_chdir(hl_link* link, const char* name);
/* Erases and formats the storage.  params: the four format parameters, or
 * NULL for the device's standard format of that type. */
HL_API int hl_format(hl_link* link, int type, const int* params);
/* mode 0: counts files and folders (counts[0], counts[1]) and returns 0;
 * 1..255: the device's full check, its result byte and text; returns 1. */
typedef struct hl_check {
    int counts[2];
    int code;
    char text[HL_CHKDSK_TEXT_SIZE];
} hl_check;
HL_API int hl_check_disk(hl_link* link, int mode, hl_check* result);
HL_API int hl_get_clock(hl_link* link, unsigned char clock[6]);
HL_API int hl_set_clock(hl_link* link, const unsigned char clock[6]);
HL_API int hl_battery(hl_link* link, int* value);
/* The device's version bytes, as it sends them. */
HL_API int hl_device_version(hl_link* link, unsigned char version[8]);
/* hl_device_version's earlier name.  An exported function, not a macro, so
 * that programs linked against it and callers that look it up by name
 * (dlsym, ctypes) go on working. */
HL_API int hl_version(hl_link* link, unsigned char version[8]);
HL_API int hl_reset(hl_link* link);
HL_API int hl_read_sysfile(hl_link* link, unsigned char data[512]);
HL_API int hl_write_sysfile(hl_link* link, const unsigned char data[512]);

/* ===================================================================== *
 * Backup, restore and verify (Linux and macOS): a whole device, or one of
 * its folders, kept in a folder of this computer with a manifest
 * (.hostlink-manifest.json) that records for every file the device's name
 * bytes, size, date, attributes and the SHA-256 of what was stored.
 *
 * hl_backup copies what is new or changed on the device since the last
 * run (size, or a date more than 2 s apart: the device's resolution), keeps
 * what the device no longer has unless delete_gone, and gives each file the
 * device's date.  hl_restore sends what the device lacks or has otherwise,
 * with the dates of the backup, making folders; it deletes on the device
 * only with delete_gone.  hl_verify checks every stored file against the
 * manifest and, given a connected link, the manifest against the device's
 * listing (with content: fetching every file again and comparing).
 *
 * A run stopped half-way (a lost line, a cancel) leaves every file it names
 * in place whole and the manifest true: running it again finishes the job.
 * A file that fails is reported and the run goes on.
 *
 * Results: 0 when everything was done (verify: nothing differs); above 0
 * the number of items that failed (verify: that failed or differ); below 0
 * the HL_E_* code that stopped the run early, summary->text saying why.
 * options, report and summary may be NULL.
 */
typedef struct hl_sync_options {
    int dry_run;     /* plan and report; transfer nothing, change nothing on either side */
    int delete_gone; /* backup: delete from the backup what the device no longer has;
                        restore: delete from the device what the backup does not hold */
    int verbose;     /* report unchanged files too */
    int content;     /* verify: fetch every unchanged file and compare its SHA-256;
                        backup: check every stored copy's SHA-256 too, not only its size and date */
} hl_sync_options;

/* What an item is. */
enum {
    HL_SYNC_FOLDER = 1,    /* a folder made (backup: in the backup; restore: on the device) */
    HL_SYNC_NEW = 2,       /* copied, the other side did not have it (verify: new on the device) */
    HL_SYNC_CHANGED = 3,   /* copied again: size or date differed (verify: changed on the device) */
    HL_SYNC_DELETED = 4,   /* removed, with delete_gone */
    HL_SYNC_KEPT = 5,      /* gone from the device, kept in the backup */
    HL_SYNC_UNCHANGED = 6, /* only with verbose */
    HL_SYNC_GONE = 7,      /* verify: in the backup, no longer on the device */
    HL_SYNC_MISSING = 8,   /* verify: a file of the backup is not in its folder */
    HL_SYNC_DAMAGED = 9,   /* verify: a stored file's SHA-256 differs from the manifest's */
    HL_SYNC_DIFFERS = 10,  /* verify with content: same size and date, other bytes on the device */
    HL_SYNC_REPAIRED = 11, /* backup: copied again, its copy in the backup was missing or damaged */
    HL_SYNC_RENAMED = 12,  /* backup: renamed in the backup as on the device (a change of case) */
    HL_SYNC_REPLACED = 13  /* backup: a file turned folder on the device, or the reverse: the old one set aside
                              under a dated name (local_path) */
};
/* What became of it. */
enum {
    HL_SYNC_DONE = 0,    /* done (verify: found) */
    HL_SYNC_PLANNED = 1, /* dry_run: it would be done */
    HL_SYNC_FAILED = 2   /* tried, failed: code and text say why; the run goes on */
};

/* One action. The pointers are valid during the report call only. */
typedef struct hl_sync_item {
    int kind;  /* HL_SYNC_FOLDER ... */
    int state; /* HL_SYNC_DONE, _PLANNED or _FAILED */
    int is_folder;
    const char* device_name; /* the whole device path, the device's bytes (Shift-JIS) */
    const char* local_path;  /* relative to the backup folder, UTF-8 */
    unsigned long long size;
    unsigned short dos_date; /* the device's date of it, DOS format, local time */
    unsigned short dos_time;
    unsigned char attributes;
    int code;          /* HL_SYNC_FAILED: the HL_E_* code of the failure */
    int device_status; /* the device's status word, when it refused */
    int sys_errno;     /* the errno, when this computer's files failed */
    const char* text;  /* HL_SYNC_FAILED: why, one line of English; else "" */
    const char* line;  /* the itemised line, e.g. "new       LOGS/LOG01.TXT" */
} hl_sync_item;

/* Return 0 to go on; anything else stops the run as a cancel does. */
typedef int (*hl_sync_report_fn)(void* context, const hl_sync_item* item);

#define HL_SYNC_TEXT_SIZE 512
typedef struct hl_sync_summary {
    unsigned long long files;       /* copied (verify: checked) */
    unsigned long long bytes;       /* of the files copied (verify with content: fetched) */
    double seconds;                 /* the whole run */
    unsigned long long failed;      /* items that failed */
    unsigned long long differences; /* verify: what it found */
    int code;                       /* 0, or the HL_E_* code that stopped the run */
    char text[HL_SYNC_TEXT_SIZE];   /* what stopped it; "" */
    char line[HL_SYNC_TEXT_SIZE];   /* e.g. "3 files, 41230 bytes in 12.5 s, 1 failed" */
} hl_sync_summary;

/* device_dir NULL: the whole device. */
HL_API int hl_backup(hl_link* link, const char* local_dir, const char* device_dir, const hl_sync_options* options,
                     hl_sync_report_fn report, void* context, hl_sync_summary* summary);
/* device_dir NULL: the folder the backup was taken from. */
HL_API int hl_restore(hl_link* link, const char* local_dir, const char* device_dir, const hl_sync_options* options,
                      hl_sync_report_fn report, void* context, hl_sync_summary* summary);
/* link NULL (or not connected): the stored files only. */
HL_API int hl_verify(hl_link* link, const char* local_dir, const hl_sync_options* options, hl_sync_report_fn report,
                     void* context, hl_sync_summary* summary);
#endif

#ifdef __cplusplus
}
#endif

#endif /* HOSTLINK_H */
