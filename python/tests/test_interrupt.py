"""Time-outs, cancel, progress and Ctrl-C: the calls that take a while."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import hostlink
from conftest import PYTHON_DIR

BIG_SIZE = 38400
# Paced so that BIG.BIN takes about 40 s: room to cancel in the middle.
PACED = ("--baud", "9600")
# Enough blocks to be sure the data phase runs, few enough to leave most of the file.
CANCEL_AFTER_BYTES = 1024
# A child process gets this long to link and start its transfer.
CHILD_START_SECONDS = 20
CHILD_END_SECONDS = 20
SILENT_TIMEOUT_SECONDS = 2
# A transfer that takes several times the silence a timeout allows (20 KB at 3840 bytes/s: about 5.5 s
# each way) shows that the timeout bounds silence, not the call. Bigger files (300 KB at timeout=60) work
# the same way, in minutes.
LONG_TRANSFER_SIZE = 20 * 1024
LONG_TRANSFER_LINE = ("--baud", "38400", "--pace-pc")


def test_silent_device_times_out(library, start_emulator):
    emulator = start_emulator("--fault", "silent")
    began = time.monotonic()
    link = hostlink.Link(emulator.port, timeout=SILENT_TIMEOUT_SECONDS)
    with pytest.raises(TimeoutError) as caught:
        link.open()
    assert isinstance(caught.value, hostlink.TimedOutError) and caught.value.code == -5
    # Bounded by the timeout, not the library's minute-long wait for the hello.
    assert time.monotonic() - began < SILENT_TIMEOUT_SECONDS + 10
    assert not link.is_open


def test_a_calls_own_timeout_bounds_that_call(library, start_emulator):
    emulator = start_emulator("--fault", "silent@7")   # version requests go unanswered
    with hostlink.Link(emulator.port) as dev:   # no timeout of its own
        began = time.monotonic()
        with pytest.raises(hostlink.TimedOutError):
            dev.version(timeout=SILENT_TIMEOUT_SECONDS)
        assert time.monotonic() - began < SILENT_TIMEOUT_SECONDS + 10
        assert dev.battery()


@pytest.mark.parametrize("direction", ["download", "upload"])
def test_a_transfer_longer_than_the_timeout_works(library, start_emulator, tmp_path, direction):
    emulator = start_emulator(*LONG_TRANSFER_LINE)
    data = os.urandom(LONG_TRANSFER_SIZE)
    local = tmp_path / "long.bin"
    with hostlink.Link(emulator.port, speed=38400, timeout=SILENT_TIMEOUT_SECONDS) as dev:
        began = time.monotonic()
        if direction == "download":
            (emulator.flash / "LONG.BIN").write_bytes(data)
            dev.download("LONG.BIN", local)
            assert local.read_bytes() == data
        else:
            local.write_bytes(data)
            dev.upload(local, "LONG.BIN")
            assert (emulator.flash / "LONG.BIN").read_bytes() == data
        assert time.monotonic() - began > 2 * SILENT_TIMEOUT_SECONDS   # the test means what it says


def test_progress_sees_the_whole_file_both_ways(dev, tmp_path):
    seen = []
    dev.download("BIG.BIN", tmp_path / "big", progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (BIG_SIZE, BIG_SIZE)
    assert all(total == BIG_SIZE for _, total in seen)
    assert [done for done, _ in seen] == sorted(done for done, _ in seen)

    sent = []
    dev.write_bytes("UP.BIN", bytes(3000), progress=lambda done, total: sent.append((done, total)))
    assert sent[-1] == (3000, 3000)


def test_progress_that_raises_cancels_the_transfer(dev, tmp_path):
    target = tmp_path / "big"
    target.write_bytes(b"earlier")

    class Stop(Exception):
        pass

    def progress(done, total):
        if done >= CANCEL_AFTER_BYTES:
            raise Stop

    with pytest.raises(Stop) as caught:
        dev.download("BIG.BIN", target, progress=progress)
    assert isinstance(caught.value.__cause__, hostlink.LinkCancelledError)
    assert target.read_bytes() == b"earlier"
    assert dev.read_bytes("ONE.BIN") == b"A"  # the link goes on


@pytest.mark.parametrize("inside,raised", [
    (lambda dev: dev.version(), RuntimeError),                  # the Link is busy with this very call
    (lambda dev: dev.listdir("/"), RuntimeError),
    (lambda dev: dev.cancel(), hostlink.LinkCancelledError),    # the one thing a callable may do
])
def test_a_progress_callable_cannot_call_its_own_link(dev, tmp_path, inside, raised):
    target = tmp_path / "big"

    def progress(done, total):
        if done >= CANCEL_AFTER_BYTES:
            inside(dev)

    with pytest.raises(raised):
        dev.download("BIG.BIN", target, progress=progress)
    assert not target.exists()
    assert dev.read_bytes("ONE.BIN") == b"A"   # the link goes on


def test_close_from_a_progress_callable_cancels_and_closes(dev, tmp_path):
    with pytest.raises(hostlink.LinkCancelledError):
        dev.download("BIG.BIN", tmp_path / "big",
                     progress=lambda done, total: done >= CANCEL_AFTER_BYTES and dev.close())
    assert not dev.is_open
    with pytest.raises(hostlink.PortNotOpenError):
        dev.version()


def test_cancel_from_another_thread_keeps_the_earlier_file(library, start_emulator, tmp_path):
    emulator = start_emulator(*PACED)
    folder = tmp_path / "pc"
    folder.mkdir()
    target = folder / "big"
    target.write_bytes(b"earlier")
    transferring = threading.Event()

    def cancel_when_transferring():
        transferring.wait()
        dev.cancel()

    with hostlink.Link(emulator.port) as dev:
        canceller = threading.Thread(target=cancel_when_transferring)
        canceller.start()
        try:
            with pytest.raises(hostlink.LinkCancelledError):
                dev.download("BIG.BIN", target,
                             progress=lambda done, total: done >= CANCEL_AFTER_BYTES and transferring.set())
        finally:
            transferring.set()
            canceller.join()
        assert dev.version()  # the link goes on
    assert target.read_bytes() == b"earlier"
    assert [p.name for p in folder.iterdir()] == ["big"]  # no partial file left beside it
    assert emulator.pc_sent_can()  # the device was told


CHILD = textwrap.dedent("""
    import signal
    import sys
    import hostlink

    port, target = sys.argv[1:3]
    said = False

    def progress(done, total):
        global said
        if done >= {after} and not said:
            said = True
            print("TRANSFERRING", flush=True)

    # A handler of another signal that raises: the call must still end before the exception leaves it.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(4))
    with hostlink.Link(port) as dev:
        try:
            dev.download("BIG.BIN", target, progress)
        except KeyboardInterrupt as e:
            print("INTERRUPTED", type(e.__context__).__name__, flush=True)
            print("VERSION", dev.version().decode(), flush=True)
            sys.exit(3)
    print("FINISHED", flush=True)
