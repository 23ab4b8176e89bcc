"""Throughput of the file transfers at a real line speed, three PC ends on
the same line in one run: the native library (libhostlink.so through
bench_client), hostlink.dll under Wine, and lrzsz's rx and sx (the PC end of
the data phase; the commands around it are sent by this script). Then the
native library's peak memory for a small and a large download on a fast
(unpaced) line.

    bench_transfers.py --native-client BENCH_CLIENT --wine-client HL_LINK_CLIENT_EXE
                       [--size BYTES] [--reference-size BYTES] [--baud N] [--rss-sizes A,B]

Run by scripts/bench, which builds what it needs and sets the environment
(HOSTLINK_NATIVE_BUILD_DIR: the emulator and the serial shim).

The line. The emulator paces what the device sends (--baud) and, with
--pace-pc, what the PC sends: every byte reaches the other end when its ten
bits (8N1) have passed after the line was free for it, as on a real line.
All PC ends open the emulator's terminal directly.

The limit. XMODEM sends a block and waits for its answer before the next
one, so per 128 data bytes the line carries the 132-byte block one way and
then the 1-byte ACK the other way, one after the other: 133 byte times.
The protocol's own limit at B baud is therefore 128 * B / (10 * 133) bytes
per second (3695.6 at 38400), whatever the PC and the device do.

The measure. From the start of the data phase (the NAK that asks for the
first block) to the ACK of the EOT, as the emulator's wire log times them.
On the line that phase takes (133 * blocks + 2) byte times; the rest is
time the two ends and the rig added per block. The rig's share is measured
first with a reference PC end written in Python (reference_pc.py, a few
lines, no threads): what it adds is the emulator's and the terminal's delay plus its
own reaction, an upper bound of the rig's share.
"""
from __future__ import annotations

import argparse
import random
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path[:0] = [str(HERE), str(REPO / "tests" / "wine" / "client"), str(REPO / "tests" / "wine" / "harness")]
import linkclient  # noqa: E402
import winetest  # noqa: E402
from reference_pc import ACK, EOT, NAK, ReferencePC, packet  # noqa: E402

SPEED_CODES = {38400: 3, 19200: 4, 9600: 5}
SX, RX = "/usr/bin/sx", "/usr/bin/rx"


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


