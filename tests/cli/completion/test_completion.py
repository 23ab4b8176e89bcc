"""The shell completions on a plain system: bash without any helper package, and zsh's syntax.

HOSTLINK_BASH_COMPLETION and HOSTLINK_ZSH_COMPLETION name the two files (set by CMake)."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

BASH_FILE = os.environ.get("HOSTLINK_BASH_COMPLETION", "")
ZSH_FILE = os.environ.get("HOSTLINK_ZSH_COMPLETION", "")

COMMANDS = {"ls", "get", "put", "cp", "mv", "rm", "mkdir", "rmdir", "cd", "format", "chkdsk", "time", "battery",
            "version", "reset", "sysfile", "batch", "backup", "restore", "verify", "ports", "mount"}

GLOBALS = {"--port", "--speed", "--timeout", "--trace", "--json", "--emulator", "--emulator-reset", "--version",
           "--help"}


@pytest.fixture
def home(tmp_path):
    """A fake /dev, a cache of names for a few ports, a local file, and a `hostlink` on PATH that
    would leave a mark if a completion ever ran it (a TAB press must not start a link)."""
    dev = tmp_path / "dev"
    (dev / "serial" / "by-id").mkdir(parents=True)
    for node in ("ttyUSB0", "ttyACM1", "serial/by-id/usb-Maker_Cradle-if00"):
        (dev / node).touch()
    names = tmp_path / "cache" / "hostlink" / "names"
    names.mkdir(parents=True)
    listing = "HELLO.TXT\nLOGS/\nLOGS/LOG01.TXT\nLOGS/LOG02.TXT\nlower.txt\n表.TXT\n日本/\n"
    (names / "emulator").write_text(listing)
    (names / "%2Fdev%2FttyUSB0").write_text("USB.TXT\n")
    (names / "emulator=%2Ftmp%2Fe").write_text("OTHER.TXT\n")
    (tmp_path / "local.txt").touch()
    (tmp_path / "localdir").mkdir()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "hostlink").write_text(f"#!/bin/sh\ntouch {tmp_path}/ran\n")
    (bin_dir / "hostlink").chmod(0o755)
    return tmp_path


def complete(home: Path, *words: str, env_extra=None) -> list[str]:
    """COMPREPLY for the words (as bash splits them, the last one being completed)."""
    script = (f'source "{BASH_FILE}"\n_hostlink_dev="{home}/dev"\n'
              'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}\n'
              '_hostlink\nprintf "%s\\n" "${COMPREPLY[@]}"\n')
    env = {"PATH": f"{home}/bin:/usr/bin:/bin", "HOME": str(home), "XDG_CACHE_HOME": str(home / "cache"),
           "LANG": "C.UTF-8", **(env_extra or {})}
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", *words], env=env, cwd=home,
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert not (home / "ran").exists(), "a completion ran the program"
    return [line for line in r.stdout.splitlines() if line]


@pytest.mark.parametrize("words,expected", [
    (["hostlink", ""], COMMANDS | GLOBALS),
    (["hostlink", "--po"], {"--port"}),
    (["hostlink", "--emulator", "ba"], {"backup", "battery", "batch"}),
    (["hostlink", "--speed", "9600", "ve"], {"verify", "version"}),
    (["hostlink", "get", "--"], {"--output", "--directory", "--recursive", "--no-clobber", "--stop-on-error",
                                 "--verify", "--help"}),
    (["hostlink", "backup", "-"], {"-n", "--dry-run", "--delete", "-v", "--verbose", "--verify", "--no-verify",
                                   "-c", "--checksum", "-h", "--help"}),
    (["hostlink", "mount", "-"], {"-f", "--foreground", "-o", "-h", "--help"}),
    (["hostlink", "mount", "/m", "-o", "ro,u"], {"ro,uid=", "ro,umask="}),
    (["hostlink", "time", "--set", ""], {"now"}),
    (["hostlink", "sysfile", ""], {"get", "put"}),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_commands_and_options(home, words, expected):
    assert set(complete(home, *words)) == expected


def test_ports_are_those_that_exist_and_the_emulator(home):
    dev = home / "dev"
    expected = {"emulator", f"{dev}/ttyUSB0", f"{dev}/ttyACM1", f"{dev}/serial/by-id/usb-Maker_Cradle-if00"}
    assert set(complete(home, "hostlink", "--port", "")) == expected  # no ttyS*: none exists, no glob offered
    assert complete(home, "hostlink", "--port", "em") == ["emulator"]
    assert complete(home, "hostlink", "--port", "=", f"{dev}/ttyA") == [f"{dev}/ttyACM1"]


@pytest.mark.parametrize("words,env_extra,expected", [
    # The folder being typed in only, matched without regard to case as the device does.
    (["hostlink", "--emulator", "ls", ""], {}, {"HELLO.TXT", "LOGS/", "lower.txt", "表.TXT", "日本/"}),
    (["hostlink", "--emulator", "get", "logs/"], {}, {"LOGS/LOG01.TXT", "LOGS/LOG02.TXT"}),
    (["hostlink", "--emulator", "rm", "l"], {}, {"LOGS/", "lower.txt"}),
    (["hostlink", "--emulator", "get", "表"], {}, {"表.TXT"}),
    (["hostlink", "--port", "/dev/ttyUSB0", "rm", ""], {}, {"USB.TXT"}),
    (["hostlink", "--emulator", "=", "/tmp/e", "ls", ""], {}, {"OTHER.TXT"}),
    (["hostlink", "cat", ""], {"HOSTLINK_PORT": "/dev/ttyUSB0"}, set()),  # no command of that name
    (["hostlink", "ls", ""], {"HOSTLINK_PORT": "/dev/ttyUSB0,/dev/ttyUSB1"}, {"USB.TXT"}),
    (["hostlink", "ls", ""], {}, set()),  # no port: nothing to read, and nothing is asked of a device
    (["hostlink", "--port", "/dev/ttyNONE", "ls", ""], {}, set()),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_device_names_come_from_the_cached_listing_of_the_port(home, words, env_extra, expected):
    assert set(complete(home, *words, env_extra=env_extra)) == expected


def test_local_names_where_a_command_takes_them(home):
    assert {"local.txt", "localdir"} <= set(complete(home, "hostlink", "put", "loc"))
    assert complete(home, "hostlink", "--emulator", "get", "X", "-d", "loc") == ["localdir"]
    assert complete(home, "hostlink", "backup", "loc") == ["localdir"]
    assert complete(home, "hostlink", "--emulator", "backup", "localdir", "LOG") == ["LOGS/"]


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed")
def test_the_zsh_completion_parses():
    r = subprocess.run(["zsh", "-n", ZSH_FILE], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr


def library_speeds() -> list[str]:
    """The baud rates of the library's speed table, in its order."""
    header = (Path(__file__).resolve().parents[3] / "hostlink/protocol/device_facts.h").read_text()
    table = header[header.index("kSpeeds[] = {"):]
    table = table[:table.index("};")]
    return re.findall(r"\{\d+, (\d+), 0x[0-9A-Fa-f]+\}", table)


def test_both_shells_offer_the_speeds_of_the_library(home):
    speeds = library_speeds()
    assert len(speeds) == 8
    assert complete(home, "hostlink", "--speed", "") == speeds
    zsh = re.search(r"--speed=\[[^]]*\]:baud:\(([^)]*)\)", Path(ZSH_FILE).read_text())
    assert zsh and zsh.group(1).split() == speeds