""").format(after=CANCEL_AFTER_BYTES)


@pytest.mark.parametrize("signum,exit_code,said", [
    (signal.SIGINT, 3, ["INTERRUPTED LinkCancelledError", "VERSION EMU01.00"]),
    (signal.SIGTERM, 4, []),
], ids=["ctrl-c", "raising-handler"])
def test_signal_during_a_download_cancels_it(library, start_emulator, tmp_path, signum, exit_code, said):
    emulator = start_emulator(*PACED)
    target = tmp_path / "big"
    target.write_bytes(b"earlier")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, emulator.port, str(target)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": str(PYTHON_DIR), "HOSTLINK_LIBRARY": library.path})
    try:
        line = _read_line(child, CHILD_START_SECONDS)
        assert line == "TRANSFERRING\n", child.stderr.read() if child.poll() is not None else line
        child.send_signal(signum)
        out, err = child.communicate(timeout=CHILD_END_SECONDS)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == exit_code, err
    assert out.splitlines() == said
    assert target.read_bytes() == b"earlier"
    assert emulator.pc_sent_can()


def _read_line(child: subprocess.Popen, seconds: float) -> str:
    box = []
    reader = threading.Thread(target=lambda: box.append(child.stdout.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    return box[0] if box else ""


def test_second_process_finds_the_link_busy(library, emulator):
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import sys, hostlink
            with hostlink.Link(sys.argv[1]) as dev:
                print("LINKED", flush=True)
                sys.stdin.readline()
        """), emulator.port],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": str(PYTHON_DIR), "HOSTLINK_LIBRARY": library.path})
    try:
        assert _read_line(holder, CHILD_START_SECONDS) == "LINKED\n"
        with pytest.raises(hostlink.LinkBusyError):
            hostlink.Link(emulator.port, timeout=SILENT_TIMEOUT_SECONDS).open()
        holder.stdin.write("\n")
        holder.stdin.flush()
        assert holder.wait(CHILD_END_SECONDS) == 0, holder.stderr.read()
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    with hostlink.Link(emulator.port) as dev:  # free again
        assert dev.read_bytes("ONE.BIN") == b"A"
