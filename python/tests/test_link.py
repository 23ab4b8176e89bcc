"""Every method of Link against the device emulator."""

from __future__ import annotations

import datetime as dt
import os
from pathlib import Path

import pytest

import hostlink
from hostlink import link as link_module

DEMO_ROOT = ["B130.BIN", "B256.BIN", "BIG.BIN", "EMPTY.DAT", "FIVE", "HELLO.TXT", "LOGS", "ONE.BIN", "README.TXT"]
DEMO_DATE = dt.datetime(2024, 1, 2, 3, 4, 6)
BIG_SIZE = 38400


def pattern(size: int) -> bytes:
    """The demo flash's .BIN content."""
    return bytes(i % 251 for i in range(size))


def flash_counts(flash: Path) -> tuple[int, int]:
    files = dirs = 0
    for _, folders, names in os.walk(flash):
        files += len(names)
        dirs += len(folders)
    return files, dirs


def test_listdir_root(dev):
    entries = dev.listdir()
    assert [e.name for e in entries] == DEMO_ROOT
    by_name = {e.name: e for e in entries}
    assert by_name["BIG.BIN"].size == BIG_SIZE and not by_name["BIG.BIN"].is_dir
    assert by_name["LOGS"].is_dir
    assert all(e.datetime == DEMO_DATE for e in entries)
    assert [e.name for e in dev.listdir("/")] == DEMO_ROOT


@pytest.mark.parametrize("path,names", [
    ("/LOGS", [f"LOG{i:02}.TXT" for i in range(1, 24)]),   # pages of 5, 5, 5, 5, 3
    ("FIVE", [f"F{i}.TXT" for i in range(1, 6)]),          # a full page, then an empty one
    ("*.TXT", ["HELLO.TXT", "README.TXT"]),
    ("/LOGS/LOG1?.TXT", [f"LOG1{i}.TXT" for i in range(10)]),
])
def test_listdir_more_entries_than_the_first_buffer_holds(dev, monkeypatch, path, names):
    monkeypatch.setattr(link_module, "INITIAL_LISTING_ENTRIES", 4)
    assert [e.name for e in dev.listdir(path)] == names


def test_download_and_read_bytes(dev, tmp_path):
    target = tmp_path / "big.bin"
    dev.download("BIG.BIN", target)
    assert target.read_bytes() == pattern(BIG_SIZE)
    assert dt.datetime.fromtimestamp(target.stat().st_mtime) == DEMO_DATE
    assert dev.read_bytes("/LOGS/LOG07.TXT") == b"log 07\r\n"
    assert dev.read_bytes("ONE.BIN") == b"A"
    assert dev.read_bytes("EMPTY.DAT") == b""


def test_upload_and_write_bytes(dev, emulator, tmp_path):
    data = os.urandom(1000)
    dev.write_bytes("/LOGS/NEW.BIN", data)
    assert (emulator.flash / "LOGS" / "NEW.BIN").read_bytes() == data
    assert dev.read_bytes("LOGS\\NEW.BIN") == data

    source = tmp_path / "LOCAL.TXT"
    source.write_bytes(b"from the PC\r\n")
    dev.upload(source)  # to its own name
    dev.upload(source, "/FIVE/OTHER.TXT")
    assert (emulator.flash / "LOCAL.TXT").read_bytes() == b"from the PC\r\n"
    assert (emulator.flash / "FIVE" / "OTHER.TXT").read_bytes() == b"from the PC\r\n"


def test_files_and_folders(dev, emulator):
    flash = emulator.flash
    dev.mkdir("/DOCS")
    assert (flash / "DOCS").is_dir()
    dev.copy("HELLO.TXT", "/DOCS/H.TXT")
    assert (flash / "DOCS" / "H.TXT").read_bytes() == (flash / "HELLO.TXT").read_bytes()
    dev.rename("/DOCS/H.TXT", "DOCS\\G.TXT")
    assert sorted(p.name for p in (flash / "DOCS").iterdir()) == ["G.TXT"]
    dev.chdir("DOCS")
    assert dev.read_bytes("G.TXT") == b"Hello from the device.\r\n"
    dev.remove("G.TXT")
    assert list((flash / "DOCS").iterdir()) == []
    dev.chdir("/")
    dev.rmdir("DOCS")
    assert not (flash / "DOCS").exists()


def test_reset_returns_to_the_root(dev):
    dev.chdir("LOGS")
    assert dev.read_bytes("LOG01.TXT") == b"log 01\r\n"
    dev.reset()
    assert dev.read_bytes("HELLO.TXT") == b"Hello from the device.\r\n"


@pytest.mark.parametrize("call,status", [
    (lambda d: d.remove("NOPE.TXT"), 4),       # not found
    (lambda d: d.mkdir("LOGS"), 5),            # exists
    (lambda d: d.remove("LOGS"), 7),           # a directory where a file is needed
    (lambda d: d.rmdir("FIVE"), 8),            # not empty
    (lambda d: d.copy("HELLO.TXT", "ONE.BIN"), 5),
    (lambda d: d.read_bytes("/NOPE/X.TXT"), 4),
    (lambda d: d.listdir("/NOPE"), 4),
])
def test_device_refusals_raise_device_error(dev, call, status):
    with pytest.raises(hostlink.DeviceError) as caught:
        call(dev)
    assert caught.value.status == status
    assert dev.version()  # the link goes on


