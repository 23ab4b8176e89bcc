"""Throughput of the library's file transfers at a real line speed: one
download and one upload of 1 MiB through hostlink.dll under Wine, against
the device emulator, with both directions of the line paced to the baud rate.

    bench_transfers.py HL_LINK_CLIENT_EXE [--size BYTES] [--baud N]

Run by scripts/bench, which builds what it needs and sets the environment
(HOSTLINK_NATIVE_BUILD_DIR: the emulator and the serial shim).

The line. The emulator paces what the device sends (--baud). What the PC
sends would cross the pseudo-terminal at once, so the client's COM port is
a pty of this script, which relays both ways: every byte reaches the other
end one byte time (10 bits: 8N1) after the line was free for it, as on a
real line. The device's bytes, already spaced by the emulator, thus just
arrive one byte time later.

The limit. XMODEM sends a block and waits for its answer before the next
one, so per 128 data bytes the line carries the 132-byte block one way and
then the 1-byte ACK the other way, one after the other: 133 byte times.
The protocol's own limit at B baud is therefore 128 * B / (10 * 133) bytes
per second (3695.6 at 38400), whatever the PC and the device do.

The measure. From the start of the data phase (the NAK that asks for the
first block) to the ACK of the EOT, as the emulator's wire log times them.
On the line that phase takes (133 * blocks + 2) byte times; the rest is
time the two ends and the rig added: per block, the time from the last
byte of a block to the ACK leaving the PC (download), or from the ACK
arriving to the next block leaving (upload), plus the rig's own delays.
The rig's share is measured first with a reference PC end written here in
Python, on the same line, without Wine; what the library adds beyond it is
its own (with Wine's serial layer).
"""
from __future__ import annotations

import argparse
import collections
import os
import random
import select
import sys
import signal
import time
import tty
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path[:0] = [str(REPO / "tests" / "wine" / "client"), str(REPO / "tests" / "wine" / "harness")]
import linkclient  # noqa: E402
import winetest  # noqa: E402

ACK, NAK, EOT = 0x06, 0x15, 0x04
SPEED_CODES = {38400: 3, 19200: 4, 9600: 5}


class Line:
    """Relays bytes between two tty descriptors at a baud rate, both ways, in
    a process of its own (so that its timing does not wait for this one)."""

    def __init__(self, a: int, b: int, baud: int, log: Path):
        self.log = log
        self.byte_time = 10.0 / baud
        self.kept = 4096
        self.lanes = [self._lane(a, b), self._lane(b, a)]
        self.pid = 0

    def start(self) -> None:
        self.pid = os.fork()
        if self.pid == 0:
            try:
                winetest._libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG: end with the benchmark
                for lane in self.lanes:
                    os.set_blocking(lane["src"], False)
                self.run()
            finally:
                os._exit(0)

    def stop(self) -> None:
        if self.pid:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.pid = 0

    @staticmethod
    def _lane(src: int, dst: int) -> dict:
        # data: bytes not yet written to dst; the first `ready` of them are due,
        # `due` holds the arrival time of each of the others.
        return {"src": src, "dst": dst, "data": bytearray(), "ready": 0, "due": collections.deque(), "free": 0.0}

    def run(self) -> None:
        srcs = [lane["src"] for lane in self.lanes]
        while True:
            now = time.monotonic()
            waits = [lane["due"][0] - now for lane in self.lanes if lane["due"]]
            # Bytes the far end could not take yet are tried again shortly.
            waits += [0.001 for lane in self.lanes if lane["ready"]]
            timeout = max(0.0, min(waits)) if waits else 0.2
            ready = select.select(srcs, [], [], timeout)[0]
            now = time.monotonic()
            for lane in self.lanes:
                if lane["src"] in ready:
                    try:
                        chunk = os.read(lane["src"], 4096)
                    except OSError:
                        chunk = b""
                    for _ in chunk:
                        lane["free"] = max(lane["free"], now) + self.byte_time
                        lane["due"].append(lane["free"])
                    lane["data"] += chunk
                while lane["due"] and lane["due"][0] <= now:
                    lane["due"].popleft()
                    lane["ready"] += 1
                if lane["ready"]:
                    try:
                        sent = os.write(lane["dst"], bytes(lane["data"][:lane["ready"]]))
                    except BlockingIOError:
                        sent = 0
                    del lane["data"][:sent]
                    lane["ready"] -= sent
                    if lane["ready"] > self.kept:
                        # Nobody reads this end (a closed port): the line loses them.
                        with open(self.log, "a") as log:
                            print(f"{now:.3f} lost {lane['ready']} bytes for fd {lane['dst']}", file=log)
                        del lane["data"][:lane["ready"]]
                        lane["ready"] = 0


def packet(code: int, sub: int = 0, payload: bytes = b"") -> bytes:
    body = bytes([code, sub]) + (4 + len(payload)).to_bytes(2, "little") + payload
    return body + bytes([~sum(body) & 0xFF])


