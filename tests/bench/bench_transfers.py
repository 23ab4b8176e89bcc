"""Throughput of the file transfers at a real line speed, three PC ends on
the same line in one run: the native library (libhostlink.so through
bench_client), hostlink.dll under Wine, and lrzsz's rx and sx (the PC end of
the data phase; the commands around it are sent by this script). Then the
native library's peak memory for a small and a large download on a fast
(unpaced) line.

    bench_transfers.py --native-client BENCH_CLIENT --wine-client HL_LINK_CLIENT_EXE
                       [--links-client BENCH_LINKS] [--cli HOSTLINK] [--reaction-shim SO]
                       [--native-client-old BENCH_CLIENT] [--wine-client-old EXE] [--old-label TEXT]
                       [--size BYTES] [--reference-size BYTES] [--baud N] [--rss-sizes A,B]
                       [--devices-size BYTES] [--backup-files N] [--backup-size BYTES] [--only PARTS]

Further parts: two devices at once against one through the per-device links
(bench_links, one thread per device); backups through the command line (an
unchanged device of many files, then a full backup against one download of
the same size); the same PC ends built from an older tree beside the new
ones. Where the reaction shim is given, the native drivers and the
reference PC run with it and the table shows how fast each answered on the
line (rx and sx write through stdio, whose write() the shim cannot see: they
run without it).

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
first block) to the ACK of the EOT (an upload) or to the device's EOT (a
download), as the emulator's wire log times them. A download ends at the EOT
because lrzsz's rx resets its terminal as it leaves, and its ACK of the EOT
may never reach the line (the bench then answers the EOT for it); the one
byte time this leaves out is below the figures' last digit.
On the line that phase takes (133 * blocks + 2) byte times; the rest is
time the two ends and the rig added per block. The rig's share is measured
first with a reference PC end written in Python (reference_pc.py, a few
lines, no threads): what it adds is the emulator's and the terminal's delay plus its
own reaction, an upper bound of the rig's share.
"""
from __future__ import annotations

import argparse
import os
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
LIST, DOWNLOAD = 3, 8  # the commands a backup sends
RX_ACK_GRACE_S = 0.5  # for rx's last ACK, if it was sent, to reach the wire log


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
    block 1, and the ACK of the EOT (upload) or the device's EOT (download)."""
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
    acked = pc_owner[end_request - 1]
    eot = max(i for i in range(len(dev)) if dev_owner[i] < acked)
    if dev[eot] != EOT:
        raise RuntimeError("no EOT before the end of the download in the wire log")
    return log[pc_owner[at]][0], log[dev_owner[eot]][0]


def eot_left_waiting(log) -> bool:
    """Whether the device's last bytes are an EOT that the PC has not answered."""
    last_dev = max((i for i, (_, who, _) in enumerate(log) if who == "DEV"), default=-1)
    return (last_dev >= 0 and log[last_dev][2].endswith(bytes([EOT]))
            and all(who != "PC" for _, who, _ in log[last_dev + 1:]))


