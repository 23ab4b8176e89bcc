"""One device's link as the library offers it: a link object (Linux, macOS) or a port number (Windows).

Both sessions take checked arguments (device names already as the device's bytes) and raise Failure with
the library's result; the Link above them turns that into the exception a caller sees.
"""

from __future__ import annotations

import ctypes
import datetime as _dt
import threading
from dataclasses import dataclass
from typing import Any, Optional, Protocol

from . import _native, errors, values

# The device's check-disk text is Shift-JIS prose, not a name: no escapes.
_TEXT_ENCODING = "cp932"


class Failure(Exception):
    """A call failed with this library result (HL_E_*; a device status s as E_DEVICE - s)."""

    def __init__(self, code: int, text: str, sys_errno: int = 0) -> None:
        super().__init__(code, text, sys_errno)
        self.code = code
        self.text = text
        self.sys_errno = sys_errno


@dataclass(frozen=True)
class Listed:
    """A listing's entry before its name is converted."""

    name: bytes
    attributes: int
    size: int
    datetime: Optional[_dt.datetime]
    raw: bytes


@dataclass(frozen=True)
class SyncRun:
    """How a backup or restore ended: the library's result and its summary."""

    result: int
    summary: _native.SyncSummary


class Session(Protocol):
    def set_timeout(self, seconds: Optional[int]) -> None: ...
    def set_progress(self, callback: Any) -> None: ...
    def set_trace(self, path: Optional[bytes]) -> None: ...
    def connect(self) -> None: ...
    def is_connected(self) -> bool: ...
    def cancel(self) -> None: ...
    def end_bounded(self, seconds: int) -> None: ...
    def free(self) -> None: ...
    def list(self, path: bytes, capacity: int) -> tuple[int, list[Listed]]: ...
    def download(self, device_name: bytes, local_path: bytes) -> None: ...
    def upload(self, local_path: bytes, device_name: bytes) -> None: ...
    def copy(self, source: bytes, target: bytes) -> None: ...
    def rename(self, old: bytes, new: bytes) -> None: ...
    def remove(self, name: bytes) -> None: ...
    def mkdir(self, name: bytes) -> None: ...
    def rmdir(self, name: bytes) -> None: ...
    def chdir(self, name: bytes) -> None: ...
    def format(self, format_type: int, params: Optional[tuple[int, int, int, int]]) -> None: ...
    def check_disk(self, mode: int) -> values.DiskCheck: ...
    def get_clock(self) -> bytes: ...
    def set_clock(self, clock: bytes) -> None: ...
    def battery(self) -> int: ...
    def version(self) -> bytes: ...
    def reset(self) -> None: ...
    def read_sysfile(self) -> bytes: ...
    def write_sysfile(self, data: bytes) -> None: ...
    def backup(self, local_dir: bytes, device_dir: Optional[bytes], options: _native.SyncOptions,
               report: Any) -> SyncRun: ...
    def restore(self, local_dir: bytes, device_dir: Optional[bytes], options: _native.SyncOptions,
                report: Any) -> SyncRun: ...


def _disk_check(kind: int, counts: tuple[int, int], code: int, text: bytes) -> values.DiskCheck:
    """Check disk's answer: counts (kind 0) or the device's result byte and text (kind 1)."""
    if kind == 0:
        return values.DiskCheck(counts=counts)
    return values.DiskCheck(code=code, text=text.decode(_TEXT_ENCODING, "replace"))


