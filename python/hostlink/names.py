"""The device's names (Shift-JIS bytes, '\\' between folders) and this computer's (str).

Outside Windows the library converts, both ways, by the rules the command line and the mount use (README,
"Names"): a device name always comes back to the same bytes, bytes no character stands for are written
as ':XX'. The Windows DLL has no such call; there Python's cp932 codec converts, and bytes it cannot read
stay as surrogates (surrogateescape), which also come back to the same bytes.
"""

from __future__ import annotations

import ctypes
from typing import Optional

from . import _native

_WINDOWS_ENCODING = "cp932"
_WINDOWS_ERRORS = "surrogateescape"
# Room for a name's usual length: a longer one is asked for again with the length the library gives.
_FIRST_ROOM = 256
_WHY_SIZE = 256


class DeviceNameError(ValueError):
    """A name the device cannot hold (a character outside Shift-JIS, bytes that are not UTF-8)."""


def _library() -> Optional[_native.Native]:
    return None if _native.IS_WINDOWS else _native.native()


def to_local(device_name: bytes) -> str:
    """The device's bytes (a name or a path) as text."""
    lib = _library()
    if lib is None:
        return device_name.decode(_WINDOWS_ENCODING, _WINDOWS_ERRORS)
    room = _FIRST_ROOM
    while True:
        out = ctypes.create_string_buffer(room)
        length = int(lib.hl_name_to_local(device_name, out, room))
        if length < 0:
            raise ValueError(f"cannot convert the device name {device_name!r}")
        if length < room:
            return out.value.decode("utf-8", "surrogateescape")
        room = length + 1


def to_device(name: str) -> bytes:
    """Text (a name or a path, '/' or '\\' between folders) as the device's bytes."""
    lib = _library()
    if lib is None:
        return name.replace("/", "\\").encode(_WINDOWS_ENCODING, _WINDOWS_ERRORS)
    # Text that came from undecodable bytes goes back to those bytes: the library then names them.
    encoded = name.encode("utf-8", "surrogateescape")
    room = max(_FIRST_ROOM, len(encoded) * 2 + 1)
    why = ctypes.create_string_buffer(_WHY_SIZE)
    while True:
        out = ctypes.create_string_buffer(room)
        length = int(lib.hl_name_to_device(encoded, out, room, why, _WHY_SIZE))
        if length < 0:
            raise DeviceNameError(why.value.decode("utf-8", "replace") or f"the device cannot hold {name!r}")
        if length < room:
            return out.value
        room = length + 1


def device_bytes(path: str | bytes) -> bytes:
    """A device path as given: str converted, bytes as they are ('/' taken for '\\', which no Shift-JIS
    character has as its second byte)."""
    if isinstance(path, bytes):
        return path.replace(b"/", b"\\")
    return to_device(path)
