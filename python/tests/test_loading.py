"""Where the package finds the native library."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import PYTHON_DIR, REPO_DIR
from hostlink import _native


@pytest.mark.parametrize("chosen,beside,first", [
    ("/opt/x/libhostlink.so.1", True, "/opt/x/libhostlink.so.1"),   # the environment wins, alone
    (None, True, "beside"),
    (None, False, "libhostlink"),                                     # the loader's own search
])
def test_candidates_in_order(monkeypatch, tmp_path, chosen, beside, first):
    monkeypatch.setattr(_native, "_PACKAGE_DIR", tmp_path)
    monkeypatch.setattr(_native, "_FILE_NAMES", ("libhostlink.so.1",))
    monkeypatch.setattr(_native.ctypes.util, "find_library", lambda name: None)
    if chosen:
        monkeypatch.setenv("HOSTLINK_LIBRARY", chosen)
    else:
        monkeypatch.delenv("HOSTLINK_LIBRARY", raising=False)
    if beside:
        (tmp_path / "libhostlink.so.1").write_bytes(b"")
    found = _native.candidates()
    expected = {"beside": str(tmp_path / "libhostlink.so.1"), "libhostlink": "libhostlink.so.1"}.get(first, first)
    assert found[0] == expected
    if chosen:
        assert found == [chosen]


def test_library_copied_beside_an_installed_package_is_used(library, tmp_path):
    package = tmp_path / "hostlink"
    shutil.copytree(PYTHON_DIR / "hostlink", package)
    shutil.copy(library.path, package / "libhostlink.so.1")
    env = {k: v for k, v in os.environ.items() if k != "HOSTLINK_LIBRARY"}
    env["PYTHONPATH"] = str(tmp_path)
    out = subprocess.run([sys.executable, "-c", "from hostlink import _native; print(_native.native().path)"],
                         env=env, cwd=tmp_path, capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(package / "libhostlink.so.1")


def test_missing_library_names_the_places_tried(monkeypatch):
    monkeypatch.setattr(_native, "_native", None)
    monkeypatch.setenv("HOSTLINK_LIBRARY", "/nonexistent/libhostlink.so.1")
    with pytest.raises(_native.LibraryNotFoundError, match="/nonexistent/libhostlink.so.1"):
        _native.native()


def test_the_wheel_is_pure_python_with_the_one_version(tmp_path):
    pytest.importorskip("pip")
    source = tmp_path / "src"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    shutil.copy(REPO_DIR / "CMakeLists.txt", tmp_path)  # the project's version, beside the package as in the tree
    (source / "hostlink" / "libhostlink.so.1").write_bytes(b"")   # a library copied beside is not carried
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
                    "-q", str(source), "-w", str(tmp_path / "out")], check=True, capture_output=True)
    import hostlink
    wheel = zipfile.ZipFile(next((tmp_path / "out").glob("*.whl")))
    assert Path(wheel.filename).name == f"hostlink-{hostlink.__version__}-py3-none-any.whl"
    assert "hostlink/py.typed" in wheel.namelist()
    assert not [n for n in wheel.namelist() if "libhostlink" in n]
    info = f"hostlink-{hostlink.__version__}.dist-info"
    assert "Classifier: Typing :: Typed" in wheel.read(f"{info}/METADATA").decode()
    assert "hostlink-py = hostlink.__main__:main" in wheel.read(f"{info}/entry_points.txt").decode()
    assert f'VERSION = "{hostlink.__version__}"' in wheel.read("hostlink/_stamp.py").decode()
