"""The hostlink program against the device emulator on a pseudo-terminal.

HOSTLINK_CLI and HL_EMULATOR name the two programs (set by CMake)."""
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

CLI = os.environ.get("HOSTLINK_CLI", "")
EMULATOR = os.environ.get("HL_EMULATOR", "")
# Any single run of the program in these tests ends well within this.
RUN_LIMIT_S = 60


class Emulator:
    """hl-emulator serving a symlink in tmp_path; stopped by the fixture."""

    def __init__(self, tmp_path: Path, *options: str):
        self.link = tmp_path / "port"
        self.flash = tmp_path / "flash"
        self.wire_log = tmp_path / "wire.log"
        self.proc = subprocess.Popen(
            [EMULATOR, "--link", str(self.link), "--flash", str(self.flash), "--seed-demo",
             "--wire-log", str(self.wire_log), "--quiet", *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline()
        assert ready.startswith("READY "), ready + self.proc.stderr.read()

    def wire(self) -> list[tuple[str, bytes]]:
        """(who, bytes) of every logged chunk, who being 'PC' or 'DEV'."""
        chunks = []
        for line in self.wire_log.read_text().splitlines():
            _, who, *hexes = line.split()
            chunks.append((who, bytes(int(h, 16) for h in hexes)))
        return chunks

    def runs(self) -> list[tuple[str, bytes]]:
        """The wire log with neighbouring chunks of one direction joined (a paced
        device writes a packet in several pieces)."""
        joined = []
        for who, data in self.wire():
            if joined and joined[-1][0] == who:
                joined[-1] = (who, joined[-1][1] + data)
            else:
                joined.append((who, data))
        return joined

    def pc_bytes(self) -> bytes:
        return b"".join(data for who, data in self.wire() if who == "PC")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


@pytest.fixture
def env(tmp_path):
    """A clean environment: no HOSTLINK_PORT, private lock, state and cache folders (the built-in
    emulator's device and the names ls leaves never reach the user's own)."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    e = {k: v for k, v in os.environ.items() if not k.startswith("HOSTLINK_")}
    e["XDG_RUNTIME_DIR"] = str(runtime)
    e["XDG_STATE_HOME"] = str(tmp_path / "state")
    e["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    return e


@pytest.fixture
def emulator(tmp_path, request):
    """The emulator with the options of the test's 'emulator_options' mark."""
    mark = request.node.get_closest_marker("emulator_options")
    emu = Emulator(tmp_path, *(mark.args if mark else ()))
    yield emu
    emu.stop()


def pytest_configure(config):
    config.addinivalue_line("markers", "emulator_options(*opts): extra hl-emulator options")


def hostlink(*args: str, env: dict, cwd=None, input: str | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([CLI, *args], env=env, cwd=cwd, input=input, capture_output=True, text=True,
                          timeout=RUN_LIMIT_S)


def ok(*args: str, env: dict, emulator: Emulator, **kw) -> str:
    """Standard output of a run that succeeds quietly against the emulator."""
    r = hostlink("--port", str(emulator.link), *args, env=env, **kw)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""  # no terminal: no progress, no chatter
    return r.stdout


def hostlink_bytes(*args: str, env: dict) -> subprocess.CompletedProcess:
    return subprocess.run([CLI, *args], env=env, capture_output=True, timeout=RUN_LIMIT_S)


def wait_for(predicate, limit_s=10.0, step_s=0.05):
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step_s)
    return False
