"""The bench's reference PC end reading the device's answers: what it passes
over before the ACK it waits for, what it leaves in the line for the next
reader, and how it gives up. The device is the other end of a socket pair
whose bytes are all there before the PC reads; time is simulated."""
from __future__ import annotations

import os
import select
import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from reference_pc import ACK, EOT, NAK, ReferencePC, packet  # noqa: E402


class SimulatedTime:
    """A clock that moves only when the PC waits for a byte that is not there."""

    def __init__(self):
        self.now = 0.0

    def clock(self) -> float:
        return self.now

    def wait(self, fd: int, seconds: float) -> bool:
        if select.select([fd], [], [], 0)[0]:
            return True
        self.now += seconds
        return False


def response(code: int, status: int = 0, data: bytes = b"") -> bytes:
    return packet(code, 0, status.to_bytes(2, "little") + data)


@pytest.fixture
def line():
    pc_end, device_end = socket.socketpair()
    time = SimulatedTime()
    pc = ReferencePC(pc_end.fileno(), b"LNK", wait=time.wait, clock=time.clock)
    yield pc, device_end, time
    pc_end.close()
    device_end.close()


END = packet(0)
END_RESPONSE = response(0)

# What the device sends before its answer to the end command.
BEFORE_ANSWER = [
    pytest.param(b"", id="nothing"),
    pytest.param(bytes([EOT]), id="its EOT again"),
    pytest.param(bytes([EOT, EOT, EOT]), id="its EOT three times"),
    pytest.param(bytes([0x00, 0xFF, NAK, 0x3F]), id="stray bytes"),
]


@pytest.mark.parametrize("stray", BEFORE_ANSWER)
def test_end_command_passes_over_what_comes_before_the_ack(line, stray):
    pc, device, _ = line
    device.sendall(stray + bytes([ACK]) + END_RESPONSE)
    assert pc.command(END, len(END_RESPONSE)) == END_RESPONSE
    assert device.recv(64) == END + bytes([ACK])  # the request, then the ACK of the response
    assert bytes(pc.passed_over) == stray


def test_the_byte_after_the_response_stays_in_the_line(line):
    pc, device, _ = line
    device.sendall(bytes([EOT, ACK]) + response(9) + bytes([NAK]))
    pc.request_upload(b"UP.BIN", 1000)
    assert device.recv(64).endswith(bytes([ACK]))
    assert os.read(pc.fd, 16) == bytes([NAK])  # the upload's start, left in the line for sx


def test_link_answers_the_hello_and_takes_its_ack(line):
    pc, device, _ = line
    device.sendall(b"\x14\x13\r\n\r\n" + bytes([ACK]))
    pc.link()
    assert device.recv(16) == b"LNK"


@pytest.mark.parametrize("sent, complaint", [
    pytest.param(bytes([EOT, EOT]), "no ACK from the device; it sent 0404", id="never acknowledged"),
    pytest.param(b"", "no ACK from the device; it sent nothing", id="silent device"),
    pytest.param(bytes([ACK]) + response(7), "does not answer", id="another command's response"),
    pytest.param(bytes([ACK]) + END_RESPONSE[:-1] + b"\x00", "does not answer", id="bad checksum"),
    pytest.param(bytes([ACK]) + END_RESPONSE[:3], "expected 7 bytes", id="response cut short"),
])
def test_gives_up_and_says_what_it_got(line, sent, complaint):
    pc, device, _ = line
    device.sendall(sent)
    with pytest.raises(RuntimeError, match=complaint):
        pc.end()
