"""The PC side of transfers, end to end under Wine against the emulator.

- a download whose target cannot be written fails with -16 before anything
  is sent: missing folder, read-only file of that name;
- a download that fails leaves an earlier file of that name as it was, and
  nothing of the attempt behind;
- a download that succeeds replaces the earlier file, also by a relative path
  (the free-space check finds the volume from the full path);
- an upload of a missing file, or of one of 2 GiB or more, fails with -16
  and sends nothing;
- on a disk with no free space left (the shim's HL_SHIM_DISK_FREE=0), a
  download that replaces a file at least as large succeeds: the space of the
  file it replaces counts as free. A download to a new file fails with -16.
"""
from pathlib import Path

import winetest

W = winetest.windows_path
DATA = bytes(range(256)) * 20 + b"end"


def requests_of(emu, code: int) -> int:
    return sum(1 for line in emu.output().splitlines() if f" request {code}/" in line)


def device_with_data(wine) -> Path:
    flash = wine.work / "flash"
    flash.mkdir(parents=True)
    (flash / "DATA.BIN").write_bytes(DATA)
    return flash


def test_pc_side_refusals_and_replacement(wine, emulator, client):
    flash = device_with_data(wine)
    pc = wine.work / "pc"
    pc.mkdir()
    (pc / "keep.bin").write_bytes(b"EARLIER")
    (pc / "replace.bin").write_bytes(b"EARLIER")
    locked = pc / "locked.bin"
    locked.write_bytes(b"LOCKED")
    locked.chmod(0o444)
    huge = wine.work / "huge.bin"
    with open(huge, "wb") as f:
        f.truncate(2 ** 31)  # sparse

    with emulator(com=1, flash=flash) as emu:
        calls = client.run(
            "nego",
            f"download:DATA.BIN,{W(pc)}\\nowhere\\x.bin",
            f"download:DATA.BIN,{W(locked)}",
            f"download:MISSING.BIN,{W(pc)}\\keep.bin",
            "download:DATA.BIN,pc\\replace.bin",
            f"upload:{W(wine.work)}\\absent.bin,X.BIN",
            f"upload:{W(huge)},HUGE.BIN",
            "end",
            cwd=wine.work)
        got = [(c.name, c.ret, c.err) for c in calls]
        print("\n".join(map(str, calls)))
        want = [("u_nego", 0, 0), ("u_download", -1, -16), ("u_download", -1, -16), ("u_download", -1, None),
                ("u_download", 0, 0), ("u_upload", -1, -16), ("u_upload", -1, -16), ("u_end", 0, 0)]
        assert len(got) == len(want), f"calls {got}"
        for g, w in zip(got, want):
            assert g[:2] == w[:2] and (w[2] is None or g[2] == w[2]), f"{g}, expected {w}"
        assert got[3][2] > 0, f"a missing device file gave err {got[3][2]}, expected the device's status"
        assert requests_of(emu, 8) == 2, f"{requests_of(emu, 8)} download requests sent, expected 2"
        assert requests_of(emu, 9) == 0, "an upload request was sent"

    assert (pc / "keep.bin").read_bytes() == b"EARLIER", "a failed download changed the earlier file"
    assert locked.read_bytes() == b"LOCKED", "a refused download changed the read-only file"
    assert (pc / "replace.bin").read_bytes() == DATA, "a successful download did not replace the earlier file"
    left = sorted(p.name for p in pc.iterdir())
    assert left == ["keep.bin", "locked.bin", "replace.bin"], f"files left in the folder: {left}"


def test_full_disk_counts_the_replaced_file_as_free(wine, emulator, client):
    flash = device_with_data(wine)
    pc = wine.work / "pc"
    pc.mkdir()
    (pc / "full.bin").write_bytes(b"F" * len(DATA))
    with emulator(com=1, flash=flash):
        calls = client.run("nego", f"download:DATA.BIN,{W(pc)}\\full.bin", f"download:DATA.BIN,{W(pc)}\\new.bin",
                           "end", env={"HL_SHIM_DISK_FREE": "0"})
        got = [(c.name, c.ret, c.err) for c in calls]
        want = [("u_nego", 0, 0), ("u_download", 0, 0), ("u_download", -1, -16), ("u_end", 0, 0)]
        assert got == want, f"full disk: calls {got}, expected {want}"
    assert (pc / "full.bin").read_bytes() == DATA, "full disk: the file was not replaced"
    assert not (pc / "new.bin").exists(), "full disk: a download without room left a file"