def row(who: str, direction: str, size: int, seconds: float, baud: int) -> dict:
    blocks = -(-size // 128)
    line_s = (133 * blocks + 2) * 10.0 / baud
    limit = 128 * baud / (10 * 133)
    return {"who": who, "direction": direction, "blocks": blocks, "seconds": seconds, "rate": size / seconds,
            "of_limit": size / seconds / limit, "added_ms": (seconds - line_s) * 1000 / blocks}


def lrzsz(program: str, fd: int, cwd: Path, name: str, timeout: float) -> None:
    """Runs sx or rx as the PC's end of a data phase, on the terminal fd."""
    proc = subprocess.run([program, "--xmodem", "--binary", "--quiet", name], stdin=fd, stdout=fd,
                          stderr=subprocess.PIPE, cwd=cwd, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError(f"{program} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")


def await_unlinked(emu, since: int, timeout: float = 15.0) -> None:
    """Waits until the device says hello again after the last byte the PC
    sent: the link is down and the next PC end starts from scratch. (When
    the PC's last ACK is lost, the device gives up on it after 10 s.)"""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        log = linkclient.wire_log(emu.wire_log)[since:]
        last_pc = max((i for i, (_, who, _) in enumerate(log) if who == "PC"), default=-1)
        if b"\r\n" in b"".join(chunk for _, who, chunk in log[last_pc + 1:] if who == "DEV"):
            return
        time.sleep(0.1)
    raise RuntimeError("the device did not drop the link after the run")


def native_run(client: Path, port: str, baud: int, *args: str, timeout: float) -> int:
    """One run of the native driver; returns its peak resident memory (KiB)."""
    proc = subprocess.run([str(client), port, str(SPEED_CODES[baud]), *args], capture_output=True, text=True,
                          timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError(f"native {args[0]} failed: {proc.stdout} {proc.stderr}")
    return int(proc.stdout.split("maxrss_kib")[1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--native-client", required=True, type=Path, help="bench_client linked to libhostlink.so")
    ap.add_argument("--wine-client", required=True, type=Path, help="hl_link_client.exe (mingw-x86_64)")
    ap.add_argument("--size", type=int, default=256 << 10, help="bytes each way per PC end (256 KiB)")
    ap.add_argument("--reference-size", type=int, default=64 << 10,
                    help="bytes each way through the reference PC (64 KiB)")
    ap.add_argument("--baud", type=int, default=38400, choices=sorted(SPEED_CODES))
    ap.add_argument("--rss-sizes", default=f"{1 << 20},{64 << 20}",
                    help="download sizes for the native peak memory, on an unpaced line")
    ap.add_argument("--only", default="reference,lrzsz,native,wine,rss", help="which parts to run")
    ap.add_argument("--hello-answer", default="LNK", help="what the reference PC answers the hello with")
    opt = ap.parse_args()
    parts = set(opt.only.split(","))

    limit = 128 * opt.baud / (10 * 133)
    line_s = (133 * -(-opt.size // 128) + 2) * 10.0 / opt.baud
    rng = random.Random(1)
    rows = []
    rss = []
    with winetest.Session(name="bench", display="wine" in parts) as s:
        flash = s.work / "flash"
        flash.mkdir()
        (flash / "BENCH.BIN").write_bytes(rng.randbytes(opt.size))
        (flash / "REF.BIN").write_bytes(rng.randbytes(opt.reference_size))
        up = s.work / "up.bin"
        up.write_bytes(rng.randbytes(opt.size))
        ref_up = rng.randbytes(opt.reference_size)
        W = winetest.windows_path
        args = ["--baud", str(opt.baud), "--pace-pc", "--quiet"]
        with s.emulator(com=1, flash=flash, args=args) as emu:
            def timed(who: str, direction: str, size: int, run, name: bytes = b"") -> None:
                before = len(linkclient.wire_log(emu.wire_log))
                run()
                start, end = data_phase(linkclient.wire_log(emu.wire_log)[before:], direction == "upload", name)
                rows.append(row(who, direction, size, (end - start) / 1000.0, opt.baud))
                await_unlinked(emu, before)
                r = rows[-1]
                print(f"  {who} {direction}: {r['rate']:.1f} bytes/s, {r['added_ms']:.3f} ms/block added", flush=True)

            def check(path: Path, want: bytes, what: str) -> None:
                if path.read_bytes()[:len(want)] != want:
                    raise RuntimeError(f"{what}: the file moved differs")

            if "reference" in parts:
                print(f"reference PC: {opt.reference_size} bytes each way...", flush=True)
                ref = ReferencePC.on_terminal(emu.path, opt.hello_answer.encode())
                try:
                    got = []
                    timed("reference PC", "download", opt.reference_size,
                          lambda: (ref.link(), got.append(ref.download(b"REF.BIN")), ref.end()), b"REF.BIN")
                    timed("reference PC", "upload", opt.reference_size,
                          lambda: (ref.link(), ref.upload(b"REFUP.BIN", ref_up), ref.end()))
                finally:
                    ref.close()
                if got != [(flash / "REF.BIN").read_bytes()] or (flash / "REFUP.BIN").read_bytes() != ref_up:
                    raise RuntimeError("a file moved by the reference PC differs")

            if "lrzsz" in parts:
                print(f"lrzsz rx/sx: {opt.size} bytes each way (line time {line_s:.0f} s)...", flush=True)
                pc = ReferencePC.on_terminal(emu.path, opt.hello_answer.encode())
                try:
                    def rx_download():
                        pc.link()
                        pc.request_download(b"BENCH.BIN")
                        lrzsz(RX, pc.fd, s.work, "rx.bin", 3 * line_s + 60)
                        pc.end()

                    def sx_upload():
                        pc.link()
                        pc.request_upload(b"SXUP.BIN", opt.size)
                        lrzsz(SX, pc.fd, up.parent, up.name, 3 * line_s + 60)
                        pc.end()

                    timed("lrzsz", "download", opt.size, rx_download, b"BENCH.BIN")
                    timed("lrzsz", "upload", opt.size, sx_upload)
                finally:
                    pc.close()
                # rx keeps the sender's 0x1A fill of the last block: the first
                # `size` bytes are the file.
                check(s.work / "rx.bin", (flash / "BENCH.BIN").read_bytes(), "lrzsz download")
                check(flash / "SXUP.BIN", up.read_bytes(), "lrzsz upload")

            if "native" in parts:
                print(f"native library: {opt.size} bytes each way...", flush=True)
                down = s.work / "native-down.bin"
                timed("native", "download", opt.size,
                      lambda: native_run(opt.native_client, emu.path, opt.baud, "download", "BENCH.BIN", str(down),
                                         timeout=3 * line_s + 60), b"BENCH.BIN")
                timed("native", "upload", opt.size,
                      lambda: native_run(opt.native_client, emu.path, opt.baud, "upload", str(up), "NATUP.BIN",
                                         timeout=3 * line_s + 60))
                if down.read_bytes() != (flash / "BENCH.BIN").read_bytes() or \
                        (flash / "NATUP.BIN").read_bytes() != up.read_bytes():
                    raise RuntimeError("a file moved by the native library differs")

            if "wine" in parts:
                print(f"hostlink.dll under Wine: {opt.size} bytes each way...", flush=True)
                client = linkclient.LinkClient(s, opt.wine_client)
                down = s.work / "wine-down.bin"
                for direction, token in (("download", f"download:BENCH.BIN,{W(down)}"),
                                         ("upload", f"upload:{W(up)},WINEUP.BIN")):
                    def wine_run():
                        calls = client.run("mode=-1", f"speed={SPEED_CODES[opt.baud]}", "port=1", "nego", token, "end",
                                           timeout=3 * line_s + 120)
                        if [(c.ret, c.err) for c in calls] != [(0, 0)] * 3:
                            raise RuntimeError(f"{direction} failed: {'; '.join(map(str, calls))}")
                    timed("Wine", direction, opt.size, wine_run, b"BENCH.BIN")
                if down.read_bytes() != (flash / "BENCH.BIN").read_bytes() or \
                        (flash / "WINEUP.BIN").read_bytes() != up.read_bytes():
                    raise RuntimeError("a file moved by the DLL differs")

        # The emulator's own account of its line: how late, on average, the
        # last byte of a burst left it each way (printed when it stops).
        pacing = re.search(r"^PACING device->PC (\d+) bursts, (\d+) us late on average, (\d+) us at most; "
                           r"PC->device (\d+) bursts, (\d+) us late on average, (\d+) us at most", emu.output(),
                           re.MULTILINE)
        if "rss" in parts:
            fast = s.work / "fast-flash"
            fast.mkdir()
            # A fresh device for each size: a link whose end was cut short
            # (the last ACK lost) must not spoil the next measurement.
            for com, size in enumerate(map(int, opt.rss_sizes.split(",")), start=2):
                with s.emulator(com=com, flash=fast, wire_log="/dev/null", args=["--quiet"]) as emu:
                    name = f"R{size >> 10}K.BIN"
                    (fast / name).write_bytes(rng.randbytes(size))
                    target = s.work / "rss.bin"
                    t0 = time.monotonic()
                    kib = native_run(opt.native_client, emu.path, opt.baud, "download", name, str(target),
                                     timeout=600)
                    seconds = time.monotonic() - t0
                    if target.read_bytes() != (fast / name).read_bytes():
                        raise RuntimeError("a file downloaded on the fast line differs")
                    (fast / name).unlink()
                    target.unlink()
                    rss.append((size, kib, seconds))
                    print(f"  native download of {size} bytes, unpaced: peak RSS {kib} KiB ({seconds:.1f} s)",
                          flush=True)

    print()
    print(f"{opt.baud} baud, 8N1: {opt.baud // 10} bytes/s each way. Protocol limit: 128 data bytes per "
          f"132 + 1 byte times = {limit:.1f} bytes/s.")
    print("added ms/block = (measured - line time) / blocks; line time = (133 x blocks + 2) byte times.")
    print()
    lrz = {r["direction"]: r["rate"] for r in rows if r["who"] == "lrzsz"}
    print(f"| {'PC end':<12} | {'direction':<9} | {'blocks':>6} | {'measured s':>10} | {'bytes/s':>8} | "
          f"{'of limit':>8} | {'x lrzsz':>7} | {'added ms/block':>14} |")
    print(f"|{'-' * 14}|{'-' * 11}|{'-' * 8}|{'-' * 12}|{'-' * 10}|{'-' * 10}|{'-' * 9}|{'-' * 16}|")
    for r in rows:
        ratio = f"{r['rate'] / lrz[r['direction']]:.3f}" if r["direction"] in lrz else "-"
        print(f"| {r['who']:<12} | {r['direction']:<9} | {r['blocks']:>6} | {r['seconds']:>10.2f} | "
              f"{r['rate']:>8.1f} | {r['of_limit']:>8.1%} | {ratio:>7} | {r['added_ms']:>14.3f} |")
    ref = {r["direction"]: r["added_ms"] for r in rows if r["who"] == "reference PC"}
    print()
    for r in rows:
        if r["who"] in ("native", "Wine", "lrzsz") and r["direction"] in ref:
            print(f"{r['who']}'s own added time per block, {r['direction']}: "
                  f"{r['added_ms'] - ref[r['direction']]:.3f} ms (beyond the rig's {ref[r['direction']]:.3f} ms)")
    if pacing:
        out_us, in_us = int(pacing.group(2)), int(pacing.group(5))
        print(f"the emulator's pacing: the last byte of a burst left {out_us} us late on average device->PC "
              f"(at most {pacing.group(3)}), {in_us} us PC->device (at most {pacing.group(6)}): "
              f"{(out_us + in_us) / 1000:.3f} ms of every block's added time is the line's own")
        for r in rows:
            print(f"  {r['who']} {r['direction']}: {r['added_ms'] - (out_us + in_us) / 1000:.3f} ms/block "
                  f"beyond the emulator's pacing")
    for size, kib, seconds in rss:
        print(f"native peak RSS, download of {size} bytes on an unpaced line: {kib} KiB ({seconds:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
