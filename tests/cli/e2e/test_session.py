"""Failures, Ctrl-C, a busy port, batches, the built-in emulator and the terminal display."""
import os
import re
import signal
import subprocess
import termios
import time

import pytest

from conftest import CLI, RUN_LIMIT_S, hostlink, wait_for

FAST_HELLO = ("--hello-interval-ms", "50")

CAN = 0x18


def run(emulator, *args, env, **kw):
    return hostlink("--port", str(emulator.link), *args, env=env, **kw)


@pytest.mark.parametrize("fault,args,code,message", [
    # Nothing ever answered: what to check, not a device that stopped.
    ("silent", ["--timeout", "2", "ls"], 4, "hostlink: no device answered on "),
    ("status:7@10", ["mkdir", "X"], 1, "hostlink: mkdir X: device status 7"),
    ("status:4@8", ["get", "HELLO.TXT"], 1, "hostlink: get HELLO.TXT: device status 4"),
    ("can@2", ["rm", "HELLO.TXT"], 3, "hostlink: rm HELLO.TXT: the link to the device failed on "),
    # The device's own status 2 has the value of the library's "bad directory entry".
    ("status:2@2", ["rm", "HELLO.TXT"], 1, "hostlink: rm HELLO.TXT: device status 2\n"),
    ("silent@15", ["--timeout", "3", "battery"], 4, "hostlink: battery: the device did not answer within 3 s"),
    ("bad-entry:2", ["ls"], 3, "hostlink: ls: the device sent a damaged directory entry\n"),
])
def test_failures_are_one_line_with_their_exit_code(env, tmp_path, fault, args, code, message):
    from conftest import Emulator
    emu = Emulator(tmp_path, *FAST_HELLO, "--fault", fault)
    try:
        r = run(emu, *args, env=env, cwd=tmp_path)
    finally:
        emu.stop()
    assert r.returncode == code, r.stderr
    assert r.stderr.count("\n") == 1 and r.stderr.startswith(message), r.stderr
    assert not (tmp_path / "HELLO.TXT").exists()  # a refused download leaves nothing behind


def blocks_sent(emulator) -> int:
    """The data blocks (SOH ...) that have come from the device."""
    return sum(1 for who, data in emulator.runs() if who == "DEV" and data[:1] == b"\x01")


# Ctrl-C, and the signals of kill, of a closed terminal and of Ctrl-\.
@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT],
                         ids=["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"])
@pytest.mark.emulator_options(*FAST_HELLO, "--baud", "9600")
def test_a_stop_signal_during_a_download_cancels_it_and_keeps_the_earlier_file(env, emulator, tmp_path, stop):
    earlier = tmp_path / "BIG.BIN"
    earlier.write_bytes(b"the earlier file")
    proc = subprocess.Popen([CLI, "--port", str(emulator.link), "get", "BIG.BIN"], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Interrupt once a few blocks have come from the device: 38400 bytes take 40 s at 9600 baud.
        assert wait_for(lambda: blocks_sent(emulator) >= 3)
        proc.send_signal(stop)
        _, err = proc.communicate(timeout=RUN_LIMIT_S)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 130, err
    assert err == "hostlink: get BIG.BIN: cancelled\n"
    assert CAN in emulator.pc_bytes()
    assert earlier.read_bytes() == b"the earlier file"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []  # no partial file left


@pytest.mark.emulator_options(*FAST_HELLO, "--baud", "9600")
def test_the_file_a_killed_download_left_goes_with_the_next_download_there(env, emulator, tmp_path):
    proc = subprocess.Popen([CLI, "--port", str(emulator.link), "get", "BIG.BIN"], cwd=tmp_path, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: blocks_sent(emulator) >= 3)
        proc.kill()
    finally:
        proc.kill()
        proc.wait()
    left = [p.name for p in tmp_path.iterdir() if p.name.startswith(".hostlink-")]
    assert len(left) == 1 and left[0].startswith(f".hostlink-{proc.pid}-"), left
    # A download of its own (the built-in emulator) into the same folder.
    r = hostlink("--emulator", "get", "HELLO.TXT", env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".hostlink-")] == []


