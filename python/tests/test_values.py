"""The package's own checks and decoding, and its exceptions: no library needed."""

from __future__ import annotations

import array
import datetime as dt
import errno
import struct

import pytest

import hostlink
from hostlink import errors, values


def entry_bytes(time_word: int, date_word: int, size: int, attributes: int, name: bytes) -> bytes:
    return struct.pack("<HHIB", time_word, date_word, size, attributes) + name.ljust(13, b"\0")


# The Windows DLL hands out the device's 22 bytes; elsewhere the library decodes them.
@pytest.mark.parametrize("raw,expected", [
    pytest.param(entry_bytes(3 << 11 | 4 << 5 | 3, 44 << 9 | 1 << 5 | 2, 38400, 0x20, b"BIG.BIN"),
                 (b"BIG.BIN", 0x20, 38400, dt.datetime(2024, 1, 2, 3, 4, 6)), id="file"),
    pytest.param(entry_bytes(23 << 11 | 59 << 5 | 29, 127 << 9 | 12 << 5 | 31, 0, 0x10, b"LOGS"),
                 (b"LOGS", 0x10, 0, dt.datetime(2107, 12, 31, 23, 59, 58)), id="last-moment"),
    pytest.param(entry_bytes(0, 44 << 9 | 2 << 5 | 30, 1, 0x20, b"FEB30"), (b"FEB30", 0x20, 1, None),
                 id="impossible-date"),
    pytest.param(entry_bytes(0, 1 << 5 | 1, 0x7FFFFFFF, 0x31, b"ABCDEFGH.TXT"),
                 (b"ABCDEFGH.TXT", 0x31, 0x7FFFFFFF, dt.datetime(1980, 1, 1)), id="longest-name-largest-size"),
])
def test_raw_entry_fields(raw, expected):
    assert values.fields_of_raw_entry(raw) == expected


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
    assert values.clock_to_bytes(local.astimezone(dt.timezone.utc)) == values.clock_to_bytes(local)


def test_entry_reads_as_a_dir_entry_and_a_stat_result():
    folder = hostlink.Entry("LOGS", "/LOGS", 0, None, hostlink.Attributes.DIRECTORY)
    read_only = hostlink.Entry("A.TXT", "/A.TXT", 5, dt.datetime(2024, 1, 2, 3, 4, 6),
                               hostlink.Attributes.READ_ONLY | hostlink.Attributes.ARCHIVE)
    assert (folder.is_dir(), folder.is_file(), oct(folder.st_mode)) == (True, False, "0o40755")
    assert (read_only.is_dir(), read_only.is_file(), oct(read_only.st_mode)) == (False, True, "0o100444")
    assert read_only.stat().st_size == 5
    assert read_only.st_mtime == dt.datetime(2024, 1, 2, 3, 4, 6).timestamp()


# Each check refuses a wrong type with TypeError and a wrong value with ValueError.
@pytest.mark.parametrize("check,value,error", [
    (lambda v: values.integer(v, "mode", 0, 255), 1.0, TypeError),
    (lambda v: values.integer(v, "mode", 0, 255), "1", TypeError),
    (lambda v: values.integer(v, "mode", 0, 255), True, TypeError),
    (lambda v: values.integer(v, "mode", 0, 255), 256, ValueError),
    (lambda v: values.integer(v, "mode", 0, 255), -1, ValueError),
    (values.speed, "19200", TypeError),
    (values.speed, 115200, ValueError),
    (values.speed, 0, ValueError),
    (values.timeout, "5", TypeError),
    (values.timeout, True, TypeError),
    (values.timeout, 0, ValueError),
    (values.timeout, -1, ValueError),
    (values.timeout, float("nan"), ValueError),
    (lambda v: values.exact_bytes(v, 512, "it"), 512, TypeError),   # bytes(512) would be 512 zero bytes
    (lambda v: values.exact_bytes(v, 512, "it"), "x" * 512, TypeError),
    (lambda v: values.exact_bytes(v, 512, "it"), bytes(511), ValueError),
    (values.format_params, 5, TypeError),
    (values.format_params, (1, 2, 3), ValueError),
    (values.format_params, (1, 2, 3, 65536), ValueError),
    (values.format_params, (1, 2, 3, "4"), TypeError),
    (values.device_path, 5, TypeError),
    (values.device_path, "A\0B", ValueError),
    (values.device_path, b"", ValueError),
    (values.local_path, 5, TypeError),
    (values.local_path, "a\0b", ValueError),
    (values.progress, 5, TypeError),
    (values.clock_to_bytes, "2024-01-02 03:04:05", TypeError),
    (values.clock_to_bytes, dt.datetime(1999, 12, 31), ValueError),
])
def test_checks_refuse(check, value, error):
    with pytest.raises(error):
        check(value)


