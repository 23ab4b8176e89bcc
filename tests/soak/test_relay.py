"""The relay's faults land where the plan puts them, and an unplug is a
hang-up for the PC's end: the soak's findings rest on both."""
import errno
import os
import select
import sys
import time
import tty
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from relay import Event, Relay  # noqa: E402

WAIT_S = 5


@pytest.fixture
def line(tmp_path):
    """A relay between a pty opened as the PC would and a pty standing for the
    device (its master is the device's end)."""
    device_master, device_slave = os.openpty()
    tty.setraw(device_slave)
    relay = Relay(str(tmp_path / "port"), lambda: os.dup(device_slave), lambda faults: None)
    pc = os.open(tmp_path / "port", os.O_RDWR | os.O_NOCTTY)
    tty.setraw(pc)
    yield relay, pc, device_master
    relay.close()
    for fd in (pc, device_master, device_slave):
        os.close(fd)


def read_exactly(fd, n):
    data = b""
    end = time.monotonic() + WAIT_S
    while len(data) < n and time.monotonic() < end:
        if select.select([fd], [], [], 0.1)[0]:
            data += os.read(fd, n - len(data))
    return data


@pytest.mark.parametrize("event, expected", [
    (Event(3, "flip", b"\x01"), b"\x00\x01\x02\x02\x04\x05"),
    (Event(3, "drop"), b"\x00\x01\x02\x04\x05"),
    (Event(0, "insert", b"\xaa"), b"\xaa\x00\x01\x02\x03\x04\x05"),
    (Event(4, "burst", b"\xee\xee"), b"\x00\x01\x02\x03\xee\xee"),
])
def test_noise_lands_on_the_planned_byte(line, event, expected):
    relay, pc, device = line
    relay.arm([event])
    os.write(pc, bytes(range(6)))
    assert read_exactly(device, len(expected)) == expected
    assert [e.kind for e in relay.disarm()] == [event.kind]


def test_an_unplug_hangs_up_the_pc_and_a_new_terminal_takes_the_path(line, tmp_path):
    relay, pc, device = line
    old_target = os.readlink(tmp_path / "port")
    relay.arm([Event(0, "unplug", seconds=0.1)])
    os.write(device, b"\x0d\x0a")
    deadline = time.monotonic() + WAIT_S
    hung_up = False
    while not hung_up and time.monotonic() < deadline:
        if not select.select([pc], [], [], 0.1)[0]:
            continue
        try:
            hung_up = os.read(pc, 16) == b""
        except OSError as e:
            hung_up = e.errno == errno.EIO
    assert hung_up
    relay.disarm()  # waits for the new terminal
    assert os.readlink(tmp_path / "port") != old_target
    again = os.open(tmp_path / "port", os.O_RDWR | os.O_NOCTTY)
    tty.setraw(again)
    os.write(device, b"ok")
    assert read_exactly(again, 2) == b"ok"
    os.close(again)
