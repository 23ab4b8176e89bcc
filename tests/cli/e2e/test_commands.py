"""Every command once against the emulator, with its output and its effect on the flash."""
import json
import os
import re
import resource
import signal
import subprocess

import pytest

from conftest import CLI, hostlink, hostlink_bytes, ok

pytestmark = pytest.mark.emulator_options("--hello-interval-ms", "50")


def test_listing_plain_long_and_json(env, emulator):
    names = ok("ls", env=env, emulator=emulator).splitlines()
    assert names == sorted(names, key=str.upper)
    assert {"HELLO.TXT", "BIG.BIN", "LOGS/", "FIVE/"} <= set(names)

    long = ok("ls", "-l", "/", env=env, emulator=emulator).splitlines()
    assert re.fullmatch(r"----A  38400  2024-01-02 03:04:06  BIG\.BIN", next(l for l in long if "BIG.BIN" in l))
    assert re.fullmatch(r"---D-  <DIR>  2024-01-02 03:04:06  LOGS/", next(l for l in long if "LOGS" in l))
    assert len({len(l) - len(l.split()[-1]) for l in long}) == 1  # names start in one column

    logs = ok("ls", "LOGS", env=env, emulator=emulator).splitlines()
    assert logs == [f"LOG{n:02}.TXT" for n in range(1, 24)]  # five pages
    listing = json.loads(ok("--json", "ls", "/FIVE/*.TXT", env=env, emulator=emulator))
    assert listing["path"] == "\\FIVE\\*.TXT"
    assert [e["name"] for e in listing["entries"]] == ["F1.TXT", "F2.TXT", "F3.TXT", "F4.TXT", "F5.TXT"]
    assert listing["total"] == 5
    assert listing["entries"][0] == {"name": "F1.TXT", "directory": False, "size": 6, "date": "2024-01-02",
                                     "time": "03:04:06", "attributes": 32, "attribute_letters": "----A"}


