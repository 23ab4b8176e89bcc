"""Every command with its real result, end to end: hostlink.dll under Wine,
driven by hl_link_client in one process, against the device emulator on
COM1 with its demo flash. (The three data-phase commands are in
test_transfers.py.)

- the reading commands hand out what the device holds: version, clock (set
  and read back), battery, system file, check disk in both answer forms;
- a listing of more than four pages brings every entry of the folder, as the
  flash folder has them, and its total;
- the file and folder commands change the flash as asked; reset brings the
  device back to its root; format and stdform empty the flash;
- a device status reaches the caller as err, and a failing u_gpower leaves
  the caller's int as it was;
- names at their limits are sent whole; one byte more, or an empty name, is
  refused without a byte on the line.
"""
import os
import time
from pathlib import Path

import linkclient
import winetest

ACK = b"\x06"
BATTERY = 4321
VERSION = b"TST02.34"
CLOCK_AT_START = "2024-05-06 07:08:09"
# A device status above 32767 shows whether it reaches err zero-extended.
FAULT_STATUS = 0xBEEF
ENTRY = 22


packet = linkclient.packet


def long_name(length: int) -> str:
    return "A" * length


def two_names(a: bytes, b: bytes) -> bytes:
    return len(a + b"\0").to_bytes(2, "little") + len(b + b"\0").to_bytes(2, "little") + a + b"\0" + b + b"\0"


def fat_stamp(path: Path) -> tuple[int, int]:
    t = time.localtime(path.stat().st_mtime)
    return ((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2),
            ((t.tm_year - 1980) << 9) | (t.tm_mon << 5) | t.tm_mday)


def flash_counts(flash: Path) -> tuple[int, int]:
    files = dirs = 0
    for _, dnames, fnames in os.walk(flash):
        dirs += len(dnames)
        files += len(fnames)
    return files, dirs


def expect(call: linkclient.Call, name: str, ret: int, err: int) -> None:
    assert (call.name, call.ret, call.err) == (name, ret, err), f"{call}: expected {name} ret={ret} err={err}"


def folder_entries(folder: Path) -> list[tuple]:
    """What a listing of the device folder must carry, from the host folder behind it."""
    out = []
    for name in sorted(os.listdir(folder), key=str.lower):
        host = folder / name
        out.append((*fat_stamp(host), host.stat().st_size, 0x20, name.encode().ljust(13, b"\0")))
    return out


def listing_checks(call: linkclient.Call, want: list[tuple], capacity: int) -> None:
    expect(call, "u_dir", len(want), 0)
    assert call.fields["dir_value"] == str(len(want)), f"dir_value {call.fields['dir_value']}, expected {len(want)}"
    raw = call.bytes("entries")
    for i, w in enumerate(want):
        e = raw[i * ENTRY:(i + 1) * ENTRY]
        got = (int.from_bytes(e[0:2], "little"), int.from_bytes(e[2:4], "little"), int.from_bytes(e[4:8], "little"),
               e[8], e[9:22])
        assert got == w, f"entry {i}: {got}, expected {w}"
    rest = raw[len(want) * ENTRY:]
    assert rest == b"\xcc" * (capacity - len(want) * ENTRY), "u_dir wrote beyond its entries"


