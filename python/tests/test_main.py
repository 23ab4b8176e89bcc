"""python -m hostlink: ls, get and put against the emulator, with the C command line's exit codes."""

from __future__ import annotations

import ctypes
import os
import subprocess
import sys

from pathlib import Path

import pytest

import hostlink
from conftest import PYTHON_DIR


def emulator_flash(tmp_path: Path) -> Path:
    """The built-in emulator's flash when its state folder is tmp_path/state, as the command line keeps it."""
    return tmp_path / "state" / "hostlink" / "emulator" / "flash"


def run(library, *args: str, cwd=None, port=None, flash=None, unset=()) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != "HOSTLINK_PORT" and k not in unset}
    env.update(PYTHONPATH=str(PYTHON_DIR), HOSTLINK_LIBRARY=os.path.abspath(library.path))
    if flash:
        env["XDG_STATE_HOME"] = str(Path(flash).parents[2])  # where the built-in emulator keeps its device
    if port:
        env["HOSTLINK_PORT"] = port
    return subprocess.run([sys.executable, "-m", "hostlink", *args], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=60)


def test_ls_get_put(library, emulator, tmp_path):
    listed = run(library, "ls", "/FIVE", port=emulator.port)
    assert (listed.returncode, listed.stdout.split()) == (0, [f"F{i}.TXT" for i in range(1, 6)])
    long = run(library, "--port", emulator.port, "ls", "-l", "/")
    lines = long.stdout.splitlines()
    assert "----A  38400  2024-01-02 03:04:06  BIG.BIN" in lines
    assert "---D-  <DIR>  2024-01-02 03:04:06  LOGS" in lines

    assert run(library, "get", "/LOGS/LOG07.TXT", cwd=tmp_path, port=emulator.port).returncode == 0
    assert (tmp_path / "LOG07.TXT").read_bytes() == b"log 07\r\n"
    (tmp_path / "UP.TXT").write_bytes(b"up\r\n")
    assert run(library, "put", str(tmp_path / "UP.TXT"), "/FIVE/UP.TXT", port=emulator.port).returncode == 0
    assert (emulator.flash / "FIVE" / "UP.TXT").read_bytes() == b"up\r\n"


@pytest.mark.parametrize("args,code,says", [
    (["get", "NOPE.TXT"], 1, "the device refused: status 4"),
    (["put", "/no/such/file.txt"], 6, "No such file or directory"),
    (["--speed", "12345", "ls"], 2, "unsupported speed"),
])
def test_failures_exit_with_the_command_lines_codes(library, emulator, tmp_path, args, code, says):
    result = run(library, *args, cwd=tmp_path, port=emulator.port)
    assert result.returncode == code
    assert result.stderr.startswith("hostlink-py: ") and says in result.stderr


def test_a_port_is_needed(library):
    result = run(library, "ls")
    assert result.returncode == 2 and "HOSTLINK_PORT" in result.stderr


def test_version_is_the_projects(library):
    """One version for the package, the command line and the library (when it says its own)."""
    ours = run(library, "--version")
    assert (ours.returncode, ours.stdout.split()) == (0, ["hostlink-py", hostlink.__version__])
    cli = Path(library.path).parent / "hostlink"
    if cli.exists():
        assert subprocess.run([str(cli), "--version"], capture_output=True, text=True).stdout.split() == \
            ["hostlink", hostlink.__version__]
    says = getattr(ctypes.CDLL(library.path), "hl_library_version", None)
    if says is not None:
        says.restype = ctypes.c_char_p
        assert says().decode() == hostlink.__version__


def test_the_readme_examples_on_the_built_in_emulator(library, tmp_path):
    flash = emulator_flash(tmp_path)
    (tmp_path / "notes.txt").write_bytes(b"notes\n")
    listed = run(library, "--emulator", "ls", "-l", "/LOGS", cwd=tmp_path, flash=flash)
    assert listed.returncode == 0 and "LOG01.TXT" in listed.stdout
    assert run(library, "--emulator", "get", "/LOGS/LOG01.TXT", cwd=tmp_path, flash=flash).returncode == 0
    assert (tmp_path / "LOG01.TXT").read_bytes() == b"log 01\r\n"
    assert run(library, "put", "notes.txt", "/LOGS", cwd=tmp_path, port="emulator", flash=flash).returncode == 0
    # The command line's emulator folder: what one run put, the next one finds.
    assert (flash / "LOGS" / "notes.txt").read_bytes() == b"notes\n"
    assert "notes.txt" in run(library, "--emulator", "ls", "/LOGS", cwd=tmp_path, flash=flash).stdout.split()


@pytest.mark.parametrize("target,lands", [
    ("/LOGS", "LOGS/notes.txt"),          # a device folder takes the file under its own name
    ("/FIVE/", "FIVE/notes.txt"),
    ("/NEW/", "NEW/notes.txt"),           # a trailing separator names a folder, made when missing
    ("\\NEW2\\", "NEW2/notes.txt"),
    ("/", "notes.txt"),
    ("/LOGS/RENAMED.TXT", "LOGS/RENAMED.TXT"),   # no folder of that name: the file's new name
    (None, "notes.txt"),                  # the current folder
])
def test_put_names_its_target_as_the_command_line(library, tmp_path, target, lands):
    flash = emulator_flash(tmp_path)
    (tmp_path / "notes.txt").write_bytes(b"notes\n")
    result = run(library, "--emulator", "put", "notes.txt", *([target] if target else []), cwd=tmp_path, flash=flash)
    assert result.returncode == 0, result.stderr
    assert (flash / lands).read_bytes() == b"notes\n"


def test_put_into_a_folder_that_is_a_file_is_refused(library, tmp_path):
    (tmp_path / "notes.txt").write_bytes(b"notes\n")
    result = run(library, "--emulator", "put", "notes.txt", "/HELLO.TXT/", cwd=tmp_path, flash=emulator_flash(tmp_path))
    assert result.returncode == 2 and "is a file on the device" in result.stderr


def test_the_built_in_emulator_needs_a_home_for_its_files(library, tmp_path):
    result = run(library, "--emulator", "ls", cwd=tmp_path,
                 unset=("HOME", "XDG_STATE_HOME"))
    assert result.returncode == 2 and "XDG_STATE_HOME or HOME" in result.stderr


def test_get_into_a_local_folder_keeps_the_name(library, tmp_path):
    (tmp_path / "out").mkdir()
    result = run(library, "--emulator", "get", "/LOGS/LOG07.TXT", "out", cwd=tmp_path, flash=emulator_flash(tmp_path))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out" / "LOG07.TXT").read_bytes() == b"log 07\r\n"


def test_a_reader_that_stops_early_is_no_failure(library, tmp_path):
    """ls | head: the pipe's reader has gone before the listing is written."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), HOSTLINK_LIBRARY=os.path.abspath(library.path),
               XDG_STATE_HOME=str(tmp_path / "state"))
    try:
        result = subprocess.run([sys.executable, "-m", "hostlink", "--emulator", "ls", "-l", "/LOGS"], env=env,
                                stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=60)
    finally:
        os.close(write_end)
    assert (result.returncode, result.stderr) == (0, "")
