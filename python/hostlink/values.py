"""The values the package hands out, and the checks of the values it is given.

Every check here runs before the library is touched: a wrong type raises TypeError, a value out of
range ValueError.
"""

from __future__ import annotations

import datetime as _dt
import enum
import math
import numbers
import operator
import os
import stat as _stat
import struct
from dataclasses import dataclass, field
from typing import Callable, Iterable, Optional, Union

DIR_ENTRY_SIZE = 22
CLOCK_SIZE = 6
VERSION_SIZE = 8
SYSTEM_FILE_SIZE = 512

# The library's table (hostlink/protocol/device_facts.h; the tests hold these to it).
SPEEDS = (38400, 19200, 9600, 4800, 2400, 1200, 600, 300)
DEFAULT_SPEED = 19200
# The Windows DLL takes a speed code in place of the baud rate.
SPEED_CODES = {baud: code for code, baud in enumerate(SPEEDS, start=3)}

PORT_NUMBERS = (1, 255)
FORMAT_TYPES = (1, 3)
FORMAT_PARAM_COUNT = 4
FORMAT_PARAM_RANGE = (0, 0xFFFF)  # each travels in 16 bits
CHECK_DISK_MODES = (0, 255)        # travels in one byte
# The library counts seconds in a C int.
MAX_TIMEOUT_SECONDS = 2**31 - 1

_CLOCK_EPOCH_YEAR = 2000
DOS_FIRST_YEAR = 1980

Progress = Callable[[int, int], object]
DevicePath = Union[str, bytes]
LocalPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Attributes(enum.IntFlag):
    """The attribute bits of a directory entry."""

    READ_ONLY = 0x01
    HIDDEN = 0x02
    SYSTEM = 0x04
    DIRECTORY = 0x10
    ARCHIVE = 0x20


@dataclass(frozen=True)
class Entry:
    """One directory entry as the device lists it (a file or a folder), as os.DirEntry and os.stat_result.

    ``datetime`` is the last change in the device's local time, naive (None when the device sent no valid
    date); ``device_name`` the name as the device's own bytes; ``raw`` the 22 bytes as the device sent them.
    """

    name: str
    path: str
    size: int
    datetime: Optional[_dt.datetime]
    attributes: Attributes
    device_name: bytes = field(repr=False, default=b"")
    raw: bytes = field(repr=False, compare=False, default=b"")

    def is_dir(self) -> bool:
        return bool(self.attributes & Attributes.DIRECTORY)

    def is_file(self) -> bool:
        return not self.is_dir()

    def stat(self) -> Entry:
        """Itself: the listing already says all there is (as os.DirEntry.stat())."""
        return self

    @property
    def st_size(self) -> int:
        return self.size

    @property
    def st_mtime(self) -> float:
        """The last change as a timestamp, reading the device's time as this computer's local time."""
        return self.datetime.timestamp() if self.datetime is not None else 0.0

    @property
    def st_mode(self) -> int:
        if self.is_dir():
            return _stat.S_IFDIR | 0o755
        return _stat.S_IFREG | (0o444 if self.attributes & Attributes.READ_ONLY else 0o644)


@dataclass(frozen=True)
class DiskCheck:
    """The device's answer to a check of its flash.

    It answers either with two counts (``counts``; the emulator sends files and folders) or with a
    result code and a text (``code``, ``text``); the other fields are then None.
    """

    counts: Optional[tuple[int, int]] = None
    code: Optional[int] = None
    text: Optional[str] = None


def entry_datetime(year: int, month: int, day: int, hour: int, minute: int, second: int) -> Optional[_dt.datetime]:
    """A listing's date, or None for one no calendar has."""
    try:
        return _dt.datetime(year, month, day, hour, minute, second)
    except ValueError:
        return None


def dos_datetime(date_word: int, time_word: int) -> Optional[_dt.datetime]:
    """A DOS date and time (two-second steps), as the backup's items carry them."""
    return entry_datetime(DOS_FIRST_YEAR + (date_word >> 9), (date_word >> 5) & 0x0F, date_word & 0x1F,
                          time_word >> 11, (time_word >> 5) & 0x3F, (time_word & 0x1F) * 2)


def fields_of_raw_entry(raw: bytes) -> tuple[bytes, int, int, Optional[_dt.datetime]]:
    """Name bytes, attributes, size and date of a 22-byte entry.

    Only for the Windows DLL, which hands out the device's bytes undecoded; elsewhere the library decodes.
    """
    if len(raw) != DIR_ENTRY_SIZE:
        raise ValueError(f"a directory entry has {DIR_ENTRY_SIZE} bytes, not {len(raw)}")
    time_word, date_word, size, attributes = struct.unpack_from("<HHIB", raw)
    return raw[9:].split(b"\0", 1)[0], attributes, size, dos_datetime(date_word, time_word)


