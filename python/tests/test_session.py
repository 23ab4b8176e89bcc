"""A Link's life: open, close, with, several Links and several threads, a device that goes away."""

from __future__ import annotations

import datetime as dt
import errno
import threading
import time

import pytest

import hostlink

# A file long enough that two paced downloads overlap for a good while (64 blocks, about 2 s at 38400 baud).
MID_SIZE = 8192
PACED = ("--baud", "38400")
# close() must let the port go within this, whatever the device does.
CLOSE_BOUND_SECONDS = 6
# Long enough for a silent transfer to be under way when close() comes.
SILENT_AFTER_BLOCK = 4


def not_open_calls(tmp_path):
    """(name, call) for each kind of method: every one must refuse a Link that is not open."""
    source = tmp_path / "source.txt"
    source.write_bytes(b"x")
    return [
        ("listdir", lambda d: d.listdir("/")),
        ("scandir", lambda d: d.scandir("LOGS")),
        ("stat", lambda d: d.stat("HELLO.TXT")),
        ("walk", lambda d: list(d.walk("/"))),
        ("download", lambda d: d.download("HELLO.TXT", tmp_path / "hello.txt")),
        ("upload", lambda d: d.upload(source, "NEW.TXT")),
        ("open-rb", lambda d: d.open("HELLO.TXT", "rb")),
        ("open-wb", lambda d: d.open("NEW.TXT", "wb")),
        ("remove", lambda d: d.remove("HELLO.TXT")),
        ("version", lambda d: d.version()),
        ("clock", lambda d: d.clock),
        ("system-file", lambda d: d.write_system_file(bytes(512))),
        ("format", lambda d: d.format()),
        ("download-tree", lambda d: d.download_tree("/", tmp_path / "tree")),
    ]


@pytest.mark.parametrize("state", ["never-opened", "closed"])
def test_a_link_that_is_not_open_raises_at_once_and_sends_nothing(library, emulator, tmp_path, state):
    dev = hostlink.Link(emulator.port)
    if state == "closed":
        dev.open()
        dev.close()
    sent = emulator.pc_byte_count()
    for name, call in not_open_calls(tmp_path):
        with pytest.raises(hostlink.PortNotOpenError) as caught:
            call(dev)
        assert caught.value.errno == errno.ENOTCONN, name
    assert emulator.pc_byte_count() == sent
    assert not dev.is_open
    assert not (emulator.flash / "NEW.TXT").exists() and not (tmp_path / "hello.txt").exists()


def test_open_close_and_properties(library, emulator):
    dev = hostlink.Link(emulator.port, speed=38400, timeout=2.5)
    assert (dev.port, dev.speed, dev.timeout, dev.is_open) == (emulator.port, 38400, 3, False)
    with pytest.raises(AttributeError):
        dev.port = "/dev/other"
    dev.open()
    assert dev.is_open
    with pytest.raises(RuntimeError):
        dev.open()
    assert dev.is_open and dev.version()   # the second open changed nothing
    dev.close()
    dev.close()   # harmless
    assert not dev.is_open
    dev.open()    # a closed Link opens again
    assert dev.read_bytes("ONE.BIN") == b"A"
    dev.close()


def test_with_lets_the_port_go_when_its_body_raises(library, emulator):
    with pytest.raises(ZeroDivisionError):
        with hostlink.Link(emulator.port) as dev:
            dev.version()
            1 / 0
    assert not dev.is_open
    with hostlink.Link(emulator.port) as other:   # the port is free again: no LinkBusyError
        assert other.read_bytes("ONE.BIN") == b"A"


def test_a_second_link_to_a_held_device_is_busy(library, emulator):
    with hostlink.Link(emulator.port) as dev:
        with pytest.raises(hostlink.LinkBusyError) as caught:
            hostlink.Link(emulator.port, timeout=2).open()
        assert caught.value.errno == errno.EBUSY
        assert dev.version()


