"""The methods of Link against the device emulator: listings, the file API, commands, refusals."""

from __future__ import annotations

import ctypes
import datetime as dt
import gc
import os
import tempfile
from pathlib import Path

import pytest

import hostlink
from hostlink import _native
from hostlink import link as link_module

DEMO_ROOT = ["B130.BIN", "B256.BIN", "BIG.BIN", "EMPTY.DAT", "FIVE", "HELLO.TXT", "LOGS", "ONE.BIN", "README.TXT"]
DEMO_DATE = dt.datetime(2024, 1, 2, 3, 4, 6)
BIG_SIZE = 38400
LOGS = [f"LOG{i:02}.TXT" for i in range(1, 24)]


def pattern(size: int) -> bytes:
    """The demo flash's .BIN content."""
    return bytes(i % 251 for i in range(size))


def flash_counts(flash: Path) -> tuple[int, int]:
    files = dirs = 0
    for _, folders, names in os.walk(flash):
        files += len(names)
        dirs += len(folders)
    return files, dirs


def test_listdir_gives_names_and_scandir_entries(dev):
    assert dev.listdir() == DEMO_ROOT
    assert dev.listdir("/") == dev.listdir("\\") == dev.listdir(b"\\") == DEMO_ROOT
    with dev.scandir("/") as entries:
        by_name = {e.name: e for e in entries}
    big, logs = by_name["BIG.BIN"], by_name["LOGS"]
    assert (big.path, big.size, big.is_file(), big.is_dir()) == ("/BIG.BIN", BIG_SIZE, True, False)
    assert (logs.path, logs.is_dir(), logs.attributes) == ("/LOGS", True, hostlink.Attributes.DIRECTORY)
    assert all(e.datetime == DEMO_DATE for e in by_name.values())
    assert len(big.raw) == 22 and big.raw[9:16] == b"BIG.BIN" and big.device_name == b"BIG.BIN"


@pytest.mark.parametrize("path,names,paths", [
    ("LOGS", LOGS, [f"LOGS/{n}" for n in LOGS]),                           # 23 entries: pages of 5, 5, 5, 5, 3
    ("/FIVE/", [f"F{i}.TXT" for i in range(1, 6)], [f"/FIVE/F{i}.TXT" for i in range(1, 6)]),
    ("*.TXT", ["HELLO.TXT", "README.TXT"], ["HELLO.TXT", "README.TXT"]),    # a pattern: entries of its folder
    ("/LOGS/LOG1?.TXT", LOGS[9:19], [f"/LOGS/{n}" for n in LOGS[9:19]]),
    ("LOGS\\log07.txt", ["LOG07.TXT"], ["LOGS/log07.txt"]),               # a file: itself, as named
])
def test_scandir_paths(dev, path, names, paths):
    entries = list(dev.scandir(path))
    assert [e.name for e in entries] == names
    assert [e.path for e in entries] == paths


@pytest.mark.parametrize("capacity,calls", [(link_module.LISTING_CAPACITY, 1), (4, 2)])
def test_a_listing_is_asked_again_only_when_it_did_not_fit(dev, library, monkeypatch, capacity, calls):
    made = []
    real = library.hl_list

    def counting(*args):
        made.append(args[3])
        return real(*args)

    monkeypatch.setattr(link_module, "LISTING_CAPACITY", capacity)
    monkeypatch.setattr(library, "hl_list", counting)
    assert dev.listdir("/LOGS") == LOGS
    assert len(made) == calls
    assert made[-1] >= len(LOGS)


def test_stat(dev):
    logs = dev.stat("/LOGS")
    assert (logs.name, logs.path, logs.is_dir(), logs.datetime) == ("LOGS", "/LOGS", True, DEMO_DATE)
    log = dev.stat("logs/log07.txt")   # the device's names match without regard to ASCII case
    assert (log.name, log.path, log.size, log.is_file()) == ("LOG07.TXT", "logs/log07.txt", 8, True)
    assert dev.stat("HELLO.TXT").size == 24   # relative: in the current folder
    assert dev.stat("/").is_dir()
    with pytest.raises(FileNotFoundError) as caught:
        dev.stat("/LOGS/NOPE.TXT")
    assert caught.value.filename == "/LOGS/NOPE.TXT"