def test_device_status_from_fault_leaves_the_file(library, start_emulator):
    emulator = start_emulator("--fault", "status:7@2")
    with hostlink.Link(emulator.port) as dev:
        with pytest.raises(hostlink.DeviceError) as caught:
            dev.remove("HELLO.TXT")
    assert caught.value.status == 7 and caught.value.code == 7
    assert "7" in str(caught.value)
    assert (emulator.flash / "HELLO.TXT").exists()


def test_device_status_two_is_the_devices_refusal(library, start_emulator):
    # The same value as the library's "bad directory entry"; the library says whose it is.
    emulator = start_emulator("--fault", "status:2@2")
    with hostlink.Link(emulator.port) as dev:
        with pytest.raises(hostlink.DeviceError) as caught:
            dev.remove("HELLO.TXT")
    assert caught.value.status == 2
    assert "device status 2" in str(caught.value)


def test_a_failed_link_names_its_cause(library, start_emulator):
    emulator = start_emulator("--fault", "can@2")
    with hostlink.Link(emulator.port) as dev:
        with pytest.raises(hostlink.LinkError) as caught:
            dev.remove("HELLO.TXT")
    assert caught.value.code == -1 and caught.value.cause == "the device cancelled"
    assert "the device cancelled" in str(caught.value)


def test_bad_directory_entry_is_a_link_error_not_a_device_status(library, start_emulator):
    emulator = start_emulator("--fault", "bad-entry:2")
    with hostlink.Link(emulator.port) as dev:
        with pytest.raises(hostlink.LinkError) as caught:
            dev.listdir()
    assert type(caught.value) is hostlink.LinkError and caught.value.code == 2


def test_name_too_long_is_refused_by_the_library(dev):
    with pytest.raises(hostlink.LinkError) as caught:
        dev.remove("A" * 127)
    assert type(caught.value) is hostlink.LinkError and caught.value.code == 3


def test_format(dev, emulator):
    dev.format()
    assert dev.listdir() == [] and list(emulator.flash.iterdir()) == []
    dev.write_bytes("A.TXT", b"a")
    dev.format(2, params=(1, 2, 3, 4))
    assert dev.listdir() == []
    with pytest.raises(ValueError):
        dev.format(1, params=(1, 2, 3))


def test_check_disk_both_kinds_of_answer(dev, emulator):
    files, dirs = flash_counts(emulator.flash)
    assert dev.check_disk(0) == hostlink.DiskCheck(counts=(files, dirs))
    assert dev.check_disk(1) == hostlink.DiskCheck(code=0, text=f"OK {files} FILES {dirs} DIRS")


def test_version_and_battery(library, start_emulator):
    emulator = start_emulator("--version-text", "TEST1.23", "--battery", "4150")
    with hostlink.Link(emulator.port) as dev:
        assert dev.version() == b"TEST1.23"
        assert dev.battery() == 4150


def test_clock_get_and_set(library, start_emulator):
    emulator = start_emulator("--clock", "2030-05-06 07:08:09")
    with hostlink.Link(emulator.port) as dev:
        assert dt.timedelta(0) <= dev.clock - dt.datetime(2030, 5, 6, 7, 8, 9) < dt.timedelta(seconds=30)
        dev.clock = dt.datetime(2031, 12, 31, 23, 59, 50)
        assert dt.timedelta(0) <= dev.clock - dt.datetime(2031, 12, 31, 23, 59, 50) < dt.timedelta(seconds=30)


def test_system_file(dev):
    assert dev.read_system_file() == bytes(i % 256 for i in range(512))
    new = bytes(255 - i % 256 for i in range(512))
    dev.write_system_file(new)
    assert dev.read_system_file() == new
    with pytest.raises(ValueError):
        dev.write_system_file(new[:511])


def test_link_by_port_number(library, emulator):
    assert library.hl_set_port_path(7, emulator.port.encode()) == 0
    with hostlink.Link(7) as dev:
        assert dev.read_bytes("ONE.BIN") == b"A"


def test_cancel_with_nothing_running_is_harmless(dev):
    hostlink.cancel()
    dev.cancel()
    assert dev.read_bytes("ONE.BIN") == b"A"


def test_trace_file_gets_the_exchanges(library, emulator, tmp_path):
    trace = tmp_path / "trace.log"
    try:
        hostlink.set_trace_file(trace)
    except OSError:
        pytest.skip("library built without the wire trace")
    try:
        with hostlink.Link(emulator.port) as dev:
            dev.version()
    finally:
        hostlink.set_trace_file(None)
    assert trace.stat().st_size > 0
    size = trace.stat().st_size
    with hostlink.Link(emulator.port) as dev:  # off again
        dev.version()
    assert trace.stat().st_size == size


def test_one_link_of_a_process_at_a_time(library, start_emulator):
    first, second = start_emulator(), start_emulator()
    with hostlink.Link(first.port) as dev:
        with pytest.raises(hostlink.LinkBusyError):
            hostlink.Link(second.port).open()
        assert dev.read_bytes("ONE.BIN") == b"A"
    with hostlink.Link(second.port) as dev:
        dev.remove("ONE.BIN")
    assert (first.flash / "ONE.BIN").exists() and not (second.flash / "ONE.BIN").exists()