def test_two_links_on_two_devices_at_once_from_threads(library, start_emulator):
    emulators = [start_emulator(*PACED), start_emulator(*PACED)]
    contents = [bytes([n]) * MID_SIZE for n in (1, 2)]
    for emu, data in zip(emulators, contents):
        (emu.flash / "MID.BIN").write_bytes(data)
    events: list[tuple[int, int]] = []
    results: dict[int, bytes] = {}
    failures: list[BaseException] = []

    def fetch(n: int) -> None:
        try:
            with hostlink.Link(emulators[n].port, timeout=10) as dev:
                results[n] = dev.read_bytes("MID.BIN", progress=lambda done, total: events.append((n, done)))
                dev.remove("ONE.BIN")
        except BaseException as e:  # noqa: B036 - reported below
            failures.append(e)

    threads = [threading.Thread(target=fetch, args=(n,)) for n in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    assert results == {0: contents[0], 1: contents[1]}
    # Both ran at once: the second's progress is seen while the first's is still coming.
    first_end = max(i for i, (n, _) in enumerate(events) if n == events[0][0])
    assert any(n != events[0][0] for n, _ in events[:first_end])
    assert all(not (emu.flash / "ONE.BIN").exists() for emu in emulators)


def test_calls_on_one_link_from_several_threads_run_one_after_the_other(dev):
    expected = {"ONE.BIN": b"A", "HELLO.TXT": b"Hello from the device.\r\n", "LOGS/LOG07.TXT": b"log 07\r\n"}
    failures: list[BaseException] = []

    def work(name: str) -> None:
        try:
            for _ in range(4):
                assert dev.read_bytes(name) == expected[name]
                assert len(dev.listdir("/LOGS")) == 23
        except BaseException as e:  # noqa: B036 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(name,)) for name in expected]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures


def test_a_lost_line_ends_the_call_and_close_is_quick(library, emulator):
    dev = hostlink.Link(emulator.port)
    dev.open()
    emulator.kill()
    with pytest.raises(hostlink.LinkError) as caught:
        dev.version()
    assert type(caught.value) is hostlink.LinkError and "line was lost" in caught.value.strerror
    assert not dev.is_open
    with pytest.raises(hostlink.PortNotOpenError):
        dev.version()
    began = time.monotonic()
    dev.close()
    assert time.monotonic() - began < CLOSE_BOUND_SECONDS


def test_close_after_the_device_has_gone_is_quick(library, emulator):
    dev = hostlink.Link(emulator.port)
    dev.open()
    emulator.kill()
    began = time.monotonic()
    dev.close()
    assert time.monotonic() - began < CLOSE_BOUND_SECONDS
    assert not dev.is_open


def test_close_from_another_thread_cancels_a_silent_transfer(library, start_emulator, tmp_path):
    emulator = start_emulator("--fault", f"xs-silent:{SILENT_AFTER_BLOCK}")
    dev = hostlink.Link(emulator.port)   # no timeout: only the protocol's limits
    dev.open()
    stalled = threading.Event()
    outcome: list[BaseException] = []

    def fetch() -> None:
        try:
            dev.download("BIG.BIN", tmp_path / "big",
                         progress=lambda done, total: done >= SILENT_AFTER_BLOCK * 128 and stalled.set())
        except BaseException as e:  # noqa: B036 - looked at below
            outcome.append(e)

    worker = threading.Thread(target=fetch)
    worker.start()
    assert stalled.wait(20)
    began = time.monotonic()
    dev.close()
    assert time.monotonic() - began < CLOSE_BOUND_SECONDS
    worker.join(CLOSE_BOUND_SECONDS)
    assert not worker.is_alive()
    assert isinstance(outcome[0], hostlink.LinkCancelledError)
    assert not dev.is_open and not (tmp_path / "big").exists()
    with hostlink.Link(emulator.port, timeout=5) as again:   # the port was let go
        assert again.clock > dt.datetime(2000, 1, 1)
