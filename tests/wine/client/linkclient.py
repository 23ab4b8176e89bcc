"""Drives hl_link_client in a winetest.Session and reads what it printed.
The `client` fixture of tests/wine/conftest.py is a LinkClient:

    def test_version(emulator, client):
        with emulator(com=1) as emu:
            calls = client.run("nego", "ver", "end")
        assert calls[1].name == "u_ver" and calls[1].ret == 0
        assert linkclient.pc_frames(emu.wire_log)[-1] == bytes.fromhex("0000 0400 fb")

Python 3 standard library only; see README.md beside this file.
"""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

_LINE = re.compile(r"^(u_\w+) ret=(-?\d+) err=(-?\d+)(.*)$")


@dataclass
class Call:
    """One line of the client: the export, its return value, err and outputs."""
    name: str
    ret: int
    err: int
    fields: dict[str, str] = field(default_factory=dict)

    def bytes(self, key: str) -> bytes:
        """An output printed as hex (version, clock, sys_data, entries, text)."""
        return bytes.fromhex(self.fields[key])

    def __str__(self) -> str:
        extra = "".join(f" {k}={v}" for k, v in self.fields.items())
        return f"{self.name} ret={self.ret} err={self.err}{extra}"


def parse_calls(stdout: str) -> list[Call]:
    calls = []
    for line in stdout.splitlines():
        m = _LINE.match(line.strip())
        if not m:
            continue
        fields = dict(f.split("=", 1) for f in m.group(4).split())
        calls.append(Call(m.group(1), int(m.group(2)), int(m.group(3)), fields))
    return calls


class ClientError(AssertionError):
    pass


def packet(code: int, sub: int = 0, payload: bytes = b"") -> bytes:
    """A command packet with its checksum, as the PC sends it."""
    body = bytes([code, sub]) + (4 + len(payload)).to_bytes(2, "little") + payload
    return body + bytes([~sum(body) & 0xFF])


class LinkClient:
    """hl_link_client.exe in a session. Keyword arguments of run/start go to
    Session.start_win (wiring=..., wirings=..., env=...)."""

    def __init__(self, session, exe: Path | str):
        self.session = session
        self.exe = Path(exe).resolve()

    def start(self, *tokens: str, **env_kw):
        return self.session.start_win(self.exe, list(tokens), **env_kw)

    def finish(self, proc, timeout: float = 60.0, returncode: int = 0) -> list[Call]:
        """Waits for a started client and returns its calls; raises unless it
        ran its whole list and ended with returncode."""
        result = proc.wait(timeout)
        if result.timed_out or result.returncode != returncode or "DONE" not in result.stdout.split():
            raise ClientError(f"client did not finish its list:\n{result}")
        return parse_calls(result.stdout)

    def run(self, *tokens: str, timeout: float = 60.0, returncode: int = 0, **env_kw) -> list[Call]:
        return self.finish(self.start(*tokens, **env_kw), timeout, returncode)


# ------------------------------------------------------------------ wire log

def wire_log(path: Path | str) -> list[tuple[float, str, bytes]]:
    """The emulator's wire log as (ms, "PC" or "DEV", bytes), oldest first."""
    entries = []
    p = Path(path)
    if not p.exists():
        return entries
    for line in p.read_text().splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[1] in ("PC", "DEV"):
            entries.append((float(parts[0]), parts[1], bytes.fromhex("".join(parts[2:]))))
    return entries


def pc_bytes(path: Path | str) -> bytes:
    """Everything the PC put on the line, in order."""
    return b"".join(data for _, who, data in wire_log(path) if who == "PC")


def pc_frames(path: Path | str) -> list[bytes]:
    """What the PC sent, one entry per logged chunk."""
    return [data for _, who, data in wire_log(path) if who == "PC"]