def stream(log, who: str) -> tuple[bytes, list[int]]:
    """One side's bytes of a wire log, and for each byte the index of its entry."""
    data, owner = bytearray(), []
    for i, (_, w, chunk) in enumerate(log):
        if w == who:
            data += chunk
            owner += [i] * len(chunk)
    return bytes(data), owner


def data_phase(log, upload: bool, name: bytes) -> tuple[float, float]:
    """Start and end (ms) of the data phase of the one transfer in a wire log
    (one client run: negotiation, transfer, end): the NAK that asks for
    block 1, and the ACK of the EOT."""
    pc, pc_owner = stream(log, "PC")
    dev, dev_owner = stream(log, "DEV")
    end_request = pc.rfind(packet(0))
    if upload:
        response = packet(9, 0, bytes(2))  # status 0
        at = dev.find(response) + len(response)
        eot = end_request - 1
        if at < len(response) or dev[at] != NAK or pc[eot] != EOT:
            raise RuntimeError("no complete upload in the wire log")
        after_eot = pc_owner[eot]
        ack = next(i for i in range(after_eot + 1, len(log)) if log[i][1] == "DEV" and ACK in log[i][2])
        return log[dev_owner[at]][0], log[ack][0]
    request = packet(8, 0, name)
    at = pc.find(request) + len(request) + 1  # after the ACK of the response
    if at < len(request) + 1 or pc[at] != NAK or pc[end_request - 1] != ACK:
        raise RuntimeError("no complete download in the wire log")
    return log[pc_owner[at]][0], log[pc_owner[end_request - 1]][0]


