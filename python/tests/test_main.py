"""python -m hostlink: ls, get and put against the emulator, with the C command line's exit codes."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR


def run(library, *args: str, cwd=None, port=None) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != "HOSTLINK_PORT"}
    env.update(PYTHONPATH=str(PYTHON_DIR), HOSTLINK_LIBRARY=os.path.abspath(library.path))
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
