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

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(HOSTLINK_BUILDING_DLL)
#define HL_API __declspec(dllexport)
#else
#define HL_API __declspec(dllimport)
#endif
#define HL_CALL WINAPI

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
    HL_MODE_MINIMISED = 0,      /* minimised, not activated, no time-out */
    HL_MODE_PROGRESS_BAR = -1,  /* progress bar and file name */
    HL_MODE_TEXT = -2           /* status texts, no progress bar */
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

HL_API int HL_CALL u_nego(HWND owner, int port, int display_mode, int speed_code, int *err);
HL_API int HL_CALL u_end(HWND owner, int port, int display_mode, int speed_code, int *err);
HL_API int HL_CALL u_copy(HWND owner, int port, int display_mode, int speed_code,
                          const char *source, const char *target, int *err);
HL_API int HL_CALL u_del(HWND owner, int port, int display_mode, int speed_code,
                         const char *name, int *err);
HL_API int HL_CALL u_dir(HWND owner, int port, int display_mode, int speed_code,
                         const char *path, unsigned char *entries, int capacity,
                         int *dir_value, int *err);
HL_API int HL_CALL u_format(HWND owner, int port, int display_mode, int speed_code,
                            int param1, int param2, int param3, int param4,
                            int format_type, int *err);
HL_API int HL_CALL u_stdform(HWND owner, int port, int display_mode, int speed_code,
                             int format_type, int *err);
HL_API int HL_CALL u_ren(HWND owner, int port, int display_mode, int speed_code,
                         const char *old_name, const char *new_name, int *err);
HL_API int HL_CALL u_reset(HWND owner, int port, int display_mode, int speed_code, int *err);
HL_API int HL_CALL u_ver(HWND owner, int port, int display_mode, int speed_code,
                         unsigned char *version /* 8 bytes */, int *err);
HL_API int HL_CALL u_download(HWND owner, int port, int display_mode, int speed_code,
                              const char *device_name, const char *local_path, int *err);
HL_API int HL_CALL u_upload(HWND owner, int port, int display_mode, int speed_code,
                            const char *local_path, const char *device_name, int *err);
HL_API int HL_CALL u_mkdir(HWND owner, int port, int display_mode, int speed_code,
                           const char *name, int *err);
HL_API int HL_CALL u_rmdir(HWND owner, int port, int display_mode, int speed_code,
                           const char *name, int *err);
HL_API int HL_CALL u_chdir(HWND owner, int port, int display_mode, int speed_code,
                           const char *name, int *err);
HL_API int HL_CALL u_gtime(HWND owner, int port, int display_mode, int speed_code,
                           unsigned char *clock /* 6 bytes */, int *err);
HL_API int HL_CALL u_stime(HWND owner, int port, int display_mode, int speed_code,
                           const unsigned char *clock /* 6 bytes */, int *err);
HL_API int HL_CALL u_gpower(HWND owner, int port, int display_mode, int speed_code,
                            int *battery, int *err);
HL_API int HL_CALL u_gsysfile(HWND owner, int port, int display_mode, int speed_code,
                              unsigned char *sys_data /* 512 bytes */, int *err);
HL_API int HL_CALL u_ssysfile(HWND owner, int port, int display_mode, int speed_code,
                              const unsigned char *sys_data /* 512 bytes */, int *err);
HL_API int HL_CALL u_chkdsk(HWND owner, int port, int display_mode, int speed_code,
                            int mode, int *code, char *text /* HL_CHKDSK_TEXT_SIZE */,
                            int *counts /* 2 ints */, int *err);

#ifdef __cplusplus
}
#endif

#endif /* HOSTLINK_H */