@pytest.mark.parametrize("check,value,result", [
    (values.speed, 38400, 38400),
    (values.timeout, None, None),
    (values.timeout, 0.2, 1),
    (values.timeout, 2.5, 3),
    (values.timeout, float("inf"), 2**31 - 1),
    (lambda v: values.exact_bytes(v, 512, "it"), bytearray(512), bytes(512)),
    (lambda v: values.exact_bytes(v, 512, "it"), array.array("i", [0] * 128), bytes(512)),  # 512 bytes of ints
    (values.format_params, [1, 2, 3, 65535], (1, 2, 3, 65535)),
])
def test_checks_accept(check, value, result):
    assert check(value) == result


@pytest.mark.parametrize("code,sys_errno,cls,number,builtin", [
    (errors.E_TIMED_OUT, 0, hostlink.TimedOutError, errno.ETIMEDOUT, TimeoutError),
    (errors.E_BUSY, 0, hostlink.LinkBusyError, errno.EBUSY, OSError),
    (errors.E_CANCELLED, 0, hostlink.LinkCancelledError, errno.ECANCELED, OSError),
    (errors.E_NOT_CONNECTED, 0, hostlink.PortNotOpenError, errno.ENOTCONN, OSError),
    (errors.E_PC, errno.ENOSPC, hostlink.LinkError, errno.ENOSPC, OSError),   # the library's errno
    (errors.E_PORT, errno.ENOENT, hostlink.LinkError, errno.ENOENT, OSError),
    (errors.E_LINK, 0, hostlink.LinkError, errno.EIO, OSError),
    (errors.E_NAME, 0, hostlink.LinkError, errno.ENAMETOOLONG, OSError),
    (errors.E_DEVICE - 2, 0, hostlink.DeviceError, None, OSError),   # a status 2 is the device's, not ours
    (errors.E_DEVICE - 65535, 0, hostlink.DeviceError, None, OSError),
])
def test_exception_for_a_result(code, sys_errno, cls, number, builtin):
    error = errors.error_for(code, "the text", sys_errno, operation="download X", filename="X", local_path="x.bin")
    assert type(error) is cls and isinstance(error, builtin) and isinstance(error, OSError)
    assert (error.code, error.errno, error.strerror) == (code, number, "the text")
    assert error.filename == ("x.bin" if code == errors.E_PC else "X")  # a failure here names the file here
    assert str(error) == "download X: the text"
    if cls is hostlink.DeviceError:
        assert error.status == errors.E_DEVICE - code


def test_old_names_stay():
    assert hostlink.CancelledError is hostlink.LinkCancelledError
    import asyncio
    assert not issubclass(hostlink.LinkCancelledError, asyncio.CancelledError)


@pytest.mark.parametrize("err,code", [(-5, errors.E_TIMED_OUT), (2, errors.E_BAD_ENTRY), (3, errors.E_NAME),
                                      (4, errors.E_DEVICE - 4), (-16, errors.E_PC)])
def test_windows_err_values(err, code):
    assert errors.from_windows_err(err) == code