def test_every_command(wine, emulator, client):
    W = winetest.windows_path
    flash = wine.work / "flash"
    pc = wine.work / "pc"
    pc.mkdir()
    upload_src = pc / "up.bin"
    upload_src.write_bytes(b"up")
    release = wine.work / "release"
    args = ["--seed-demo", "--battery", str(BATTERY), "--version-text", VERSION.decode(),
            "--clock", CLOCK_AT_START]
    faults = [f"status:{FAULT_STATUS}@15*1"]
    with emulator(com=1, flash=flash, args=args, fault=faults) as emu:
        logs = folder_entries(flash / "LOGS")
        assert len(logs) > 20, f"the demo folder has {len(logs)} entries"
        files, dirs = flash_counts(flash)
        hello = (flash / "HELLO.TXT").read_bytes()
        readme = (flash / "README.TXT").read_bytes()
        capacity = 1000

        refused = [  # (token, err): nothing may reach the line
            (f"del:{long_name(127)}", 3), ("del:", 3), (f"dir:{long_name(127)},100", 3), ("dir:,100", 3),
            (f"rmdir:{long_name(127)}", 3), ("rmdir:", 3), (f"chdir:{long_name(127)}", 3), ("chdir:", 3),
            (f"mkdir:{long_name(64)}", 3), ("mkdir:", 3),
            (f"download:{long_name(127)},{W(pc)}\\refused.bin", 3), (f"download:,{W(pc)}\\refused.bin", 3),
            (f"upload:{W(upload_src)},{long_name(64)}", 3), (f"upload:{W(upload_src)},", 3),
            (f"copy:{long_name(63)},B", 3), (f"copy:B,{long_name(63)}", 3), ("copy:,B", -16), ("copy:B,", -16),
            (f"ren:{long_name(63)},B", 3), (f"ren:B,{long_name(63)}", 3), ("ren:,B", -16), ("ren:B,", -16),
        ]
        # At the limit the name goes out whole.
        limits = [
            (f"del:{long_name(126)}", packet(2, 0, long_name(126).encode())),
            (f"dir:{long_name(126)},100", packet(3, 1, long_name(126).encode())),
            (f"rmdir:{long_name(126)}", packet(11, 0, long_name(126).encode())),
            (f"chdir:{long_name(126)}", packet(12, 0, long_name(126).encode())),
            (f"download:{long_name(126)},{W(pc)}\\limit.bin", packet(8, 0, long_name(126).encode())),
            (f"mkdir:{long_name(63)}", packet(10, 0, long_name(63).encode())),
            (f"upload:{W(upload_src)},{long_name(63)}", bytes([9, 0, 15 + 63, 0, 63, 0]) + long_name(63).encode()),
            (f"copy:{long_name(62)},B", packet(1, 0, two_names(long_name(62).encode(), b"B"))),
            (f"ren:B,{long_name(62)}", packet(5, 0, two_names(b"B", long_name(62).encode()))),
        ]

        tokens = [
            "nego", "ver", "gtime", "stime:1e060f0c2200", "gtime", "stime:1e021e000000",
            "gpower", "gpower", "gsysfile", "chkdsk:0", "chkdsk:1",
            f"dir:\\LOGS,{capacity}",
            "mkdir:MADE", "mkdir:GONE", "chdir:MADE", "mkdir:INNER", "chdir:\\", "rmdir:GONE",
            "copy:HELLO.TXT,COPY.TXT", "ren:README.TXT,RENAMED.TXT", "del:ONE.BIN", "del:ONE.BIN",
            "chdir:MADE", "reset", "mkdir:TOP",
            "ver", *[t for t, _ in refused], "ver",
            *[t for t, _ in limits],
            "echo:FIRST-PART-DONE", f"hold:{W(release)}",
            "format:0x12345,2,3,0xffff,2", "dir:\\,220", "mkdir:AGAIN", "stdform:7", "dir:\\,220",
            "end",
        ]
        proc = client.start(*tokens)
        proc.expect("FIRST-PART-DONE", timeout=60)
        after_first = {p.relative_to(flash).as_posix() for p in flash.rglob("*")}
        copied = (flash / "COPY.TXT").read_bytes() if (flash / "COPY.TXT").exists() else None
        renamed = (flash / "RENAMED.TXT").read_bytes() if (flash / "RENAMED.TXT").exists() else None
        release.write_text("go")
        calls = client.finish(proc, timeout=60)
        print("\n".join(str(c)[:200] for c in calls), flush=True)
        sent = linkclient.pc_bytes(emu.wire_log)
        notes = emu.output()

    c = iter(calls)
    expect(next(c), "u_nego", 0, 0)
    assert "linked" in notes, "the device was not linked"

    call = next(c)
    expect(call, "u_ver", 0, 0)
    assert call.bytes("version") == VERSION, f"version {call.bytes('version')!r}"

    call = next(c)  # device clock: 2024-05-06 07:08:09 and running
    expect(call, "u_gtime", 0, 0)
    clock = call.bytes("clock")
    assert clock[:5] == bytes([24, 5, 6, 7, 8]) and 9 <= clock[5] <= 40, f"clock {clock.hex()}"
    expect(next(c), "u_stime", 0, 0)
    call = next(c)
    expect(call, "u_gtime", 0, 0)
    clock = call.bytes("clock")
    assert clock[:5] == bytes.fromhex("1e060f0c22") and clock[5] <= 30, f"clock after u_stime {clock.hex()}"
    expect(next(c), "u_stime", -1, 9)  # 30 February: the device refuses it

    call = next(c)
    expect(call, "u_gpower", -1, FAULT_STATUS)
    assert call.fields.get("battery") == "-999", f"a failing u_gpower wrote battery={call.fields.get('battery')}"
    call = next(c)
    expect(call, "u_gpower", 0, 0)
    assert call.fields["battery"] == str(BATTERY), f"battery {call.fields['battery']}"

    call = next(c)
    expect(call, "u_gsysfile", 0, 0)
    assert call.bytes("sys_data") == bytes(i % 256 for i in range(512)), "system file content"

    call = next(c)
    expect(call, "u_chkdsk", 0, 0)
    assert call.fields["counts"] == f"{files},{dirs}", (
        f"counts {call.fields['counts']}, expected {files},{dirs}")
    assert call.fields["code"] == "-999" and call.fields["text"] == "", f"subcode 0 filled code/text: {call}"
    call = next(c)
    expect(call, "u_chkdsk", 1, 0)
    text = f"OK {files} FILES {dirs} DIRS".encode()
    assert call.fields["code"] == "0" and call.bytes("text") == text, f"code/text {call}"
    assert call.fields["counts"] == "-999,-999", f"subcode 1 filled counts: {call.fields['counts']}"

    listing_checks(next(c), logs, capacity)
    continuation = packet(3, 2)
    assert sent.count(continuation) == 4, f"{sent.count(continuation)} continuation requests, expected 4"

    for name in ("mkdir", "mkdir", "chdir", "mkdir", "chdir", "rmdir", "copy", "ren", "del"):
        expect(next(c), f"u_{name}", 0, 0)
    expect(next(c), "u_del", -1, 4)  # gone already: the device's "not found"
    for name in ("chdir", "reset", "mkdir"):
        expect(next(c), f"u_{name}", 0, 0)
    want = {"MADE", "MADE/INNER", "TOP", "COPY.TXT", "RENAMED.TXT", "HELLO.TXT"}
    gone = {"GONE", "README.TXT", "ONE.BIN", "MADE/TOP"}
    assert want <= after_first, f"missing on the flash: {sorted(want - after_first)}"
    assert not gone & after_first, f"still on the flash: {sorted(gone & after_first)}"
    assert copied == hello, "the copy differs from its source"
    assert renamed == readme, "the renamed file lost its content"

    expect(next(c), "u_ver", 0, 0)
    for token, err in refused:
        call = next(c)
        assert (call.ret, call.err) == (-1, err), f"{token[:40]}: {call}, expected ret=-1 err={err}"
    expect(next(c), "u_ver", 0, 0)
    ver = packet(7)
    assert ver + ACK + ver in sent, "a refused call put bytes on the line"
    assert not (pc / "refused.bin").exists(), "a refused download created its PC file"
    for token, request in limits:
        call = next(c)
        # The device refuses these (bad name, not found), which shows they arrived.
        assert call.ret == -1 and call.err in (4, 6), f"{token[:40]}: {call}, expected the device's status"
        assert request in sent, f"{token[:40]}: the request did not go out whole"
    assert sorted(p.name for p in pc.iterdir()) == ["up.bin"], f"PC files: {sorted(os.listdir(pc))}"

    expect(next(c), "u_format", 0, 0)
    assert packet(4, 2, bytes.fromhex("4523 0200 0300 ffff")) in sent, "format request"
    call = next(c)
    expect(call, "u_dir", 0, 0)
    expect(next(c), "u_mkdir", 0, 0)
    expect(next(c), "u_stdform", 0, 0)
    assert packet(4, 1, bytes(8)) in sent, "stdform with type 7 was not sent as type 1 with zero parameters"
    expect(next(c), "u_dir", 0, 0)
    assert not any(flash.iterdir()), f"flash after formatting: {sorted(os.listdir(flash))}"

    expect(next(c), "u_end", 0, 0)
    assert "link down: end command" in notes, "the device did not take the end command"
    assert next(c, None) is None, "more calls than expected"
