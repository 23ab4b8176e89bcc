"""Tree download and upload: the library's backup and restore, reported item by item."""

from __future__ import annotations

import datetime as dt
import functools
import os
from pathlib import Path

import pytest

import hostlink
from hostlink import SyncKind, SyncState

DEMO_DATE = dt.datetime(2024, 1, 2, 3, 4, 6)
MANIFEST = ".hostlink-manifest.json"
BIG_SIZE = 38400


def tree_of(root: Path) -> dict[str, bytes]:
    """Every file below root with its content, the backup's own files left out."""
    return {
        str(path.relative_to(root)): path.read_bytes()
        for path in sorted(root.rglob("*"))
        if path.is_file() and not path.relative_to(root).parts[0].startswith(".hostlink")
    }


def test_a_tree_download_equals_the_devices_tree(dev, emulator, tmp_path):
    local = tmp_path / "backup"
    items: list[hostlink.SyncItem] = []
    summary = dev.download_tree("/", local, callback=items.append)
    assert tree_of(local) == tree_of(emulator.flash)
    assert dt.datetime.fromtimestamp((local / "LOGS" / "LOG07.TXT").stat().st_mtime) == DEMO_DATE
    assert (local / MANIFEST).is_file()
    files = len(tree_of(emulator.flash))
    assert (summary.files, summary.failed) == (files, 0)
    assert summary.bytes == sum(len(b) for b in tree_of(emulator.flash).values())
    folders = [i for i in items if i.kind == SyncKind.FOLDER]
    assert sorted(i.local_path for i in folders) == ["FIVE", "LOGS"]
    new = {i.local_path: i for i in items if i.kind == SyncKind.NEW}
    log = new["LOGS/LOG07.TXT"]
    assert (log.state, log.size, log.datetime, log.device_path, log.error) == \
        (SyncState.DONE, 8, DEMO_DATE, "/LOGS/LOG07.TXT", None)
    assert log.line.split() == ["new", "LOGS/LOG07.TXT"]


def test_a_later_run_copies_only_what_changed(dev, emulator, tmp_path):
    local = tmp_path / "backup"
    dev.download_tree("/", local)
    dev.write_bytes("/LOGS/LOG07.TXT", b"changed\r\n")
    dev.remove("HELLO.TXT")
    items: list[hostlink.SyncItem] = []
    summary = dev.download_tree("/", local, callback=items.append)
    assert sorted((i.kind, i.local_path) for i in items) == [(SyncKind.CHANGED, "LOGS/LOG07.TXT"),
                                                            (SyncKind.KEPT, "HELLO.TXT")]
    assert summary.files == 1 and (local / "LOGS" / "LOG07.TXT").read_bytes() == b"changed\r\n"
    assert (local / "HELLO.TXT").exists()

    planned: list[hostlink.SyncItem] = []
    dev.download_tree("/", local, delete=True, dry_run=True, callback=planned.append)
    assert [(i.kind, i.state) for i in planned] == [(SyncKind.DELETED, SyncState.PLANNED)]
    assert (local / "HELLO.TXT").exists()   # a dry run changes nothing
    dev.download_tree("/", local, delete=True)
    assert not (local / "HELLO.TXT").exists()


def test_a_copy_removed_here_is_fetched_again_and_reported_as_repaired(dev, emulator, tmp_path):
    local = tmp_path / "backup"
    dev.download_tree("/", local)
    (local / "LOGS" / "LOG07.TXT").unlink()
    items: list[hostlink.SyncItem] = []
    dev.download_tree("/", local, callback=items.append)
    assert [(i.kind, i.local_path) for i in items] == [(SyncKind.REPAIRED, "LOGS/LOG07.TXT")]
    assert (local / "LOGS" / "LOG07.TXT").read_bytes() == (emulator.flash / "LOGS" / "LOG07.TXT").read_bytes()


def test_a_tree_upload_puts_a_formatted_device_back(dev, emulator, tmp_path):
    local = tmp_path / "backup"
    before = tree_of(emulator.flash)
    dev.download_tree("/", local)
    dev.format()
    summary = dev.upload_tree(local)
    assert tree_of(emulator.flash) == before
    assert summary.files == len(before) and summary.failed == 0
    assert dev.stat("/LOGS/LOG07.TXT").datetime == DEMO_DATE   # with the recorded dates


def test_a_file_that_fails_is_reported_and_the_run_goes_on(library, start_emulator, tmp_path):
    emulator = start_emulator("--fault", "status:7@8*1")   # the first download is refused
    items: list[hostlink.SyncItem] = []
    with hostlink.Link(emulator.port) as dev:
        summary = dev.download_tree("/", tmp_path / "backup", callback=items.append)
    failed = [i for i in items if i.state == SyncState.FAILED]
    assert summary.failed == 1 and len(failed) == 1
    assert isinstance(failed[0].error, hostlink.DeviceError) and failed[0].error.status == 7
    assert summary.files == len(tree_of(emulator.flash)) - 1


def test_a_callback_that_raises_stops_the_run_and_the_next_finishes_it(dev, emulator, tmp_path):
    local = tmp_path / "backup"

    class Stop(Exception):
        pass

    def stop_at_the_third(item: hostlink.SyncItem) -> None:
        if len(seen) == 2:
            raise Stop
        seen.append(item)

    seen: list[hostlink.SyncItem] = []
    with pytest.raises(Stop):
        dev.download_tree("/", local, callback=stop_at_the_third)
    assert tree_of(local) != tree_of(emulator.flash)
    dev.download_tree("/", local)
    assert tree_of(local) == tree_of(emulator.flash)


# Enough blocks to be sure the data phase runs, few enough to leave most of BIG.BIN.
CANCEL_AFTER_BYTES = 1024


@pytest.mark.parametrize("direction", ["download", "upload"])
def test_a_progress_callable_that_raises_cancels_the_tree_run(dev, emulator, tmp_path, direction):
    local = tmp_path / "backup"

    class Stop(Exception):
        pass

    seen = []

    def progress(done: int, total: int) -> None:
        seen.append(total)
        if done >= CANCEL_AFTER_BYTES:
            raise Stop

    before = tree_of(emulator.flash)
    if direction == "upload":
        dev.download_tree("/", local)
        dev.format()
    run = dev.upload_tree if direction == "upload" else functools.partial(dev.download_tree, "/")
    with pytest.raises(Stop) as caught:
        run(local, progress=progress)
    assert isinstance(caught.value.__cause__, hostlink.LinkCancelledError)
    assert seen[-1] == BIG_SIZE   # BIG.BIN, stopped in the middle: the run did not go on to the next file
    copied = tree_of(local if direction == "download" else emulator.flash)
    assert "BIG.BIN" not in copied
    run(local)   # the next run finishes the job
    assert tree_of(emulator.flash) == before and tree_of(local) == before


def test_tree_arguments_are_checked_first(dev, tmp_path):
    local = tmp_path / "backup"
    local.mkdir()
    with pytest.raises(TypeError):
        dev.download_tree("/", 5)
    with pytest.raises(TypeError):
        dev.download_tree("/", local, callback=5)
    with pytest.raises(hostlink.LinkError):   # a folder that holds no backup
        dev.upload_tree(local)
    assert os.listdir(local) == []
