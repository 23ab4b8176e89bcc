"""Failures on this computer's side of a transfer: Python's own exceptions, found before anything is sent."""

from __future__ import annotations

import errno
import os
import resource

import pytest

import hostlink

# A download this big does not fit under the file-size limit below.
SIZE_LIMIT = 4096


def local_failures(tmp_path):
    """(call, the exception, the path it names) for what is wrong with a local file or folder."""
    folder = tmp_path / "folder"
    folder.mkdir()
    a_file = tmp_path / "file.txt"
    a_file.write_bytes(b"x")
    missing = tmp_path / "missing.txt"
    read_only = tmp_path / "read-only.txt"
    read_only.write_bytes(b"mine")
    read_only.chmod(0o444)
    return [
        (lambda d: d.upload(missing, "X.TXT"), FileNotFoundError, missing),
        (lambda d: d.upload(folder, "X.TXT"), IsADirectoryError, folder),
        (lambda d: d.download("HELLO.TXT", tmp_path / "no" / "h.txt"), FileNotFoundError, tmp_path / "no" / "h.txt"),
        (lambda d: d.download("HELLO.TXT", folder), IsADirectoryError, folder),
        (lambda d: d.download("HELLO.TXT", a_file / "h.txt"), NotADirectoryError, a_file / "h.txt"),
        (lambda d: d.download("HELLO.TXT", read_only), PermissionError, read_only),
    ]


def test_local_failures_raise_pythons_own_exceptions_before_anything_is_sent(dev, emulator, tmp_path):
    for call, error, path in local_failures(tmp_path):
        sent = emulator.pc_byte_count()
        with pytest.raises(error) as caught:
            call(dev)
        assert caught.value.filename == path
        assert emulator.pc_byte_count() == sent, error
    assert not (emulator.flash / "X.TXT").exists()


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads and writes everything")
def test_unreadable_source_and_unwritable_folder_are_permission_errors(dev, tmp_path):
    source = tmp_path / "secret.txt"
    source.write_bytes(b"x")
    source.chmod(0)
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    with pytest.raises(PermissionError):
        dev.upload(source, "X.TXT")
    with pytest.raises(PermissionError):
        dev.download("HELLO.TXT", locked / "h.txt")


def test_a_disk_that_fills_is_an_oserror_with_its_errno(dev, tmp_path):
    target = tmp_path / "big.bin"
    target.write_bytes(b"earlier")
    # A file-size limit fails the writes as a full disk does (EFBIG in place of ENOSPC); Python ignores
    # SIGXFSZ, so the write fails rather than the process.
    old = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (SIZE_LIMIT, old[1]))
    try:
        with pytest.raises(OSError) as caught:
            dev.download("BIG.BIN", target)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old)
    assert isinstance(caught.value, hostlink.LinkError)
    assert caught.value.errno == errno.EFBIG and caught.value.filename == target
    assert target.read_bytes() == b"earlier"
    assert dev.read_bytes("ONE.BIN") == b"A"   # the link goes on
