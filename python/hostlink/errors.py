"""Exceptions for the result codes the library writes through its err argument."""

from __future__ import annotations

LINK_FAILED = -1
CANCELLED = -3
TIMED_OUT = -5
LINK_BUSY = -6
SYSTEM_ERROR = -16
BAD_DIRECTORY_ENTRY = 2
ARGUMENT_TOO_LONG = 3

# Used only where the library has no hl_strerror (the Windows DLL).
_FALLBACK_TEXTS = {
    LINK_FAILED: "the link failed",
    CANCELLED: "cancelled",
    TIMED_OUT: "the device did not answer in time",
    LINK_BUSY: "the link is busy",
    SYSTEM_ERROR: "a PC-side failure",
    BAD_DIRECTORY_ENTRY: "bad directory entry",
    ARGUMENT_TOO_LONG: "name empty or too long",
}


class LinkError(Exception):
    """A call failed; ``code`` is the library's result code, ``operation`` what was asked,
    ``cause`` why, where the library knows more than the code says ("the device cancelled")."""

    def __init__(self, code: int, message: str, operation: str = "", cause: str = "") -> None:
        super().__init__(code, message, operation)
        self.code = code
        self.message = message
        self.operation = operation
        self.cause = cause

    def __str__(self) -> str:
        prefix = f"{self.operation}: " if self.operation else ""
        because = f": {self.cause}" if self.cause else ""
        return f"{prefix}{self.message}{because} ({self.code})"


class LinkBusyError(LinkError):
    """Another exchange runs, or another process holds the port."""


class TimedOutError(LinkError):
    """The device did not answer in time (or the whole call took longer than the Link's timeout)."""


class CancelledError(LinkError):
    """The call was cancelled (cancel(), Ctrl-C, or a progress callable that raised)."""


class DeviceError(LinkError):
    """The device refused the command; ``status`` is its own status word."""

    @property
    def status(self) -> int:
        return self.code


_BY_CODE: dict[int, type[LinkError]] = {
    LINK_BUSY: LinkBusyError,
    TIMED_OUT: TimedOutError,
    CANCELLED: CancelledError,
}


def fallback_text(code: int) -> str:
    return _FALLBACK_TEXTS.get(code, f"device status {code}")


def error_for(code: int, message: str, operation: str = "", *, from_device: bool | None = None,
              cause: str = "") -> LinkError:
    """The exception for a result code.

    ``from_device`` says whether the code is the device's own status word; where the library cannot
    tell (None), 2 and 3 are taken for the library's own codes.
    """
    cls = _BY_CODE.get(code)
    if cls is None:
        if from_device is None:
            from_device = code > 0 and code not in (BAD_DIRECTORY_ENTRY, ARGUMENT_TOO_LONG)
        cls = DeviceError if from_device and code > 0 else LinkError
    if cls is DeviceError and code in (BAD_DIRECTORY_ENTRY, ARGUMENT_TOO_LONG):
        message = f"device status {code}"  # not the text of our own code of that value
    return cls(code, message, operation, cause)
