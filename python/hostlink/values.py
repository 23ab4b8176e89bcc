"""What the device's bytes mean, and how the caller's values become bytes for the library."""

from __future__ import annotations

import datetime as _dt
import math
import os
import struct
from dataclasses import dataclass, field

DIR_ENTRY_SIZE = 22
CLOCK_SIZE = 6
VERSION_SIZE = 8
SYSTEM_FILE_SIZE = 512
CHKDSK_TEXT_SIZE = 513

ATTR_READ_ONLY = 0x01
ATTR_HIDDEN = 0x02
ATTR_SYSTEM = 0x04
ATTR_DIRECTORY = 0x10
ATTR_ARCHIVE = 0x20

# Device names and texts are Shift-JIS; surrogateescape keeps undecodable bytes round-tripping.
DEVICE_ENCODING = "cp932"
_ERRORS = "surrogateescape"

# Baud rate -> the library's speed code.
SPEED_CODES = {38400: 3, 19200: 4, 9600: 5, 4800: 6, 2400: 7, 1200: 8, 600: 9, 300: 10}

# Display mode without an overall limit (the library still gives up on a device that stays silent).
NO_TIME_LIMIT = 0
# The library counts the limit in whole seconds in a C int.
_MAX_TIMEOUT_SECONDS = 2**31 - 1

_CLOCK_EPOCH_YEAR = 2000


def _fat_datetime(time_word: int, date_word: int) -> _dt.datetime | None:
    """A FAT date and time (local time, two-second steps); None for a date no calendar has."""
    try:
        return _dt.datetime(
            1980 + (date_word >> 9), (date_word >> 5) & 0x0F, date_word & 0x1F,
            time_word >> 11, (time_word >> 5) & 0x3F, (time_word & 0x1F) * 2)
    except ValueError:
        return None


@dataclass(frozen=True)
class Entry:
    """One directory entry as the device lists it."""

    name: str
    size: int
    datetime: _dt.datetime | None  # last change, device local time; None when the device sent no valid date
    attributes: int
    raw: bytes = field(repr=False, compare=False)

    @property
    def is_dir(self) -> bool:
        return bool(self.attributes & ATTR_DIRECTORY)

    @classmethod
    def from_bytes(cls, raw: bytes) -> Entry:
        if len(raw) != DIR_ENTRY_SIZE:
            raise ValueError(f"a directory entry has {DIR_ENTRY_SIZE} bytes, not {len(raw)}")
        time_word, date_word, size, attributes = struct.unpack_from("<HHIB", raw)
        name = raw[9:].split(b"\0", 1)[0].decode(DEVICE_ENCODING, _ERRORS)
        return cls(name, size, _fat_datetime(time_word, date_word), attributes, bytes(raw))


@dataclass(frozen=True)
class DiskCheck:
    """The device's answer to a check of its flash.

    It answers either with two counts (``counts``; the emulator sends files and directories) or with
    a result code and a text (``code``, ``text``); the other fields are then None.
    """

    counts: tuple[int, int] | None = None
    code: int | None = None
    text: str | None = None


def clock_from_bytes(raw: bytes) -> _dt.datetime:
    """The device clock: year - 2000, month, day, hour, minute, second."""
    if len(raw) != CLOCK_SIZE:
        raise ValueError(f"the clock has {CLOCK_SIZE} bytes, not {len(raw)}")
    return _dt.datetime(_CLOCK_EPOCH_YEAR + raw[0], *raw[1:])


def clock_to_bytes(when: _dt.datetime) -> bytes:
    """The device clock bytes for a moment; an aware datetime is turned into local time first."""
    if when.tzinfo is not None:
        when = when.astimezone().replace(tzinfo=None)
    year = when.year - _CLOCK_EPOCH_YEAR
    if not 0 <= year <= 255:
        raise ValueError(f"the device clock holds years {_CLOCK_EPOCH_YEAR}-{_CLOCK_EPOCH_YEAR + 255}, not {when.year}")
    return bytes((year, when.month, when.day, when.hour, when.minute, when.second))


def device_path(path: str | bytes) -> bytes:
    """A device path for the library: "/" turned into the device's "\\", Shift-JIS bytes."""
    if isinstance(path, str):
        raw = path.replace("/", "\\").encode(DEVICE_ENCODING, _ERRORS)
    elif isinstance(path, (bytes, bytearray)):
        # 0x2F is never the second byte of a Shift-JIS character, so this replace is safe.
        raw = bytes(path).replace(b"/", b"\\")
    else:
        raise TypeError(f"a device path is str or bytes, not {type(path).__name__}")
    if b"\0" in raw:
        raise ValueError("a device path cannot contain NUL")
    return raw


def local_path(path: str | bytes | os.PathLike) -> bytes:
    """A PC path for the library's narrow-string calls."""
    if os.name == "nt":
        text = os.fspath(path)
        raw = text if isinstance(text, bytes) else text.encode("mbcs")
    else:
        raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("a path cannot contain NUL")
    return raw


def speed_code(baud: int) -> int:
    try:
        return SPEED_CODES[baud]
    except KeyError:
        raise ValueError(f"unsupported speed {baud}; one of {sorted(SPEED_CODES)}") from None


def display_mode(timeout: float | None) -> int:
    """The library's display mode for a timeout: whole seconds, rounded up; None for no limit."""
    if timeout is None:
        return NO_TIME_LIMIT
    if not timeout > 0:
        raise ValueError(f"timeout must be above 0 seconds, not {timeout}")
    if timeout >= _MAX_TIMEOUT_SECONDS:
        return _MAX_TIMEOUT_SECONDS
    return math.ceil(timeout)
