"""A link to one device: opened, used, closed; a method per command, and the file API Python users know."""

from __future__ import annotations

import datetime as _dt
import errno as _errno
import glob
import io
import os
import re
import shutil
import signal
import stat as _stat
import sys
import tempfile
import threading
import time
import warnings
import weakref
from types import FrameType, TracebackType
from typing import Any, BinaryIO, Callable, Iterator, Optional, TypeVar, Union, overload

from . import _emulator, _native, _session, errors, names, tree, values
from .errors import PortNotOpenError
from .values import Attributes, DevicePath, DiskCheck, Entry, LocalPath, Progress

T = TypeVar("T")

# Room for this many entries: a folder of a few hundred is listed in one call; a larger one is asked for
# again with room for the total the device announced.
LISTING_CAPACITY = 512
# close(): how long a running call gets to end after its cancel, and how long the end command may take.
CLOSE_CANCEL_SECONDS = 3
CLOSE_END_SECONDS = 2
# How often close() repeats its cancel, and how often a call interrupted by a signal handler that raised.
CANCEL_RETRY_SECONDS = 0.5
# The device takes no file of 2 GiB or more (its size field is 32-bit signed).
MAX_FILE_SIZE = 2**31 - 1

_WINDOWS_PORT = re.compile(r"(?i)^COM(\d+)$")
_SEPARATORS = ("/", "\\")
_WILDCARDS = ("*", "?")
# The device's current folder, listed: a relative path's parent when it has none.
_CURRENT_FOLDER = "*.*"
# A folder's entries for itself and its parent, which some devices list: never a name of its own.
_SELF_AND_PARENT = (b".", b"..")


class _LinkTimeout:
    """The default of every call's timeout: the Link's own."""

    def __repr__(self) -> str:
        return "LINK_TIMEOUT"


LINK_TIMEOUT = _LinkTimeout()
Timeout = Union[float, None, _LinkTimeout]

_default_trace: Optional[bytes] = None


def set_trace_file(path: Optional[LocalPath]) -> None:
    """Every Link opened after this appends a trace of its exchanges to the file; None: no trace.

    (HOSTLINK_TRACE, where set, gives every link a trace too.) A Link's own ``trace=`` comes first.
    """
    global _default_trace
    _default_trace = None if path is None else values.local_path(path)


def cancel() -> None:
    """Cancels every call running in this process. Safe from any thread and from a signal handler."""
    if _native.IS_WINDOWS:
        raise NotImplementedError("the Windows DLL is cancelled from its dialog")
    lib = _native.loaded()  # no loading here: a signal handler must not wait for the loader's lock
    if lib is not None:
        lib.hl_cancel()


# --------------------------------------------------------------------------- calls and callbacks

class _CallbackGuard:
    """Runs the caller's callables during a call: the first that raises cancels the call, and its exception
    is raised when the call has ended."""

    def __init__(self) -> None:
        self.cancel: Callable[[], None] = lambda: None  # the running call's, once it runs
        self.error: Optional[BaseException] = None

    def run(self, function: Callable[..., object], *args: Any) -> bool:
        """False once a callable has raised."""
        if self.error is not None:
            return False
        try:
            function(*args)
        except BaseException as e:  # noqa: B036 - handed back to the caller's thread
            self.error = e
            self.cancel()
            return False
        return True


def _progress_function(guard: _CallbackGuard, progress: Progress) -> Any:
    def on_progress(_context: object, done: int, total: int, _step: bytes) -> None:
        if total > 0:  # commands without data report 0 of 0; only a transfer's bytes are of interest
            guard.run(progress, done, total)

    return _native.PROGRESS_FN(on_progress)


def _run_in_worker(cancel: Callable[[], None], call: Callable[[], T], acting: set[int]) -> T:
    """Runs the call on a helper thread so that this (main) thread stays free to run signal handlers."""
    outcome: list[T] = []
    error: list[BaseException] = []
    done = threading.Event()

    def work() -> None:
        acting.add(threading.get_ident())
        try:
            outcome.append(call())
        except BaseException as e:  # noqa: B036
            error.append(e)
        finally:
            acting.discard(threading.get_ident())
            done.set()

    threading.Thread(target=work, name="hostlink call", daemon=True).start()
    try:
        done.wait()
    except BaseException:
        # A signal handler raised: the exchange must end before its caller goes away.
        while not done.is_set():
            cancel()
            try:
                done.wait(CANCEL_RETRY_SECONDS)
            except BaseException:  # noqa: B036 - already leaving with the first one
                pass
        raise
    if error:
        raise error[0]
    return outcome[0]


def _run_interruptibly(cancel: Callable[[], None], call: Callable[[], T],
                       acting: set[int]) -> tuple[T, Optional[Callable[[], None]]]:
    """Runs the call; Ctrl-C meanwhile cancels it.

    Returns the call's result and, when Ctrl-C was pressed, what delivers it afterwards as it would have
    been delivered (the default handler raises KeyboardInterrupt).
    """
    if threading.current_thread() is not threading.main_thread():
        return call(), None
    previous = signal.getsignal(signal.SIGINT)
    if previous is signal.SIG_IGN or previous is None:  # ignored, or a handler not set from Python: leave it
        return call(), None
    frames: list[Optional[FrameType]] = []

    def on_sigint(_signum: int, frame: Optional[FrameType]) -> None:
        frames.append(frame)
        cancel()

    signal.signal(signal.SIGINT, on_sigint)
    try:
        result = _run_in_worker(cancel, call, acting)
    finally:
        signal.signal(signal.SIGINT, previous)
    if not frames:
        return result, None

    def deliver() -> None:
        if callable(previous):
            previous(signal.SIGINT, frames[0])
        else:
            raise KeyboardInterrupt

    return result, deliver