def test_get_to_folder_and_to_name(env, emulator, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    ok("get", "HELLO.TXT", "/LOGS/LOG01.TXT", "-d", str(out), env=env, emulator=emulator)
    assert (out / "HELLO.TXT").read_bytes() == b"Hello from the device.\r\n"
    assert (out / "LOG01.TXT").read_bytes() == b"log 01\r\n"
    ok("get", "LOGS\\LOG02.TXT", "-o", str(tmp_path / "two.txt"), env=env, emulator=emulator)
    assert (tmp_path / "two.txt").read_bytes() == b"log 02\r\n"
    ok("get", "ONE.BIN", env=env, emulator=emulator, cwd=tmp_path)
    assert (tmp_path / "ONE.BIN").read_bytes() == b"A"


def test_put_into_the_current_folder_and_into_a_device_folder(env, emulator, tmp_path):
    a = tmp_path / "A.TXT"
    a.write_bytes(bytes(range(200)))
    b = tmp_path / "B.TXT"
    b.write_bytes(b"bee")
    ok("put", str(a), env=env, emulator=emulator)
    assert (emulator.flash / "A.TXT").read_bytes() == a.read_bytes()
    ok("put", str(a), str(b), "FIVE/", env=env, emulator=emulator)
    assert (emulator.flash / "FIVE" / "A.TXT").read_bytes() == a.read_bytes()
    assert (emulator.flash / "FIVE" / "B.TXT").read_bytes() == b"bee"


def test_file_and_folder_commands(env, emulator):
    ok("cp", "HELLO.TXT", "COPY.TXT", env=env, emulator=emulator)
    assert (emulator.flash / "COPY.TXT").read_bytes() == b"Hello from the device.\r\n"
    ok("mv", "COPY.TXT", "LOGS/MOVED.TXT", env=env, emulator=emulator)
    assert not (emulator.flash / "COPY.TXT").exists()
    assert (emulator.flash / "LOGS" / "MOVED.TXT").exists()
    ok("rm", "LOGS/MOVED.TXT", "ONE.BIN", env=env, emulator=emulator)
    assert not (emulator.flash / "LOGS" / "MOVED.TXT").exists()
    assert not (emulator.flash / "ONE.BIN").exists()
    ok("mkdir", "NEW", env=env, emulator=emulator)
    assert (emulator.flash / "NEW").is_dir()
    ok("cd", "NEW", env=env, emulator=emulator)
    ok("rmdir", "/NEW", env=env, emulator=emulator)
    assert not (emulator.flash / "NEW").exists()


def test_device_information(env, emulator):
    assert ok("version", env=env, emulator=emulator) == "EMU01.00\n"
    assert ok("battery", env=env, emulator=emulator) == "battery: 3900\n"
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n", ok("time", env=env, emulator=emulator))
    assert re.fullmatch(r"\d+ files, \d+ folders\n", ok("chkdsk", env=env, emulator=emulator))
    assert re.fullmatch(r"result 0: OK \d+ FILES \d+ DIRS\n", ok("chkdsk", "1", env=env, emulator=emulator))
    ok("reset", env=env, emulator=emulator)

    assert json.loads(ok("--json", "version", env=env, emulator=emulator))["device_version"] == "EMU01.00"
    assert json.loads(ok("--json", "battery", env=env, emulator=emulator)) == {"version": 1, "battery": 3900}
    counted = json.loads(ok("--json", "chkdsk", env=env, emulator=emulator))
    assert counted["mode"] == 0 and counted["files"] > 30 and counted["directories"] == 2
    texted = json.loads(ok("--json", "chkdsk", "7", env=env, emulator=emulator))
    assert texted["mode"] == 7 and texted["result"] == 0 and texted["text"].startswith("OK ")


def test_setting_the_clock(env, emulator):
    ok("time", "--set", "2030-05-06", "07:08:09", env=env, emulator=emulator)
    shown = json.loads(ok("--json", "time", env=env, emulator=emulator))
    assert shown["time"].startswith("2030-05-06 07:08:")
    assert shown["bytes"][:5] == [30, 5, 6, 7, 8]
    ok("time", "--set", "now", env=env, emulator=emulator)
    assert not ok("time", env=env, emulator=emulator).startswith("2030")


SYSTEM_FILE = bytes(i % 256 for i in range(512))
# A FIFO opened like a file waits for its other end: this is long enough to see it did not.
NO_WAIT_S = 10


def small_file_limit():
    """A full disk: writes beyond 100 bytes fail with EFBIG instead of killing the program."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))


def test_system_file_that_cannot_be_written_keeps_the_earlier_one(env, emulator, tmp_path):
    got = tmp_path / "sys.bin"
    got.write_bytes(b"the earlier file")
    r = subprocess.run([CLI, "--port", str(emulator.link), "sysfile", "get", str(got)], env=env,
                       capture_output=True, text=True, timeout=NO_WAIT_S, preexec_fn=small_file_limit)
    assert r.returncode == 6, r.stderr
    assert r.stderr == f"hostlink: sysfile get: cannot write {got}: File too large\n"
    assert got.read_bytes() == b"the earlier file"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize("args,code,message", [
    (["sysfile", "get"], 6, "hostlink: sysfile get: cannot write {}\n"),
    (["sysfile", "put"], 2, "hostlink: sysfile put: {} is not a regular file\n"),
    (["get", "HELLO.TXT", "-o"], 6, "hostlink: get HELLO.TXT: cannot write {}: a file or disk on this computer\n"),
], ids=["sysfile get", "sysfile put", "get"])
def test_a_fifo_is_refused_without_waiting_for_its_other_end(env, emulator, tmp_path, args, code, message):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    r = subprocess.run([CLI, "--port", str(emulator.link), *args, str(fifo)], env=env, capture_output=True,
                       text=True, timeout=NO_WAIT_S)
    assert (r.returncode, r.stderr) == (code, message.format(fifo))


@pytest.mark.parametrize("args", [["sysfile", "get"], ["get", "HELLO.TXT", "-o"]], ids=["sysfile get", "get"])
def test_system_file_follows_links_as_a_download_does(env, emulator, tmp_path, args):
    real = tmp_path / "real.bin"
    real.write_bytes(b"earlier")
    (tmp_path / "link").symlink_to(real)
    ok(*args, str(tmp_path / "link"), env=env, emulator=emulator)
    assert (tmp_path / "link").is_symlink()
    assert real.read_bytes() in (SYSTEM_FILE, b"Hello from the device.\r\n")

    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    r = hostlink("--port", str(emulator.link), *args, str(tmp_path / "dangling"), env=env)
    assert r.returncode != 0 and "No such file or directory" in r.stderr, r.stderr
    assert not (tmp_path / "nowhere").exists()


def test_format_with_and_without_parameters(env, emulator):
    refused = hostlink("--port", str(emulator.link), "format", env=env)
    assert refused.returncode == 2 and "--yes" in refused.stderr
    assert (emulator.flash / "HELLO.TXT").exists()
    ok("format", "--yes", env=env, emulator=emulator)
    assert list(emulator.flash.iterdir()) == []
    ok("mkdir", "X", env=env, emulator=emulator)
    ok("format", "--yes", "--params", "1", "2", "3", "4", "2", env=env, emulator=emulator)
    assert list(emulator.flash.iterdir()) == []
    wire = emulator.pc_bytes()
    # command 4, subcode (type) 2, length 12, the four parameters little-endian
    assert bytes([4, 2, 12, 0, 1, 0, 2, 0, 3, 0, 4, 0]) in wire
    assert bytes([4, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0]) in wire


def test_system_file_round_trip(env, emulator, tmp_path):
    got = tmp_path / "sys.bin"
    ok("sysfile", "get", str(got), env=env, emulator=emulator)
    assert got.read_bytes() == bytes(i % 256 for i in range(512))
    new = tmp_path / "new.bin"
    new.write_bytes(bytes(255 - i % 256 for i in range(512)))
    ok("sysfile", "put", str(new), env=env, emulator=emulator)
    to_stdout = hostlink_bytes("--port", str(emulator.link), "sysfile", "get", "-", env=env)
    assert to_stdout.returncode == 0 and to_stdout.stdout == new.read_bytes()
    short = tmp_path / "short.bin"
    short.write_bytes(b"x" * 100)
    r = hostlink("--port", str(emulator.link), "sysfile", "put", str(short), env=env)
    assert r.returncode == 2 and "100 bytes" in r.stderr


def test_messages_of_real_runs_and_the_lock_files_they_leave(env, emulator, tmp_path):
    ok("ls", env=env, emulator=emulator)
    assert list((tmp_path / "runtime" / "hostlink").iterdir()) == []  # no lock file per port ever tried

    cases = [
        (["put", "/dev/null"], 2, "hostlink: put /dev/null: not a regular file\n"),
        (["get", "LOGS"], 2, "hostlink: get LOGS: a folder (add -r to copy it with what it holds)\n"),
    ]
    for args, code, said in cases:
        r = hostlink("--port", str(emulator.link), *args, env=env, cwd=tmp_path)
        assert (r.returncode, r.stderr) == (code, said), args

    r = hostlink("--json", "lss", env=env)
    assert r.returncode == 2
    assert json.loads(r.stdout) == {"version": 1, "error": {"code": 2, "message": "unknown command 'lss' (did you mean ls?)"}}
    assert r.stderr == "hostlink: unknown command 'lss' (did you mean ls?) (see hostlink --help)\n"

    whole = tmp_path / "whole"
    ok("get", "-r", "/", "-d", str(whole), env=env, emulator=emulator)
    assert (whole / "HELLO.TXT").read_bytes() == b"Hello from the device.\r\n"
    assert (whole / "LOGS" / "LOG01.TXT").read_bytes() == b"log 01\r\n"
