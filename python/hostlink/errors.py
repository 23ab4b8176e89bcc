"""The exceptions of the package: OSError subclasses, as Python's own I/O raises."""

from __future__ import annotations

import errno as _errno
from typing import Optional

# The library's results (hostlink.h, HL_E_*).
E_LINK = -1
E_BAD_ENTRY = -2
E_CANCELLED = -3
E_NAME = -4
E_TIMED_OUT = -5
E_BUSY = -6
E_NOT_CONNECTED = -7
E_ARGUMENT = -8
E_PORT = -9
E_VERIFY = -10
E_PC = -16
E_DEVICE = -65536

# The Windows DLL's err values where they differ from the above; any other positive value is a device status.
WIN_BAD_DIRECTORY_ENTRY = 2
WIN_ARGUMENT_TOO_LONG = 3

# Used where the library has no text of its own (the Windows DLL): the library's words, which the tests hold
# this table to.
_FALLBACK_TEXTS = {
    E_LINK: "the link failed",
    E_BAD_ENTRY: "the device sent a damaged directory entry",
    E_CANCELLED: "cancelled",
    E_NAME: "a name that is empty or longer than the device takes",
    E_TIMED_OUT: "the device did not answer in time",
    E_BUSY: "the link is busy: another program is using the port",
    E_NOT_CONNECTED: "the link is not connected",
    E_ARGUMENT: "a missing argument or a value out of range",
    E_PORT: "the port cannot be opened or is not a serial port",
    E_VERIFY: "a checked transfer could not be made to agree: the line may be disturbed",
    E_PC: "a PC-side failure",
}

# The errno that says what a result is, where one fits; None: the library's sys_errno, if any.
_ERRNO = {
    E_BAD_ENTRY: _errno.EBADMSG,
    E_CANCELLED: _errno.ECANCELED,
    E_NAME: _errno.ENAMETOOLONG,
    E_TIMED_OUT: _errno.ETIMEDOUT,
    E_BUSY: _errno.EBUSY,
    E_NOT_CONNECTED: _errno.ENOTCONN,
    E_ARGUMENT: _errno.EINVAL,
}
# Where the library gives no sys_errno.
_DEFAULT_ERRNO = {E_LINK: _errno.EIO, E_PC: _errno.EIO}


class LinkError(OSError):
    """A call failed.

    As any OSError: ``errno`` (where one fits: ETIMEDOUT, EBUSY, ENOSPC ... or None), ``strerror`` (the
    library's text), ``filename`` (the device path, or the local path of a failure on this computer)
    and ``filename2``. Also ``code``, the library's result (HL_E_*), and ``operation``, what was asked.
    """

    def __init__(self, code: int, strerror: str, filename: object = None, filename2: object = None, *,
                 errno: Optional[int] = None, operation: str = "") -> None:
        super().__init__(errno, strerror, filename, None, filename2)
        self.code = code
        self.operation = operation

    def __str__(self) -> str:
        return f"{self.operation}: {self.strerror}" if self.operation else str(self.strerror)


class LinkBusyError(LinkError):
    """Another program (or another Link) holds the device."""


class TimedOutError(LinkError, TimeoutError):
    """The device stayed silent longer than the timeout allows."""


class LinkCancelledError(LinkError):
    """The call was cancelled (cancel(), close(), Ctrl-C, or a progress callable that raised)."""


class PortNotOpenError(LinkError):
    """A call on a Link that is not open (never opened, closed, or its line was lost): nothing was sent."""

    def __init__(self, filename: object = None, strerror: str = "the link is not open", *,
                 operation: str = "") -> None:
        super().__init__(E_NOT_CONNECTED, strerror, filename, errno=_errno.ENOTCONN, operation=operation)


class DeviceError(LinkError):
    """The device refused the command; ``status`` is its own status word (its meaning is the device's)."""

    def __init__(self, status: int, strerror: str, filename: object = None, filename2: object = None, *,
                 operation: str = "") -> None:
        super().__init__(E_DEVICE - status, strerror, filename, filename2, operation=operation)
        self.status = status


# The names of earlier versions.
CancelledError = LinkCancelledError

_BY_CODE: dict[int, type[LinkError]] = {
    E_BUSY: LinkBusyError,
    E_TIMED_OUT: TimedOutError,
    E_CANCELLED: LinkCancelledError,
}


def is_device_status(code: int) -> bool:
    return code < E_DEVICE


def fallback_text(code: int) -> str:
    if is_device_status(code):
        return f"the device refused: status {E_DEVICE - code}"
    return _FALLBACK_TEXTS.get(code, f"error {code}")


def error_for(code: int, text: str, sys_errno: int = 0, *, operation: str = "", filename: object = None,
              filename2: object = None, local_path: object = None) -> LinkError:
    """The exception for a library result (HL_E_*, a device status as E_DEVICE - s).

    ``local_path``: the file of this computer the call read or wrote; a failure there names it.
    """
    if is_device_status(code):
        return DeviceError(E_DEVICE - code, text, filename, filename2, operation=operation)
    if code == E_NOT_CONNECTED:
        return PortNotOpenError(filename, text, operation=operation)
    number = _ERRNO.get(code) or sys_errno or _DEFAULT_ERRNO.get(code)
    if code == E_PC and local_path is not None:
        filename, filename2 = local_path, None
    cls = _BY_CODE.get(code, LinkError)
    return cls(code, text, filename, filename2, errno=number, operation=operation)


def from_windows_err(err: int) -> int:
    """The DLL's err value as a library result: its 2 and 3 are the library's, above them a device status."""
    if err == WIN_BAD_DIRECTORY_ENTRY:
        return E_BAD_ENTRY
    if err == WIN_ARGUMENT_TOO_LONG:
        return E_NAME
    if err > 0:
        return E_DEVICE - err
    return err