# --------------------------------------------------------------------------- ports and paths

def _checked_port(port: object) -> Union[bytes, int]:
    """A device path (str, bytes, os.PathLike; on Windows COMn) or a port number 1..255."""
    if isinstance(port, (str, bytes, os.PathLike)):
        if _native.IS_WINDOWS:
            match = _WINDOWS_PORT.match(os.fsdecode(port))
            if not match:
                raise ValueError(f"on Windows the port is a number or COMn, not {port!r}")
            return values.integer(int(match.group(1)), "port number", *values.PORT_NUMBERS)
        return values.local_path(port)
    return values.integer(port, "port number", *values.PORT_NUMBERS)


def _numbered_port_path(number: int) -> bytes:
    """The device of port n: /dev/ttyS<n-1> on Linux, the n-th /dev/cu.* in name order on macOS."""
    if sys.platform == "darwin":
        ports = sorted(glob.glob("/dev/cu.*"))
        if number > len(ports):
            raise PortNotOpenError(number, f"no port {number}: there are {len(ports)} /dev/cu.* devices")
        return os.fsencode(ports[number - 1])
    return os.fsencode(f"/dev/ttyS{number - 1}")


def _local_form(path: DevicePath) -> str:
    """A device path as text with '/' between folders (a local name never has '\\' but between folders)."""
    text = names.to_local(path) if isinstance(path, bytes) else path
    return text.replace("\\", "/")


def _join(folder: str, name: str) -> str:
    if not folder:
        return name
    return folder + name if folder.endswith("/") else f"{folder}/{name}"


def _split(path: str) -> tuple[str, str]:
    """Parent and last name of a path in local form ("/A/B" -> "/A", "B"; "B" -> "", "B")."""
    trimmed = path.rstrip("/") or path
    parent, _, name = trimmed.rpartition("/")
    if not parent and trimmed.startswith("/"):
        parent = "/"
    return parent, name


def _ascii_folded(name: str) -> str:
    """The device matches names without regard to ASCII case; other characters stay as they are."""
    return "".join(c.upper() if c.isascii() else c for c in name)


def _local_error(number: int, path: object, text: str = "") -> OSError:
    """The built-in OSError subclass for an errno (FileNotFoundError for ENOENT ...)."""
    return OSError(number, text or os.strerror(number), path)


def _check_download_target(local: bytes, shown: object) -> None:
    """What a download would find wrong with its target, found before anything is sent."""
    if os.path.isdir(local):
        raise _local_error(_errno.EISDIR, shown)
    if os.path.lexists(local):
        try:
            st = os.stat(local)
        except OSError as e:
            raise _local_error(e.errno or _errno.EIO, shown, e.strerror) from None
        if not _stat.S_ISREG(st.st_mode):
            raise _local_error(_errno.EINVAL, shown, "not a regular file")
        # A read-only file is not replaced, not even by root (the library's rule, as Windows has it).
        if not st.st_mode & 0o222 or not os.access(local, os.W_OK):
            raise _local_error(_errno.EACCES, shown)
    folder = os.path.dirname(local) or b"."
    try:
        mode = os.stat(folder).st_mode
    except OSError as e:
        raise _local_error(e.errno or _errno.EIO, shown, e.strerror) from None
    if not _stat.S_ISDIR(mode):
        raise _local_error(_errno.ENOTDIR, shown)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise _local_error(_errno.EACCES, shown)


def _check_upload_source(local: bytes, shown: object) -> None:
    """What an upload would find wrong with its source, found before anything is sent."""
    try:
        st = os.stat(local)
        if _stat.S_ISREG(st.st_mode):
            with open(local, "rb"):
                pass
    except OSError as e:
        raise _local_error(e.errno or _errno.EIO, shown, e.strerror) from None
    if _stat.S_ISDIR(st.st_mode):
        raise _local_error(_errno.EISDIR, shown)
    if not _stat.S_ISREG(st.st_mode):
        raise _local_error(_errno.EINVAL, shown, "not a regular file")
    if st.st_size > MAX_FILE_SIZE:
        raise _local_error(_errno.EFBIG, shown, "the device takes no file of 2 GiB or more")


def _release_session(session: _session.Session) -> None:
    """Ends a link within a few seconds whatever the device does, and frees it."""
    try:
        session.end_bounded(CLOSE_END_SECONDS)
    finally:
        session.free()


def _release_forgotten_session(session: _session.Session, lock: threading.Lock,
                               emulated: Optional[_emulator.EmulatedDevice]) -> None:
    """For a Link that goes (or the interpreter's exit) while open: a call still running on another
    thread is cancelled first; one that does not end keeps its link (and its emulated device), which is
    never freed under it."""
    session.cancel()
    if lock.acquire(timeout=CLOSE_CANCEL_SECONDS):
        try:
            _release_session(session)
            if emulated is not None:
                emulated.stop()
        finally:
            lock.release()


# --------------------------------------------------------------------------- files

class _DownloadedFile(io.BufferedReader):
    """A device file read from its downloaded copy; the copy goes with the file object."""

    def __init__(self, path: str, folder: str) -> None:
        super().__init__(io.FileIO(path, "r"))
        self._folder = folder

    def close(self) -> None:
        try:
            super().close()
        finally:
            shutil.rmtree(self._folder, ignore_errors=True)


