"""What people type from habit: cp and mv into folders, mkdir -p, rm -r, ls -R, '-' and files that are no files."""
import os
import subprocess

import pytest

from conftest import CLI, RUN_LIMIT_S, ok

pytestmark = pytest.mark.emulator_options("--hello-interval-ms", "50")


def run_bytes(emulator, *args, env, input: bytes | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([CLI, "--port", str(emulator.link), *args], env=env, input=input, capture_output=True,
                          timeout=RUN_LIMIT_S)


@pytest.mark.parametrize("options", [(), ("--verify",)])
@pytest.mark.parametrize("target", ["-", "/dev/null", "fifo"])
def test_get_writes_into_standard_output_dev_null_and_a_fifo(env, emulator, tmp_path, target, options):
    want = (emulator.flash / "B130.BIN").read_bytes()
    reader = None
    if target == "fifo":
        # Its reader is there first (a FIFO nobody reads is refused); the file fits in its buffer.
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        target = str(fifo)
    r = run_bytes(emulator, "get", *options, "B130.BIN", "-o", target, env=env)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == (want if target == "-" else b"")
    if reader is not None:
        assert os.read(reader, 4096) == want
        os.close(reader)
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".hostlink")]


def test_put_dash_sends_standard_input_under_the_name_given(env, emulator):
    data = bytes(range(256)) * 3
    r = run_bytes(emulator, "put", "-", "FIVE/STDIN.BIN", env=env, input=data)
    assert (r.returncode, r.stderr) == (0, b"")
    assert (emulator.flash / "FIVE" / "STDIN.BIN").read_bytes() == data
    r = run_bytes(emulator, "put", "-", "FIVE", env=env, input=data)
    assert r.returncode == 2 and b"put - FIVE/NAME" in r.stderr, r.stderr


def test_folders_as_the_shell_has_them(env, emulator):
    flash = emulator.flash
    for _ in range(2):  # the second time everything is there already
        ok("mkdir", "-p", "NEW/SUB/DEEP", env=env, emulator=emulator)
    assert (flash / "NEW" / "SUB" / "DEEP").is_dir()
    ok("cp", "HELLO.TXT", "ONE.BIN", "NEW/SUB", env=env, emulator=emulator)
    ok("mv", "README.TXT", "NEW/", env=env, emulator=emulator)
    assert sorted(os.listdir(flash / "NEW" / "SUB")) == ["DEEP", "HELLO.TXT", "ONE.BIN"]
    assert (flash / "NEW" / "README.TXT").exists() and not (flash / "README.TXT").exists()
    listing = ok("ls", "-R", "NEW", env=env, emulator=emulator)
    blocks = [block.splitlines() for block in listing.split("\n\n")]
    assert [b[0] for b in blocks] == ["NEW:", "NEW/SUB:", "NEW/SUB/DEEP:"]
    assert sorted(blocks[1][1:]) == ["DEEP/", "HELLO.TXT", "ONE.BIN"]
    # No terminal: rm -r asks nothing, as rm -r does.
    ok("rm", "-r", "NEW", env=env, emulator=emulator)
    assert not (flash / "NEW").exists()
    assert (flash / "HELLO.TXT").exists()
