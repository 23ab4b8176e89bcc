"""What a tree download or upload reports: one item per action, and a summary.

The rules (what is new, changed, kept, deleted) and the manifest are the library's, the same as the
command line's backup and restore (README, "Backup, restore and verify").
"""

from __future__ import annotations

import datetime as _dt
import enum
from dataclasses import dataclass
from typing import Optional

from .errors import LinkError
from .values import Attributes


class SyncKind(enum.IntEnum):
    """What an item is."""

    FOLDER = 1     # a folder made (download: here; upload: on the device)
    NEW = 2        # copied: the other side did not have it
    CHANGED = 3    # copied again: its size or date differed
    DELETED = 4    # removed, with delete=True
    KEPT = 5       # gone from the device, kept here
    UNCHANGED = 6  # only with verbose=True
    GONE = 7
    MISSING = 8
    DAMAGED = 9    # a stored file whose SHA-256 differs from the manifest's: not sent
    DIFFERS = 10
    REPAIRED = 11  # copied again: its copy here was missing or no longer what the manifest says
    RENAMED = 12   # renamed here as on the device (a change of case)
    REPLACED = 13  # a file that became a folder on the device, or the reverse: set aside (local_path)


class SyncState(enum.IntEnum):
    """What became of an item."""

    DONE = 0
    PLANNED = 1  # dry_run: it would be done
    FAILED = 2   # tried and failed (``error`` says why); the run went on


@dataclass(frozen=True)
class SyncItem:
    """One action of a tree download or upload.

    ``device_path`` is the whole device path as text (``device_path_bytes`` the device's own bytes),
    ``local_path`` the path relative to the local folder; ``datetime`` the device's date of it (its local
    time, naive); ``line`` the itemised line the command line prints ("new       LOGS/LOG01.TXT").
    """

    kind: SyncKind
    state: SyncState
    is_folder: bool
    device_path: str
    device_path_bytes: bytes
    local_path: str
    size: int
    datetime: Optional[_dt.datetime]
    attributes: Attributes
    error: Optional[LinkError]
    line: str


@dataclass(frozen=True)
class SyncSummary:
    """The run as a whole: files copied, their bytes, the seconds it took, items that failed."""

    files: int
    bytes: int
    seconds: float
    failed: int
    line: str  # "3 files, 41230 bytes in 12.5 s"
