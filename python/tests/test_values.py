"""Decoding the device's bytes and checking the caller's values: no library needed."""

from __future__ import annotations

import datetime as dt
import struct

import pytest

from hostlink import errors, values
from hostlink.values import Entry


def entry_bytes(time_word: int, date_word: int, size: int, attributes: int, name: bytes) -> bytes:
    return struct.pack("<HHIB", time_word, date_word, size, attributes) + name.ljust(13, b"\0")


# (time word, date word, size, attributes, name bytes) -> (name, size, datetime, is_dir)
ENTRY_CASES = [
    pytest.param((3 << 11 | 4 << 5 | 3), (44 << 9 | 1 << 5 | 2), 38400, 0x20, b"BIG.BIN",
                 "BIG.BIN", 38400, dt.datetime(2024, 1, 2, 3, 4, 6), False, id="file"),
    pytest.param((23 << 11 | 59 << 5 | 29), (127 << 9 | 12 << 5 | 31), 0, 0x10, b"LOGS",
                 "LOGS", 0, dt.datetime(2107, 12, 31, 23, 59, 58), True, id="directory-last-moment"),
    pytest.param(0, 0, 1, 0x20, b"NODATE", "NODATE", 1, None, False, id="no-date"),
    pytest.param(0, (44 << 9 | 2 << 5 | 30), 1, 0x20, b"FEB30", "FEB30", 1, None, False, id="impossible-date"),
    pytest.param(0, (0 << 9 | 1 << 5 | 1), 0x7FFFFFFF, 0x31, b"ABCDEFGH.TXT",
                 "ABCDEFGH.TXT", 0x7FFFFFFF, dt.datetime(1980, 1, 1), True, id="12-byte-name-largest-size"),
    # 0x83 0x5C is one Shift-JIS character whose second byte is the backslash.
    pytest.param(0, (44 << 9 | 1 << 5 | 2), 5, 0x20, b"\x83\x5c.TXT",
                 "\u30bd.TXT", 5, dt.datetime(2024, 1, 2), False, id="shift-jis-name"),
]


@pytest.mark.parametrize("time_word,date_word,size,attributes,raw_name,name,size_out,when,is_dir", ENTRY_CASES)
def test_entry_fields(time_word, date_word, size, attributes, raw_name, name, size_out, when, is_dir):
    entry = Entry.from_bytes(entry_bytes(time_word, date_word, size, attributes, raw_name))
    assert (entry.name, entry.size, entry.datetime, entry.is_dir, entry.attributes) == \
        (name, size_out, when, is_dir, attributes)


def test_entry_name_that_is_not_shift_jis_goes_back_to_the_same_bytes():
    raw = entry_bytes(0, 0, 0, 0x20, b"\x80\xff.BIN")
    assert values.device_path(Entry.from_bytes(raw).name) == b"\x80\xff.BIN"


@pytest.mark.parametrize("length", [0, 21, 23])
def test_entry_of_wrong_length_is_refused(length):
    with pytest.raises(ValueError):
        Entry.from_bytes(bytes(length))


@pytest.mark.parametrize("raw,when", [
    (bytes([24, 1, 2, 3, 4, 5]), dt.datetime(2024, 1, 2, 3, 4, 5)),
    (bytes([0, 1, 1, 0, 0, 0]), dt.datetime(2000, 1, 1)),
    (bytes([255, 12, 31, 23, 59, 59]), dt.datetime(2255, 12, 31, 23, 59, 59)),
])
def test_clock_bytes_both_ways(raw, when):
    assert values.clock_from_bytes(raw) == when
    assert values.clock_to_bytes(when) == raw


def test_clock_drops_fractions_and_takes_aware_times_in_local_time():
    assert values.clock_to_bytes(dt.datetime(2024, 1, 2, 3, 4, 5, 999999)) == bytes([24, 1, 2, 3, 4, 5])
    local = dt.datetime(2030, 6, 7, 8, 9, 10)
    aware = local.astimezone(dt.timezone.utc)
    assert values.clock_to_bytes(aware) == values.clock_to_bytes(local)


@pytest.mark.parametrize("when", [dt.datetime(1999, 12, 31, 23, 59, 59), dt.datetime(2256, 1, 1)])
def test_clock_outside_the_devices_years_is_refused(when):
    with pytest.raises(ValueError):
        values.clock_to_bytes(when)


@pytest.mark.parametrize("path,raw", [
    ("\\", b"\\"),
    ("/", b"\\"),
    ("/LOGS/LOG01.TXT", b"\\LOGS\\LOG01.TXT"),
    ("LOGS\\*.TXT", b"LOGS\\*.TXT"),
    ("\u30bd/A", b"\x83\x5c\\A"),
    (b"A/B", b"A\\B"),
    (b"\x83\x5c", b"\x83\x5c"),
])
def test_device_paths(path, raw):
    assert values.device_path(path) == raw


@pytest.mark.parametrize("path,error", [("A\0B", ValueError), (b"\0", ValueError), (5, TypeError)])
def test_device_paths_refused(path, error):
    with pytest.raises(error):
        values.device_path(path)


@pytest.mark.parametrize("baud,code", [(38400, 3), (19200, 4), (9600, 5), (300, 10)])
def test_speed_codes(baud, code):
    assert values.speed_code(baud) == code


@pytest.mark.parametrize("baud", [115200, 0, 14400])
def test_unsupported_speeds_are_refused(baud):
    with pytest.raises(ValueError):
        values.speed_code(baud)


@pytest.mark.parametrize("timeout,mode", [(None, 0), (0.2, 1), (2, 2), (2.5, 3), (float("inf"), 2**31 - 1)])
def test_display_mode_for_timeout(timeout, mode):
    assert values.display_mode(timeout) == mode


@pytest.mark.parametrize("timeout", [0, -1, float("nan")])
def test_timeouts_that_are_no_time_are_refused(timeout):
    with pytest.raises(ValueError):
        values.display_mode(timeout)


@pytest.mark.parametrize("code,cls", [
    (-6, errors.LinkBusyError),
    (-5, errors.TimedOutError),
    (-3, errors.CancelledError),
    (-1, errors.LinkError),
    (-16, errors.LinkError),
    (2, errors.LinkError),   # the library's own codes, never a device status
    (3, errors.LinkError),
    (4, errors.DeviceError),
    (65535, errors.DeviceError),
])
def test_error_class_for_code(code, cls):
    error = errors.error_for(code, "text", "remove X")
    assert type(error) is cls
    assert error.code == code
    assert "remove X" in str(error) and "text" in str(error)
    if cls is errors.DeviceError:
        assert error.status == code


@pytest.mark.parametrize("code,from_device,cls,words", [
    (2, True, errors.DeviceError, "device status 2"),    # the device's own status of that value
    (3, True, errors.DeviceError, "device status 3"),
    (2, False, errors.LinkError, "text"),
    (-1, False, errors.LinkError, "text: the device cancelled"),
])
def test_error_class_when_the_library_says_who_failed(code, from_device, cls, words):
    cause = "the device cancelled" if code == -1 else ""
    error = errors.error_for(code, "text", "remove X", from_device=from_device, cause=cause)
    assert type(error) is cls
    assert error.code == code and error.cause == cause
    assert words in str(error)