@pytest.mark.emulator_options(*FAST_HELLO, "--fault", "delay:2000@7")
def test_a_second_program_finds_the_port_busy(env, emulator):
    first = subprocess.Popen([CLI, "--port", str(emulator.link), "version"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    # The version request is out: the first program is in its exchange for two seconds.
    assert wait_for(lambda: bytes([7, 0, 4, 0]) in emulator.pc_bytes())
    second = run(emulator, "battery", env=env)
    assert second.returncode == 5
    assert second.stderr == f"hostlink: another program is using {emulator.link}\n"
    out, err = first.communicate(timeout=RUN_LIMIT_S)
    assert (first.returncode, out) == (0, "EMU01.00\n"), err


@pytest.mark.emulator_options(*FAST_HELLO)
def test_a_batch_shares_one_negotiation(env, emulator):
    script = "# a batch\nmkdir B1\n\ncd B1\n   mkdir B2\nls\nversion\n"
    r = run(emulator, "batch", env=env, input=script)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "B2/\nEMU01.00\n"
    assert (emulator.flash / "B1" / "B2").is_dir()
    assert emulator.pc_bytes().count(b"LNK") == 1


@pytest.mark.emulator_options(*FAST_HELLO)
def test_a_batch_stops_at_the_first_failure_with_its_line(env, emulator, tmp_path):
    batch = tmp_path / "cmds.txt"
    batch.write_text("mkdir C1\n# next fails\nrm NOPE.TXT\nmkdir C2\n")
    r = run(emulator, "batch", str(batch), env=env)
    assert r.returncode == 1
    assert r.stderr == "hostlink: line 3: rm NOPE.TXT: device status 4\n"
    assert (emulator.flash / "C1").is_dir() and not (emulator.flash / "C2").exists()
    # The link was ended all the same: command 0 went out.
    assert bytes([0, 0, 4, 0]) in emulator.pc_bytes()


def test_setup_errors_come_before_the_link(env, tmp_path):
    r = hostlink("--port", "emulator", "--trace", str(tmp_path / "no" / "such" / "t.log"), "ls", env=env)
    assert (r.returncode, r.stdout) == (6, "")
    assert r.stderr == f"hostlink: cannot open the trace file {tmp_path}/no/such/t.log\n"
    r = hostlink("--port", "emulator", "--speed", "57600", "ls", env=env)
    assert r.returncode == 2 and "unsupported speed 57600" in r.stderr


def test_port_missing_or_wrong(env):
    r = hostlink("ls", env=env)
    assert r.returncode == 2
    assert "--port" in r.stderr and "HOSTLINK_PORT" in r.stderr and r.stderr.count("\n") == 1
    r = hostlink("--port", "/dev/no-such-tty", "ls", env=env)
    assert r.returncode == 3
    assert r.stderr == "hostlink: /dev/no-such-tty: no such device (check --port or HOSTLINK_PORT)\n"


@pytest.mark.emulator_options(*FAST_HELLO)
def test_the_port_may_come_from_the_environment(env, emulator):
    r = hostlink("version", env={**env, "HOSTLINK_PORT": str(emulator.link)})
    assert (r.returncode, r.stdout) == (0, "EMU01.00\n"), r.stderr


def test_the_built_in_emulator_keeps_its_files(env, tmp_path):
    wire_log = tmp_path / "wire.log"
    env = {**env, "HOSTLINK_EMULATOR_WIRE_LOG": str(wire_log)}
    r = hostlink("--emulator", "get", "MEMO.TXT", env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "MEMO.TXT").read_text().startswith("This is the built-in device emulator")
    mine = tmp_path / "MINE.TXT"
    mine.write_text("kept between runs\n")
    assert hostlink("--port", "emulator", "put", str(mine), env=env).returncode == 0
    r = hostlink("--emulator", "get", "MINE.TXT", "-o", str(tmp_path / "back.txt"), env=env)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "back.txt").read_text() == "kept between runs\n"
    assert " PC 4C 4E 4B" in wire_log.read_text()  # the built-in emulator logs its line when asked
    listing = hostlink("--emulator", "ls", env=env).stdout.split()
    assert {"MEMO.TXT", "MINE.TXT", "HELLO.TXT", "LOGS/"} <= set(listing)


@pytest.mark.emulator_options(*FAST_HELLO, "--fault", "delay:1500@18")
def test_a_terminal_shows_a_spinner_for_a_long_operation(env, emulator):
    master, slave = os.openpty()
    proc = subprocess.Popen([CLI, "--port", str(emulator.link), "chkdsk"], env=env, stdout=subprocess.PIPE,
                            stderr=slave, text=True)
    os.close(slave)
    out, _ = proc.communicate(timeout=RUN_LIMIT_S)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    assert proc.returncode == 0
    assert re.fullmatch(r"\d+ files, \d+ folders\n", out)
    text = shown.decode()
    assert "checking the flash memory" in text
    assert re.search(r"[|/\\-] checking the flash memory  0:0\d", text), text
    assert text.endswith("\r\x1b[K")  # the line is cleared before the result is printed


# The device refuses the end command (code 0) after the work is done: the file is there and whole.
@pytest.mark.emulator_options(*FAST_HELLO, "--fault", "status:5@0")
@pytest.mark.parametrize("args,sent,landed", [
    (["get", "HELLO.TXT"], "flash/HELLO.TXT", "HELLO.TXT"),
    (["put", "mine.txt", "COPY.TXT"], "mine.txt", "flash/COPY.TXT"),
])
def test_a_failed_end_after_the_work_is_a_warning_and_exits_0(env, emulator, tmp_path, args, sent, landed):
    (tmp_path / "mine.txt").write_bytes(b"mine")
    r = run(emulator, *args, env=env, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "hostlink: warning: ending the link: device status 5\n")
    assert (tmp_path / landed).read_bytes() == (tmp_path / sent).read_bytes()


# The device says hello only once a second: the display is drawn while the program waits for it.
@pytest.mark.emulator_options("--hello-interval-ms", "1000")
def test_a_terminal_that_takes_no_output_does_not_hold_up_the_link(env, emulator, tmp_path):
    master, slave = os.openpty()
    termios.tcflow(slave, termios.TCOOFF)  # as after Ctrl-S
    try:
        r = subprocess.run([CLI, "--port", str(emulator.link), "--timeout", "5", "get", "HELLO.TXT"], cwd=tmp_path,
                           env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave,
                           timeout=RUN_LIMIT_S)
    finally:
        os.close(slave)
        os.close(master)
    assert r.returncode == 0
    assert (tmp_path / "HELLO.TXT").read_bytes() == b"Hello from the device.\r\n"


@pytest.mark.parametrize("fault,args", [
    # The device did not get our hello answer and says hello again: answered again at once.
    ("hold-hello-ack*1", ["--timeout", "3"]),
    # The device took the answer but its ACK was lost: it holds a link and says no hello.
    ("lose-hello-ack", []),
])
def test_a_hello_answer_or_its_ack_lost_costs_seconds_not_the_whole_wait(env, tmp_path, fault, args):
    from conftest import Emulator
    emu = Emulator(tmp_path, "--fault", fault)
    try:
        started = time.monotonic()
        r = run(emu, *args, "battery", env=env, cwd=tmp_path)
        took = time.monotonic() - started
    finally:
        emu.stop()
    assert r.returncode == 0, r.stderr
    assert took < 6, took