class _UploadFile(io.BufferedWriter):
    """Data for a device file, written to a local copy and sent whole by close().

    Only close() (or a ``with`` block that ends normally) sends it. A ``with`` block left by an exception,
    or a file object collected unclosed (with a ResourceWarning, as Python's own files give), sends nothing:
    the device keeps the file it had, and the copy goes. An upload that fails keeps the copy (see
    _keep_copy), unless the caller holds the data itself.
    """

    def __init__(self, link: Link, device_path: DevicePath, folder: str, progress: Optional[Progress],
                 timeout: Timeout, keep_failed: bool) -> None:
        self._copy = os.path.join(folder, "upload")
        super().__init__(io.FileIO(self._copy, "w"))
        self._link = link
        self._device_path = device_path
        self._folder = folder
        self._progress = progress
        self._timeout = timeout
        self._keep_failed = keep_failed

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        if exc_type is None:
            self.close()
        else:
            self._discard()

    def __del__(self) -> None:
        try:
            forgotten = not self.closed
        except ValueError:  # never made (its copy could not be created): nothing to send
            return
        if forgotten:
            warnings.warn(f"unclosed file for the device {self._device_path!r}: its data is discarded, "
                          "nothing was sent", ResourceWarning, source=self)
            self._discard()

    def _discard(self) -> None:
        if self.closed:
            return
        try:
            super().close()
        finally:
            self._remove_copy()

    def close(self) -> None:
        if self.closed:
            return
        try:
            super().close()
        except BaseException:
            self._remove_copy()  # not whole: nothing to send or keep
            raise
        try:
            self._link.upload(self._copy, self._device_path, self._progress, timeout=self._timeout)
        except BaseException as e:
            if self._keep_failed:
                _keep_copy(e, self._copy)
            else:
                self._remove_copy()
            raise
        self._remove_copy()

    def _remove_copy(self) -> None:
        shutil.rmtree(self._folder, ignore_errors=True)


def _keep_copy(error: BaseException, copy: str) -> None:
    """What was written to a file whose upload failed stays in its local copy, which the exception names
    (``kept_copy``) for upload() to send again; the user must not lose it."""
    setattr(error, "kept_copy", copy)  # any exception: a lost line, a cancel, a progress callable's own
    if sys.version_info >= (3, 11):
        error.add_note(f"what was written is kept in {copy}")


class ScandirIterator(Iterator[Entry]):
    """The entries of a listing (all read in one call), usable in a ``with`` block as os.scandir's."""

    def __init__(self, entries: list[Entry]) -> None:
        self._entries = iter(entries)

    def __iter__(self) -> ScandirIterator:
        return self

    def __next__(self) -> Entry:
        return next(self._entries)

    def __enter__(self) -> ScandirIterator:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self._entries = iter(())


# --------------------------------------------------------------------------- the link

