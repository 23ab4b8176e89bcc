"""A device that falls silent in the middle of a download, end to end under
Wine against the emulator (about 50 s of real time).

After block 2 the device sends nothing more: the PC asks again with a NAK
every 10 seconds, four times, then sends CAN; the call fails with -1 and the
earlier PC file of that name is kept. The link is still up for u_end.
"""
import linkclient
import winetest

NAK, CAN = 0x15, 0x18
EARLIER = b"EARLIER CONTENT"


def test_device_silent_mid_download(wine, emulator, client):
    flash = wine.work / "flash"
    flash.mkdir()
    (flash / "DATA.BIN").write_bytes(bytes(range(256)) * 4)
    local = wine.work / "data.bin"
    local.write_bytes(EARLIER)
    with emulator(com=1, flash=flash, fault=["xs-silent:2"]) as emu:
        calls = client.run("mode=-1", "nego", f"download:DATA.BIN,{winetest.windows_path(local)}", "end",
                           timeout=120)
        print("\n".join(map(str, calls)), flush=True)
        got = [(c.name, c.ret, c.err) for c in calls]
        assert got == [("u_nego", 0, 0), ("u_download", -1, -1), ("u_end", 0, 0)], f"calls {got}"
        log = linkclient.wire_log(emu.wire_log)

    # The PC's bytes after the device's second block: NAKs, then CAN.
    dev_blocks = [i for i, (_, who, data) in enumerate(log) if who == "DEV" and data[:2] == b"\x01\x02"]
    after = [(ms, data) for ms, who, data in log[dev_blocks[0] + 1:] if who == "PC"] if dev_blocks else []
    naks = [ms for ms, data in after if NAK in data]
    cans = [ms for ms, data in after if CAN in data]
    print("NAK at ms:", naks, "CAN at ms:", cans, flush=True)
    assert len(naks) == 4, f"{len(naks)} NAKs after the silence, expected 4"
    assert all(8000 <= b - a <= 12000 for a, b in zip(naks, naks[1:])), f"NAKs not about 10 s apart: {naks}"
    assert cans and 8000 <= cans[0] - naks[-1] <= 12000, f"no CAN about 10 s after the last NAK: {cans}"
    assert local.read_bytes() == EARLIER, "the earlier PC file was changed"
    left = sorted(p.name for p in wine.work.iterdir())
    assert left == ["data.bin", "flash"], f"left in the folder: {left}"
