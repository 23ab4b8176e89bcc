"""A session with the device: negotiated on entry, ended on exit, one method per command."""

from __future__ import annotations

import ctypes
import datetime as _dt
import os
import re
import signal
import tempfile
import threading
from pathlib import Path
from typing import Callable, Iterable, Union

from . import _native, errors, values
from .values import DEVICE_ENCODING, DIR_ENTRY_SIZE, DiskCheck, Entry

Progress = Callable[[int, int], object]
DevicePath = Union[str, bytes]
LocalPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The listing buffer starts with room for this many entries and grows to the total the device announces.
INITIAL_LISTING_ENTRIES = 64
# The port number that a device path such as "/dev/ttyUSB0" is given.
PATH_PORT = 1
# How long a cleanup waits between cancels for a call to end.
_CANCEL_RETRY_SECONDS = 0.5
_WINDOWS_PORT = re.compile(r"(?i)^COM(\d+)$")

# One call at a time in this process: the progress callback is process-wide in the library.
_call_lock = threading.Lock()
# The library keeps one port open per process, and a negotiation on an open port only checks that
# the device there answers: the Link that holds it, so that another cannot end up on its port.
_holder_lock = threading.Lock()
_holder: Link | None = None


def cancel() -> None:
    """Cancels the call running in this process, if any. Safe from any thread and from a signal handler."""
    lib = _native.loaded()  # no loading here: a signal handler must not wait for the loader's lock
    if lib is None:
        return  # nothing can be running
    if lib.hl_cancel is None:
        raise NotImplementedError("this build of the library has no cancel call (use the dialog's button)")
    lib.hl_cancel()


def set_trace_file(path: LocalPath | None) -> None:
    """Appends a line per wire event of every later call to the file; None turns the trace off."""
    lib = _native.native()
    if lib.hl_set_trace_file is None:
        raise NotImplementedError("this build of the library has no wire trace")
    if path is None:
        lib.hl_set_trace_file(None)
    elif lib.hl_set_trace_file(values.local_path(path)) != 0:
        raise OSError(f"cannot open trace file {path!r} (or the library was built without the wire trace)")


def _message(lib: _native.Native, code: int) -> str:
    if lib.hl_strerror is None:
        return errors.fallback_text(code)
    return lib.hl_strerror(code).decode("ascii", "replace")


class _ProgressRelay:
    """Passes the library's progress on to the caller's callable; one that raises cancels the call."""

    def __init__(self, lib: _native.Native, progress: Progress) -> None:
        self.lib = lib
        self.progress = progress
        self.error: BaseException | None = None
        self.c_function = _native.PROGRESS_FN(self._on_progress)  # kept alive as long as the relay

    def _on_progress(self, _context: int, done: int, total: int, _step: bytes) -> None:
        # Commands without data report 0 of 0; only a transfer's bytes are of interest here.
        if self.error is not None or total <= 0:
            return
        try:
            self.progress(done, total)
        except BaseException as e:  # noqa: B036 - handed back to the caller's thread below
            self.error = e
            self.lib.hl_cancel()


def _run_in_worker(lib: _native.Native, call: Callable[[], int]) -> int:
    """Runs the call on a helper thread so that this (main) thread stays free to run signal handlers."""
    outcome: dict[str, object] = {}
    done = threading.Event()

    def work() -> None:
        try:
            outcome["rc"] = call()
        except BaseException as e:  # noqa: B036
            outcome["error"] = e
        finally:
            done.set()

    threading.Thread(target=work, name="hostlink call", daemon=True).start()
    try:
        done.wait()
    except BaseException:
        # Another signal handler raised: the exchange must end before its caller goes away.
        while not done.is_set():
            lib.hl_cancel()
            try:
                done.wait(_CANCEL_RETRY_SECONDS)
            except BaseException:  # noqa: B036 - already leaving with the first one
                pass
        raise
    if "error" in outcome:
        raise outcome["error"]  # type: ignore[misc]
    return outcome["rc"]  # type: ignore[return-value]


