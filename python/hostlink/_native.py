"""Finding libhostlink and declaring its C calls and structures for ctypes, once."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Any, Callable, Optional

IS_WINDOWS = sys.platform == "win32"

_PACKAGE_DIR = Path(__file__).resolve().parent
if IS_WINDOWS:
    _FILE_NAMES: tuple[str, ...] = ("hostlink.dll",)
elif sys.platform == "darwin":
    _FILE_NAMES = ("libhostlink.1.dylib", "libhostlink.dylib")
else:
    _FILE_NAMES = ("libhostlink.so.1", "libhostlink.so")

DIR_ENTRY_SIZE = 22
NAME_SIZE = 14
CHKDSK_TEXT_SIZE = 513
SYNC_TEXT_SIZE = 512

# Signature of the progress callback: context, bytes done, bytes in all, step text.
PROGRESS_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_longlong, ctypes.c_longlong, ctypes.c_char_p)
# The NULL callback (ctypes takes no None for a function-pointer argument).
NO_PROGRESS = ctypes.cast(0, PROGRESS_FN)


class Entry(ctypes.Structure):
    """hl_entry: a directory entry as the library decodes it."""

    _fields_ = [
        ("name", ctypes.c_char * NAME_SIZE),
        ("attributes", ctypes.c_ubyte),
        ("size", ctypes.c_ulong),
        ("dos_date", ctypes.c_ushort),
        ("dos_time", ctypes.c_ushort),
        ("year", ctypes.c_int),
        ("month", ctypes.c_int),
        ("day", ctypes.c_int),
        ("hour", ctypes.c_int),
        ("minute", ctypes.c_int),
        ("second", ctypes.c_int),
        ("raw", ctypes.c_ubyte * DIR_ENTRY_SIZE),
    ]


class Error(ctypes.Structure):
    """hl_error: why the last call on a link failed."""

    _fields_ = [
        ("code", ctypes.c_int),
        ("device_status", ctypes.c_int),
        ("sys_errno", ctypes.c_int),
        ("text", ctypes.c_char_p),
    ]


class Check(ctypes.Structure):
    """hl_check: the answer to a check of the flash."""

    _fields_ = [
        ("counts", ctypes.c_int * 2),
        ("code", ctypes.c_int),
        ("text", ctypes.c_char * CHKDSK_TEXT_SIZE),
    ]


class SyncOptions(ctypes.Structure):
    """hl_sync_options."""

    _fields_ = [
        ("dry_run", ctypes.c_int),
        ("delete_gone", ctypes.c_int),
        ("verbose", ctypes.c_int),
        ("content", ctypes.c_int),
    ]


class SyncItem(ctypes.Structure):
    """hl_sync_item: one action of a backup or restore; its pointers live as long as the report call."""

    _fields_ = [
        ("kind", ctypes.c_int),
        ("state", ctypes.c_int),
        ("is_folder", ctypes.c_int),
        ("device_name", ctypes.c_char_p),
        ("local_path", ctypes.c_char_p),
        ("size", ctypes.c_ulonglong),
        ("dos_date", ctypes.c_ushort),
        ("dos_time", ctypes.c_ushort),
        ("attributes", ctypes.c_ubyte),
        ("code", ctypes.c_int),
        ("device_status", ctypes.c_int),
        ("sys_errno", ctypes.c_int),
        ("text", ctypes.c_char_p),
        ("line", ctypes.c_char_p),
    ]


class SyncSummary(ctypes.Structure):
    """hl_sync_summary."""

    _fields_ = [
        ("files", ctypes.c_ulonglong),
        ("bytes", ctypes.c_ulonglong),
        ("seconds", ctypes.c_double),
        ("failed", ctypes.c_ulonglong),
        ("differences", ctypes.c_ulonglong),
        ("code", ctypes.c_int),
        ("text", ctypes.c_char * SYNC_TEXT_SIZE),
        ("line", ctypes.c_char * SYNC_TEXT_SIZE),
    ]


# Signature of the backup/restore report: context, item; 0 goes on.
SYNC_REPORT_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(SyncItem))

_INT_P = ctypes.POINTER(ctypes.c_int)
_STR = ctypes.c_char_p  # also takes the byte buffers: create_string_buffer() arrays convert
_HANDLE = ctypes.c_void_p
_HEAD = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]  # owner, port, display mode, speed

# The 21 calls: the arguments between the common head and the trailing err pointer.
_PORT_CALLS: dict[str, list[Any]] = {
    "u_nego": [],
    "u_end": [],
    "u_copy": [_STR, _STR],
    "u_del": [_STR],
    "u_dir": [_STR, _STR, ctypes.c_int, _INT_P],
    "u_format": [ctypes.c_int] * 5,
    "u_stdform": [ctypes.c_int],
    "u_ren": [_STR, _STR],
    "u_reset": [],
    "u_ver": [_STR],
    "u_download": [_STR, _STR],
    "u_upload": [_STR, _STR],
    "u_mkdir": [_STR],
    "u_rmdir": [_STR],
    "u_chdir": [_STR],
    "u_gtime": [_STR],
    "u_stime": [_STR],
    "u_gpower": [_INT_P],
    "u_gsysfile": [_STR],
    "u_ssysfile": [_STR],
    "u_chkdsk": [ctypes.c_int, _INT_P, _STR, _INT_P],
}

_SYNC_TAIL = [ctypes.POINTER(SyncOptions), SYNC_REPORT_FN, ctypes.c_void_p, ctypes.POINTER(SyncSummary)]

# Linux and macOS only: (restype, argtypes).
_POSIX_CALLS: dict[str, tuple[Any, list[Any]]] = {
    "hl_cancel": (None, []),
    "hl_set_trace_file": (ctypes.c_int, [_STR]),
    "hl_name_to_local": (ctypes.c_int, [_STR, _STR, ctypes.c_size_t]),
    "hl_name_to_device": (ctypes.c_int, [_STR, _STR, ctypes.c_size_t, _STR, ctypes.c_size_t]),
    "hl_new": (_HANDLE, [_STR]),
    "hl_free": (None, [_HANDLE]),
    "hl_set_speed": (ctypes.c_int, [_HANDLE, ctypes.c_int]),
    "hl_set_timeouts": (ctypes.c_int, [_HANDLE, ctypes.c_int, ctypes.c_int]),
    "hl_set_progress": (None, [_HANDLE, PROGRESS_FN, ctypes.c_void_p]),
    "hl_set_trace": (ctypes.c_int, [_HANDLE, _STR]),
    "hl_set_verify": (ctypes.c_int, [_HANDLE, ctypes.c_int]),
    "hl_last_line_errors": (ctypes.c_int, [_HANDLE]),
    "hl_connect": (ctypes.c_int, [_HANDLE]),
    "hl_disconnect": (ctypes.c_int, [_HANDLE]),
    "hl_is_connected": (ctypes.c_int, [_HANDLE]),
    "hl_cancel_call": (None, [_HANDLE]),
    "hl_last_error": (Error, [_HANDLE]),
    "hl_list": (ctypes.c_int, [_HANDLE, _STR, ctypes.POINTER(Entry), ctypes.c_int, _INT_P]),
    "hl_download": (ctypes.c_int, [_HANDLE, _STR, _STR]),
    "hl_upload": (ctypes.c_int, [_HANDLE, _STR, _STR]),
    "hl_copy": (ctypes.c_int, [_HANDLE, _STR, _STR]),
    "hl_rename": (ctypes.c_int, [_HANDLE, _STR, _STR]),
    "hl_remove": (ctypes.c_int, [_HANDLE, _STR]),
    "hl_mkdir": (ctypes.c_int, [_HANDLE, _STR]),
    "hl_rmdir": (ctypes.c_int, [_HANDLE, _STR]),
    "hl_chdir": (ctypes.c_int, [_HANDLE, _STR]),
    "hl_format": (ctypes.c_int, [_HANDLE, ctypes.c_int, _INT_P]),
    "hl_check_disk": (ctypes.c_int, [_HANDLE, ctypes.c_int, ctypes.POINTER(Check)]),
    "hl_get_clock": (ctypes.c_int, [_HANDLE, _STR]),
    "hl_set_clock": (ctypes.c_int, [_HANDLE, _STR]),
    "hl_battery": (ctypes.c_int, [_HANDLE, _INT_P]),
    "hl_device_version": (ctypes.c_int, [_HANDLE, _STR]),
    "hl_reset": (ctypes.c_int, [_HANDLE]),
    "hl_read_sysfile": (ctypes.c_int, [_HANDLE, _STR]),
    "hl_write_sysfile": (ctypes.c_int, [_HANDLE, _STR]),
    "hl_backup": (ctypes.c_int, [_HANDLE, _STR, _STR, *_SYNC_TAIL]),
    "hl_restore": (ctypes.c_int, [_HANDLE, _STR, _STR, *_SYNC_TAIL]),
}

# Functions of the library as ctypes gives them: called with the declared arguments.
Function = Callable[..., Any]


class LibraryNotFoundError(OSError):
    """libhostlink (hostlink.dll on Windows) could not be loaded."""


class Native:
    """The loaded library: every declared call as an attribute (the 21 calls; outside Windows the rest)."""

    u_nego: Function
    u_end: Function
    u_copy: Function
    u_del: Function
    u_dir: Function
    u_format: Function
    u_stdform: Function
    u_ren: Function
    u_reset: Function
    u_ver: Function
    u_download: Function
    u_upload: Function
    u_mkdir: Function
    u_rmdir: Function
    u_chdir: Function
    u_gtime: Function
    u_stime: Function
    u_gpower: Function
    u_gsysfile: Function
    u_ssysfile: Function
    u_chkdsk: Function
    hl_cancel: Function
    hl_set_trace_file: Function
    hl_name_to_local: Function
    hl_name_to_device: Function
    hl_new: Function
    hl_free: Function
    hl_set_speed: Function
    hl_set_timeouts: Function
    hl_set_progress: Function
    hl_set_trace: Function
    hl_set_verify: Function
    hl_last_line_errors: Function
    hl_connect: Function
    hl_disconnect: Function
    hl_is_connected: Function
    hl_cancel_call: Function
    hl_last_error: Function
    hl_list: Function
    hl_download: Function
    hl_upload: Function
    hl_copy: Function
    hl_rename: Function
    hl_remove: Function
    hl_mkdir: Function
    hl_rmdir: Function
    hl_chdir: Function
    hl_format: Function
    hl_check_disk: Function
    hl_get_clock: Function
    hl_set_clock: Function
    hl_battery: Function
    hl_device_version: Function
    hl_reset: Function
    hl_read_sysfile: Function
    hl_write_sysfile: Function
    hl_backup: Function
    hl_restore: Function

    def __init__(self, cdll: ctypes.CDLL, path: str) -> None:
        self.path = path
        for name, middle in _PORT_CALLS.items():
            fn = getattr(cdll, name)
            fn.argtypes = _HEAD + middle + [_INT_P]
            fn.restype = ctypes.c_int
            setattr(self, name, fn)
        if IS_WINDOWS:
            return  # the DLL has the 21 calls only
        for name, (restype, argtypes) in _POSIX_CALLS.items():
            fn = getattr(cdll, name)  # a library without one is too old for this package
            fn.argtypes = argtypes
            fn.restype = restype
            setattr(self, name, fn)


def candidates() -> list[str]:
    """Where to look, in order. HOSTLINK_LIBRARY, when set, is the only place."""
    chosen = os.environ.get("HOSTLINK_LIBRARY")
    if chosen:
        return [chosen]
    found = [str(_PACKAGE_DIR / n) for n in _FILE_NAMES if (_PACKAGE_DIR / n).exists()]
    system = ctypes.util.find_library("hostlink")
    if system:
        found.append(system)
    found.extend(_FILE_NAMES)  # plain names: the loader's own search path
    return found


def _open(path: str) -> ctypes.CDLL:
    if IS_WINDOWS:
        # The exports are __stdcall (undecorated names); WinDLL loads the 32- or 64-bit DLL that matches
        # this interpreter. Not exercised on the build machines, which have no Windows Python.
        load: Callable[[str], ctypes.CDLL] = getattr(ctypes, "WinDLL")
        return load(path)
    return ctypes.CDLL(path)


_lock = threading.Lock()
_native: Optional[Native] = None


def native() -> Native:
    """The library, loaded on first use (importing the package needs none)."""
    global _native
    with _lock:
        if _native is None:
            reasons = []
            for path in candidates():
                try:
                    _native = Native(_open(path), path)
                    break
                except (OSError, AttributeError) as e:
                    reasons.append(f"{path}: {e}")
            else:
                raise LibraryNotFoundError("libhostlink not found (set HOSTLINK_LIBRARY): " + "; ".join(reasons))
        return _native


def loaded() -> Optional[Native]:
    """The library if it has been loaded, without loading it."""
    return _native
