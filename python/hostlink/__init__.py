"""The device's serial link from Python, over the native hostlink library.

    import hostlink
    with hostlink.Link("/dev/ttyUSB0", timeout=10) as dev:
        for entry in dev.scandir("/"):
            print(entry.name, entry.size, entry.datetime)
"""

from ._emulator import EmulatorError
from ._native import LibraryNotFoundError
from ._version import __version__
from .errors import (
    CancelledError,
    DeviceError,
    LinkBusyError,
    LinkCancelledError,
    LinkError,
    PortNotOpenError,
    TimedOutError,
)
from .link import LINK_TIMEOUT, Link, ScandirIterator, cancel, set_trace_file
from .names import DeviceNameError
from .tree import SyncItem, SyncKind, SyncState, SyncSummary
from .values import Attributes, DiskCheck, Entry

__all__ = [
    "LINK_TIMEOUT",
    "Attributes",
    "CancelledError",
    "DeviceError",
    "DeviceNameError",
    "EmulatorError",
    "DiskCheck",
    "Entry",
    "LibraryNotFoundError",
    "Link",
    "LinkBusyError",
    "LinkCancelledError",
    "LinkError",
    "PortNotOpenError",
    "ScandirIterator",
    "SyncItem",
    "SyncKind",
    "SyncState",
    "SyncSummary",
    "TimedOutError",
    "__version__",
    "cancel",
    "set_trace_file",
]