class HandleSession:
    """An hl_link of the library: its own port, time-outs, progress, cancel and last error."""

    def __init__(self, lib: _native.Native, path: bytes, baud: int) -> None:
        handle = lib.hl_new(path)
        if not handle:
            raise Failure(errors.E_ARGUMENT, "the library cannot make another link")
        self._lib = lib
        self._handle: int = handle
        self._check(lib.hl_set_speed(handle, baud))

    def _check(self, rc: Any) -> int:
        result = int(rc)
        if result >= 0:
            return result
        last = self._lib.hl_last_error(self._handle)
        if last.code != result:  # refused before it ran (an argument): no last error of its own
            raise Failure(result, errors.fallback_text(result))
        raise Failure(result, (last.text or b"").decode("utf-8", "replace"), int(last.sys_errno))

    # ---- settings
    def set_timeout(self, seconds: Optional[int]) -> None:
        self._check(self._lib.hl_set_timeouts(self._handle, 0, seconds or 0))

    def set_progress(self, callback: Any) -> None:
        self._lib.hl_set_progress(self._handle, callback if callback is not None else _native.NO_PROGRESS, None)

    def set_trace(self, path: Optional[bytes]) -> None:
        if self._lib.hl_set_trace(self._handle, path) != 0:
            raise Failure(errors.E_PC, "cannot open the trace file (or it is a symbolic link)")

    # ---- the link
    def connect(self) -> None:
        self._check(self._lib.hl_connect(self._handle))

    def is_connected(self) -> bool:
        return bool(self._lib.hl_is_connected(self._handle))

    def cancel(self) -> None:
        self._lib.hl_cancel_call(self._handle)

    def end_bounded(self, seconds: int) -> None:
        """Ends the link, the whole call and any silence bounded; the port is closed whatever happens."""
        self._lib.hl_set_timeouts(self._handle, seconds, seconds)
        self._lib.hl_disconnect(self._handle)

    def free(self) -> None:
        self._lib.hl_free(self._handle)

    # ---- commands
    def list(self, path: bytes, capacity: int) -> tuple[int, list[Listed]]:
        entries = (_native.Entry * capacity)()
        total = self._check(self._lib.hl_list(self._handle, path, entries, capacity, None))
        return total, [
            Listed(bytes(e.name), int(e.attributes), int(e.size),
                   values.entry_datetime(e.year, e.month, e.day, e.hour, e.minute, e.second), bytes(e.raw))
            for e in entries[:min(total, capacity)]
        ]

    def download(self, device_name: bytes, local_path: bytes) -> None:
        self._check(self._lib.hl_download(self._handle, device_name, local_path))

    def upload(self, local_path: bytes, device_name: bytes) -> None:
        self._check(self._lib.hl_upload(self._handle, local_path, device_name))

    def copy(self, source: bytes, target: bytes) -> None:
        self._check(self._lib.hl_copy(self._handle, source, target))

    def rename(self, old: bytes, new: bytes) -> None:
        self._check(self._lib.hl_rename(self._handle, old, new))

    def remove(self, name: bytes) -> None:
        self._check(self._lib.hl_remove(self._handle, name))

    def mkdir(self, name: bytes) -> None:
        self._check(self._lib.hl_mkdir(self._handle, name))

    def rmdir(self, name: bytes) -> None:
        self._check(self._lib.hl_rmdir(self._handle, name))

    def chdir(self, name: bytes) -> None:
        self._check(self._lib.hl_chdir(self._handle, name))

    def format(self, format_type: int, params: Optional[tuple[int, int, int, int]]) -> None:
        four = (ctypes.c_int * 4)(*params) if params is not None else None
        self._check(self._lib.hl_format(self._handle, format_type, four))

    def check_disk(self, mode: int) -> values.DiskCheck:
        check = _native.Check()
        kind = self._check(self._lib.hl_check_disk(self._handle, mode, ctypes.byref(check)))
        return _disk_check(kind, (check.counts[0], check.counts[1]), check.code, check.text)

    def get_clock(self) -> bytes:
        buffer = ctypes.create_string_buffer(values.CLOCK_SIZE)
        self._check(self._lib.hl_get_clock(self._handle, buffer))
        return buffer.raw

    def set_clock(self, clock: bytes) -> None:
        self._check(self._lib.hl_set_clock(self._handle, clock))

    def battery(self) -> int:
        value = ctypes.c_int(0)
        self._check(self._lib.hl_battery(self._handle, ctypes.byref(value)))
        return value.value

    def version(self) -> bytes:
        buffer = ctypes.create_string_buffer(values.VERSION_SIZE)
        self._check(self._lib.hl_device_version(self._handle, buffer))
        return buffer.raw

    def reset(self) -> None:
        self._check(self._lib.hl_reset(self._handle))

    def read_sysfile(self) -> bytes:
        buffer = ctypes.create_string_buffer(values.SYSTEM_FILE_SIZE)
        self._check(self._lib.hl_read_sysfile(self._handle, buffer))
        return buffer.raw

    def write_sysfile(self, data: bytes) -> None:
        self._check(self._lib.hl_write_sysfile(self._handle, data))

    # ---- trees
    def backup(self, local_dir: bytes, device_dir: Optional[bytes], options: _native.SyncOptions,
               report: Any) -> SyncRun:
        return self._sync(self._lib.hl_backup, local_dir, device_dir, options, report)

    def restore(self, local_dir: bytes, device_dir: Optional[bytes], options: _native.SyncOptions,
                report: Any) -> SyncRun:
        return self._sync(self._lib.hl_restore, local_dir, device_dir, options, report)

    def _sync(self, run: _native.Function, local_dir: bytes, device_dir: Optional[bytes],
              options: _native.SyncOptions, report: Any) -> SyncRun:
        summary = _native.SyncSummary()
        result = int(run(self._handle, local_dir, device_dir, ctypes.byref(options), report, None,
                         ctypes.byref(summary)))
        if result < 0:
            last = self._lib.hl_last_error(self._handle)
            sys_errno = int(last.sys_errno) if last.code == result else 0
            raise Failure(result, summary.text.decode("utf-8", "replace") or errors.fallback_text(result), sys_errno)
        return SyncRun(result, summary)


