"""The PC side of transfers, end to end under Wine against the emulator.

    test_link_pcfiles.py HL_LINK_CLIENT_EXE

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
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE / "client"), str(HERE / "harness")]
import linkclient  # noqa: E402
import winetest  # noqa: E402

failures = linkclient.Failures()


check = failures.check


def requests_of(emu, code: int) -> int:
    return sum(1 for line in emu.output().splitlines() if f" request {code}/" in line)


def main() -> int:
    with winetest.Session(name="link_pcfiles", display=True) as s:
        client = linkclient.LinkClient(s, Path(sys.argv[1]))
        flash = s.work / "flash"
        flash.mkdir(parents=True)
        data = bytes(range(256)) * 20 + b"end"
        (flash / "DATA.BIN").write_bytes(data)
        pc = s.work / "pc"
        pc.mkdir()
        (pc / "keep.bin").write_bytes(b"EARLIER")
        (pc / "replace.bin").write_bytes(b"EARLIER")
        locked = pc / "locked.bin"
        locked.write_bytes(b"LOCKED")
        locked.chmod(0o444)
        huge = s.work / "huge.bin"
        with open(huge, "wb") as f:
            f.truncate(2 ** 31)  # sparse
        W = winetest.windows_path

        with s.emulator(com=1, flash=flash) as emu:
            calls = client.run(
                "nego",
                f"download:DATA.BIN,{W(pc)}\\nowhere\\x.bin",
                f"download:DATA.BIN,{W(locked)}",
                f"download:MISSING.BIN,{W(pc)}\\keep.bin",
                "download:DATA.BIN,pc\\replace.bin",
                f"upload:{W(s.work)}\\absent.bin,X.BIN",
                f"upload:{W(huge)},HUGE.BIN",
                "end",
                cwd=s.work)
            got = [(c.name, c.ret, c.err) for c in calls]
            print("\n".join(map(str, calls)))
            want = [("u_nego", 0, 0), ("u_download", -1, -16), ("u_download", -1, -16), ("u_download", -1, None),
                    ("u_download", 0, 0), ("u_upload", -1, -16), ("u_upload", -1, -16), ("u_end", 0, 0)]
            check(len(got) == len(want), f"calls {got}")
            for g, w in zip(got, want):
                check(g[:2] == w[:2] and (w[2] is None or g[2] == w[2]), f"{g}, expected {w}")
            check(got[3][2] > 0, f"a missing device file gave err {got[3][2]}, expected the device's status")
            check(requests_of(emu, 8) == 2, f"{requests_of(emu, 8)} download requests sent, expected 2")
            check(requests_of(emu, 9) == 0, "an upload request was sent")

        check((pc / "keep.bin").read_bytes() == b"EARLIER", "a failed download changed the earlier file")
        check(locked.read_bytes() == b"LOCKED", "a refused download changed the read-only file")
        check((pc / "replace.bin").read_bytes() == data, "a successful download did not replace the earlier file")
        left = sorted(p.name for p in pc.iterdir())
        check(left == ["keep.bin", "locked.bin", "replace.bin"], f"files left in the folder: {left}")
        os.chmod(locked, 0o644)

        (pc / "full.bin").write_bytes(b"F" * len(data))
        with s.emulator(com=1, flash=flash):
            calls = client.run("nego", f"download:DATA.BIN,{W(pc)}\\full.bin", f"download:DATA.BIN,{W(pc)}\\new.bin",
                               "end", env={"HL_SHIM_DISK_FREE": "0"})
            got = [(c.name, c.ret, c.err) for c in calls]
            want = [("u_nego", 0, 0), ("u_download", 0, 0), ("u_download", -1, -16), ("u_end", 0, 0)]
            check(got == want, f"full disk: calls {got}, expected {want}")
        check((pc / "full.bin").read_bytes() == data, "full disk: the file was not replaced")
        check(not (pc / "new.bin").exists(), "full disk: a download without room left a file")
    return failures.verdict()


if __name__ == "__main__":
    sys.exit(main())
