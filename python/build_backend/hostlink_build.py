"""The package's build backend (PEP 517, PEP 660), with nothing but the standard library.

pip, ``python -m build`` and other front ends call it through pyproject.toml's ``backend-path``. It needs no
setuptools nor wheel, so ``pip install ./python`` works offline with any Python 3.9+ (a pyenv build as
well as Debian's), with or without build isolation. The version is the project's (CMakeLists.txt); the
wheel and the sdist carry it in hostlink/_stamp.py.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import runpy
import tarfile
import time
import zipfile
from pathlib import Path
from typing import Any, Optional

SOURCE_DIR = Path(__file__).resolve().parent.parent
PACKAGE = "hostlink"
STAMP = "_stamp.py"

SUMMARY = "The handheld device's serial link from Python (ctypes over libhostlink)"
REQUIRES_PYTHON = ">=3.9"
# The repository has no licence file: no rights are granted beyond the default ones.
LICENSE = "Proprietary"
AUTHOR = "hostlink maintainers"
KEYWORDS = ["serial", "rs-232", "xmodem", "handheld", "file transfer"]
CLASSIFIERS = [
    "Development Status :: 5 - Production/Stable",
    "Intended Audience :: Developers",
    "License :: Other/Proprietary License",
    "Operating System :: POSIX :: Linux",
    "Operating System :: MacOS",
    "Operating System :: Microsoft :: Windows",
    "Programming Language :: Python :: 3",
    "Programming Language :: Python :: 3 :: Only",
    "Topic :: Communications",
    "Topic :: System :: Hardware :: Hardware Drivers",
    "Typing :: Typed",
]
# Not "hostlink": that is the C command line.
CONSOLE_SCRIPTS = {"hostlink-py": "hostlink.__main__:main"}
# Files of the package that a wheel carries. Never libhostlink, even when one was copied beside the sources:
# the wheel is pure Python (see README.md).
PACKAGE_FILES = ("*.py", "py.typed")
# What an sdist carries besides the package, so that it builds again with this backend.
SDIST_FILES = ("pyproject.toml", "README.md", "build_backend/hostlink_build.py")
WHEEL_TAG = "py3-none-any"
# Archives get one fixed date (that of the zip format's epoch) unless SOURCE_DATE_EPOCH says otherwise.
ZIP_EPOCH = 315532800


def _version_rules() -> dict[str, Any]:
    """The names of hostlink/_version.py, run on its own (the package itself is not importable while it
    is being built): it has the rule that reads the project's version."""
    return runpy.run_path(str(SOURCE_DIR / PACKAGE / "_version.py"), run_name="_hostlink_version")


def version() -> str:
    """The project's version: from CMakeLists.txt in a source tree, from the stamp in an unpacked sdist."""
    found: Optional[str] = _version_rules()["project_version"](SOURCE_DIR.parent / "CMakeLists.txt")
    if found:
        return found
    stamp = SOURCE_DIR / PACKAGE / STAMP
    if stamp.exists():
        scope: dict[str, Any] = {}
        exec(stamp.read_text(encoding="utf-8"), scope)
        return str(scope["VERSION"])
    raise RuntimeError(f"no version: {SOURCE_DIR.parent / 'CMakeLists.txt'} has no project(hostlink VERSION ...)")


def _stamp_text(ver: str) -> str:
    return f'"""Written by the build: the project\'s version."""\n\nVERSION = "{ver}"\n'


def _metadata(ver: str) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {PACKAGE}",
        f"Version: {ver}",
        f"Summary: {SUMMARY}",
        f"Keywords: {','.join(KEYWORDS)}",
        f"Author: {AUTHOR}",
        f"License: {LICENSE}",
        *(f"Classifier: {c}" for c in CLASSIFIERS),
        f"Requires-Python: {REQUIRES_PYTHON}",
        "Description-Content-Type: text/markdown",
    ]
    readme = SOURCE_DIR / "README.md"
    body = readme.read_text(encoding="utf-8") if readme.exists() else ""
    return "\n".join(lines) + "\n\n" + body


