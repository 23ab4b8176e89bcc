"""File and system-file transfers, end to end: hostlink.dll under Wine, driven
by hl_link_client in one process with the progress bar shown, against the
device emulator on COM1.

- downloads of 0, 1, 128, 130, 256 and 300 x 128 bytes (block numbers wrap)
  arrive byte for byte, dated as the device file is (one of them by a
  relative PC path);
- uploads of 0, 128 and 130 bytes arrive on the device byte for byte, dated
  as the PC file is;
- the system file goes out as blocks 1 to 4 and an EOT, and reads back the
  same with u_gsysfile.

The same checks run on 1 MiB each way: 8192 blocks, the block number wraps
32 times.
"""
import datetime
import os
import random

import pytest

import linkclient
import winetest

ACK, EOT, SOH = b"\x06", b"\x04", b"\x01"
DOWNLOADS = [0, 1, 128, 130, 256, 300 * 128]
UPLOADS = [0, 128, 130]


packet = linkclient.packet


def block(number: int, data: bytes) -> bytes:
    return SOH + bytes([number & 0xFF, ~number & 0xFF]) + data + bytes([sum(data) & 0xFF])


def stamp(i: int) -> float:
    """A distinct local time per file, on an even second (FAT keeps 2 s steps)."""
    return datetime.datetime(2021, 3, 4, 5, 6, 8).timestamp() + 86400 * i + 3600 * i + 2 * i


@pytest.mark.parametrize("download_sizes, upload_sizes, with_sysfile", [
    pytest.param(DOWNLOADS, UPLOADS, True, id="sizes"),
    pytest.param([1 << 20], [1 << 20], False, id="1MiB"),
])
def test_transfers(wine, emulator, client, download_sizes: list[int], upload_sizes: list[int],
                   with_sysfile: bool):
    W = winetest.windows_path
    rng = random.Random(20240506)
    flash = wine.work / "flash"
    flash.mkdir()
    pc = wine.work / "pc"
    pc.mkdir()
    tokens = ["mode=-1", "nego"]
    downloads = []
    for i, size in enumerate(download_sizes):
        name = f"D{size}.BIN"
        (flash / name).write_bytes(rng.randbytes(size))
        os.utime(flash / name, (stamp(i), stamp(i)))
        # One target by a path relative to the client's folder.
        local = f"pc\\rel{size}.bin" if size == 130 else f"{W(pc)}\\d{size}.bin"
        downloads.append((name, pc / local.rpartition("\\")[2], stamp(i)))
        tokens.append(f"download:{name},{local}")
    uploads = []
    for i, size in enumerate(upload_sizes, start=len(download_sizes)):
        local = pc / f"u{size}.bin"
        local.write_bytes(rng.randbytes(size))
        os.utime(local, (stamp(i), stamp(i)))
        uploads.append((local, f"U{size}.BIN", stamp(i)))
        tokens.append(f"upload:{W(local)},U{size}.BIN")
    # The client takes at most 511 bytes of hex; it pads with zeros.
    sysfile = rng.randbytes(500) + bytes(12)
    if with_sysfile:
        tokens += [f"ssysfile:{sysfile[:500].hex()}", "gsysfile"]
    tokens.append("end")

    with emulator(com=1, flash=flash) as emu:
        calls = client.run(*tokens, timeout=150, cwd=wine.work)
        print("\n".join(str(c)[:120] for c in calls), flush=True)
        sent = linkclient.pc_bytes(emu.wire_log)

    c = iter(calls)
    check_call(next(c), "u_nego", "negotiation")
    for (name, local, when), call in zip(downloads, c):
        check_call(call, "u_download", name)
        want = (flash / name).read_bytes()
        got = local.read_bytes() if local.exists() else None
        assert got == want, f"{name}: the PC file differs ({None if got is None else len(got)} bytes)"
        assert local.stat().st_mtime == when, (
            f"{name}: PC file dated {datetime.datetime.fromtimestamp(local.stat().st_mtime)}, "
            f"expected {datetime.datetime.fromtimestamp(when)}")
    for (local, name, when), call in zip(uploads, c):
        check_call(call, "u_upload", name)
        target = flash / name
        got = target.read_bytes() if target.exists() else None
        assert got == local.read_bytes(), f"{name}: the device file differs ({None if got is None else len(got)} bytes)"
        assert target.stat().st_mtime == when, (
            f"{name}: device file dated {datetime.datetime.fromtimestamp(target.stat().st_mtime)}, "
            f"expected {datetime.datetime.fromtimestamp(when)}")
    if with_sysfile:
        sysfile_checks(c, sent, sysfile)
    check_call(next(c), "u_end", "end")


def sysfile_checks(c, sent: bytes, sysfile: bytes) -> None:
    check_call(next(c), "u_ssysfile", "system file")
    request = packet(17)
    tail = sent[sent.index(request) + len(request):] if request in sent else b""
    blocks = b"".join(block(n + 1, sysfile[n * 128:(n + 1) * 128]) for n in range(4))
    assert tail.startswith(ACK + blocks + EOT + packet(16)), (
        f"system file on the line: {tail[:8].hex()}... ({len(tail)} bytes)")
    call = next(c)
    check_call(call, "u_gsysfile", "system file")
    assert call.bytes("sys_data") == sysfile, "the system file read back differs"


def check_call(call: linkclient.Call, name: str, what: str) -> None:
    assert (call.name, call.ret, call.err) == (name, 0, 0), f"{what}: {call}, expected {name} ret=0 err=0"
