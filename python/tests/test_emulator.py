"""Link.emulator() and Link("emulator"): the device emulator inside this process, with no device at all."""

from __future__ import annotations

import gc
import os
import threading

import pytest

import hostlink
from hostlink import _emulator

from test_link import DEMO_ROOT

THREAD_END_SECONDS = 10


def native_threads() -> int:
    """Threads of this process that Python did not start (the emulator's server among them), counted once
    Python's own have ended. Not the terminal's path: another program may be given the same one at once."""
    for thread in threading.enumerate():
        if thread is not threading.main_thread():
            thread.join(THREAD_END_SECONDS)
    return len(os.listdir("/proc/self/task")) - threading.active_count()


MADE = {
    "Link.emulator()": lambda folder: hostlink.Link.emulator(),
    "Link('emulator')": lambda folder: hostlink.Link("emulator"),
    "Link.emulator(folder)": lambda folder: hostlink.Link.emulator(folder / "device"),
}


@pytest.mark.parametrize("make", MADE.values(), ids=MADE.keys())
def test_list_get_put_without_a_device(library, tmp_path, make):
    dev = make(tmp_path)
    before = native_threads()
    with dev:
        # The sample files, the command line's note on the emulator and its names in the device's own
        # characters, in a fresh flash.
        assert set(dev.listdir("/")) == set(DEMO_ROOT) | {"MEMO.TXT", "表.TXT", "日本"}
        dev.download("/LOGS/LOG07.TXT", tmp_path / "LOG07.TXT")
        assert (tmp_path / "LOG07.TXT").read_bytes() == b"log 07\r\n"
        (tmp_path / "UP.TXT").write_bytes(b"up\r\n")
        dev.upload(tmp_path / "UP.TXT", "/FIVE/UP.TXT")
        assert native_threads() == before + 1
    assert native_threads() == before  # close() stopped the device
    with dev:  # opened again: the same files
        assert dev.read_bytes("/FIVE/UP.TXT") == b"up\r\n"
        assert dev.port == "emulator"


def test_a_named_folder_with_files_is_the_flash_as_it_is(library, tmp_path):
    (tmp_path / "flash").mkdir()
    (tmp_path / "flash" / "ONLY.TXT").write_bytes(b"only")
    with hostlink.Link.emulator(tmp_path) as dev:
        assert dev.listdir("/") == ["ONLY.TXT"]
        dev.write_bytes("/NEW.TXT", b"new")
        # Served by one program at a time, as a real device's port is.
        with pytest.raises(_emulator.EmulatorError, match="another program is using the emulator"):
            hostlink.Link.emulator(tmp_path).open()
    assert (tmp_path / "flash" / "NEW.TXT").read_bytes() == b"new"


def test_a_flash_that_cannot_be_a_folder_fails_the_open(library, tmp_path):
    (tmp_path / "file").write_bytes(b"")
    dev = hostlink.Link.emulator(tmp_path / "file" / "device")
    with pytest.raises(_emulator.EmulatorError, match="did not start"):
        dev.open()
    assert not dev.is_open


def test_a_link_dropped_open_stops_its_device_and_removes_its_files(library):
    before = native_threads()
    dev = hostlink.Link.emulator()
    dev.open()
    folder = os.fsdecode(dev._emulated._folder)
    assert os.path.isdir(os.path.join(folder, "flash"))
    del dev
    gc.collect()
    assert native_threads() == before and not os.path.exists(os.path.dirname(folder))
