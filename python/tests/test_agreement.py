"""The package's own copies of the library's tables, held to the library: they fail when either side drifts."""

from __future__ import annotations

import ctypes

import pytest

from hostlink import _native, errors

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
