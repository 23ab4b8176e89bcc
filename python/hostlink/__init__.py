"""The device's serial link from Python, over the native hostlink library.

    import hostlink
    with hostlink.Link("/dev/ttyUSB0") as dev:
        for entry in dev.listdir("/"):
            print(entry.name, entry.size, entry.datetime)
"""

from ._native import LibraryNotFoundError
from .errors import CancelledError, DeviceError, LinkBusyError, LinkError, TimedOutError
from .link import Link, cancel, set_trace_file
from .values import DiskCheck, Entry

__version__ = "1.0.0"

__all__ = [
    "CancelledError",
    "DeviceError",
    "DiskCheck",
    "Entry",
    "LibraryNotFoundError",
    "Link",
    "LinkBusyError",
    "LinkError",
    "TimedOutError",
    "cancel",
    "set_trace_file",
]
