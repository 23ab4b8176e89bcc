// State that lives longer than one call: the busy flag and the port handle
// shared by every process that has the library loaded, this process's own
// copy of the port handle, and the module handle.
//
// A process that dies without unloading the library (killed, crashed) cannot
// release what it held, so each shared value remembers its holder (process
// id and creation time, against a reused id); a value whose holder no longer
// runs counts as free and is cleared by the next process that looks at it.
#pragma once

#include <windows.h>

#include <cstdint>

namespace hostlink::win32 {

// Handles are stored as 32-bit values; on 64-bit Windows a kernel handle
// still fits in 32 bits (sign-extended), so the value round-trips.
inline constexpr LONG kNoHandle = -1;
inline LONG handle_value(HANDLE h) { return static_cast<LONG>(reinterpret_cast<LONG_PTR>(h)); }
inline HANDLE handle_from_value(LONG v) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(v)); }

// ---- busy flag
// Test-and-set under the named mutex "MUTEX_OBJECT". False when another call
// (in any live process) holds the flag.
bool claim_busy();
// A plain release, made only by the call that holds the flag.
void release_busy();

// ---- port handle
// The shared handle as it stands, or -1 when the port is closed or its
// holder has died.
LONG shared_port();
// Stores the result of opening the port; this process becomes its holder.
void set_shared_port(LONG value);
// This process's own copy (-1 unless this process opened the port).
LONG own_port();
void set_own_port(LONG value);
// True when this process may use the port: its own copy equals the shared
// handle (both -1 counts).
bool port_owned();

// ---- module
HMODULE module_handle();

// The library's entry point: every notification hands over the module
// handle; attach and detach do their part.
void keep_module_handle(HMODULE module);
void on_process_attach();
void on_process_detach();

}  // namespace hostlink::win32