def _run_interruptibly(lib: _native.Native, call: Callable[[], int]) -> tuple[int, Callable[[], None] | None]:
    """Runs the call; Ctrl-C meanwhile cancels it.

    Returns the call's result and, when Ctrl-C was pressed, what delivers it afterwards as it would
    have been delivered (the default handler raises KeyboardInterrupt).
    """
    if lib.hl_cancel is None or threading.current_thread() is not threading.main_thread():
        return call(), None
    previous = signal.getsignal(signal.SIGINT)
    if previous is signal.SIG_IGN or previous is None:  # ignored, or a handler not set from Python: leave it
        return call(), None
    frames = []

    def on_sigint(_signum: int, frame) -> None:
        frames.append(frame)
        lib.hl_cancel()

    signal.signal(signal.SIGINT, on_sigint)
    try:
        rc = _run_in_worker(lib, call)
    finally:
        signal.signal(signal.SIGINT, previous)
    if not frames:
        return rc, None

    def deliver() -> None:
        if callable(previous):
            previous(signal.SIGINT, frames[0])
        else:
            raise KeyboardInterrupt

    return rc, deliver


def _port_of(port: LocalPath | int) -> tuple[int, bytes | None]:
    """The library's port number, and the device path to give it, if any."""
    if isinstance(port, bool):
        raise TypeError("port must be a device path or a port number")
    if isinstance(port, int):
        return port, None
    if os.name == "nt":
        match = _WINDOWS_PORT.match(os.fsdecode(port))
        if not match:
            raise ValueError(f"on Windows the port is a number or COMn, not {port!r}")
        return int(match.group(1)), None
    return PATH_PORT, values.local_path(port)


