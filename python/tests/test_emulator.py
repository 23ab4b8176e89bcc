"""Link.emulator() and Link("emulator"): the device emulator inside this process, with no device at all."""

from __future__ import annotations

import gc
import os

import pytest

import hostlink
from hostlink import _emulator

from test_link import DEMO_ROOT

MADE = {
    "Link.emulator()": lambda folder: hostlink.Link.emulator(),
    "Link('emulator')": lambda folder: hostlink.Link("emulator"),
    "Link.emulator(flash)": lambda folder: hostlink.Link.emulator(folder / "flash"),
}


@pytest.mark.parametrize("make", MADE.values(), ids=MADE.keys())
def test_list_get_put_without_a_device(library, tmp_path, make):
    dev = make(tmp_path)
    with dev:
        # The sample files (and the command line's note on the emulator), in a fresh flash.
        assert set(dev.listdir("/")) == set(DEMO_ROOT) | {"MEMO.TXT"}
        dev.download("/LOGS/LOG07.TXT", tmp_path / "LOG07.TXT")
        assert (tmp_path / "LOG07.TXT").read_bytes() == b"log 07\r\n"
        (tmp_path / "UP.TXT").write_bytes(b"up\r\n")
        dev.upload(tmp_path / "UP.TXT", "/FIVE/UP.TXT")
        port = os.fsdecode(dev._port)
    assert not os.path.exists(port)  # close() stopped the device: its terminal is gone
    with dev:  # opened again: the same files
        assert dev.read_bytes("/FIVE/UP.TXT") == b"up\r\n"
        assert dev.port == "emulator"


def test_a_named_folder_with_files_is_the_flash_as_it_is(library, tmp_path):
    (tmp_path / "ONLY.TXT").write_bytes(b"only")
    with hostlink.Link.emulator(tmp_path) as dev:
        assert dev.listdir("/") == ["ONLY.TXT"]
        dev.write_bytes("/NEW.TXT", b"new")
    assert (tmp_path / "NEW.TXT").read_bytes() == b"new"


def test_a_flash_that_cannot_be_a_folder_fails_the_open(library, tmp_path):
    (tmp_path / "file").write_bytes(b"")
    dev = hostlink.Link.emulator(tmp_path / "file" / "flash")
    with pytest.raises(_emulator.EmulatorError, match="did not start"):
        dev.open()
    assert not dev.is_open


def test_a_link_dropped_open_stops_its_device_and_removes_its_files(library):
    dev = hostlink.Link.emulator()
    dev.open()
    port, flash = os.fsdecode(dev._port), os.fsdecode(dev._emulated._flash)
    assert os.path.isdir(flash)
    del dev
    gc.collect()
    assert not os.path.exists(port) and not os.path.exists(os.path.dirname(flash))
