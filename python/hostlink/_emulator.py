"""The emulated device of Link.emulator(): the command line's built-in emulator, served on a pseudo-terminal
from a thread of this process by libhostlink-emulator (built and installed beside libhostlink)."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import shutil
import sys
import tempfile
import threading
import weakref
from pathlib import Path
from typing import Optional

from . import _native

# The port name that stands for the emulator, as the command line's.
PORT_NAME = "emulator"
ERROR_SIZE = 512
PATH_SIZE = 4096

if sys.platform == "darwin":
    _FILE_NAMES: tuple[str, ...] = ("libhostlink-emulator.1.dylib", "libhostlink-emulator.dylib")
else:
    _FILE_NAMES = ("libhostlink-emulator.so.1", "libhostlink-emulator.so")


class EmulatorError(OSError):
    """The emulator could not start: its library is missing, or its files or terminal cannot be had."""


def is_emulator_port(port: object) -> bool:
    return isinstance(port, (str, bytes, os.PathLike)) and os.fsdecode(port) == PORT_NAME


def candidates() -> list[str]:
    """Where to look, in order: beside the libhostlink in use, beside the package, the loader's search."""
    folders = [os.path.dirname(_native.native().path), str(_native._PACKAGE_DIR)]
    found = [os.path.join(f, n) for f in folders if f for n in _FILE_NAMES if os.path.exists(os.path.join(f, n))]
    system = ctypes.util.find_library("hostlink-emulator")
    if system:
        found.append(system)
    found.extend(_FILE_NAMES)
    return found


def _declared(cdll: ctypes.CDLL) -> ctypes.CDLL:
    cdll.hl_emulator_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    cdll.hl_emulator_start.restype = ctypes.c_void_p
    cdll.hl_emulator_port.argtypes = [ctypes.c_void_p]
    cdll.hl_emulator_port.restype = ctypes.c_char_p
    cdll.hl_emulator_stop.argtypes = [ctypes.c_void_p]
    cdll.hl_emulator_stop.restype = None
    cdll.hl_emulator_command_line_dir.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    cdll.hl_emulator_command_line_dir.restype = ctypes.c_int
    return cdll


_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """libhostlink-emulator, loaded on first use."""
    global _library
    if _native.IS_WINDOWS:
        raise EmulatorError("the emulator is not offered on Windows")
    with _lock:
        if _library is None:
            reasons = []
            for path in candidates():
                try:
                    _library = _declared(ctypes.CDLL(path))
                    break
                except (OSError, AttributeError) as e:
                    reasons.append(f"{path}: {e}")
            else:
                raise EmulatorError("libhostlink-emulator not found (build or install it beside libhostlink): "
                                    + "; ".join(reasons))
        return _library


def command_line_folder() -> Optional[str]:
    """The folder ``hostlink --emulator`` keeps its device in, so that both see one device; None when no
    variable names one (XDG_STATE_HOME, HOME)."""
    out = ctypes.create_string_buffer(PATH_SIZE)
    if library().hl_emulator_command_line_dir(out, PATH_SIZE) != 0:
        return None
    return os.fsdecode(out.value)


class EmulatedDevice:
    """The device of one Link: served while the Link is open; kept in the folder given (its files in
    folder/flash, its clock and system file beside them, as ``hostlink --emulator=DIR`` keeps them), or in
    a temporary folder that lasts as long as this object (seeded with the sample files)."""

    def __init__(self, folder: Optional[bytes]) -> None:
        self._folder = folder
        self._handle: Optional[int] = None
        self._stop: Optional[weakref.finalize] = None

    def _device_folder(self) -> bytes:
        if self._folder is None:
            # Removed with this object, quietly: a temporary device is meant to go with its Link.
            folder = tempfile.mkdtemp(prefix="hostlink-emulator-")
            weakref.finalize(self, shutil.rmtree, folder, ignore_errors=True)
            self._folder = os.fsencode(Path(folder) / "device")  # missing: made and seeded at the start
        return self._folder

    def start(self) -> bytes:
        """Serves the device (once) and returns the terminal to open as its port."""
        lib = library()
        if self._handle is None:
            folder = self._device_folder()
            error = ctypes.create_string_buffer(ERROR_SIZE)
            handle = lib.hl_emulator_start(folder, None, error, ERROR_SIZE)
            if not handle:
                raise EmulatorError(f"the emulator did not start: {os.fsdecode(error.value)}")
            self._handle = handle
            self._stop = weakref.finalize(self, lib.hl_emulator_stop, handle)
        return bytes(lib.hl_emulator_port(self._handle))

    def stop(self) -> None:
        """Stops serving; the files stay for the next start."""
        stop, self._stop, self._handle = self._stop, None, None
        if stop is not None:
            stop()