# The Windows DLL keeps one port open per process, and its negotiation on an open port only checks that
# the device there answers: one Link of the process holds it at a time.
_holder_lock = threading.Lock()
_holder: Optional[PortSession] = None


class PortSession:
    """The Windows DLL's 21 calls on a port number. Its own dialog shows progress and offers Cancel.

    Not run on the build machines (they have no Windows Python): kept to the calls as they are.
    """

    def __init__(self, lib: _native.Native, port: int, baud: int) -> None:
        self._lib = lib
        self._port = port
        self._speed_code = values.SPEED_CODES[baud]
        self._mode = 0  # minimised dialog; a positive value bounds the whole call in seconds
        self._connected = False

    def _call(self, function: _native.Function, *args: Any) -> int:
        err = ctypes.c_int(0)
        rc = int(function(None, self._port, self._mode, self._speed_code, *args, ctypes.byref(err)))
        if rc == -1:
            code = errors.from_windows_err(err.value)
            raise Failure(code, errors.fallback_text(code))
        return rc

    def set_timeout(self, seconds: Optional[int]) -> None:
        self._mode = seconds or 0

    def set_progress(self, callback: Any) -> None:
        pass  # the DLL's dialog shows the progress

    def set_trace(self, path: Optional[bytes]) -> None:
        if path is not None:
            raise NotImplementedError("the Windows DLL traces to the file named in HOSTLINK_TRACE only")

    def connect(self) -> None:
        global _holder
        with _holder_lock:
            if _holder is not None and _holder is not self:
                raise Failure(errors.E_BUSY, "another Link of this process holds the DLL's port")
            _holder = self
        try:
            self._call(self._lib.u_nego)
        except BaseException:
            self._let_go()
            raise
        self._connected = True

    def _let_go(self) -> None:
        global _holder
        self._connected = False
        with _holder_lock:
            if _holder is self:
                _holder = None

    def is_connected(self) -> bool:
        return self._connected

    def cancel(self) -> None:
        pass  # only the DLL's dialog can cancel

    def end_bounded(self, seconds: int) -> None:
        self._mode = seconds
        try:
            self._call(self._lib.u_end)
        except Failure:
            pass  # the DLL closes the port whatever the device answered
        finally:
            self._let_go()

    def free(self) -> None:
        self._let_go()

    def list(self, path: bytes, capacity: int) -> tuple[int, list[Listed]]:
        buffer = ctypes.create_string_buffer(capacity * values.DIR_ENTRY_SIZE)
        dir_value = ctypes.c_int(0)
        total = self._call(self._lib.u_dir, path, buffer, len(buffer), ctypes.byref(dir_value))
        rows = []
        for i in range(min(total, capacity)):
            raw = buffer.raw[i * values.DIR_ENTRY_SIZE:(i + 1) * values.DIR_ENTRY_SIZE]
            name, attributes, size, when = values.fields_of_raw_entry(raw)
            rows.append(Listed(name, attributes, size, when, raw))
        return total, rows

    def download(self, device_name: bytes, local_path: bytes) -> None:
        self._call(self._lib.u_download, device_name, local_path)

    def upload(self, local_path: bytes, device_name: bytes) -> None:
        self._call(self._lib.u_upload, local_path, device_name)

    def copy(self, source: bytes, target: bytes) -> None:
        self._call(self._lib.u_copy, source, target)

    def rename(self, old: bytes, new: bytes) -> None:
        self._call(self._lib.u_ren, old, new)

    def remove(self, name: bytes) -> None:
        self._call(self._lib.u_del, name)

    def mkdir(self, name: bytes) -> None:
        self._call(self._lib.u_mkdir, name)

    def rmdir(self, name: bytes) -> None:
        self._call(self._lib.u_rmdir, name)

    def chdir(self, name: bytes) -> None:
        self._call(self._lib.u_chdir, name)

    def format(self, format_type: int, params: Optional[tuple[int, int, int, int]]) -> None:
        if params is None:
            self._call(self._lib.u_stdform, format_type)
        else:
            self._call(self._lib.u_format, *params, format_type)

    def check_disk(self, mode: int) -> values.DiskCheck:
        code = ctypes.c_int(0)
        text = ctypes.create_string_buffer(_native.CHKDSK_TEXT_SIZE)
        counts = (ctypes.c_int * 2)()
        kind = self._call(self._lib.u_chkdsk, mode, ctypes.byref(code), text, counts)
        return _disk_check(kind, (counts[0], counts[1]), code.value, text.value)

    def get_clock(self) -> bytes:
        buffer = ctypes.create_string_buffer(values.CLOCK_SIZE)
        self._call(self._lib.u_gtime, buffer)
        return buffer.raw

    def set_clock(self, clock: bytes) -> None:
        self._call(self._lib.u_stime, clock)

    def battery(self) -> int:
        value = ctypes.c_int(0)
        self._call(self._lib.u_gpower, ctypes.byref(value))
        return value.value

    def version(self) -> bytes:
        buffer = ctypes.create_string_buffer(values.VERSION_SIZE)
        self._call(self._lib.u_ver, buffer)
        return buffer.raw

    def reset(self) -> None:
        self._call(self._lib.u_reset)

    def read_sysfile(self) -> bytes:
        buffer = ctypes.create_string_buffer(values.SYSTEM_FILE_SIZE)
        self._call(self._lib.u_gsysfile, buffer)
        return buffer.raw

    def write_sysfile(self, data: bytes) -> None:
        self._call(self._lib.u_ssysfile, data)

    def backup(self, local_dir: bytes, device_dir: Optional[bytes], options: _native.SyncOptions,
               report: Any) -> SyncRun:
        raise NotImplementedError("tree transfers need the library of Linux or macOS")

    def restore(self, local_dir: bytes, device_dir: Optional[bytes], options: _native.SyncOptions,
                report: Any) -> SyncRun:
        raise NotImplementedError("tree transfers need the library of Linux or macOS")
