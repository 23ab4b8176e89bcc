/* The command line's built-in emulator as a small C library of its own
 * (libhostlink-emulator), for callers that load C: the Python package's
 * Link.emulator(). The emulated device is served on a new pseudo-terminal
 * from a thread of the calling process; open its port with hl_new() as any
 * serial port. Not part of libhostlink: a program that never emulates does
 * not carry the device. */
#ifndef HOSTLINK_EMULATOR_LIBRARY_H
#define HOSTLINK_EMULATOR_LIBRARY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hl_emulator hl_emulator;

/* Starts the device kept in the folder dir, as `hostlink --emulator=DIR`
 * keeps it: its files in dir/flash (the sample files on first use), its
 * clock and system file beside them. One program at a time serves a folder.
 * wire_log: NULL or "" for none, else a file both directions of the line
 * are logged to. NULL when it cannot start; then error (error_size bytes)
 * says why. */
hl_emulator* hl_emulator_start(const char* dir, const char* wire_log, char* error, size_t error_size);

/* The terminal to open as the serial port, e.g. "/dev/pts/7". */
const char* hl_emulator_port(const hl_emulator* emulator);

/* Stops the device and frees it; NULL does nothing. A link still open on
 * its port sees the line lost. */
void hl_emulator_stop(hl_emulator* emulator);

/* The folder `hostlink --emulator` keeps its device in (the same variables,
 * the same default) into out, NUL-terminated. 0, or -1 when no variable
 * gives one or out is too small. */
int hl_emulator_command_line_dir(char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
