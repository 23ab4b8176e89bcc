"""The README's install, offline, into a fresh venv of each interpreter at hand: Debian's and any other."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import PYTHON_DIR, REPO_DIR
from hostlink._version import project_version

DEBIAN_PYTHON = "/usr/bin/python3"
# More interpreters to try, separated by os.pathsep; the first python3 on PATH is tried too.
MORE_PYTHONS = "HOSTLINK_TEST_PYTHONS"
INSTALL_SECONDS = 120


def _base_prefix(python: str) -> str:
    """Where the interpreter's installation lives (a venv's base): two names of one Python are tried once."""
    try:
        out = subprocess.run([python, "-c", "import sys; print(sys.base_prefix)"], capture_output=True,
                             text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return out.stdout.strip() if out.returncode == 0 else ""


def _interpreters() -> list[str]:
    wanted = [DEBIAN_PYTHON, shutil.which("python3") or "", *os.environ.get(MORE_PYTHONS, "").split(os.pathsep)]
    found: dict[str, str] = {}
    for python in filter(None, wanted):
        prefix = _base_prefix(python)
        if prefix and prefix not in found:
            found[prefix] = python
    return list(found.values())


def _clean_env() -> dict[str, str]:
    """No PYTHONPATH to the sources nor a venv of the caller's: only the installed package is imported."""
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV", "PYTHONHOME")}


@pytest.mark.parametrize("python", _interpreters())
def test_the_readme_install_works_offline(python, tmp_path):
    env = _clean_env()
    venv = tmp_path / "venv"
    subprocess.run([python, "-m", "venv", str(venv)], check=True, env=env, timeout=INSTALL_SECONDS)
    # As the README has it, and again without build isolation (where setuptools used to need "wheel").
    for extra in ([], ["--no-build-isolation", "--force-reinstall"]):
        install = subprocess.run([str(venv / "bin/pip"), "install", "--no-index", "-q", *extra, str(PYTHON_DIR)],
                                 capture_output=True, text=True, env=env, cwd=tmp_path, timeout=INSTALL_SECONDS)
        assert install.returncode == 0, install.stderr

    shown = subprocess.run([str(venv / "bin/python"), "-c", "import hostlink as h; print(h.__version__, h.__file__)"],
                           capture_output=True, text=True, env=env, cwd=tmp_path, check=True).stdout.split()
    version = project_version(REPO_DIR / "CMakeLists.txt")
    assert shown[0] == version
    assert Path(shown[1]).is_relative_to(venv)
    script = subprocess.run([str(venv / "bin/hostlink-py"), "--version"], capture_output=True, text=True, env=env)
    assert script.stdout.strip() == f"hostlink-py {version}"

    built = os.environ.get("HOSTLINK_LIBRARY")
    if built and os.path.exists(built):  # installed, it finds the emulator beside the library
        tried = subprocess.run([str(venv / "bin/hostlink-py"), "--emulator", "ls", "/"], capture_output=True,
                               text=True, env={**env, "XDG_STATE_HOME": str(tmp_path / "state"),
                                               "HOSTLINK_LIBRARY": os.path.abspath(built)},  # run from tmp_path
                               cwd=tmp_path, timeout=INSTALL_SECONDS)
        assert (tried.returncode, "README.TXT" in tried.stdout.split()) == (0, True), tried.stderr
