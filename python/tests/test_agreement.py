"""The package's own copies of the library's tables, held to the library: they fail when either side drifts."""

from __future__ import annotations

import ctypes
import re
from pathlib import Path

import pytest

from hostlink import _native, errors, values

# Beyond the library's lowest own code and short of the device statuses.
_OWN_CODES = range(-64, 1)


@pytest.fixture(scope="module")
def strerror(library: _native.Native) -> "ctypes._NamedFuncPointer":
    fn = ctypes.CDLL(library.path).hl_strerror
    fn.argtypes = [ctypes.c_int]
    fn.restype = ctypes.c_char_p
    return fn


def test_every_code_of_the_library_is_known_here_in_its_words(strerror) -> None:
    known = {code: strerror(code).decode() for code in _OWN_CODES if not strerror(code).startswith(b"unknown")}
    known.pop(0)  # success is no error
    assert {c: errors.fallback_text(c) for c in known} == known
    constants = {v for k, v in vars(errors).items() if k.startswith("E_") and k != "E_DEVICE"}
    assert constants == set(known)


@pytest.mark.parametrize("status", [1, 2, 3, 0xFFFF])
def test_a_device_refusal_reads_as_the_library_says_it(strerror, status: int) -> None:
    code = errors.E_DEVICE - status
    assert errors.fallback_text(code) == strerror(code).decode()


def _facts() -> str:
    return (Path(__file__).resolve().parents[2] / "hostlink/protocol/device_facts.h").read_text()


def _constant(name: str) -> int:
    found = re.search(rf"\b{name} = (0x[0-9A-Fa-f]+|\d+);", _facts())
    assert found, name
    return int(found.group(1), 0)


def test_the_speeds_are_the_librarys() -> None:
    table = _facts()[_facts().index("kSpeeds[] = {"):]
    rows = [(int(code), int(baud)) for code, baud in re.findall(r"\{(\d+), (\d+), 0x", table[:table.index("};")])]
    assert values.SPEEDS == tuple(baud for _, baud in rows)
    assert values.SPEED_CODES == {baud: code for code, baud in rows}
    assert values.DEFAULT_SPEED == _constant("kDefaultBaud")


def test_the_attribute_bits_and_dos_years_are_the_librarys() -> None:
    names = {"READ_ONLY": "ReadOnly", "HIDDEN": "Hidden", "SYSTEM": "System", "DIRECTORY": "Directory",
             "ARCHIVE": "Archive"}
    assert {a.name: a.value for a in values.Attributes} == {py: _constant(c) for py, c in names.items()}
    assert values.DOS_FIRST_YEAR == _constant("kDosFirstYear")