def row(who: str, direction: str, size: int, seconds: float, baud: int) -> dict:
    blocks = -(-size // 128)
    line_s = (133 * blocks + 2) * 10.0 / baud
    limit = 128 * baud / (10 * 133)
    return {"who": who, "direction": direction, "blocks": blocks, "seconds": seconds, "rate": size / seconds,
            "of_limit": size / seconds / limit, "added_ms": (seconds - line_s) * 1000 / blocks}


def lrzsz(program: str, fd: int, cwd: Path, name: str, timeout: float, env=None) -> None:
    """Runs sx or rx as the PC's end of a data phase, on the terminal fd."""
    proc = subprocess.run([program, "--xmodem", "--binary", "--quiet", name], stdin=fd, stdout=fd,
                          stderr=subprocess.PIPE, cwd=cwd, timeout=timeout, env=env)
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


def native_run(client: Path, port: str, baud: int, *args: str, timeout: float, env=None) -> int:
    """One run of the native driver; returns its peak resident memory (KiB)."""
    proc = subprocess.run([str(client), port, str(SPEED_CODES[baud]), *args], capture_output=True, text=True,
                          timeout=timeout, env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"native {args[0]} failed: {proc.stdout} {proc.stderr}")
    return int(proc.stdout.split("maxrss_kib")[1])


class Reaction:
    """The reaction shim (reaction_shim.c) for the PC ends that are native
    processes: an environment that loads it, and what it wrote."""

    def __init__(self, shim: Path | None, work: Path):
        self.shim = shim
        self.log = work / "reaction.log"

    def env(self) -> dict | None:
        if not self.shim:
            return None
        self.log.unlink(missing_ok=True)
        return {**os.environ, "LD_PRELOAD": str(self.shim), "HL_REACTION_LOG": str(self.log)}

    def take(self) -> dict[str, dict[str, int]]:
        """{"ack_to_block": {"n": .., "median": .., "p90": .., ...}, ...} (us)."""
        found = {}
        if self.shim and self.log.exists():
            for line in self.log.read_text().splitlines():
                what, *fields = line.split()
                found[what] = {k: int(v) for k, v in (f.split("=") for f in fields)}
            self.log.unlink()
        return found


def links_run(client: Path, baud: int, direction: str, src: str, dst: str, ports: list[str], timeout: float,
              env=None) -> list[tuple[float, float]]:
    """One run of bench_links: every port at once, one thread each; returns
    each device's transfer (start, end) on the monotonic clock."""
    proc = subprocess.run([str(client), str(baud), direction, src, dst, *ports], capture_output=True, text=True,
                          timeout=timeout, env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"bench_links {direction} failed: {proc.stdout} {proc.stderr}")
    spans = re.findall(r"start (\S+) end (\S+)", proc.stdout)
    return [(float(a), float(b)) for a, b in spans]


def link_span(log) -> float:
    """Seconds from the PC's first byte (its answer to the hello) to its last
    (the ACK of the end's answer) in a wire log: the run without the wait for
    the device's hello, which comes when it comes."""
    sent = [t for t, who, _ in log if who == "PC"]
    return (sent[-1] - sent[0]) / 1000.0


def count_requests(log, code: int) -> int:
    """How many requests of a command (any subcode) the PC sent in a wire
    log: its code, a length and a checksum that hold."""
    pc, _ = stream(log, "PC")
    count, at = 0, 0
    while True:
        at = pc.find(bytes([code]), at)
        if at < 0:
            return count
        size = int.from_bytes(pc[at + 2:at + 4], "little")
        body = pc[at:at + size + 1]
        if len(body) == size + 1 and size >= 4 and (~sum(body[:-1]) & 0xFF) == body[-1]:
            count += 1
            at += size + 1
        else:
            at += 1


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--native-client", required=True, type=Path, help="bench_client linked to libhostlink.so")
    ap.add_argument("--wine-client", required=True, type=Path, help="hl_link_client.exe (mingw-x86_64)")
    ap.add_argument("--links-client", type=Path, help="bench_links (the per-device links, one thread each)")
    ap.add_argument("--cli", type=Path, help="the hostlink command line (release build), for the backups")
    ap.add_argument("--reaction-shim", type=Path, help="reaction_shim.so, loaded into the native PC ends")
    ap.add_argument("--pty-wakeup", type=Path, help="pty_wakeup: the hand-over of a byte across a terminal")
    ap.add_argument("--native-client-old", type=Path, help="bench_client linked to an older tree's library")
    ap.add_argument("--wine-client-old", type=Path, help="an older tree's hl_link_client.exe, its DLL beside it")
    ap.add_argument("--old-label", default="old", help="what the older tree's rows are called")
    ap.add_argument("--size", type=int, default=256 << 10, help="bytes each way per PC end (256 KiB)")
    ap.add_argument("--reference-size", type=int, default=64 << 10,
                    help="bytes each way through the reference PC (64 KiB)")
    ap.add_argument("--devices-size", type=int, default=128 << 10,
                    help="bytes each device downloads, alone and two at once (128 KiB)")
    ap.add_argument("--backup-files", type=int, default=200, help="files of the unchanged device (200)")
    ap.add_argument("--backup-size", type=int, default=1 << 20,
                    help="bytes of the full backup, in files of a few sizes (1 MiB)")
    ap.add_argument("--baud", type=int, default=38400, choices=sorted(SPEED_CODES))
    ap.add_argument("--rss-sizes", default=f"{1 << 20},{64 << 20}",
                    help="download sizes for the native peak memory, on an unpaced line")
    ap.add_argument("--only", default="reference,lrzsz,native,wine,devices,rss",
                    help="which parts to run: reference, lrzsz (rx and sx), sx (alone), native, wine, devices, "
                         "backup, rss")
    ap.add_argument("--hello-answer", default="LNK", help="what the reference PC answers the hello with")
    opt = ap.parse_args()
    parts = set(opt.only.split(","))
    if "devices" in parts and not opt.links_client:
        ap.error("the devices part needs --links-client")
    if "backup" in parts and not opt.cli:
        ap.error("the backup part needs --cli")

    limit = 128 * opt.baud / (10 * 133)
    line_s = (133 * -(-opt.size // 128) + 2) * 10.0 / opt.baud
    rng = random.Random(1)
    rows = []
    rss = []
    devices = []
    backups = []
    paced = ["--baud", str(opt.baud), "--pace-pc", "--quiet"]
    handover = None
    if opt.pty_wakeup:
        out = subprocess.run([str(opt.pty_wakeup)], capture_output=True, text=True, check=True, timeout=60).stdout
        handover = {k: int(v) for k, v in (f.split("=") for f in out.split()[1:])}
    with winetest.Session(name="bench", display="wine" in parts) as s:
        reaction = Reaction(opt.reaction_shim, s.work)
        flash = s.work / "flash"
        flash.mkdir()
        (flash / "BENCH.BIN").write_bytes(rng.randbytes(opt.size))
        (flash / "REF.BIN").write_bytes(rng.randbytes(opt.reference_size))
        up = s.work / "up.bin"
        up.write_bytes(rng.randbytes(opt.size))
        ref_up = s.work / "ref-up.bin"
        ref_up.write_bytes(rng.randbytes(opt.reference_size))
        W = winetest.windows_path
        with s.emulator(com=1, flash=flash, args=paced) as emu:
            def timed(who: str, direction: str, size: int, run, name: bytes = b"") -> None:
                before = len(linkclient.wire_log(emu.wire_log))
                run()
                start, end = data_phase(linkclient.wire_log(emu.wire_log)[before:], direction == "upload", name)
                rows.append(row(who, direction, size, (end - start) / 1000.0, opt.baud))
                rows[-1]["reaction"] = reaction.take().get("ack_to_block" if direction == "upload" else "block_to_ack")
                await_unlinked(emu, before)
                r = rows[-1]
                print(f"  {who} {direction}: {r['rate']:.1f} bytes/s, {r['added_ms']:.3f} ms/block added", flush=True)

            def check(path: Path, want: bytes, what: str) -> None:
                if path.read_bytes()[:len(want)] != want:
                    raise RuntimeError(f"{what}: the file moved differs")

            if "reference" in parts:
                print(f"reference PC: {opt.reference_size} bytes each way...", flush=True)
                got = s.work / "ref-down.bin"

                def reference(*args: str):
                    subprocess.run([sys.executable, str(HERE / "reference_pc.py"), emu.path, opt.hello_answer, *args],
                                   check=True, timeout=3 * line_s + 60, env=reaction.env())

                timed("reference PC", "download", opt.reference_size,
                      lambda: reference("download", "REF.BIN", str(got)), b"REF.BIN")
                timed("reference PC", "upload", opt.reference_size,
                      lambda: reference("upload", "REFUP.BIN", str(ref_up)))
                if got.read_bytes() != (flash / "REF.BIN").read_bytes() or \
                        (flash / "REFUP.BIN").read_bytes() != ref_up.read_bytes():
                    raise RuntimeError("a file moved by the reference PC differs")

            if parts & {"lrzsz", "sx"}:
                print(f"lrzsz rx/sx: {opt.size} bytes each way (line time {line_s:.0f} s)...", flush=True)
                pc = ReferencePC.on_terminal(emu.path, opt.hello_answer.encode())
                try:
                    def rx_download():
                        pc.link()
                        pc.request_download(b"BENCH.BIN")
                        lrzsz(RX, pc.fd, s.work, "rx.bin", 3 * line_s + 60)
                        # rx resets its terminal as it leaves, which can drop its ACK of the
                        # EOT; the device would then take the end command's bytes for NAKs.
                        time.sleep(RX_ACK_GRACE_S)
                        if eot_left_waiting(linkclient.wire_log(emu.wire_log)):
                            os.write(pc.fd, bytes([ACK]))
                        pc.end()

                    def sx_upload():
                        pc.link()
                        pc.request_upload(b"SXUP.BIN", opt.size)
                        lrzsz(SX, pc.fd, up.parent, up.name, 3 * line_s + 60)
                        pc.end()

                    if "lrzsz" in parts:
                        timed("lrzsz", "download", opt.size, rx_download, b"BENCH.BIN")
                    timed("lrzsz", "upload", opt.size, sx_upload)
                finally:
                    pc.close()
                # rx keeps the sender's 0x1A fill of the last block: the first
                # `size` bytes are the file.
                if "lrzsz" in parts:
                    check(s.work / "rx.bin", (flash / "BENCH.BIN").read_bytes(), "lrzsz download")
                check(flash / "SXUP.BIN", up.read_bytes(), "lrzsz upload")

            if "native" in parts:
                clients = [("native", opt.native_client)]
                if opt.native_client_old:
                    clients.append((f"native {opt.old_label}", opt.native_client_old))
                for who, client in clients:
                    print(f"{who}: {opt.size} bytes each way...", flush=True)
                    down = s.work / "native-down.bin"
                    timed(who, "download", opt.size,
                          lambda: native_run(client, emu.path, opt.baud, "download", "BENCH.BIN", str(down),
                                             timeout=3 * line_s + 60, env=reaction.env()), b"BENCH.BIN")
                    timed(who, "upload", opt.size,
                          lambda: native_run(client, emu.path, opt.baud, "upload", str(up), "NATUP.BIN",
                                             timeout=3 * line_s + 60, env=reaction.env()))
                    if down.read_bytes() != (flash / "BENCH.BIN").read_bytes() or \
                            (flash / "NATUP.BIN").read_bytes() != up.read_bytes():
                        raise RuntimeError(f"a file moved by {who} differs")
                    down.unlink()
                    (flash / "NATUP.BIN").unlink()

            if "wine" in parts:
                clients = [("Wine", opt.wine_client)]
                if opt.wine_client_old:
                    clients.append((f"Wine {opt.old_label}", opt.wine_client_old))
                for who, exe in clients:
                    print(f"{who}: hostlink.dll, {opt.size} bytes each way...", flush=True)
                    client = linkclient.LinkClient(s, exe)
                    down = s.work / "wine-down.bin"
                    for direction, token in (("download", f"download:BENCH.BIN,{W(down)}"),
                                             ("upload", f"upload:{W(up)},WINEUP.BIN")):
                        def wine_run():
                            calls = client.run("mode=-1", f"speed={SPEED_CODES[opt.baud]}", "port=1", "nego", token,
                                               "end", timeout=3 * line_s + 120)
                            if [(c.ret, c.err) for c in calls] != [(0, 0)] * 3:
                                raise RuntimeError(f"{who} {direction} failed: {'; '.join(map(str, calls))}")
                        timed(who, direction, opt.size, wine_run, b"BENCH.BIN")
                    if down.read_bytes() != (flash / "BENCH.BIN").read_bytes() or \
                            (flash / "WINEUP.BIN").read_bytes() != up.read_bytes():
                        raise RuntimeError(f"a file moved by {who} differs")
                    down.unlink()
                    (flash / "WINEUP.BIN").unlink()

        # The emulator's own account of its line: how late, on average, the
        # last byte of a burst left it each way (printed when it stops).
        pacing = re.search(r"^PACING device->PC (\d+) bursts, (\d+) us late on average, (\d+) us at most; "
                           r"PC->device (\d+) bursts, (\d+) us late on average, (\d+) us at most", emu.output(),
                           re.MULTILINE)

        if "devices" in parts:
            devices = run_devices(s, opt, rng, paced, reaction)
        if "backup" in parts:
            backups = run_backups(s, opt, rng, paced)

        if "rss" in parts:
            fast = s.work / "fast-flash"
            fast.mkdir()
            # A fresh device for each size: a link whose end was cut short
            # (the last ACK lost) must not spoil the next measurement.
            for com, size in enumerate(map(int, opt.rss_sizes.split(",")), start=8):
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
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{opt.baud} baud, 8N1: {opt.baud // 10} bytes/s each way. Protocol limit: 128 data bytes per "
          f"132 + 1 byte times = {limit:.1f} bytes/s.")
    print("added ms/block = (measured - line time) / blocks; line time = (133 x blocks + 2) byte times.")
    print("reaction us: median/p90 inside the PC end, ACK read -> next block written (upload), "
          "block read -> its ACK written (download).")
    print()
    if handover:
        print(f"a byte handed over across a pseudo-terminal to a process waiting in poll(): median "
              f"{handover['median']} us, p90 {handover['p90']} us, mean {handover['mean']} us (pty_wakeup)")
        print()
    print_transfers(rows, pacing, handover)
    print_devices(devices, opt)
    print_backups(backups, opt)
    for size, kib, seconds in rss:
        print(f"native peak RSS, download of {size} bytes on an unpaced line: {kib} KiB ({seconds:.1f} s)")
    return 0


def reaction_text(found: dict | None) -> str:
    return f"{found['median']}/{found['p90']}" if found else "-"


def print_transfers(rows: list[dict], pacing, handover: dict | None) -> None:
    if not rows:
        return
    lrz = {r["direction"]: r["rate"] for r in rows if r["who"] == "lrzsz"}
    print(f"| {'PC end':<16} | {'direction':<9} | {'blocks':>6} | {'measured s':>10} | {'bytes/s':>8} | "
          f"{'of limit':>8} | {'x lrzsz':>7} | {'added ms/block':>14} | {'reaction us':>11} |")
    print(f"|{'-' * 18}|{'-' * 11}|{'-' * 8}|{'-' * 12}|{'-' * 10}|{'-' * 10}|{'-' * 9}|{'-' * 16}|{'-' * 13}|")
    for r in rows:
        ratio = f"{r['rate'] / lrz[r['direction']]:.3f}" if r["direction"] in lrz else "-"
        print(f"| {r['who']:<16} | {r['direction']:<9} | {r['blocks']:>6} | {r['seconds']:>10.2f} | "
              f"{r['rate']:>8.1f} | {r['of_limit']:>8.1%} | {ratio:>7} | {r['added_ms']:>14.3f} | "
              f"{reaction_text(r.get('reaction')):>11} |")
    ref = {r["direction"]: r["added_ms"] for r in rows if r["who"] == "reference PC"}
    print()
    for r in rows:
        if r["who"] != "reference PC" and r["direction"] in ref:
            print(f"{r['who']}'s own added time per block, {r['direction']}: "
                  f"{r['added_ms'] - ref[r['direction']]:.3f} ms (beyond the rig's {ref[r['direction']]:.3f} ms)")
    if pacing:
        out_us, in_us = int(pacing.group(2)), int(pacing.group(5))
        print(f"the emulator's pacing: the last byte of a burst left {out_us} us late on average device->PC "
              f"(at most {pacing.group(3)}), {in_us} us PC->device (at most {pacing.group(6)}): "
              f"{(out_us + in_us) / 1000:.3f} ms of every block's added time is the line's own")
        for r in rows:
            beyond = r["added_ms"] - (out_us + in_us) / 1000
            own = r.get("reaction")
            rest = ""
            if own:
                rest = f"; of it {own['mean'] / 1000:.3f} ms the PC end's own reaction (mean)"
                if handover:
                    hand = 2 * handover["mean"] / 1000
                    rest += (f", {hand:.3f} ms two hand-overs across the terminal, "
                             f"{beyond - own['mean'] / 1000 - hand:.3f} ms the rest (the device's turnaround, "
                             f"the wake-ups its pacing figure leaves out)")
            print(f"  {r['who']} {r['direction']}: {beyond:.3f} ms/block beyond the emulator's pacing{rest}")
    print()


def run_devices(s, opt, rng, paced: list[str], reaction: Reaction) -> list[dict]:
    """One device downloading alone, then two downloading at once, each on
    its own paced line; the native PC end is bench_links, one hl_link per
    device on a thread each."""
    size = opt.devices_size
    line_s = (133 * -(-size // 128) + 2) * 10.0 / opt.baud
    content = rng.randbytes(size)
    flashes = [s.work / f"flash-dev{i}" for i in (1, 2)]
    for f in flashes:
        f.mkdir()
        (f / "DEV.BIN").write_bytes(content)
    results = []
    with s.emulator(com=3, flash=flashes[0], args=paced) as a, s.emulator(com=4, flash=flashes[1], args=paced) as b:
        for emus in ([a], [a, b]):
            print(f"{len(emus)} device(s) at once: {size} bytes each...", flush=True)
            before = [len(linkclient.wire_log(e.wire_log)) for e in emus]
            target = s.work / "dev-down.bin"
            spans = links_run(opt.links_client, opt.baud, "download", "DEV.BIN", str(target), [e.path for e in emus],
                              timeout=3 * line_s + 60, env=reaction.env())
            own = reaction.take().get("block_to_ack")
            for i, (e, n) in enumerate(zip(emus, before), start=1):
                start, end = data_phase(linkclient.wire_log(e.wire_log)[n:], False, b"DEV.BIN")
                r = row(f"{len(emus)} at once, device {i}", "download", size, (end - start) / 1000.0, opt.baud)
                r["call_s"] = spans[i - 1][1] - spans[i - 1][0]
                results.append(r)
                if Path(f"{target}.{i}").read_bytes() != content:
                    raise RuntimeError(f"device {i}'s download differs")
                Path(f"{target}.{i}").unlink()
                await_unlinked(e, n)
            wall = max(e for _, e in spans) - min(st for st, _ in spans)
            results.append({"who": f"{len(emus)} at once, aggregate", "devices": len(emus), "bytes": size * len(emus),
                            "call_s": wall, "rate": size * len(emus) / wall, "reaction": own})
    return results


def print_devices(results: list[dict], opt) -> None:
    if not results:
        return
    print(f"Several devices, native library through hl_link (bench_links, one thread per device), "
          f"{opt.devices_size} bytes each, {opt.baud} baud each line:")
    print()
    print(f"| {'run':<26} | {'call s':>7} | {'bytes/s':>8} | {'data phase s':>12} | {'added ms/block':>14} | "
          f"{'reaction us':>11} |")
    print(f"|{'-' * 28}|{'-' * 9}|{'-' * 10}|{'-' * 14}|{'-' * 16}|{'-' * 13}|")
    for r in results:
        if "devices" in r:
            print(f"| {r['who']:<26} | {r['call_s']:>7.2f} | {r['rate']:>8.1f} | {'-':>12} | {'-':>14} | "
                  f"{reaction_text(r.get('reaction')):>11} |")
        else:
            print(f"| {r['who']:<26} | {r['call_s']:>7.2f} | {r['rate']:>8.1f} | {r['seconds']:>12.2f} | "
                  f"{r['added_ms']:>14.3f} | {'':>11} |")
    agg = {r["devices"]: r["rate"] for r in results if "devices" in r}
    if 1 in agg and 2 in agg:
        print()
        print(f"two devices at once: {agg[2] / agg[1]:.3f} x the throughput of one (calls' wall time, "
              f"first start to last end)")
    print()


def backup_tree(root: Path, rng, files: int) -> None:
    """An unchanged device: `files` small files (1 to 300 bytes) in the root
    and four folders."""
    folders = [root] + [root / f"DIR{i}" for i in range(1, 5)]
    for f in folders:
        f.mkdir(exist_ok=True)
    for i in range(files):
        (folders[i % len(folders)] / f"F{i:04d}.DAT").write_bytes(rng.randbytes(rng.randint(1, 300)))


def full_tree(root: Path, rng, total: int) -> None:
    """`total` bytes in files of a few sizes: one half, two eighths, four
    thirty-seconds, ... down to 2 KiB files, the rest in one file."""
    root.mkdir()
    left, size, n, i = total, total // 2, 1, 0
    while size >= 2048 and left >= size * n:
        for _ in range(n):
            (root / f"B{i:03d}.BIN").write_bytes(rng.randbytes(size))
            left -= size
            i += 1
        size //= 4
        n *= 2
    if left:
        (root / f"B{i:03d}.BIN").write_bytes(rng.randbytes(left))


def cli_run(cli: Path, port: str, baud: int, *args: str, timeout: float) -> tuple[float, str]:
    t0 = time.monotonic()
    proc = subprocess.run([str(cli), "--port", port, "--speed", str(baud), *args], capture_output=True, text=True,
                          timeout=timeout)
    seconds = time.monotonic() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"hostlink {' '.join(args)} failed ({proc.returncode}): {proc.stdout} {proc.stderr}")
    return seconds, proc.stdout.strip().splitlines()[-1] if proc.stdout.strip() else ""


def run_backups(s, opt, rng, paced: list[str]) -> list[dict]:
    """Through the command line, as users run it: a backup of an unchanged
    device of many small files (listings only), and a full backup against
    one download of the same size on the same line."""
    results = []
    many = s.work / "flash-many"
    backup_tree(many, rng, opt.backup_files)
    with s.emulator(com=5, flash=many, args=paced) as emu:
        print(f"backup of {opt.backup_files} files: first run, then again unchanged...", flush=True)
        for what in ("first backup", "unchanged again"):
            before = len(linkclient.wire_log(emu.wire_log))
            seconds, line = cli_run(opt.cli, emu.path, opt.baud, "backup", str(s.work / "backup-many"),
                                    timeout=1800)
            log = linkclient.wire_log(emu.wire_log)[before:]
            results.append({"what": f"{opt.backup_files} files, {what}", "seconds": seconds, "line": line,
                            "link_s": link_span(log),
                            "downloads": count_requests(log, DOWNLOAD), "listings": count_requests(log, LIST)})
            print(f"  {what}: {seconds:.1f} s, {results[-1]['downloads']} downloads: {line}", flush=True)
            await_unlinked(emu, before)
    full = s.work / "flash-full"
    full_tree(full, rng, opt.backup_size)
    (full / "ONE.BIN").write_bytes(rng.randbytes(opt.backup_size))
    one_s = (133 * -(-opt.backup_size // 128) + 2) * 10.0 / opt.baud
    with s.emulator(com=6, flash=full, args=paced) as emu:
        print(f"full backup of {opt.backup_size} bytes against one download of it...", flush=True)
        for what, args in (("one download", ["get", "ONE.BIN", "-o", str(s.work / "one.bin")]),
                           ("full backup", ["backup", str(s.work / "backup-full")])):
            before = len(linkclient.wire_log(emu.wire_log))
            if what == "full backup":
                (full / "ONE.BIN").rename(s.work / "one-kept.bin")  # the backup holds the other files only
            seconds, line = cli_run(opt.cli, emu.path, opt.baud, *args, timeout=3 * one_s + 120)
            log = linkclient.wire_log(emu.wire_log)[before:]
            results.append({"what": f"{opt.backup_size} bytes, {what}", "seconds": seconds, "line": line,
                            "link_s": link_span(log),
                            "downloads": count_requests(log, DOWNLOAD), "listings": count_requests(log, LIST),
                            "bytes": opt.backup_size})
            print(f"  {what}: {seconds:.1f} s, {results[-1]['downloads']} downloads", flush=True)
            await_unlinked(emu, before)
    stored = sum(f.stat().st_size for f in (s.work / "backup-full").rglob("*") if f.is_file()
                 and not f.name.startswith(".hostlink"))
    if stored != opt.backup_size or (s.work / "one.bin").read_bytes() != (s.work / "one-kept.bin").read_bytes():
        raise RuntimeError(f"the backups hold {stored} bytes, or the download differs")
    return results


def print_backups(results: list[dict], opt) -> None:
    if not results:
        return
    limit = 128 * opt.baud / (10 * 133)
    print(f"Backups through the command line (hostlink backup), {opt.baud} baud; the protocol's limit "
          f"is {limit:.1f} bytes/s:")
    print()
    print(f"| {'run':<36} | {'command s':>9} | {'link s':>7} | {'downloads':>9} | {'listings':>8} | "
          f"{'bytes/s':>8} | {'of limit':>8} |")
    print(f"|{'-' * 38}|{'-' * 11}|{'-' * 9}|{'-' * 11}|{'-' * 10}|{'-' * 10}|{'-' * 10}|")
    for r in results:
        rate = f"{r['bytes'] / r['link_s']:.1f}" if "bytes" in r else "-"
        share = f"{r['bytes'] / r['link_s'] / limit:.1%}" if "bytes" in r else "-"
        print(f"| {r['what']:<36} | {r['seconds']:>9.1f} | {r['link_s']:>7.2f} | {r['downloads']:>9} | "
              f"{r['listings']:>8} | {rate:>8} | {share:>8} |")
    one = next((r for r in results if r["what"].endswith("one download")), None)
    full = next((r for r in results if r["what"].endswith("full backup")), None)
    if one and full:
        print()
        print(f"full backup against one download of the same size: {full['link_s'] / one['link_s']:.3f} x the time "
              f"on the line (link s: from the PC's answer to the hello to the end; command s adds the wait "
              f"for the hello and the program's start)")
    print()


if __name__ == "__main__":
    sys.exit(main())
