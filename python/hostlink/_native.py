"""Finding libhostlink and declaring its C calls for ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path

IS_WINDOWS = sys.platform == "win32"

_PACKAGE_DIR = Path(__file__).resolve().parent
if IS_WINDOWS:
    _FILE_NAMES = ("hostlink.dll",)
elif sys.platform == "darwin":
    _FILE_NAMES = ("libhostlink.1.dylib", "libhostlink.dylib")
else:
    _FILE_NAMES = ("libhostlink.so.1", "libhostlink.so")

# Signature of the progress callback: context, bytes done, bytes in all, step text.
PROGRESS_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_longlong, ctypes.c_longlong, ctypes.c_char_p)
# The NULL callback (ctypes takes no None for a function-pointer argument).
NO_PROGRESS = PROGRESS_FN()

_INT_P = ctypes.POINTER(ctypes.c_int)
_STR = ctypes.c_char_p  # also takes the byte buffers: create_string_buffer() arrays convert
_HEAD = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]  # owner, port, display mode, speed

# Arguments between the common head and the trailing err pointer.
_EXPORTS: dict[str, list] = {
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

class Outcome(ctypes.Structure):
    """hl_outcome: why the thread's last call failed."""

    _fields_ = [("err", ctypes.c_int), ("from_device", ctypes.c_int), ("cause", ctypes.c_char_p)]


# Outside Windows the dialog's duties are these calls: (restype, argtypes).
_POSIX_EXTRAS: dict[str, tuple] = {
    "hl_set_port_path": (ctypes.c_int, [ctypes.c_int, _STR]),
    "hl_set_progress_callback": (None, [PROGRESS_FN, ctypes.c_void_p]),
    "hl_cancel": (None, []),
    "hl_set_trace_file": (ctypes.c_int, [_STR]),
    "hl_strerror": (ctypes.c_char_p, [ctypes.c_int]),
    "hl_last_outcome": (Outcome, []),
}


class LibraryNotFoundError(OSError):
    """libhostlink (hostlink.dll on Windows) could not be loaded."""


class Native:
    """The loaded library: u_* calls as attributes; hl_* calls, or None where the build has none."""

    def __init__(self, cdll: ctypes.CDLL, path: str) -> None:
        self.path = path
        for name, middle in _EXPORTS.items():
            fn = getattr(cdll, name)
            fn.argtypes = _HEAD + middle + [_INT_P]
            fn.restype = ctypes.c_int
            setattr(self, name, fn)
        for name, (restype, argtypes) in _POSIX_EXTRAS.items():
            fn = getattr(cdll, name, None)
            if fn is not None:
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
        return ctypes.WinDLL(path)
    return ctypes.CDLL(path)


_lock = threading.Lock()
_native: Native | None = None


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


def loaded() -> Native | None:
    """The library if it has been loaded, without loading it."""
    return _native
