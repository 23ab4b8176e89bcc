"""The PC end of a transfer in a few lines of Python, with nothing in between:
what it adds per block is what the test rig itself (emulator pacing, ptys)
adds. The bench also uses it to send the link, the command and the end
around lrzsz's data phases.

It reads only what it waits for, so a byte that follows (the device's NAK
that starts an upload) stays in the terminal for whoever comes next (sx).
While it waits for the device's ACK of a request it passes over any other
byte: what is left of the data phase before (the device sends its EOT again
when the ACK of it comes late) must not be taken for the answer.
"""
from __future__ import annotations

import os
import select
import sys
import time
import tty

ACK, NAK, EOT = 0x06, 0x15, 0x04
SOH = 0x01
FILL = 0x1A
BLOCK_DATA = 128
# How long the device may take with an answer before the run is given up.
ANSWER_WAIT_S = 30.0


def packet(code: int, sub: int = 0, payload: bytes = b"") -> bytes:
    body = bytes([code, sub]) + (4 + len(payload)).to_bytes(2, "little") + payload
    return body + bytes([~sum(body) & 0xFF])


def answers(request: bytes, response: bytes) -> bool:
    """Whether `response` is a whole, intact response to `request`: its code
    echoed, its length field and its checksum right."""
    return (len(response) >= 7 and response[0] == request[0]
            and int.from_bytes(response[2:4], "little") == len(response) - 1
            and packet_checksum_ok(response))


def packet_checksum_ok(p: bytes) -> bool:
    return (~sum(p[:-1]) & 0xFF) == p[-1]


def wait_readable(fd: int, seconds: float) -> bool:
    return bool(select.select([fd], [], [], seconds)[0])


class ReferencePC:
    """`fd` is the line (a raw terminal, or in tests one end of a socket
    pair); `wait` and `clock` are the waiting and the time it reads by."""

    def __init__(self, fd: int, hello_answer: bytes, *, wait=wait_readable, clock=time.monotonic):
        self.fd = fd
        self.hello_answer = hello_answer
        self.wait = wait
        self.clock = clock
        self.rx = bytearray()
        self.passed_over = bytearray()  # bytes skipped while waiting for an ACK

    @classmethod
    def on_terminal(cls, tty_path: str, hello_answer: bytes) -> "ReferencePC":
        fd = os.open(tty_path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        return cls(fd, hello_answer)

    def close(self) -> None:
        os.close(self.fd)

    def read(self, n: int, timeout: float = ANSWER_WAIT_S) -> bytes:
        deadline = self.clock() + timeout
        while len(self.rx) < n:
            left = deadline - self.clock()
            if left <= 0 or not self.wait(self.fd, left):
                raise RuntimeError(f"reference PC: the device sent {bytes(self.rx).hex()}, expected {n} bytes")
            self.rx += os.read(self.fd, n - len(self.rx))
        out = bytes(self.rx[:n])
        del self.rx[:n]
        return out

    def expect(self, want: bytes) -> None:
        got = self.read(len(want))
        if got != want:
            raise RuntimeError(f"reference PC: got {got.hex()}, expected {want.hex()}")

    def await_ack(self, timeout: float = ANSWER_WAIT_S) -> None:
        """Reads up to the device's ACK, passing over anything before it."""
        deadline = self.clock() + timeout
        start = len(self.passed_over)
        while True:
            try:
                b = self.read(1, max(0.0, deadline - self.clock()))[0]
            except RuntimeError:
                raise RuntimeError(f"reference PC: no ACK from the device; it sent "
                                   f"{bytes(self.passed_over[start:]).hex() or 'nothing'}") from None
            if b == ACK:
                return
            self.passed_over.append(b)

    def command(self, request: bytes, response_size: int) -> bytes:
        """One command up to the ACK of its response; returns the response."""
        os.write(self.fd, request)
        self.await_ack()
        response = self.read(response_size)
        if not answers(request, response):
            raise RuntimeError(f"reference PC: {response.hex()} does not answer {request.hex()}")
        os.write(self.fd, bytes([ACK]))
        return response

    def link(self) -> None:
        seen = b""
        while not seen.endswith(b"\r\n"):
            seen = seen[-1:] + self.read(1)
        os.write(self.fd, self.hello_answer)
        self.await_ack()

    def download(self, name: bytes) -> bytes:
        size = self.request_download(name)
        os.write(self.fd, bytes([NAK]))
        data = bytearray()
        while True:
            first = self.read(1)[0]
            if first == EOT:
                os.write(self.fd, bytes([ACK]))
                return bytes(data[:size])
            data += self.read(131)[2:130]
            os.write(self.fd, bytes([ACK]))

    def request_download(self, name: bytes) -> int:
        """Command 8 up to the ACK of its response; returns the size."""
        response = self.command(packet(8, 0, name), 16)
        return int.from_bytes(response[6:10], "little")

    def request_upload(self, name: bytes, size: int) -> None:
        """Command 9 up to the ACK of its response; the device's NAK follows."""
        dos_date = ((2024 - 1980) << 9) | (1 << 5) | 1
        payload = (len(name).to_bytes(2, "little") + name + size.to_bytes(4, "little") + bytes(2)
                   + dos_date.to_bytes(2, "little") + b"\x20")
        self.command(packet(9, 0, payload), 7)

    def upload(self, name: bytes, content: bytes) -> None:
        self.request_upload(name, len(content))
        self.expect(bytes([NAK]))
        for n in range(0, len(content), BLOCK_DATA):
            chunk = content[n:n + BLOCK_DATA].ljust(BLOCK_DATA, bytes([FILL]))
            number = n // BLOCK_DATA + 1
            os.write(self.fd, bytes([SOH, number & 0xFF, ~number & 0xFF]) + chunk + bytes([sum(chunk) & 0xFF]))
            self.expect(bytes([ACK]))
        os.write(self.fd, bytes([EOT]))
        self.expect(bytes([ACK]))

    def end(self) -> None:
        self.command(packet(0), 7)


def main(argv: list[str]) -> int:
    """One whole run on a terminal, in a process of its own (so that the
    bench can load its reaction shim into it):

        reference_pc.py TTY HELLO_ANSWER download DEVICE_NAME LOCAL_PATH
        reference_pc.py TTY HELLO_ANSWER upload DEVICE_NAME LOCAL_PATH
    """
    if len(argv) != 5 or argv[2] not in ("download", "upload"):
        print(main.__doc__, file=sys.stderr)
        return 2
    tty_path, hello, direction, name, local = argv
    pc = ReferencePC.on_terminal(tty_path, hello.encode())
    try:
        pc.link()
        if direction == "download":
            data = pc.download(name.encode())
            with open(local, "wb") as f:
                f.write(data)
        else:
            with open(local, "rb") as f:
                pc.upload(name.encode(), f.read())
        pc.end()
    finally:
        pc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