class Link:
    """The link to the device on one serial port.

    ``with Link("/dev/ttyUSB0") as dev:`` negotiates the link and ends it afterwards. ``port`` is a
    device path, or the library's port number (``n`` of ``/dev/ttyS<n-1>``, or of ``COMn`` on Windows).
    ``speed`` is the baud rate; ``timeout`` bounds every call to that many whole seconds (rounded up;
    None: no overall limit, though the library gives up on a device that stays silent).

    Every method runs one exchange and raises a LinkError subclass when it fails. Device paths take
    "/" or "\\"; relative ones start in the current directory (see chdir). A progress callable gets
    (bytes done, bytes in all) as a transfer advances, on a helper thread; it must not call the Link,
    and if it raises, the transfer is cancelled and its exception raised. Ctrl-C during a call on the
    main thread cancels it (a download keeps the earlier file) and then raises KeyboardInterrupt.
    The Windows DLL shows its own progress dialog instead: there progress callables are not called.
    """

    def __init__(self, port: LocalPath | int, speed: int = 19200, timeout: float | None = None) -> None:
        self._lib = _native.native()
        self._port, self._port_path = _port_of(port)
        self._speed = values.speed_code(speed)
        self._mode = values.display_mode(timeout)
        self._linked = False
        self._shown = port

    def __repr__(self) -> str:
        return f"Link({self._shown!r}, linked={self._linked})"

    # ---------------------------------------------------------------- the session

    def open(self) -> None:
        """Negotiates the link (the port stays open until close). One Link of a process is open at a time."""
        global _holder
        with _holder_lock:
            if _holder is not None and _holder is not self:
                raise errors.LinkBusyError(errors.LINK_BUSY, f"{_holder!r} holds the port", "negotiate")
            _holder = self
        try:
            if self._port_path is not None and self._lib.hl_set_port_path(self._port, self._port_path) != 0:
                raise ValueError(f"unusable port path {self._shown!r}")
            self._call("negotiate", self._lib.u_nego)
        except BaseException:
            self._release()
            raise
        self._linked = True

    def close(self) -> None:
        """Ends the link and closes the port. Does nothing when the link is not open."""
        if not self._linked:
            return
        self._linked = False
        try:
            self._call("end", self._lib.u_end)
        finally:
            self._release()  # the library closes the port whatever the device answered

    def _release(self) -> None:
        global _holder
        with _holder_lock:
            if _holder is self:
                _holder = None

    def __enter__(self) -> Link:
        self.open()
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        try:
            self.close()
        except errors.LinkError:
            if exc_type is None:
                raise  # otherwise the body's own exception says more

    def cancel(self) -> None:
        """Cancels the call running now (from another thread or a signal handler)."""
        if self._lib.hl_cancel is None:
            raise NotImplementedError("this build of the library has no cancel call")
        self._lib.hl_cancel()

    def _call(self, operation: str, function, *args, progress: Progress | None = None) -> int:
        err = ctypes.c_int(0)
        outcome: list[_native.Outcome] = []

        def call() -> int:
            rc = function(None, self._port, self._mode, self._speed, *args, ctypes.byref(err))
            # Per thread in the library: asked here, on the thread that made the call.
            if rc == -1 and self._lib.hl_last_outcome is not None:
                outcome.append(self._lib.hl_last_outcome())
            return rc

        relay = None
        with _call_lock:
            if progress is not None and self._lib.hl_set_progress_callback is not None:
                relay = _ProgressRelay(self._lib, progress)
                self._lib.hl_set_progress_callback(relay.c_function, None)
            try:
                rc, deliver_interrupt = _run_interruptibly(self._lib, call)
            finally:
                if relay is not None:
                    self._lib.hl_set_progress_callback(_native.NO_PROGRESS, None)
        failure: BaseException | None = None
        if rc == -1:
            known = outcome[0] if outcome and outcome[0].err == err.value else None
            failure = errors.error_for(
                err.value, _message(self._lib, err.value), operation,
                from_device=None if known is None else bool(known.from_device),
                cause="" if known is None else (known.cause or b"").decode("ascii", "replace"))
        if relay is not None and relay.error is not None:
            relay.error.__cause__ = failure
            failure = relay.error
        if deliver_interrupt is not None:
            try:
                if failure is not None:
                    raise failure
            finally:
                deliver_interrupt()  # a KeyboardInterrupt keeps the failure as its context
        if failure is not None:
            raise failure
        return rc

    # ---------------------------------------------------------------- files and folders

    def listdir(self, path: DevicePath = "\\") -> list[Entry]:
        """The entries of a directory (or those a wildcard such as "*.TXT" matches)."""
        raw_path = values.device_path(path)
        room = INITIAL_LISTING_ENTRIES
        while True:
            buffer = ctypes.create_string_buffer(room * DIR_ENTRY_SIZE)
            dir_value = ctypes.c_int(0)
            total = self._call(f"list {path!s}", self._lib.u_dir, raw_path, buffer, len(buffer),
                               ctypes.byref(dir_value))
            if total <= room:
                break
            room = total  # the device announced more than fitted: ask again with room for all of them
        data = buffer.raw
        return [Entry.from_bytes(data[i * DIR_ENTRY_SIZE:(i + 1) * DIR_ENTRY_SIZE]) for i in range(total)]

    def download(self, device_path: DevicePath, local_path: LocalPath, progress: Progress | None = None) -> None:
        """Fetches a device file. A failed download leaves an earlier local file as it was."""
        self._call(f"download {device_path!s}", self._lib.u_download, values.device_path(device_path),
                   values.local_path(local_path), progress=progress)

    def upload(self, local_path: LocalPath, device_path: DevicePath | None = None,
               progress: Progress | None = None) -> None:
        """Sends a PC file; by default to its own name in the device's current directory."""
        if device_path is None:
            device_path = os.path.basename(os.fspath(local_path))
        self._call(f"upload {device_path!s}", self._lib.u_upload, values.local_path(local_path),
                   values.device_path(device_path), progress=progress)

    def read_bytes(self, device_path: DevicePath, progress: Progress | None = None) -> bytes:
        """The content of a device file."""
        with tempfile.TemporaryDirectory(prefix="hostlink-") as folder:
            target = Path(folder) / "download"
            self.download(device_path, target, progress)
            return target.read_bytes()

    def write_bytes(self, device_path: DevicePath, data: bytes, progress: Progress | None = None) -> None:
        """Writes a device file with this content."""
        with tempfile.TemporaryDirectory(prefix="hostlink-") as folder:
            source = Path(folder) / "upload"
            source.write_bytes(data)
            self.upload(source, device_path, progress)

    def remove(self, device_path: DevicePath) -> None:
        """Deletes a file."""
        self._call(f"remove {device_path!s}", self._lib.u_del, values.device_path(device_path))

    def rename(self, old: DevicePath, new: DevicePath) -> None:
        """Renames a file or directory."""
        self._call(f"rename {old!s}", self._lib.u_ren, values.device_path(old), values.device_path(new))

    def copy(self, source: DevicePath, target: DevicePath) -> None:
        """Copies a file on the device."""
        self._call(f"copy {source!s}", self._lib.u_copy, values.device_path(source), values.device_path(target))

    def mkdir(self, device_path: DevicePath) -> None:
        self._call(f"mkdir {device_path!s}", self._lib.u_mkdir, values.device_path(device_path))

    def rmdir(self, device_path: DevicePath) -> None:
        self._call(f"rmdir {device_path!s}", self._lib.u_rmdir, values.device_path(device_path))

    def chdir(self, device_path: DevicePath) -> None:
        """Changes the device's current directory (a new link starts in the root)."""
        self._call(f"chdir {device_path!s}", self._lib.u_chdir, values.device_path(device_path))

    # ---------------------------------------------------------------- the device

    def format(self, format_type: int = 1, params: Iterable[int] | None = None) -> None:
        """Formats the device storage: all its files are lost. ``params``: four values passed to the device."""
        if params is None:
            self._call("format", self._lib.u_stdform, format_type)
            return
        four = tuple(params)
        if len(four) != 4:
            raise ValueError(f"format takes four parameters, not {len(four)}")
        self._call("format", self._lib.u_format, *four, format_type)

    def check_disk(self, mode: int = 0) -> DiskCheck:
        """Has the device check its flash; what ``mode`` asks for is the device's business."""
        code = ctypes.c_int(0)
        text = ctypes.create_string_buffer(values.CHKDSK_TEXT_SIZE)
        counts = (ctypes.c_int * 2)()
        rc = self._call("check disk", self._lib.u_chkdsk, mode, ctypes.byref(code), text, counts)
        if rc == 0:
            return DiskCheck(counts=(counts[0], counts[1]))
        return DiskCheck(code=code.value, text=text.value.decode(DEVICE_ENCODING, "replace"))

    def version(self) -> bytes:
        """The device's 8 bytes of version information."""
        buffer = ctypes.create_string_buffer(values.VERSION_SIZE)
        self._call("version", self._lib.u_ver, buffer)
        return buffer.raw

    def battery(self) -> int:
        """The device's battery value (the emulator reports millivolts)."""
        value = ctypes.c_int(0)
        self._call("battery", self._lib.u_gpower, ctypes.byref(value))
        return value.value

    @property
    def clock(self) -> _dt.datetime:
        """The device clock (local time, whole seconds); assign a datetime to set it."""
        buffer = ctypes.create_string_buffer(values.CLOCK_SIZE)
        self._call("get clock", self._lib.u_gtime, buffer)
        return values.clock_from_bytes(buffer.raw)

    @clock.setter
    def clock(self, when: _dt.datetime) -> None:
        self._call("set clock", self._lib.u_stime, values.clock_to_bytes(when))

    def reset(self) -> None:
        """Resets the device."""
        self._call("reset", self._lib.u_reset)

    def read_system_file(self) -> bytes:
        """The device's 512-byte system file."""
        buffer = ctypes.create_string_buffer(values.SYSTEM_FILE_SIZE)
        self._call("read system file", self._lib.u_gsysfile, buffer)
        return buffer.raw

    def write_system_file(self, data: bytes, progress: Progress | None = None) -> None:
        """Replaces the device's system file with exactly 512 bytes."""
        data = bytes(data)
        if len(data) != values.SYSTEM_FILE_SIZE:
            raise ValueError(f"the system file has {values.SYSTEM_FILE_SIZE} bytes, not {len(data)}")
        self._call("write system file", self._lib.u_ssysfile, data, progress=progress)
