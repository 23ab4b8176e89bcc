"""The package's version, which is the whole project's: the VERSION of project() in CMakeLists.txt.

A built package carries it in ``_stamp.py`` (written by the build backend); run straight from the source
tree, it is read from CMakeLists.txt at import.
"""

from __future__ import annotations

import importlib
import re
from pathlib import Path
from typing import Optional

# The project() line of the top CMakeLists.txt, e.g. "project(hostlink VERSION 1.2.3 LANGUAGES C CXX)".
_PROJECT_LINE = re.compile(r"^\s*project\(\s*hostlink\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", re.MULTILINE)
# A copy of the package that is neither built nor in its source tree still imports.
UNKNOWN = "0+unknown"
SOURCE_CMAKELISTS = Path(__file__).resolve().parents[2] / "CMakeLists.txt"


def project_version(cmakelists: Path) -> Optional[str]:
    """The version of the project() line, or None when the file has none (or does not exist)."""
    try:
        found = _PROJECT_LINE.search(cmakelists.read_text(encoding="utf-8"))
    except OSError:
        return None
    return found.group(1) if found else None


def _version() -> str:
    if __package__:  # not when the build backend loads this file on its own
        try:
            return str(importlib.import_module(f"{__package__}._stamp").VERSION)  # only in a built package
        except ImportError:
            pass
    return project_version(SOURCE_CMAKELISTS) or UNKNOWN


__version__ = _version()