def _entry_points() -> str:
    return "[console_scripts]\n" + "".join(f"{name} = {target}\n" for name, target in CONSOLE_SCRIPTS.items())


def _package_files() -> list[Path]:
    folder = SOURCE_DIR / PACKAGE
    found = {p for pattern in PACKAGE_FILES for p in folder.glob(pattern) if p.is_file() and p.name != STAMP}
    return sorted(found)


def _date_time() -> tuple[int, int, int, int, int, int]:
    seconds = max(int(os.environ.get("SOURCE_DATE_EPOCH", ZIP_EPOCH)), ZIP_EPOCH)
    return time.gmtime(seconds)[:6]


class _Wheel:
    """A wheel being written: each file is recorded with its hash for RECORD."""

    def __init__(self, path: Path, dist_info: str) -> None:
        self._zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self._dist_info = dist_info
        self._records: list[str] = []

    def add(self, name: str, data: bytes) -> None:
        info = zipfile.ZipInfo(name, _date_time())
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self._zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        self._records.append(f"{name},sha256={digest},{len(data)}")

    def close(self, ver: str) -> None:
        info = self._dist_info
        self.add(f"{info}/METADATA", _metadata(ver).encode())
        self.add(f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: hostlink_build\nRoot-Is-Purelib: true\n"
                                   f"Tag: {WHEEL_TAG}\n").encode())
        self.add(f"{info}/entry_points.txt", _entry_points().encode())
        record = "".join(r + "\n" for r in self._records) + f"{info}/RECORD,,\n"
        self._zip.writestr(zipfile.ZipInfo(f"{info}/RECORD", _date_time()), record)
        self._zip.close()


def _build(wheel_directory: str, editable: bool) -> str:
    ver = version()
    name = f"{PACKAGE}-{ver}-{WHEEL_TAG}.whl"
    wheel = _Wheel(Path(wheel_directory) / name, f"{PACKAGE}-{ver}.dist-info")
    if editable:
        # The sources themselves are imported; their version is read from CMakeLists.txt at import.
        wheel.add(f"{PACKAGE}.pth", f"{SOURCE_DIR}\n".encode())
    else:
        for path in _package_files():
            wheel.add(f"{PACKAGE}/{path.name}", path.read_bytes())
        wheel.add(f"{PACKAGE}/{STAMP}", _stamp_text(ver).encode())
    wheel.close(ver)
    return name


# ---------------------------------------------------------------- the hooks


def get_requires_for_build_wheel(config_settings: Optional[dict[str, Any]] = None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict[str, Any]] = None) -> list[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[dict[str, Any]] = None) -> list[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    return _build(wheel_directory, editable=False)


def build_editable(wheel_directory: str, config_settings: Optional[dict[str, Any]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    return _build(wheel_directory, editable=True)


def build_sdist(sdist_directory: str, config_settings: Optional[dict[str, Any]] = None) -> str:
    ver = version()
    top = f"{PACKAGE}-{ver}"
    name = f"{top}.tar.gz"
    mtime = time.mktime(_date_time() + (0, 0, -1))

    def add(tar: tarfile.TarFile, member: str, data: bytes) -> None:
        info = tarfile.TarInfo(f"{top}/{member}")
        info.size, info.mode, info.mtime = len(data), 0o644, int(mtime)
        tar.addfile(info, io.BytesIO(data))

    with tarfile.open(Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for member in SDIST_FILES:
            add(tar, member, (SOURCE_DIR / member).read_bytes())
        for path in _package_files():
            add(tar, f"{PACKAGE}/{path.name}", path.read_bytes())
        add(tar, f"{PACKAGE}/{STAMP}", _stamp_text(ver).encode())
        add(tar, "PKG-INFO", _metadata(ver).encode())
    return name