class Link:
    """The link to one device on one serial port, as pySerial's Serial is to a port.

    ``Link(port)`` opens nothing; ``open()`` (or entering a ``with`` block) opens the port and negotiates,
    ``close()`` (or leaving the block, also by an exception) ends the link and lets the port go. ``port`` is
    a device path such as "/dev/ttyUSB0" (on Windows "COMn") or a port number (``n`` of /dev/ttyS<n-1>);
    ``speed`` the baud rate; ``timeout`` the longest the device may stay silent during a call, in whole
    seconds (rounded up; None: the protocol's own limits, a minute for the hello and five for an answer),
    so a transfer of any size works with a small timeout. Each method that talks to the device also takes
    its own ``timeout=``. ``trace``: a file every exchange of this link is appended to.

    Several Links may be open at once, on several ports, from one or several threads; the calls on one
    Link run one after the other. A call on a Link that is not open raises PortNotOpenError and sends
    nothing. A progress callable gets (bytes done, bytes in all) on the thread that runs the call; if it
    raises, the transfer is cancelled and its exception raised; it may call cancel() but no other method
    of its Link (RuntimeError). Ctrl-C during a call on the main thread cancels it (a download keeps the
    earlier file) and then raises KeyboardInterrupt.

    Device paths are str, '/' or '\\' between folders, converted by the library's rules (README, "Names"),
    or bytes, the device's own. Dates are naive datetimes in the device's local time.

    The port "emulator" is the device emulator, served inside this process while the Link is open (see
    ``Link.emulator()``).
    """

    def __init__(self, port: Union[LocalPath, int], speed: int = values.DEFAULT_SPEED,
                 timeout: Optional[float] = None, *, trace: Optional[LocalPath] = None) -> None:
        self._port_given = port
        self._emulated: Optional[_emulator.EmulatedDevice] = None
        if _emulator.is_emulator_port(port):
            if _native.IS_WINDOWS:
                raise NotImplementedError("the emulator is not offered on Windows")
            self._emulated = _emulator.EmulatedDevice(None)
            self._port: Union[bytes, int] = b""  # the emulator's terminal, known once it serves
        else:
            self._port = _checked_port(port)
        self._speed = values.speed(speed)
        self._timeout = values.timeout(timeout)
        self._trace = None if trace is None else values.local_path(trace)
        self._lock = threading.Lock()
        # The threads acting for the running call: the caller's and its helper, which runs the callables.
        self._acting: set[int] = set()
        self._session: Optional[_session.Session] = None
        self._release: Optional[weakref.finalize] = None
        self._wanted_open = False
        self._close_pending = False

    @classmethod
    def emulator(cls, folder: Optional[LocalPath] = None, speed: int = values.DEFAULT_SPEED,
                 timeout: Optional[float] = None, *, trace: Optional[LocalPath] = None) -> Link:
        """A Link to the device emulator, for trying and testing without a device (as pySerial's loop://).

        The emulated device runs inside this process from open() to close(), on a pseudo-terminal. It is
        kept in ``folder`` as ``hostlink --emulator=DIR`` keeps it: its files in ``folder/flash`` (the
        sample files on first use), its clock and system file beside them; one program at a time serves a
        folder. By default a temporary folder, seeded so, that lasts as long as the Link (a Link opened
        again finds what was put there). Same as ``Link("emulator")``; not on Windows.
        """
        link = cls(_emulator.PORT_NAME, speed, timeout, trace=trace)
        if folder is not None:
            link._emulated = _emulator.EmulatedDevice(values.local_path(folder))
        return link

    def __repr__(self) -> str:
        return f"Link({self._port_given!r}, speed={self._speed}, open={self.is_open})"

    @property
    def port(self) -> Union[LocalPath, int]:
        """The port as given."""
        return self._port_given

    @property
    def speed(self) -> int:
        return self._speed

    @property
    def timeout(self) -> Optional[int]:
        """The silence each call allows, in seconds (None: the protocol's own limits)."""
        return self._timeout

    @property
    def is_open(self) -> bool:
        """True from open() to close(), unless the line was lost meanwhile (then open() again)."""
        session = self._session
        return self._wanted_open and session is not None and session.is_connected()

    # ------------------------------------------------------------------ the session

    @overload
    def open(self, *, timeout: Timeout = ...) -> None: ...

    @overload
    def open(self, path: DevicePath, mode: str = ..., *, progress: Optional[Progress] = ...,
             timeout: Timeout = ...) -> BinaryIO: ...

    def open(self, path: Optional[DevicePath] = None, mode: str = "rb", *, progress: Optional[Progress] = None,
             timeout: Timeout = LINK_TIMEOUT) -> Optional[BinaryIO]:
        """``open()``: opens the port and negotiates (RuntimeError when the Link is open already).

        ``open(path, "rb")`` or ``open(path, "wb")``: a device file as a file object, over a whole-file
        transfer. "rb" downloads the file now into a temporary copy, which the file object reads and
        removes at close. "wb" writes to a temporary copy, sent to the device by close() or at the end of
        a ``with`` block. Leaving the block by an exception, or dropping the file object unclosed (a
        ResourceWarning), sends nothing: the device keeps its file. When the upload fails the copy is
        kept: the exception's ``kept_copy`` is its path, for upload() to send again.
        """
        if path is not None:
            return self._open_file(path, mode, progress=progress, timeout=timeout)
        if progress is not None or mode != "rb":
            raise TypeError("opening the link takes no mode and no progress")
        self._open_link(timeout)
        return None

    def _open_link(self, timeout: Timeout) -> None:
        seconds = self._seconds(timeout)
        self._refuse_reentry()
        with self._lock:
            if self.is_open:
                raise RuntimeError(f"{self!r} is open already")
            if self._session is None:
                try:
                    self._session = self._new_session()
                except BaseException:
                    if self._emulated is not None:
                        self._emulated.stop()
                    raise
                self._release = weakref.finalize(self, _release_forgotten_session, self._session, self._lock,
                                                 self._emulated)
            try:
                self._execute(self._session, "open", lambda s: s.connect(), seconds, filename=self._port_given)
            except BaseException:
                self._drop_session()
                raise
            self._wanted_open = True
            self._close_pending = False

    def _new_session(self) -> _session.Session:
        lib = _native.native()
        try:
            if _native.IS_WINDOWS:
                assert isinstance(self._port, int)
                return _session.PortSession(lib, self._port, self._speed)
            if self._emulated is not None:
                self._port = self._emulated.start()
            path = self._port if isinstance(self._port, bytes) else _numbered_port_path(self._port)
            made = _session.HandleSession(lib, path, self._speed)
            trace = self._trace if self._trace is not None else _default_trace
            if trace is not None:
                try:
                    made.set_trace(trace)
                except _session.Failure:
                    _release_session(made)
                    raise
            return made
        except _session.Failure as f:
            raise errors.error_for(f.code, f.text, f.sys_errno, operation="open", filename=self._port_given) from None

    def close(self) -> None:
        """Ends the link and lets the port go, within a few seconds even when the device has gone.

        A call running on another thread is cancelled first; one that still has not ended after a few
        seconds is left to end the link itself. From a progress callable, close() cancels the running call,
        which closes the link as it ends. Closing a Link that is not open does nothing.
        """
        self._wanted_open = False
        session = self._session
        if session is None:
            return
        if threading.get_ident() in self._acting:
            self._close_pending = True
            session.cancel()
            return
        if not self._lock.acquire(blocking=False):
            self._close_pending = True
            deadline = time.monotonic() + CLOSE_CANCEL_SECONDS
            while True:
                session.cancel()
                if self._lock.acquire(timeout=CANCEL_RETRY_SECONDS):
                    break
                if time.monotonic() >= deadline:
                    return  # let go: the running call ends the link as it ends
        try:
            self._drop_session()
        finally:
            self._lock.release()

    def _drop_session(self) -> None:
        """With the lock held: ends the link and frees it."""
        release, self._release, session, self._session = self._release, None, self._session, None
        self._close_pending = False
        if release is not None:
            release.detach()
        if session is not None:
            _release_session(session)
        if self._emulated is not None:
            self._emulated.stop()

    def __enter__(self) -> Link:
        self.open()
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        try:
            self.close()
        except Exception:
            if exc_type is None:
                raise  # otherwise the body's own exception says more

    def cancel(self) -> None:
        """Cancels the call running on this Link (from another thread, a progress callable or a signal
        handler); it raises LinkCancelledError. Harmless when nothing runs."""
        session = self._session
        if session is None:
            return
        if _native.IS_WINDOWS:
            raise NotImplementedError("the Windows DLL is cancelled from its dialog")
        session.cancel()

    # ------------------------------------------------------------------ running a call

    def _seconds(self, timeout: Timeout) -> Optional[int]:
        return self._timeout if isinstance(timeout, _LinkTimeout) else values.timeout(timeout)

    def _refuse_reentry(self) -> None:
        if threading.get_ident() in self._acting:
            raise RuntimeError("a Link cannot be called from a callable of its own running call (cancel() can)")

    def _call(self, operation: str, action: Callable[[_session.Session], T], seconds: Optional[int], *,
              progress: Optional[Progress] = None, guard: Optional[_CallbackGuard] = None,
              filename: object = None, filename2: object = None, local_path: object = None) -> T:
        self._refuse_reentry()
        with self._lock:
            try:
                session = self._session
                if not self._wanted_open or session is None:
                    raise PortNotOpenError(self._port_given, "the link is not open", operation=operation)
                if not session.is_connected():
                    raise PortNotOpenError(self._port_given, "the line was lost: open the link again",
                                           operation=operation)
                return self._execute(session, operation, action, seconds, progress=progress, guard=guard,
                                     filename=filename, filename2=filename2, local_path=local_path)
            finally:
                if self._close_pending:
                    self._drop_session()

    def _execute(self, session: _session.Session, operation: str, action: Callable[[_session.Session], T],
                 seconds: Optional[int], *, progress: Optional[Progress] = None,
                 guard: Optional[_CallbackGuard] = None, filename: object = None, filename2: object = None,
                 local_path: object = None) -> T:
        """Runs one call with the lock held: its time-out, its callables, Ctrl-C, its exception.

        ``guard`` runs the callables the action itself hands the library (a tree's report), if any.
        """
        if guard is None:
            guard = _CallbackGuard()
        guard.cancel = session.cancel
        session.set_timeout(seconds)
        progress_function = _progress_function(guard, progress) if progress is not None else None

        def attempt() -> tuple[Optional[T], Optional[_session.Failure]]:
            try:
                return action(session), None
            except _session.Failure as f:
                return None, f

        me = threading.get_ident()
        self._acting.add(me)
        if progress_function is not None:
            session.set_progress(progress_function)
        try:
            if _native.IS_WINDOWS:
                (result, failure), deliver = attempt(), None
            else:
                (result, failure), deliver = _run_interruptibly(session.cancel, attempt, self._acting)
        finally:
            if progress_function is not None:
                session.set_progress(None)
            self._acting.discard(me)
        error: Optional[errors.LinkError] = None
        if failure is not None:
            error = errors.error_for(failure.code, failure.text, failure.sys_errno, operation=operation,
                                     filename=filename, filename2=filename2, local_path=local_path)
        if guard.error is not None:
            raise guard.error from error
        if deliver is not None:
            try:
                if error is not None:
                    raise error
            finally:
                deliver()  # a KeyboardInterrupt keeps the failure as its context
        if error is not None:
            raise error
        return result  # type: ignore[return-value]

    def _device(self, path: object) -> tuple[DevicePath, bytes]:
        """A device path as given (for messages) and as the device's bytes; refused before anything is sent."""
        given = values.device_path(path)
        return given, names.device_bytes(given)

    # ------------------------------------------------------------------ listings

    def _list(self, raw: bytes, shown: DevicePath, seconds: Optional[int]) -> list[_session.Listed]:
        def list_all(session: _session.Session) -> list[_session.Listed]:
            capacity = LISTING_CAPACITY
            while True:
                total, rows = session.list(raw, capacity)
                if total <= capacity:
                    return rows
                capacity = total  # more than fitted: ask again with room for all of them

        return self._call(f"list {_local_form(shown)}", list_all, seconds, filename=shown)

    def scandir(self, path: DevicePath = "/", *, timeout: Timeout = LINK_TIMEOUT) -> ScandirIterator:
        """The entries of a folder (or the file, or those a pattern such as "LOGS/*.TXT" matches), without
        "." and "..", as os.scandir."""
        seconds = self._seconds(timeout)
        given, raw = self._device(path)
        rows = self._list(raw, given, seconds)
        local = _local_form(given)
        parent, last = _split(local)
        if any(w in last for w in _WILDCARDS):
            folder = parent
        elif (len(rows) == 1 and not rows[0].attributes & Attributes.DIRECTORY
              and _ascii_folded(names.to_local(rows[0].name)) == _ascii_folded(last)):
            # A file's path lists the file itself. (A folder whose one entry is a file of its own name
            # is read the same way: the device's answer cannot tell them apart.)
            only = rows[0]
            return ScandirIterator([self._entry(only, parent, path_of_file=local)])
        else:
            folder = local
        return ScandirIterator([self._entry(row, folder) for row in rows if row.name not in _SELF_AND_PARENT])

    @staticmethod
    def _entry(row: _session.Listed, folder: str, path_of_file: Optional[str] = None) -> Entry:
        name = names.to_local(row.name)
        return Entry(name=name, path=path_of_file if path_of_file is not None else _join(folder, name),
                     size=row.size, datetime=row.datetime, attributes=Attributes(row.attributes),
                     device_name=row.name, raw=row.raw)

    def listdir(self, path: DevicePath = "/", *, timeout: Timeout = LINK_TIMEOUT) -> list[str]:
        """The names in a folder (or those a pattern such as "*.TXT" matches), as os.listdir."""
        return [entry.name for entry in self.scandir(path, timeout=timeout)]

    def stat(self, path: DevicePath, *, timeout: Timeout = LINK_TIMEOUT) -> Entry:
        """The entry of a file or folder, from its folder's listing; FileNotFoundError when it has none.

        The root has no entry of its own: its Entry is a folder without a date.
        """
        seconds = self._seconds(timeout)
        given, _ = self._device(path)
        local = _local_form(given)
        parent, name = _split(local)
        if not name:
            return Entry(name="", path=local, size=0, datetime=None, attributes=Attributes.DIRECTORY)
        if any(w in name for w in _WILDCARDS):
            raise ValueError(f"stat takes a name, not a pattern: {local!r}")
        listed_folder = parent or _CURRENT_FOLDER
        rows = self._list(names.device_bytes(listed_folder), listed_folder, seconds)
        entries = [self._entry(row, parent) for row in rows]
        for candidate in (name, _ascii_folded(name)):
            for entry in entries:
                if (entry.name if candidate is name else _ascii_folded(entry.name)) == candidate:
                    return Entry(entry.name, local, entry.size, entry.datetime, entry.attributes,
                                 entry.device_name, entry.raw)
        raise _local_error(_errno.ENOENT, given, "no such file or folder on the device")

    def walk(self, top: DevicePath = "/", topdown: bool = True,
             onerror: Optional[Callable[[errors.LinkError], object]] = None, *,
             timeout: Timeout = LINK_TIMEOUT) -> Iterator[tuple[str, list[str], list[str]]]:
        """(folder, folder names, file names) for top and every folder below it, as os.walk.

        With topdown, the folder names may be pruned in place. A folder the device refuses to list goes to
        onerror (or is skipped); a failure of the link itself (lost line, time-out, cancel) is raised.
        """
        seconds = self._seconds(timeout)
        folder = _local_form(values.device_path(top))
        try:
            entries = list(self.scandir(folder, timeout=seconds))
        except errors.DeviceError as e:
            if onerror is not None:
                onerror(e)
            return
        folders = [e.name for e in entries if e.is_dir()]
        files = [e.name for e in entries if not e.is_dir()]
        if topdown:
            yield folder, folders, files
        for name in folders:
            yield from self.walk(_join(folder, name), topdown, onerror, timeout=seconds)
        if not topdown:
            yield folder, folders, files

    # ------------------------------------------------------------------ files

    def download(self, device_path: DevicePath, local_path: LocalPath, progress: Optional[Progress] = None, *,
                 timeout: Timeout = LINK_TIMEOUT) -> None:
        """Fetches a device file. A failed download leaves an earlier local file as it was; a target that
        cannot be written raises the built-in OSError subclass (FileNotFoundError ...) before anything is
        sent; a disk that fills raises LinkError with its errno (ENOSPC)."""
        seconds = self._seconds(timeout)
        given, raw = self._device(device_path)
        local = values.local_path(local_path)
        callback = values.progress(progress)
        _check_download_target(local, local_path)
        self._call(f"download {_local_form(given)}", lambda s: s.download(raw, local), seconds,
                   progress=callback, filename=given, local_path=local_path)

    def upload(self, local_path: LocalPath, device_path: Optional[DevicePath] = None,
               progress: Optional[Progress] = None, *, timeout: Timeout = LINK_TIMEOUT) -> None:
        """Sends a file of this computer, by default to its own name in the device's current folder. A
        source that cannot be read raises the built-in OSError subclass before anything is sent."""
        seconds = self._seconds(timeout)
        local = values.local_path(local_path)
        if device_path is None:
            device_path = os.path.basename(os.fsdecode(local))
        given, raw = self._device(device_path)
        callback = values.progress(progress)
        _check_upload_source(local, local_path)
        self._call(f"upload {_local_form(given)}", lambda s: s.upload(local, raw), seconds,
                   progress=callback, filename=given, local_path=local_path)

    def read_bytes(self, device_path: DevicePath, progress: Optional[Progress] = None, *,
                   timeout: Timeout = LINK_TIMEOUT) -> bytes:
        """The content of a device file."""
        with self._open_file(device_path, "rb", progress=progress, timeout=timeout) as f:
            return f.read()

    def write_bytes(self, device_path: DevicePath, data: bytes, progress: Optional[Progress] = None, *,
                    timeout: Timeout = LINK_TIMEOUT) -> None:
        """Writes a device file with this content (any bytes-like object)."""
        content = memoryview(data)
        # The caller holds the data: a failed upload keeps no copy of it.
        with self._open_file(device_path, "wb", progress=progress, timeout=timeout, keep_failed=False) as f:
            f.write(content)

    def _open_file(self, device_path: DevicePath, mode: str, *, progress: Optional[Progress],
                   timeout: Timeout, keep_failed: bool = True) -> BinaryIO:
        if mode not in ("rb", "wb"):
            raise ValueError(f"mode must be 'rb' or 'wb', not {mode!r}")
        self._seconds(timeout)
        given, _ = self._device(device_path)
        callback = values.progress(progress)
        if not self.is_open:
            raise PortNotOpenError(self._port_given, "the link is not open", operation=f"open {given!r}")
        folder = tempfile.mkdtemp(prefix="hostlink-")
        try:
            if mode == "wb":
                return _UploadFile(self, given, folder, callback, timeout, keep_failed)
            copy = os.path.join(folder, "download")
            self.download(given, copy, callback, timeout=timeout)
            return _DownloadedFile(copy, folder)
        except BaseException:
            shutil.rmtree(folder, ignore_errors=True)
            raise

    def remove(self, device_path: DevicePath, *, timeout: Timeout = LINK_TIMEOUT) -> None:
        """Deletes a file."""
        seconds = self._seconds(timeout)
        given, raw = self._device(device_path)
        self._call(f"remove {_local_form(given)}", lambda s: s.remove(raw), seconds, filename=given)

    def rename(self, old: DevicePath, new: DevicePath, *, timeout: Timeout = LINK_TIMEOUT) -> None:
        """Renames a file or folder."""
        self._on_two_names("rename", lambda s, a, b: s.rename(a, b), old, new, timeout)

    def copy(self, source: DevicePath, target: DevicePath, *, timeout: Timeout = LINK_TIMEOUT) -> None:
        """Copies a file on the device."""
        self._on_two_names("copy", lambda s, a, b: s.copy(a, b), source, target, timeout)

    def _on_two_names(self, verb: str, act: Callable[[_session.Session, bytes, bytes], None],
                      first: DevicePath, second: DevicePath, timeout: Timeout) -> None:
        """A call on two device names, both checked before anything is sent; errors name both."""
        seconds = self._seconds(timeout)
        first_given, first_raw = self._device(first)
        second_given, second_raw = self._device(second)
        self._call(f"{verb} {_local_form(first_given)}", lambda s: act(s, first_raw, second_raw), seconds,
                   filename=first_given, filename2=second_given)

    def mkdir(self, device_path: DevicePath, *, timeout: Timeout = LINK_TIMEOUT) -> None:
        seconds = self._seconds(timeout)
        given, raw = self._device(device_path)
        self._call(f"mkdir {_local_form(given)}", lambda s: s.mkdir(raw), seconds, filename=given)

    def rmdir(self, device_path: DevicePath, *, timeout: Timeout = LINK_TIMEOUT) -> None:
        seconds = self._seconds(timeout)
        given, raw = self._device(device_path)
        self._call(f"rmdir {_local_form(given)}", lambda s: s.rmdir(raw), seconds, filename=given)

    def chdir(self, device_path: DevicePath, *, timeout: Timeout = LINK_TIMEOUT) -> None:
        """Changes the device's current folder (a new link starts in the root)."""
        seconds = self._seconds(timeout)
        given, raw = self._device(device_path)
        self._call(f"chdir {_local_form(given)}", lambda s: s.chdir(raw), seconds, filename=given)

    # ------------------------------------------------------------------ trees

    def download_tree(self, device_dir: DevicePath, local_dir: LocalPath, *, dry_run: bool = False,
                      delete: bool = False, verbose: bool = False,
                      callback: Optional[Callable[[tree.SyncItem], object]] = None,
                      progress: Optional[Progress] = None, timeout: Timeout = LINK_TIMEOUT) -> tree.SyncSummary:
        """Copies a device folder ("/": the whole device) into a local folder, as the command line's backup.

        Only what is new or changed since the last run is fetched; what the device no longer has is kept
        (delete=True removes it); dry_run reports what would be done and changes nothing; verbose reports
        unchanged files too. ``callback`` gets one SyncItem per action; ``progress`` (bytes done, bytes in
        all) of each file as it is copied. If either raises, the transfer in progress is cancelled, the run
        stops and that exception is raised. A file that fails is reported (state FAILED) and the run goes
        on: see the summary's ``failed``. A failure that stops the run (a lost line, a damaged manifest) is
        raised.
        """
        return self._sync("download_tree", False, device_dir, local_dir, dry_run, delete, verbose, callback,
                          progress, timeout)

    def upload_tree(self, local_dir: LocalPath, device_dir: Optional[DevicePath] = None, *,
                    dry_run: bool = False, delete: bool = False, verbose: bool = False,
                    callback: Optional[Callable[[tree.SyncItem], object]] = None,
                    progress: Optional[Progress] = None, timeout: Timeout = LINK_TIMEOUT) -> tree.SyncSummary:
        """Puts a folder made by download_tree back on the device (by default where it came from), as the
        command line's restore: what the device lacks or has otherwise is sent, with the recorded dates;
        each file's SHA-256 is checked against the manifest first. Nothing is deleted on the device unless
        delete=True. The rest as download_tree."""
        return self._sync("upload_tree", True, device_dir, local_dir, dry_run, delete, verbose, callback,
                          progress, timeout)

    def _sync(self, operation: str, restore: bool, device_dir: Optional[DevicePath], local_dir: LocalPath,
              dry_run: bool, delete: bool, verbose: bool, callback: Optional[Callable[[tree.SyncItem], object]],
              progress: Optional[Progress], timeout: Timeout) -> tree.SyncSummary:
        seconds = self._seconds(timeout)
        local = values.local_path(local_dir)
        given, raw = self._device(device_dir) if device_dir is not None else (None, None)
        if callback is not None and not callable(callback):
            raise TypeError(f"callback must be callable or None, not {type(callback).__name__}")
        on_progress = values.progress(progress)
        options = _native.SyncOptions(int(bool(dry_run)), int(bool(delete)), int(bool(verbose)), 0)
        guard = _CallbackGuard()

        def on_item(_context: object, item: Any) -> int:
            # Not 0: stop. A progress callable that raised stops the run too, not only its file's transfer.
            if callback is None:
                return 0 if guard.error is None else 1
            return 0 if guard.run(callback, _sync_item(item.contents, os.fsdecode(local))) else 1

        report = _native.SYNC_REPORT_FN(on_item)  # alive until the run has ended

        def run(session: _session.Session) -> _session.SyncRun:
            sync = session.restore if restore else session.backup
            return sync(local, raw, options, report)

        outcome = self._call(operation, run, seconds, progress=on_progress, guard=guard, filename=given,
                             local_path=local_dir)
        s = outcome.summary
        return tree.SyncSummary(files=int(s.files), bytes=int(s.bytes), seconds=float(s.seconds),
                                failed=int(s.failed), line=s.line.decode("utf-8", "replace"))

    # ------------------------------------------------------------------ the device

    def format(self, format_type: int = 1, params: Optional[tuple[int, int, int, int]] = None, *,
               timeout: Timeout = LINK_TIMEOUT) -> None:
        """Erases and formats the storage: all its files are lost. ``format_type`` 1..3; ``params``: four
        values 0..65535 passed to the device (None: its standard format of that type)."""
        seconds = self._seconds(timeout)
        kind = values.integer(format_type, "format type", *values.FORMAT_TYPES)
        four = values.format_params(params)
        self._call("format", lambda s: s.format(kind, four), seconds)

    def check_disk(self, mode: int = 0, *, timeout: Timeout = LINK_TIMEOUT) -> DiskCheck:
        """Has the device check its flash (mode 0..255; what a mode asks for is the device's business)."""
        seconds = self._seconds(timeout)
        number = values.integer(mode, "check disk mode", *values.CHECK_DISK_MODES)
        return self._call("check disk", lambda s: s.check_disk(number), seconds)

    def version(self, *, timeout: Timeout = LINK_TIMEOUT) -> bytes:
        """The device's 8 bytes of version information."""
        return self._call("version", lambda s: s.version(), self._seconds(timeout))

    def battery(self, *, timeout: Timeout = LINK_TIMEOUT) -> int:
        """The device's battery value (the emulator reports millivolts)."""
        return self._call("battery", lambda s: s.battery(), self._seconds(timeout))

    def get_clock(self, *, timeout: Timeout = LINK_TIMEOUT) -> _dt.datetime:
        """The device clock: a naive datetime in the device's local time, whole seconds."""
        raw = self._call("get clock", lambda s: s.get_clock(), self._seconds(timeout))
        return values.clock_from_bytes(raw)

    def set_clock(self, when: _dt.datetime, *, timeout: Timeout = LINK_TIMEOUT) -> None:
        """Sets the device clock; a naive datetime is the device's local time, an aware one is converted."""
        seconds = self._seconds(timeout)
        raw = values.clock_to_bytes(when)
        self._call("set clock", lambda s: s.set_clock(raw), seconds)

    clock = property(get_clock, set_clock, doc="The device clock (get_clock, set_clock).")

    def reset(self, *, timeout: Timeout = LINK_TIMEOUT) -> None:
        """Resets the device."""
        self._call("reset", lambda s: s.reset(), self._seconds(timeout))

    def read_system_file(self, *, timeout: Timeout = LINK_TIMEOUT) -> bytes:
        """The device's 512-byte system file."""
        return self._call("read system file", lambda s: s.read_sysfile(), self._seconds(timeout))

    def write_system_file(self, data: bytes, progress: Optional[Progress] = None, *,
                          timeout: Timeout = LINK_TIMEOUT) -> None:
        """Replaces the device's system file with a bytes-like object of exactly 512 bytes."""
        seconds = self._seconds(timeout)
        content = values.exact_bytes(data, values.SYSTEM_FILE_SIZE, "the system file")
        callback = values.progress(progress)
        self._call("write system file", lambda s: s.write_sysfile(content), seconds, progress=callback)


def _sync_item(item: Any, local_dir: str) -> tree.SyncItem:
    device = bytes(item.device_name or b"")
    local = (item.local_path or b"").decode("utf-8", "surrogateescape")
    device_text = names.to_local(device).replace("\\", "/")
    error = None
    if item.state == tree.SyncState.FAILED:
        error = errors.error_for(int(item.code), (item.text or b"").decode("utf-8", "replace"), int(item.sys_errno),
                                 operation=f"{tree.SyncKind(item.kind).name.lower()} {device_text}",
                                 filename=device_text,
                                 local_path=os.path.join(local_dir, local))
    return tree.SyncItem(kind=tree.SyncKind(item.kind), state=tree.SyncState(item.state),
                         is_folder=bool(item.is_folder), device_path=device_text, device_path_bytes=device,
                         local_path=local, size=int(item.size), datetime=values.dos_datetime(item.dos_date, item.dos_time),
                         attributes=Attributes(item.attributes), error=error,
                         line=(item.line or b"").decode("utf-8", "replace"))