def test_walk_is_os_walk_over_the_device(dev, emulator):
    walked = list(dev.walk("/"))
    assert walked[0] == ("/", ["FIVE", "LOGS"], [n for n in DEMO_ROOT if n not in ("FIVE", "LOGS")])
    assert [w[0] for w in walked] == ["/", "/FIVE", "/LOGS"]
    assert walked[2][2] == LOGS
    assert [w[0] for w in dev.walk("/", topdown=False)] == ["/FIVE", "/LOGS", "/"]

    pruned = []
    for folder, folders, _ in dev.walk("/"):
        pruned.append(folder)
        folders[:] = [f for f in folders if f != "LOGS"]
    assert pruned == ["/", "/FIVE"]

    refused = []
    assert list(dev.walk("/NOPE", onerror=refused.append)) == []
    assert isinstance(refused[0], hostlink.DeviceError)


def test_open_reads_and_writes_whole_files(dev, emulator):
    with dev.open("BIG.BIN", "rb") as f:
        assert f.read(10) == pattern(10)
        assert f.read() == pattern(BIG_SIZE)[10:]
    with dev.open("/FIVE/NEW.BIN", "wb") as f:
        f.write(b"first ")
        f.write(b"second")
        assert not (emulator.flash / "FIVE" / "NEW.BIN").exists()   # sent at close
    assert (emulator.flash / "FIVE" / "NEW.BIN").read_bytes() == b"first second"

    with pytest.raises(ZeroDivisionError):
        with dev.open("HELLO.TXT", "wb") as f:
            f.write(b"half")
            1 / 0
    assert (emulator.flash / "HELLO.TXT").read_bytes() == b"Hello from the device.\r\n"   # nothing sent
    with pytest.raises(ValueError):
        dev.open("HELLO.TXT", "r")


def test_a_file_for_the_device_is_sent_by_close_and_never_by_the_collector(dev, emulator):
    hello = (emulator.flash / "HELLO.TXT").read_bytes()
    forgotten = dev.open("HELLO.TXT", "wb")
    forgotten.write(b"half")
    with pytest.warns(ResourceWarning):
        del forgotten
        gc.collect()
    assert (emulator.flash / "HELLO.TXT").read_bytes() == hello   # nothing sent

    f = dev.open("HELLO.TXT", "wb")
    f.write(b"whole")
    f.close()
    assert (emulator.flash / "HELLO.TXT").read_bytes() == b"whole"


@pytest.fixture
def temporary_folder(tmp_path, monkeypatch):
    """The folder the package's temporary copies go to, for a look at what is left in it."""
    folder = tmp_path / "temporary"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def write_through_a_file(dev: hostlink.Link, data: bytes) -> None:
    with dev.open("NEW.BIN", "wb") as f:
        f.write(data)


@pytest.mark.parametrize("write,kept", [
    (write_through_a_file, True),                                   # the data was only in the file object
    (lambda dev, data: dev.write_bytes("NEW.BIN", data), False),    # the caller still holds it: no copy left
], ids=["open", "write_bytes"])
def test_a_failed_upload_keeps_what_only_the_file_held(library, start_emulator, temporary_folder, write, kept):
    emulator = start_emulator("--fault", "status:7@9*1")   # the first upload is refused
    data = os.urandom(3000)
    with hostlink.Link(emulator.port) as dev:
        with pytest.raises(hostlink.DeviceError) as caught:
            write(dev, data)
        assert not (emulator.flash / "NEW.BIN").exists()
        if kept:
            copy = Path(caught.value.kept_copy)
            assert copy.read_bytes() == data
            dev.upload(copy, "NEW.BIN")   # sent again as it was
            assert (emulator.flash / "NEW.BIN").read_bytes() == data
        else:
            assert not hasattr(caught.value, "kept_copy")
            assert list(temporary_folder.iterdir()) == []


