"""Fixtures: the native library and the device emulator on a pseudo-terminal."""

from __future__ import annotations

import os
import select
import shutil
import signal
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parent.parent
REPO_DIR = PYTHON_DIR.parent
sys.path.insert(0, str(PYTHON_DIR))  # the package straight from the tree

import hostlink  # noqa: E402
from hostlink import _native  # noqa: E402

EMULATOR_START_SECONDS = 10
EMULATOR_STOP_SECONDS = 10
CONTROL_BYTES = {"06", "15", "18"}  # ACK, NAK, CAN as the wire log writes them


@pytest.fixture(scope="session")
def library() -> _native.Native:
    """The library; the tests that need it are skipped only when there is no library file at all."""
    chosen = os.environ.get("HOSTLINK_LIBRARY")
    if chosen and not os.path.exists(chosen):
        pytest.skip(f"HOSTLINK_LIBRARY={chosen} does not exist (library not built)")
    if not chosen:
        try:
            return _native.native()
        except hostlink.LibraryNotFoundError as e:
            pytest.skip(str(e))
    return _native.native()  # a file that exists but does not load is a failure


def _emulator_program() -> str:
    chosen = os.environ.get("HOSTLINK_EMULATOR")
    if chosen:
        return chosen
    for candidate in (shutil.which("hl-emulator"),
                      REPO_DIR / "build/release/tools/emulator/hl-emulator"):
        if candidate and os.path.exists(candidate):
            return str(candidate)
    pytest.skip("no hl-emulator (set HOSTLINK_EMULATOR)")


@dataclass
class Emulator:
    process: subprocess.Popen
    port: str          # the symbolic link to the pseudo-terminal, as a user would name a device
    flash: Path        # the device's flash folder
    wire_log: Path

    def pc_bytes(self) -> list[list[str]]:
        """What the PC sent, one list of hex bytes per logged chunk."""
        return [line.split()[2:] for line in self.wire_log.read_text().splitlines() if line.split()[1:2] == ["PC"]]

    def pc_sent_can(self) -> bool:
        """Whether the PC sent CAN as a control byte (not as a byte inside a request)."""
        return any("18" in chunk and set(chunk) <= CONTROL_BYTES for chunk in self.pc_bytes())

    def pc_byte_count(self) -> int:
        """How many bytes the PC has sent so far."""
        return sum(len(chunk) for chunk in self.pc_bytes()) if self.wire_log.exists() else 0

    def kill(self) -> None:
        """The device goes away at once, as an adapter pulled out."""
        self.process.kill()
        self.process.wait()


@pytest.fixture
def start_emulator(tmp_path: Path):
    """start_emulator(*options) -> Emulator with the demo flash; stopped after the test."""
    program = _emulator_program()
    started: list[Emulator] = []

    def start(*options: str) -> Emulator:
        folder = tmp_path / f"emulator{len(started)}"
        folder.mkdir()
        emu = Emulator(None, str(folder / "port"), folder / "flash", folder / "wire.log")  # type: ignore[arg-type]
        emu.flash.mkdir()
        errors = open(folder / "stderr", "wb")
        emu.process = subprocess.Popen(
            [program, "--link", emu.port, "--flash", str(emu.flash), "--seed-demo",
             "--wire-log", str(emu.wire_log), *options],
            stdout=subprocess.PIPE, stderr=errors)
        errors.close()
        started.append(emu)
        ready, _, _ = select.select([emu.process.stdout], [], [], EMULATOR_START_SECONDS)
        line = emu.process.stdout.readline().decode() if ready else ""
        if not line.startswith("READY "):
            raise RuntimeError(f"hl-emulator did not start: {line!r}, {(folder / 'stderr').read_text()}")
        return emu

    yield start
    for emu in started:
        if emu.process.poll() is not None:
            emu.process.stdout.close()
            continue
        emu.process.send_signal(signal.SIGTERM)
        try:
            emu.process.wait(EMULATOR_STOP_SECONDS)
        except subprocess.TimeoutExpired:
            emu.process.kill()
            emu.process.wait()
        emu.process.stdout.close()


@pytest.fixture
def emulator(library, start_emulator) -> Emulator:
    return start_emulator()


@pytest.fixture
def dev(emulator):
    with hostlink.Link(emulator.port) as link:
        yield link
