"""Several files in one command, backup, restore and verify, several devices, ports and permissions."""
import fnmatch
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import CLI, RUN_LIMIT_S, Emulator, hostlink, ok

FAST_HELLO = ("--hello-interval-ms", "50")
pytestmark = pytest.mark.emulator_options(*FAST_HELLO)
# The device keeps dates to 2 seconds.
DATE_RESOLUTION_S = 2


def run(emulator, *args, env, **kw):
    return hostlink("--port", str(emulator.link), *args, env=env, **kw)


def tree(folder: Path) -> dict[str, bytes]:
    """Every file under folder by its path, the backup's own files left out."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file() and not p.name.startswith(".hostlink")}


def actions(stdout: str) -> list[str]:
    """The item lines of a run: its last line is the summary."""
    return stdout.splitlines()[:-1]


def test_patterns_pick_files_by_the_devices_listing(env, emulator, tmp_path):
    out = tmp_path / "out"
    ok("get", "LOGS/LOG0*.TXT", "-d", str(out), env=env, emulator=emulator)
    assert sorted(os.listdir(out)) == [f"LOG0{n}.TXT" for n in range(1, 10)]
    ok("rm", "FIVE/F?.TXT", env=env, emulator=emulator)
    assert list((emulator.flash / "FIVE").iterdir()) == []
    r = run(emulator, "get", "LOGS/*.XYZ", env=env)
    assert (r.returncode, r.stderr) == (2, "hostlink: get LOGS/*.XYZ: matches nothing on the device\n")


def test_folders_travel_both_ways_with_r(env, emulator, tmp_path):
    out = tmp_path / "out"
    ok("get", "-r", "LOGS", "-d", str(out), env=env, emulator=emulator)
    assert tree(out / "LOGS") == tree(emulator.flash / "LOGS")

    local = tmp_path / "photos"
    (local / "SUB").mkdir(parents=True)
    (local / "A.TXT").write_bytes(b"a")
    (local / "SUB" / "B.TXT").write_bytes(b"b" * 300)
    ok("put", "-r", str(local), "NEW/", env=env, emulator=emulator)
    assert tree(emulator.flash / "NEW" / "photos") == tree(local)


def test_no_clobber_leaves_what_is_there(env, emulator, tmp_path):
    mine = tmp_path / "HELLO.TXT"
    mine.write_bytes(b"mine")
    ok("get", "-n", "HELLO.TXT", "ONE.BIN", "-d", str(tmp_path), env=env, emulator=emulator)
    assert mine.read_bytes() == b"mine"
    assert (tmp_path / "ONE.BIN").read_bytes() == b"A"
    ok("put", "-n", str(mine), "/", env=env, emulator=emulator)
    assert (emulator.flash / "HELLO.TXT").read_bytes() == b"Hello from the device.\r\n"


def test_put_names_its_target_as_cp_does(env, emulator, tmp_path):
    a = tmp_path / "a.txt"
    a.write_bytes(b"aaa")
    b = tmp_path / "b.txt"
    b.write_bytes(b"bbb")
    ok("put", str(a), "RENAMED.TXT", env=env, emulator=emulator)
    assert (emulator.flash / "RENAMED.TXT").read_bytes() == b"aaa"
    ok("put", str(a), "FIVE", env=env, emulator=emulator)
    assert (emulator.flash / "FIVE" / "a.txt").read_bytes() == b"aaa"
    r = run(emulator, "put", str(a), str(b), "NOPE", env=env)
    assert r.returncode == 2 and "is not a folder on the device" in r.stderr, r.stderr
    assert not (emulator.flash / "NOPE").exists()


@pytest.mark.parametrize("options,code,one_left", [([], 23, False), (["--stop-on-error"], 1, True)])
def test_a_failed_file_stops_the_rest_only_when_told(env, emulator, options, code, one_left):
    r = run(emulator, "rm", *options, "HELLO.TXT", "NOPE.TXT", "ONE.BIN", env=env)
    assert r.returncode == code, r.stderr
    assert r.stderr == "hostlink: rm NOPE.TXT: device status 4\n"
    assert not (emulator.flash / "HELLO.TXT").exists()
    assert (emulator.flash / "ONE.BIN").exists() == one_left


def test_backup_holds_the_flash_with_its_dates_and_a_second_run_moves_only_changes(env, emulator, tmp_path):
    backup = tmp_path / "backup"
    first = ok("backup", str(backup), env=env, emulator=emulator)
    assert tree(backup) == tree(emulator.flash)
    for path in tree(emulator.flash):
        assert abs((backup / path).stat().st_mtime - (emulator.flash / path).stat().st_mtime) <= DATE_RESOLUTION_S
    assert "new       LOGS/LOG01.TXT" in actions(first)
    assert first.splitlines()[-1].startswith(f"{len(tree(emulator.flash))} files, ")

    changed = emulator.flash / "HELLO.TXT"
    changed.write_bytes(b"changed on the device\r\n")
    os.utime(changed, (time.time() + 60, time.time() + 60))
    (emulator.flash / "LOGS" / "LOG01.TXT").unlink()
    downloads_before = emulator.pc_bytes().count(b"\x08\x00")
    second = ok("backup", str(backup), env=env, emulator=emulator)
    assert actions(second) == ["changed   HELLO.TXT", "kept      LOGS/LOG01.TXT"]
    assert second.splitlines()[-1].startswith("1 file, 23 bytes")
    assert (backup / "HELLO.TXT").read_bytes() == b"changed on the device\r\n"
    assert emulator.pc_bytes().count(b"\x08\x00") - downloads_before <= 2  # one download request (and its repeat)

    third = ok("backup", "--delete", str(backup), env=env, emulator=emulator)
    assert actions(third) == ["deleted   LOGS/LOG01.TXT"]
    assert not (backup / "LOGS" / "LOG01.TXT").exists()


def spoil_keeping_size_and_date(path: Path):
    stat = path.stat()
    path.write_bytes(b"X" * stat.st_size)
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))


# What a soak of random operations found: each left the backup folder broken for every later run.
@pytest.mark.parametrize("change, options, lines", [
    ("rm copy", (), ["repaired  HELLO.TXT"]),
    ("spoil copy", ("--checksum",), ["repaired  HELLO.TXT"]),
    ("mv HELLO.TXT hello.txt", (), ["renamed   hello.txt"]),
    ("HELLO.TXT to a folder", (), ["replaced  HELLO.TXT.hostlink-replaced-*", "folder    HELLO.TXT/",
                                   "new       HELLO.TXT/IN.TXT"]),
    ("HELLO.TXT to a folder", ("--delete",), ["deleted   HELLO.TXT", "folder    HELLO.TXT/",
                                              "new       HELLO.TXT/IN.TXT"]),
    ("LOGS to a file", (), ["replaced  LOGS.hostlink-replaced-*/", "new       LOGS"]),
    ("partial left", (), []),
])
def test_a_backup_folder_mends_what_a_change_on_either_side_did(env, emulator, tmp_path, change, options, lines):
    backup = tmp_path / "backup"
    ok("backup", str(backup), env=env, emulator=emulator)
    flash = emulator.flash
    if change == "rm copy":
        (backup / "HELLO.TXT").unlink()
    elif change == "spoil copy":
        spoil_keeping_size_and_date(backup / "HELLO.TXT")
        assert actions(ok("backup", str(backup), env=env, emulator=emulator)) == []  # size and date cannot tell
    elif change.startswith("mv"):
        (flash / "HELLO.TXT").rename(flash / "hello.txt")
    elif change == "HELLO.TXT to a folder":
        (flash / "HELLO.TXT").unlink()
        (flash / "HELLO.TXT").mkdir()
        (flash / "HELLO.TXT" / "IN.TXT").write_bytes(b"in\r\n")
    elif change == "LOGS to a file":
        shutil.rmtree(flash / "LOGS")
        (flash / "LOGS").write_bytes(b"was a folder\r\n")
    elif change == "partial left":  # what a backup killed mid-download leaves
        (backup / ".hostlink-partial").mkdir()
        (backup / ".hostlink-partial" / ".hostlink-Ab12Cd").write_bytes(b"half")

    out = ok("backup", *options, str(backup), env=env, emulator=emulator)
    assert len(actions(out)) == len(lines), out
    for got, want in zip(actions(out), lines):
        assert fnmatch.fnmatchcase(got, want), out
    assert {p: b for p, b in tree(backup).items() if ".hostlink-replaced-" not in p} == tree(flash)
    assert not (backup / ".hostlink-partial").exists()
    assert actions(ok("backup", *options, str(backup), env=env, emulator=emulator)) == []
    ok("verify", str(backup), env=env, emulator=emulator)


def test_a_dry_run_moves_nothing(env, emulator, tmp_path):
    backup = tmp_path / "backup"
    out = ok("backup", "-n", str(backup), env=env, emulator=emulator)
    assert "new       BIG.BIN (dry run)" in actions(out)
    assert all(line.endswith(" (dry run)") for line in out.splitlines())
    assert tree(backup) == {} if backup.exists() else True
    assert b"\x01\x01\xfe" not in b"".join(d for who, d in emulator.wire() if who == "DEV")  # no XMODEM block


def test_restore_onto_a_formatted_device_reproduces_the_tree_and_verify_agrees(env, emulator, tmp_path):
    backup = tmp_path / "backup"
    ok("backup", str(backup), env=env, emulator=emulator)
    before = tree(emulator.flash)
    ok("format", "--yes", env=env, emulator=emulator)
    assert tree(emulator.flash) == {}
    restored = ok("restore", str(backup), env=env, emulator=emulator)
    assert "folder    LOGS/" in actions(restored)
    assert tree(emulator.flash) == before
    checked = json.loads(ok("--json", "verify", str(backup), env=env, emulator=emulator))
    assert checked["version"] == 1 and checked["differences"] == 0 and checked["failed"] == 0
    # Without a port only the stored files are checked, and a damaged one is found.
    (backup / "ONE.BIN").write_bytes(b"B")
    r = hostlink("verify", str(backup), env=env)
    assert r.returncode == 23
    assert "damaged   ONE.BIN" in r.stdout


@pytest.mark.emulator_options(*FAST_HELLO, "--fault", "status:7@8*1")
def test_a_backup_with_a_failing_file_goes_on_and_exits_23(env, emulator, tmp_path):
    backup = tmp_path / "backup"
    r = run(emulator, "backup", str(backup), env=env)
    assert r.returncode == 23, r.stderr
    assert r.stderr.count("\n") == 1 and r.stderr.startswith("hostlink: backup: new       ")
    assert "device status 7" in r.stderr
    assert r.stdout.splitlines()[-1].endswith(", 1 failed")
    assert len(tree(backup)) == len(tree(emulator.flash)) - 1
    again = run(emulator, "backup", str(backup), env=env)
    assert again.returncode == 0 and len(actions(again.stdout)) == 1  # the one that failed


# Two bytes of the first block changed with its sum still right: the line's
# own check cannot see it, the check above it can.
@pytest.mark.emulator_options(*FAST_HELLO, "--fault", "xs-flip:1")
@pytest.mark.parametrize("options,right,fetches", [([], False, 1), (["--verify"], True, 3)])
def test_get_verify_fetches_again_what_the_block_sum_let_through(env, emulator, tmp_path, options, right, fetches):
    target = tmp_path / "big.bin"
    ok("get", *options, "BIG.BIN", "-o", str(target), env=env, emulator=emulator)
    assert (target.read_bytes() == (emulator.flash / "BIG.BIN").read_bytes()) == right
    assert emulator.pc_bytes().count(b"\x08\x00\x0b\x00BIG.BIN") == fetches


# A backup checks, by default, a file whose transfer saw line errors: here a
# repeated block comes with the block that passed its sum damaged.
@pytest.mark.emulator_options(*FAST_HELLO, "--fault", "xs-repeat:1*1", "--fault", "xs-flip:1")
@pytest.mark.parametrize("options,right", [([], True), (["--no-verify"], False)])
def test_backup_checks_what_saw_line_errors(env, emulator, tmp_path, options, right):
    backup = tmp_path / "backup"
    ok("backup", *options, str(backup), env=env, emulator=emulator)
    assert (tree(backup) == tree(emulator.flash)) == right


def test_two_devices_are_backed_up_at_once(env, tmp_path):
    one = Emulator(tmp_path / "one", *FAST_HELLO)
    two = Emulator(tmp_path / "two", *FAST_HELLO)
    try:
        (two.flash / "ONLY2.TXT").write_bytes(b"second device")
        backup = tmp_path / "fleet"
        r = hostlink("--port", f"a={one.link}", "--port", f"b={two.link}", "backup", str(backup), env=env)
    finally:
        one.stop()
        two.stop()
    assert r.returncode == 0, r.stderr
    assert tree(backup / "a") == tree(one.flash)
    assert tree(backup / "b") == tree(two.flash)
    lines = r.stdout.splitlines()
    assert "a: new       BIG.BIN" in lines and "b: new       ONLY2.TXT" in lines
    assert all(line.startswith(("a: ", "b: ")) for line in lines)


def test_several_ports_come_from_the_environment_too(env, tmp_path):
    one = Emulator(tmp_path / "one", *FAST_HELLO)
    two = Emulator(tmp_path / "two", *FAST_HELLO)
    try:
        r = hostlink("restore", str(tmp_path / "none"), env={**env, "HOSTLINK_PORT": f"{one.link},{two.link}"})
    finally:
        one.stop()
        two.stop()
    # Both emulators' links are named "port": the names clash.
    assert r.returncode == 2 and "two devices are named port" in r.stderr


def make_fake_sysfs(root: Path):
    usb = root / "sys/devices/pci0000:00/usb1/1-1"
    (usb / "1-1:1.0/ttyUSB0").mkdir(parents=True)
    (usb / "idVendor").write_text("067b\n")
    (usb / "idProduct").write_text("2303\n")
    (root / "sys/bus/usb-serial/drivers/pl2303").mkdir(parents=True)
    (usb / "1-1:1.0/ttyUSB0/driver").symlink_to("../../../bus/usb-serial/drivers/pl2303")
    (root / "sys/class/tty/ttyUSB0").mkdir(parents=True)
    (root / "sys/class/tty/tty0").mkdir(parents=True)
    (root / "sys/class/tty/ttyUSB0/device").symlink_to("../../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0")
    (root / "dev/serial/by-id").mkdir(parents=True)
    (root / "dev/ttyUSB0").write_bytes(b"")
    (root / "dev/serial/by-id/usb-Prolific_2303-if00-port0").symlink_to("../../ttyUSB0")


def test_ports_come_from_sysfs(env, tmp_path):
    make_fake_sysfs(tmp_path)
    e = {**env, "HOSTLINK_SYSFS_ROOT": str(tmp_path)}
    listed = json.loads(hostlink("--json", "ports", env=e).stdout)
    assert listed["version"] == 1
    assert listed["ports"] == [{"device": f"{tmp_path}/dev/ttyUSB0", "name": "ttyUSB0",
                                "by_id": "/dev/serial/by-id/usb-Prolific_2303-if00-port0", "usb_id": "067b:2303",
                                "driver": "pl2303", "accessible": True}]
    plain = hostlink("ports", env=e)
    assert plain.returncode == 0 and "067b:2303  pl2303" in plain.stdout


def reachable_by_anyone() -> tuple[str, dict[str, str]]:
    """The command line and its library copied where another user may run them: the build folder may
    lie in a folder only its owner can enter (mktemp -d makes such)."""
    shared = Path(tempfile.mkdtemp(prefix="hl-cli-"))
    shared.chmod(0o755)
    cli = shared / "hostlink"
    shutil.copy2(CLI, cli)
    needed = subprocess.run(["ldd", CLI], capture_output=True, text=True, check=True).stdout
    for line in needed.splitlines():
        if line.strip().startswith("libhostlink"):
            shutil.copy2(line.split("=>")[1].split("(")[0].strip(), shared)
    return str(cli), {"LD_LIBRARY_PATH": str(shared)}


def test_a_port_without_permission_names_its_group(env, emulator):
    pts = os.path.realpath(emulator.link)
    shutil.chown(pts, group="tty")
    os.chmod(pts, 0o660)
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.getuid() == 0 else []
    cli, library_path = reachable_by_anyone() if as_nobody else (CLI, {})
    if not as_nobody:
        os.chmod(pts, 0)
    e = {**env, **library_path, "XDG_RUNTIME_DIR": "/tmp"}
    try:
        r = subprocess.run([*as_nobody, cli, "--port", pts, "ls"], env=e, capture_output=True, text=True,
                           timeout=RUN_LIMIT_S)
    finally:
        if as_nobody:
            shutil.rmtree(Path(cli).parent)
    assert r.returncode == 3, r.stderr
    assert r.stderr.startswith(f"hostlink: cannot open {pts}: Permission denied"), r.stderr
    if as_nobody:
        assert "group tty, which you are not in: run 'sudo usermod -aG tty $USER', then log in again" in r.stderr


def test_version_and_json_version_key(env, emulator):
    r = hostlink("--version", env=env)
    assert r.returncode == 0 and r.stdout.startswith("hostlink ") and r.stdout.strip().split()[1][0].isdigit()
    for words in (["ls"], ["battery"], ["time"], ["version"], ["chkdsk"]):
        document = json.loads(ok("--json", *words, env=env, emulator=emulator))
        assert next(iter(document)) == "version" and document["version"] == 1


def test_two_sources_of_one_target_send_the_first_and_report_the_others(env, emulator, tmp_path):
    for folder, text in (("A", b"from A"), ("B", b"from B")):
        (emulator.flash / folder).mkdir()
        (emulator.flash / folder / "X.TXT").write_bytes(text)
    out = tmp_path / "out"
    r = run(emulator, "get", "A/X.TXT", "B/X.TXT", "HELLO.TXT", "-d", str(out), env=env)
    assert (r.returncode, r.stderr) == (
        23, f"hostlink: get B/X.TXT: will not overwrite {out}/X.TXT, where A/X.TXT goes\n")
    assert (out / "X.TXT").read_bytes() == b"from A"
    assert (out / "HELLO.TXT").read_bytes() == (emulator.flash / "HELLO.TXT").read_bytes()

    # The device takes a.txt and A.TXT for one name; the control characters of a local name stay off the terminal.
    local = tmp_path / "folded"
    local.mkdir()
    for name, text in (("A.TXT", b"upper"), ("a.txt", b"lower"), ("Z\x1b[2J.TXT", b"Z"), ("z\x1b[2J.txt", b"z")):
        (local / name).write_bytes(text)
    r = run(emulator, "put", "-r", str(local), "/", env=env)
    assert r.returncode == 23, r.stderr
    # Sorted by bytes: A.TXT, Z..., a.txt, z...; the emulator refuses the name with ESC, and that line too quotes it.
    refused, *collisions = r.stderr.splitlines()
    assert refused.startswith(f"hostlink: put '{local}/Z'$'\\033''[2J.TXT': "), refused
    assert collisions == [
        f"hostlink: put {local}/a.txt: will not overwrite /folded/A.TXT, where {local}/A.TXT goes"
        " (the device's names ignore case)",
        f"hostlink: put '{local}/z'$'\\033''[2J.txt': will not overwrite /folded/Z:1B[2J.TXT,"
        f" where '{local}/Z'$'\\033''[2J.TXT' goes (the device's names ignore case)",
    ]
    assert "\x1b" not in r.stderr
    assert (emulator.flash / "folded" / "A.TXT").read_bytes() == b"upper"
    assert not (emulator.flash / "folded" / "a.txt").exists()