@pytest.fixture
def lists_dot_entries(library, monkeypatch):
    """The device lists "." and ".." first in every folder but the root, as DOS does."""
    real = library.hl_list

    def with_dot_entries(link, path, entries, capacity, extra):
        if path in (b"\\", b"/"):
            return real(link, path, entries, capacity, extra)
        listed = (_native.Entry * capacity)()
        total = real(link, path, listed, capacity, extra)
        if total < 0:
            return total
        dots = [_native.Entry(name=name, attributes=int(hostlink.Attributes.DIRECTORY)) for name in (b".", b"..")]
        for i, entry in enumerate((dots + list(listed[:total]))[:capacity]):
            ctypes.memmove(ctypes.byref(entries[i]), ctypes.byref(entry), ctypes.sizeof(entry))
        return total + len(dots)

    monkeypatch.setattr(library, "hl_list", with_dot_entries)


def test_walk_and_scandir_leave_out_dot_entries(dev, lists_dot_entries):
    assert dev.listdir("/FIVE") == [f"F{i}.TXT" for i in range(1, 6)]
    assert [(folder, folders) for folder, folders, _ in dev.walk("/")] == [
        ("/", ["FIVE", "LOGS"]), ("/FIVE", []), ("/LOGS", [])]


def test_download_upload_and_bytes(dev, emulator, tmp_path):
    target = tmp_path / "big.bin"
    dev.download("BIG.BIN", target)
    assert target.read_bytes() == pattern(BIG_SIZE)
    assert dt.datetime.fromtimestamp(target.stat().st_mtime) == DEMO_DATE
    assert dev.read_bytes("/LOGS/LOG07.TXT") == b"log 07\r\n"
    assert dev.read_bytes("EMPTY.DAT") == b""

    data = os.urandom(1000)
    dev.write_bytes("/LOGS/NEW.BIN", bytearray(data))
    assert (emulator.flash / "LOGS" / "NEW.BIN").read_bytes() == data
    source = tmp_path / "LOCAL.TXT"
    source.write_bytes(b"from the PC\r\n")
    dev.upload(source)   # to its own name
    dev.upload(str(source), "/FIVE/OTHER.TXT")
    assert (emulator.flash / "LOCAL.TXT").read_bytes() == b"from the PC\r\n"
    assert (emulator.flash / "FIVE" / "OTHER.TXT").read_bytes() == b"from the PC\r\n"


def test_files_and_folders(dev, emulator):
    flash = emulator.flash
    dev.mkdir("/DOCS")
    dev.copy("HELLO.TXT", "/DOCS/H.TXT")
    dev.rename("/DOCS/H.TXT", "DOCS\\G.TXT")
    assert sorted(p.name for p in (flash / "DOCS").iterdir()) == ["G.TXT"]
    dev.chdir("DOCS")
    assert dev.read_bytes("G.TXT") == b"Hello from the device.\r\n"
    dev.remove("G.TXT")
    dev.chdir("/")
    dev.rmdir("DOCS")
    assert not (flash / "DOCS").exists()


def test_names_are_converted_by_the_librarys_rules(dev, emulator):
    # U+8868 is 95 5C in Shift-JIS: its second byte is the folder separator's.
    dev.write_bytes("/表.TXT", b"x")
    assert "表.TXT" in dev.listdir("/")
    assert dev.stat("表.TXT").device_name == b"\x95\x5c.TXT"
    assert dev.read_bytes(b"\x95\x5c.TXT") == b"x"   # bytes are the device's own
    with pytest.raises(hostlink.DeviceNameError, match="U\\+015D"):
        dev.remove("ŝ.TXT")


def test_device_refusals_raise_device_error_with_the_path(dev):
    with pytest.raises(hostlink.DeviceError) as caught:
        dev.remove("NOPE.TXT")
    error = caught.value
    assert (error.status, error.filename, error.errno) == (4, "NOPE.TXT", None)
    assert str(error) == "remove NOPE.TXT: the device refused: status 4"
    with pytest.raises(hostlink.DeviceError) as caught:
        dev.rename("NOPE.TXT", "OTHER.TXT")
    assert (caught.value.filename, caught.value.filename2) == ("NOPE.TXT", "OTHER.TXT")
    assert dev.version()   # the link goes on


