"""Names in the person's characters: the emulator's flash folder holds the device's Shift-JIS
bytes, the command line takes and shows UTF-8."""
import json
import os
from pathlib import Path

import pytest

from conftest import hostlink, ok

pytestmark = pytest.mark.emulator_options("--hello-interval-ms", "50")


def on_flash(emulator, *device_names: bytes) -> Path:
    """A file or folder of the emulated device, named by its bytes."""
    return Path(os.fsdecode(os.path.join(os.fsencode(emulator.flash), *device_names)))


def test_a_kanji_name_travels_as_its_bytes_and_comes_back(env, emulator, tmp_path):
    # 表 is 95 5C: its second byte is a backslash.
    local = tmp_path / "表.TXT"
    local.write_bytes(b"kanji")
    ok("mkdir", "表", env=env, emulator=emulator)
    ok("put", str(local), "表", env=env, emulator=emulator)
    assert on_flash(emulator, b"\x95\x5c", b"\x95\x5c.TXT").read_bytes() == b"kanji"

    assert ok("ls", "表", env=env, emulator=emulator) == "表.TXT\n"
    assert "  表/" in ok("ls", "-l", env=env, emulator=emulator)
    listing = json.loads(ok("--json", "ls", "表/*.TXT", env=env, emulator=emulator))
    assert (listing["path"], listing["path_hex"]) == ("表\\*.TXT", "955c5c2a2e545854")
    entry = listing["entries"][0]
    assert (entry["name"], entry["name_hex"]) == ("表.TXT", "955c2e545854")

    out = tmp_path / "out"
    out.mkdir()
    ok("get", "表/表.TXT", "-d", str(out), env=env, emulator=emulator)
    assert os.listdir(out) == ["表.TXT"]  # the whole character, not ".TXT"
    assert (out / "表.TXT").read_bytes() == b"kanji"


def test_names_made_on_the_device_are_shown_and_saved_in_utf8(env, emulator, tmp_path):
    on_flash(emulator, b"\xb1\xb2.TXT").write_bytes(b"half-width kana")  # ｱｲ.TXT
    assert "ｱｲ.TXT" in ok("ls", env=env, emulator=emulator).splitlines()
    ok("get", "ｱｲ.TXT", env=env, emulator=emulator, cwd=tmp_path)
    assert (tmp_path / "ｱｲ.TXT").read_bytes() == b"half-width kana"
    none = hostlink("--port", str(emulator.link), "ls", "?.TXT", env=env)  # two characters, not one
    assert (none.returncode, none.stdout, none.stderr) == (2, "", "hostlink: ls ?.TXT: matches nothing on the device\n")
    assert ok("ls", "??.TXT", env=env, emulator=emulator) == "ｱｲ.TXT\n"


def test_a_name_the_device_cannot_hold_is_refused_before_anything_is_sent(env, emulator, tmp_path):
    local = tmp_path / "ŝ.TXT"
    local.write_bytes(b"x")
    cases = [
        (["put", str(local)], 'hostlink: put: name "ŝ.TXT": the device cannot hold "ŝ" (U+015D)\n'),
        (["mkdir", "café"], 'hostlink: mkdir café: name "café": the device cannot hold "é" (U+00E9)\n'),
        (["get", "LOGS/.."], "hostlink: get: 'LOGS/..' names a folder, not a file\n"),
    ]
    before = sorted(os.listdir(emulator.flash))
    for words, message in cases:
        r = hostlink("--port", str(emulator.link), *words, env=env)
        assert (r.returncode, r.stderr) == (2, message)
    assert emulator.pc_bytes() == b"", "not even a negotiation"
    assert sorted(os.listdir(emulator.flash)) == before
