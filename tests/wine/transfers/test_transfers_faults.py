"""Transfers that go wrong, end to end under Wine: one hl_link_client process
works through several emulators, each on its own COM port with one fault.

- a block sent twice is acknowledged again and written once;
- a lost block, an EOT before the announced size and a block after it end
  the download with -1 and a CAN from the PC; the device's own CAN ends it
  with -1 and no CAN back;
- a failed download leaves no file, and an earlier file of that name as it
  was;
- an upload block the device refuses once goes out again and the file
  arrives whole;
- Cancel pressed during a download ends it with -3 and a CAN, the earlier
  file kept.

test_transfers_silent.py has the device falling silent in mid-download.
"""
import contextlib
import os
import random
import time
from pathlib import Path

import linkclient
import winetest

CAN, SOH = 0x18, 0x01
EARLIER = b"EARLIER CONTENT"
IDCANCEL = 2


packet = linkclient.packet


def after_request(wire_log: Path, request: bytes) -> bytes:
    """What the PC sent after a request, up to the end command."""
    sent = linkclient.pc_bytes(wire_log)
    if request not in sent:
        return b""
    tail = sent[sent.index(request) + len(request):]
    end = packet(0)
    return tail[:tail.index(end)] if end in tail else tail


# name, fault, local file existed before, expected (ret, err), PC sends CAN
DOWNLOAD_CASES = [
    ("repeat", "xs-repeat:3", False, (0, 0), False),
    ("skip", "xs-skip:3", False, (-1, -1), True),
    ("eot", "xs-eot:3", True, (-1, -1), True),
    ("extra", "xs-extra", False, (-1, -1), True),
    ("devcan", "xs-can:3", True, (-1, -1), False),
]


def test_faults_in_one_client(wine, emulator, client):
    W = winetest.windows_path
    rng = random.Random(7)
    with contextlib.ExitStack() as stack:
        flash = wine.work / "flash"
        flash.mkdir()
        data = rng.randbytes(1000)  # 8 blocks, the last one short
        (flash / "DATA.BIN").write_bytes(data)
        slow = rng.randbytes(300 * 128)
        (flash / "SLOW.BIN").write_bytes(slow)
        pc = wine.work / "pc"
        pc.mkdir()
        src = wine.work / "upload.bin"
        src.write_bytes(rng.randbytes(1000))

        tokens = ["mode=-1"]
        emus = {}
        for com, (name, fault, earlier, _, _) in enumerate(DOWNLOAD_CASES, start=1):
            emus[name] = stack.enter_context(emulator(com=com, flash=flash, fault=[fault]))
            if earlier:
                (pc / f"{name}.bin").write_bytes(EARLIER)
            tokens += [f"port={com}", "nego", f"download:DATA.BIN,{W(pc)}\\{name}.bin", "end"]
        com = len(DOWNLOAD_CASES) + 1
        emus["upload"] = stack.enter_context(emulator(com=com, flash=flash, fault=["xr-nak:2"]))
        tokens += [f"port={com}", "nego", f"upload:{W(src)},UP.BIN", "end"]
        # Cancel: a device at 9600 baud, so that the download is still running
        # when the button is pressed.
        com += 1
        emus["cancel"] = stack.enter_context(emulator(com=com, flash=flash, args=["--baud", "9600"]))
        (pc / "cancel.bin").write_bytes(EARLIER)
        release = wine.work / "release"
        tokens += [f"port={com}", "nego", "echo:CANCEL-NEXT", f"hold:{W(release)}",
                   f"download:SLOW.BIN,{W(pc)}\\cancel.bin", "end"]

        proc = client.start(*tokens)
        pid = proc.expect(r"PID (\d+)").group(1).decode()
        proc.expect("CANCEL-NEXT", timeout=60)
        watcher = wine.start_win(winetest.ui_tool_path(), ["watch", pid, "60000", "press", str(IDCANCEL), "1500",
                                                           "command"], shim=False)
        watcher.expect("WATCHING", timeout=30)
        started = time.monotonic()
        release.write_text("go")
        calls = client.finish(proc, timeout=90)
        cancel_seconds = time.monotonic() - started
        watch = watcher.wait(30)
        print("\n".join(map(str, calls)), flush=True)
        print(watch.stdout, flush=True)

        by_name = {}
        for call in calls:
            by_name.setdefault(call.name, []).append(call)
        downloads = by_name.get("u_download", [])
        assert len(downloads) == len(DOWNLOAD_CASES) + 1, f"{len(downloads)} downloads ran"
        assert all(c.ret == 0 for c in by_name.get("u_nego", []) + by_name.get("u_end", [])), (
            "a negotiation or end failed: " + "; ".join(map(str, calls)))
        request = packet(8, 0, b"DATA.BIN")
        for (name, fault, earlier, want, can), call in zip(DOWNLOAD_CASES, downloads):
            assert (call.ret, call.err) == want, f"{fault}: {call}, expected ret={want[0]} err={want[1]}"
            tail = after_request(emus[name].wire_log, request)
            assert tail.startswith(bytes([0x06, 0x15])), f"{fault}: the data phase did not start: {tail[:4].hex()}"
            assert (CAN in tail) == can, f"{fault}: the PC {'sent no' if can else 'sent a'} CAN"
            local = pc / f"{name}.bin"
            if want[0] == 0:
                assert local.exists() and local.read_bytes() == data, f"{fault}: the PC file differs"
            elif earlier:
                assert local.exists() and local.read_bytes() == EARLIER, f"{fault}: the earlier file was changed"
            else:
                assert not local.exists(), f"{fault}: the failed download left its file"

        uploads = by_name.get("u_upload", [])
        check_one(uploads, "u_upload", (0, 0), "xr-nak:2")
        assert (flash / "UP.BIN").exists() and (flash / "UP.BIN").read_bytes() == src.read_bytes(), (
            "xr-nak:2: the device file differs")
        sent = linkclient.pc_bytes(emus["upload"].wire_log)
        second = bytes([SOH, 2, 0xFD]) + src.read_bytes()[128:256]
        assert sent.count(second) == 2, f"xr-nak:2: block 2 went out {sent.count(second)} times, expected 2"

        call = downloads[-1]
        assert (call.ret, call.err) == (-1, -3), f"cancel: {call}, expected ret=-1 err=-3"
        assert "PRESS" in watch.stdout, "cancel: the Cancel button was not pressed"
        assert cancel_seconds < 30, f"cancel: the download ran {cancel_seconds:.0f} s, the whole file"
        tail = after_request(emus["cancel"].wire_log, packet(8, 0, b"SLOW.BIN"))
        assert CAN in tail, "cancel: the PC sent no CAN"
        assert (pc / "cancel.bin").read_bytes() == EARLIER, "cancel: the earlier file was changed"

        left = sorted(os.listdir(pc))
        want_left = sorted([f"{n}.bin" for n, _, e, w, _ in DOWNLOAD_CASES if e or w[0] == 0] + ["cancel.bin"])
        assert left == want_left, f"PC folder holds {left}, expected {want_left}"


def check_one(calls: list, name: str, want: tuple[int, int], what: str) -> None:
    assert len(calls) == 1 and (calls[0].ret, calls[0].err) == want, (
        f"{what}: {calls}, expected one {name} ret={want[0]} err={want[1]}")