def clock_from_bytes(raw: bytes) -> _dt.datetime:
    """The device clock (year - 2000, month, day, hour, minute, second) as a naive datetime."""
    if len(raw) != CLOCK_SIZE:
        raise ValueError(f"the clock has {CLOCK_SIZE} bytes, not {len(raw)}")
    return _dt.datetime(_CLOCK_EPOCH_YEAR + raw[0], *raw[1:])


def clock_to_bytes(when: object) -> bytes:
    """The device clock bytes for a moment; an aware datetime is turned into local time first."""
    if not isinstance(when, _dt.datetime):
        raise TypeError(f"the clock takes a datetime, not {type(when).__name__}")
    if when.tzinfo is not None:
        when = when.astimezone().replace(tzinfo=None)
    year = when.year - _CLOCK_EPOCH_YEAR
    if not 0 <= year <= 255:
        raise ValueError(f"the device clock holds years {_CLOCK_EPOCH_YEAR}-{_CLOCK_EPOCH_YEAR + 255}, not {when.year}")
    return bytes((year, when.month, when.day, when.hour, when.minute, when.second))


# ----------------------------------------------------------------------- checks of arguments

def integer(value: object, what: str, low: int, high: int) -> int:
    """An integer (anything operator.index takes, not a bool) within low..high."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(f"{what} must be {low}..{high}, not {number}")
    return number


def speed(baud: object) -> int:
    number = integer(baud, "speed", 0, 2**31 - 1)
    if number not in SPEEDS:
        raise ValueError(f"unsupported speed {number}; one of {', '.join(map(str, SPEEDS))}")
    return number


def timeout(seconds: object) -> Optional[int]:
    """Whole seconds, rounded up; None for the protocol's own limits."""
    if seconds is None:
        return None
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(seconds).__name__}")
    value = float(seconds)
    if not value > 0:
        raise ValueError(f"timeout must be above 0 seconds, not {seconds}")
    return MAX_TIMEOUT_SECONDS if value >= MAX_TIMEOUT_SECONDS else math.ceil(value)


def exact_bytes(data: object, size: int, what: str) -> bytes:
    """A bytes-like object of exactly size bytes (an integer is no buffer, even where bytes() takes one)."""
    if isinstance(data, str):
        raise TypeError(f"{what} takes bytes, not str")
    try:
        view = memoryview(data)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} takes a bytes-like object, not {type(data).__name__}") from None
    with view:
        if view.nbytes != size:
            raise ValueError(f"{what} takes {size} bytes, not {view.nbytes}")
        content: bytes = view.tobytes()
        return content


def format_params(params: object) -> Optional[tuple[int, int, int, int]]:
    if params is None:
        return None
    if not isinstance(params, Iterable) or isinstance(params, (str, bytes)):
        raise TypeError(f"format params must be four integers, not {type(params).__name__}")
    values = tuple(params)
    if len(values) != FORMAT_PARAM_COUNT:
        raise ValueError(f"format takes {FORMAT_PARAM_COUNT} parameters, not {len(values)}")
    a, b, c, d = (integer(v, "a format parameter", *FORMAT_PARAM_RANGE) for v in values)
    return a, b, c, d


def device_path(path: object) -> DevicePath:
    """A device path as given: str (to be converted) or bytes (the device's own)."""
    if isinstance(path, (bytearray, memoryview)):
        path = bytes(path)
    if not isinstance(path, (str, bytes)):
        raise TypeError(f"a device path is str or bytes, not {type(path).__name__}")
    if (b"\0" if isinstance(path, bytes) else "\0") in path:  # type: ignore[operator]
        raise ValueError("a device path cannot contain NUL")
    if not path:
        raise ValueError("a device path cannot be empty")
    return path


def local_path(path: object) -> bytes:
    """A path of this computer as the library's narrow-string calls take it."""
    try:
        name: Union[str, bytes] = os.fspath(path)  # type: ignore[call-overload]
    except TypeError:
        raise TypeError(f"a local path is str, bytes or os.PathLike, not {type(path).__name__}") from None
    if os.name == "nt":
        raw = name if isinstance(name, bytes) else name.encode("mbcs")
    else:
        raw = os.fsencode(name)
    if b"\0" in raw:
        raise ValueError("a path cannot contain NUL")
    if not raw:
        raise ValueError("a local path cannot be empty")
    return raw


def progress(callback: object) -> Optional[Progress]:
    if callback is not None and not callable(callback):
        raise TypeError(f"progress must be callable or None, not {type(callback).__name__}")
    return callback