@pytest.mark.parametrize("fault,cls,check", [
    # A status 2 has the value of a code of the library's own: it is still the device's.
    ("status:2@2", hostlink.DeviceError, lambda e: e.status == 2),
    ("can@2", hostlink.LinkError, lambda e: e.code == -1 and "the device cancelled" in e.strerror),
])
def test_failures_say_whose_they_are(library, start_emulator, fault, cls, check):
    emulator = start_emulator("--fault", fault)
    with hostlink.Link(emulator.port) as dev:
        with pytest.raises(hostlink.LinkError) as caught:
            dev.remove("HELLO.TXT")
    assert type(caught.value) is cls and check(caught.value)
    assert (emulator.flash / "HELLO.TXT").exists()


def test_damaged_entry_and_long_name_are_the_librarys_findings(library, start_emulator):
    emulator = start_emulator("--fault", "bad-entry:2")
    with hostlink.Link(emulator.port) as dev:
        with pytest.raises(hostlink.LinkError) as caught:
            dev.listdir()
        assert type(caught.value) is hostlink.LinkError and caught.value.code == -2
        with pytest.raises(hostlink.LinkError) as caught:
            dev.remove("A" * 127)
        assert type(caught.value) is hostlink.LinkError and caught.value.code == -4


def test_format_and_check_disk(dev, emulator):
    files, dirs = flash_counts(emulator.flash)
    assert dev.check_disk(0) == hostlink.DiskCheck(counts=(files, dirs))
    assert dev.check_disk(1) == hostlink.DiskCheck(code=0, text=f"OK {files} FILES {dirs} DIRS")
    dev.format()
    assert dev.listdir() == [] and list(emulator.flash.iterdir()) == []
    dev.write_bytes("A.TXT", b"a")
    dev.format(2, params=(1, 2, 3, 4))
    assert dev.listdir() == []


def test_version_battery_clock(library, start_emulator):
    emulator = start_emulator("--version-text", "TEST1.23", "--battery", "4150", "--clock", "2030-05-06 07:08:09")
    with hostlink.Link(emulator.port) as dev:
        assert dev.version() == b"TEST1.23"
        assert dev.battery() == 4150
        assert dt.timedelta(0) <= dev.clock - dt.datetime(2030, 5, 6, 7, 8, 9) < dt.timedelta(seconds=30)
        dev.clock = dt.datetime(2031, 12, 31, 23, 59, 50)
        assert dt.timedelta(0) <= dev.get_clock(timeout=5) - dt.datetime(2031, 12, 31, 23, 59, 50) \
            < dt.timedelta(seconds=30)


def test_system_file(dev):
    assert dev.read_system_file() == bytes(i % 256 for i in range(512))
    new = bytes(255 - i % 256 for i in range(512))
    dev.write_system_file(memoryview(new))
    assert dev.read_system_file() == new


def test_each_link_traces_to_its_own_file(library, start_emulator, tmp_path):
    first, second = start_emulator(), start_emulator()
    trace = tmp_path / "trace.log"
    with hostlink.Link(first.port, trace=trace) as dev:
        dev.version()
    lines = trace.read_text().splitlines()
    assert lines and all(line.startswith(first.port + " ") for line in lines)
    with hostlink.Link(second.port) as dev:   # no trace of its own
        dev.version()
    assert trace.read_text().splitlines() == lines
    with pytest.raises(hostlink.LinkError):
        hostlink.Link(second.port, trace=tmp_path / "no" / "such" / "folder").open()

    default = tmp_path / "default.log"
    hostlink.set_trace_file(default)   # for the Links opened after it
    try:
        with hostlink.Link(second.port) as dev:
            dev.version()
    finally:
        hostlink.set_trace_file(None)
    assert default.read_text().startswith(second.port + " ")
    with hostlink.Link(second.port) as dev:
        dev.version()
    assert default.read_text().count(" end ") == 3   # negotiation, version, end: nothing after it was off