class ReferencePC:
    """The PC end of a transfer in a few lines of Python, with nothing in
    between: what it adds per block is what the test rig itself (emulator
    pacing, relay, ptys) adds, measured the same way as the library."""

    def __init__(self, tty_path: str, hello_answer: bytes):
        self.fd = os.open(tty_path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.hello_answer = hello_answer
        self.rx = bytearray()

    def close(self) -> None:
        os.close(self.fd)

    def read(self, n: int, timeout: float = 30.0) -> bytes:
        deadline = time.monotonic() + timeout
        while len(self.rx) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise RuntimeError(f"reference PC: the device sent {bytes(self.rx).hex()}, expected {n} bytes")
            self.rx += os.read(self.fd, 4096)
        out = bytes(self.rx[:n])
        del self.rx[:n]
        return out

    def expect(self, want: bytes) -> None:
        got = self.read(len(want))
        if got != want:
            raise RuntimeError(f"reference PC: got {got.hex()}, expected {want.hex()}")

    def command(self, request: bytes, response_size: int) -> bytes:
        os.write(self.fd, request)
        self.expect(bytes([ACK]))
        response = self.read(response_size)
        os.write(self.fd, bytes([ACK]))
        return response

    def link(self) -> None:
        seen = b""
        while not seen.endswith(b"\r\n"):
            seen = seen[-1:] + self.read(1)
        os.write(self.fd, self.hello_answer)
        while self.read(1) != bytes([ACK]):
            pass

    def download(self, name: bytes) -> bytes:
        response = self.command(packet(8, 0, name), 16)
        size = int.from_bytes(response[6:10], "little")
        os.write(self.fd, bytes([NAK]))
        data = bytearray()
        while True:
            first = self.read(1)[0]
            if first == EOT:
                os.write(self.fd, bytes([ACK]))
                return bytes(data[:size])
            data += self.read(131)[2:130]
            os.write(self.fd, bytes([ACK]))

    def upload(self, name: bytes, content: bytes) -> None:
        dos_date = ((2024 - 1980) << 9) | (1 << 5) | 1
        payload = (len(name).to_bytes(2, "little") + name + len(content).to_bytes(4, "little") + bytes(2)
                   + dos_date.to_bytes(2, "little") + b"\x20")
        self.command(packet(9, 0, payload), 7)
        self.expect(bytes([NAK]))
        for n in range(0, len(content), 128):
            chunk = content[n:n + 128].ljust(128, b"\x1a")
            number = n // 128 + 1
            os.write(self.fd, bytes([1, number & 0xFF, ~number & 0xFF]) + chunk + bytes([sum(chunk) & 0xFF]))
            self.expect(bytes([ACK]))
        os.write(self.fd, bytes([EOT]))
        self.expect(bytes([ACK]))

    def end(self) -> None:
        self.command(packet(0), 7)


def row(who: str, direction: str, size: int, seconds: float, baud: int) -> dict:
    blocks = -(-size // 128)
    line_s = (133 * blocks + 2) * 10.0 / baud
    limit = 128 * baud / (10 * 133)
    return {"who": who, "direction": direction, "blocks": blocks, "seconds": seconds, "rate": size / seconds,
            "of_limit": size / seconds / limit, "added_ms": (seconds - line_s) * 1000 / blocks}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("client")
    ap.add_argument("--size", type=int, default=1 << 20, help="bytes each way through the library (1 MiB)")
    ap.add_argument("--reference-size", type=int, default=128 << 10,
                    help="bytes each way through the reference PC (128 KiB)")
    ap.add_argument("--baud", type=int, default=38400, choices=sorted(SPEED_CODES))
    ap.add_argument("--hello-answer", default="LNK", help="what the reference PC answers the hello with")
    opt = ap.parse_args()

    limit = 128 * opt.baud / (10 * 133)
    rng = random.Random(1)
    rows = []
    with winetest.Session(name="bench", display=True) as s:
        client = linkclient.LinkClient(s, Path(opt.client))
        flash = s.work / "flash"
        flash.mkdir()
        (flash / "BENCH.BIN").write_bytes(rng.randbytes(opt.size))
        (flash / "REF.BIN").write_bytes(rng.randbytes(opt.reference_size))
        up = s.work / "up.bin"
        up.write_bytes(rng.randbytes(opt.size))
        ref_up = rng.randbytes(opt.reference_size)
        down = s.work / "down.bin"
        W = winetest.windows_path
        with s.emulator(com=2, flash=flash, args=["--baud", str(opt.baud), "--quiet"]) as emu:
            device_end = os.open(emu.path, os.O_RDWR | os.O_NOCTTY)
            pc_end = s.pty_peer(com=1)
            line = Line(pc_end.master, device_end, opt.baud, s.artefacts / "line.log")
            line.start()
            try:
                def timed(upload: bool, run, name: bytes = b"") -> float:
                    before = len(linkclient.wire_log(emu.wire_log))
                    run()
                    start, end = data_phase(linkclient.wire_log(emu.wire_log)[before:], upload, name)
                    return (end - start) / 1000.0

                ref = ReferencePC(pc_end.path, opt.hello_answer.encode())
                try:
                    print(f"reference PC: {opt.reference_size} bytes each way...", flush=True)
                    got = []

                    def ref_download():
                        ref.link()
                        got.append(ref.download(b"REF.BIN"))
                        ref.end()

                    def ref_upload():
                        ref.link()
                        ref.upload(b"REFUP.BIN", ref_up)
                        ref.end()

                    rows.append(row("reference PC", "download", opt.reference_size, timed(False, ref_download, b"REF.BIN"),
                                    opt.baud))
                    rows.append(row("reference PC", "upload", opt.reference_size, timed(True, ref_upload),
                                    opt.baud))
                finally:
                    ref.close()
                if got != [(flash / "REF.BIN").read_bytes()] or (flash / "REFUP.BIN").read_bytes() != ref_up:
                    raise RuntimeError("a file moved by the reference PC differs")

                for direction, token, upload in (("download", f"download:BENCH.BIN,{W(down)}", False),
                                                 ("upload", f"upload:{W(up)},UP.BIN", True)):
                    line_s = (133 * -(-opt.size // 128) + 2) * 10.0 / opt.baud
                    print(f"library: {direction} of {opt.size} bytes (line time {line_s:.0f} s)...", flush=True)

                    def lib_run():
                        calls = client.run("mode=-1", f"speed={SPEED_CODES[opt.baud]}", "port=1", "nego", token, "end",
                                           timeout=3 * line_s + 120)
                        if [(c.ret, c.err) for c in calls] != [(0, 0)] * 3:
                            raise RuntimeError(f"{direction} failed: {'; '.join(map(str, calls))}")

                    rows.append(row("library", direction, opt.size, timed(upload, lib_run, b"BENCH.BIN"), opt.baud))
            finally:
                line.stop()
                os.close(device_end)
        if down.read_bytes() != (flash / "BENCH.BIN").read_bytes() or (flash / "UP.BIN").read_bytes() != up.read_bytes():
            raise RuntimeError("a file moved by the library differs")

    print()
    print(f"{opt.baud} baud, 8N1: {opt.baud // 10} bytes/s each way. Protocol limit: 128 data bytes per "
          f"132 + 1 byte times = {limit:.1f} bytes/s.")
    print("added ms/block = (measured - line time) / blocks; line time = (133 x blocks + 2) byte times.")
    print()
    print(f"| {'PC end':<12} | {'direction':<9} | {'blocks':>6} | {'measured s':>10} | {'bytes/s':>8} | "
          f"{'of limit':>8} | {'added ms/block':>14} |")
    print(f"|{'-' * 14}|{'-' * 11}|{'-' * 8}|{'-' * 12}|{'-' * 10}|{'-' * 10}|{'-' * 16}|")
    for r in rows:
        print(f"| {r['who']:<12} | {r['direction']:<9} | {r['blocks']:>6} | {r['seconds']:>10.2f} | "
              f"{r['rate']:>8.1f} | {r['of_limit']:>8.1%} | {r['added_ms']:>14.3f} |")
    ref = {r["direction"]: r["added_ms"] for r in rows if r["who"] == "reference PC"}
    print()
    for r in rows:
        if r["who"] == "library" and r["direction"] in ref:
            print(f"library's own added time per block, {r['direction']}: "
                  f"{r['added_ms'] - ref[r['direction']]:.3f} ms (beyond the rig's {ref[r['direction']]:.3f} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
