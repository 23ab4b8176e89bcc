"""The man page and the bash completion name every option the program's --help lists."""
import re
from pathlib import Path

import pytest

from conftest import hostlink

SOURCE = Path(__file__).resolve().parents[3]
MAN_PAGE = (SOURCE / "cli" / "doc" / "hostlink.1.scd").read_text()
BASH_COMPLETION = (SOURCE / "cli" / "completion" / "hostlink.bash").read_text()
COMMANDS = ["ls", "get", "put", "cp", "mv", "rm", "mkdir", "rmdir", "cd", "format", "chkdsk", "time", "battery",
            "version", "reset", "batch", "backup", "restore", "verify", "ports", "mount"]


def options_in_help(*command: str) -> set[str]:
    """The long and short options --help lists, -h and --help left out."""
    r = hostlink(*command, "--help", env={})
    assert r.returncode == 0, r.stderr
    found = set()
    for line in r.stdout.splitlines():
        m = re.match(r"\s+(-[^\s]+)", line)
        if m:
            found |= {o for o in re.findall(r"--?[a-z][a-z-]*", m.group(1)) if o not in ("-h", "--help")}
    return found


def completion_options(command: str) -> set[str]:
    body = re.search(r"^_hostlink_options_of\(\) \{(.*?)^\}", BASH_COMPLETION, re.S | re.M).group(1)
    m = re.search(rf"^\s*{command}\) echo \"([^\"]*)\"", body, re.M)
    return set(m.group(1).split()) if m else set()


@pytest.mark.parametrize("command", COMMANDS)
def test_every_option_of_a_command_is_documented_and_completed(command):
    options = options_in_help(command)
    assert {o for o in options if f"*{o}*" not in MAN_PAGE} == set()
    assert options - completion_options(command) == set()


def test_every_global_option_is_documented_and_completed():
    options = options_in_help()
    assert {o for o in options if f"*{o}*" not in MAN_PAGE} == set()
    globals_line = re.search(r'^_hostlink_globals="([^"]*)"', BASH_COMPLETION, re.M).group(1)
    assert options - set(globals_line.split()) == set()
