"""The built-in emulator keeps its device between runs: flash, clock and system file, one program at a time."""
import os
import subprocess

from conftest import CLI, RUN_LIMIT_S, hostlink, wait_for


def emu(*args, env, folder=None, **kw):
    option = f"--emulator={folder}" if folder else "--emulator"
    r = hostlink(option, *args, env=env, **kw)
    assert r.returncode == 0, r.stderr
    return r.stdout


SAMPLES = {"MEMO.TXT", "HELLO.TXT", "LOGS/", "表.TXT", "日本/"}


def test_an_emptied_device_stays_empty_until_reset(env, tmp_path):
    assert SAMPLES <= set(emu("ls", env=env).split())
    assert emu("ls", "日本", env=env) == "ソフト.TXT\n"
    # Stored as the device stores names: 表 is 95 5C, its second byte a backslash.
    flash = tmp_path / "state" / "hostlink" / "emulator" / "flash"
    assert {b"\x95\x5c.TXT", b"\x93\xfa\x96\x7b"} <= set(os.listdir(os.fsencode(flash)))
    emu("format", "--yes", env=env)
    assert emu("ls", env=env) == ""  # the next run finds the device as the format left it
    assert SAMPLES <= set(emu("ls", env=env, folder=tmp_path / "other").split())  # another folder, another device
    assert emu("ls", env=env) == ""
    assert SAMPLES <= set(emu("--emulator-reset", "ls", env=env).split())
    assert SAMPLES <= set(emu("ls", env=env).split())


def test_the_clock_and_system_file_set_are_there_next_run(env, tmp_path):
    emu("time", "--set", "2030-05-06", "07:08:09", env=env)
    assert emu("time", env=env).startswith("2030-05-06 07:0")
    sysfile = tmp_path / "sys.bin"
    sysfile.write_bytes(bytes(range(256))[::-1] * 2)
    emu("sysfile", "put", str(sysfile), env=env)
    emu("sysfile", "get", str(tmp_path / "back.bin"), env=env)
    assert (tmp_path / "back.bin").read_bytes() == sysfile.read_bytes()
    emu("--emulator-reset", "sysfile", "get", str(tmp_path / "fresh.bin"), env=env)
    assert (tmp_path / "fresh.bin").read_bytes() == bytes(range(256)) * 2
    assert not emu("time", env=env).startswith("2030-")


def test_a_second_program_finds_the_emulator_busy_and_who_has_it(env, tmp_path):
    folder = tmp_path / "emu"
    first = subprocess.Popen([CLI, f"--emulator={folder}", "batch"], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The batch waits for its lines with the emulator taken.
        assert wait_for(lambda: (folder / "in-use").exists() and (folder / "in-use").read_text() != "")
        second = hostlink(f"--emulator={folder}", "ls", env=env)
        assert (second.returncode, second.stdout) == (5, "")
        assert second.stderr == (f"hostlink: another program is using the emulator in {folder}: "
                                 f"hostlink --emulator={folder} batch (pid {first.pid})\n")
        out, err = first.communicate("mkdir MINE\n", timeout=RUN_LIMIT_S)
        assert first.returncode == 0, err
    finally:
        first.kill()
        first.wait()
    assert "MINE/" in emu("ls", env=env, folder=folder).split()  # free again, and one flash


def test_ls_leaves_the_names_for_completion_per_port(env, tmp_path):
    emu("ls", env=env)
    emu("ls", "LOGS", env=env)
    cached = (tmp_path / "cache" / "hostlink" / "names" / "emulator").read_text().splitlines()
    assert {"MEMO.TXT", "LOGS/", "LOGS/LOG01.TXT", "日本/", "表.TXT"} <= set(cached)
