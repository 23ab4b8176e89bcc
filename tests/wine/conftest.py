"""Fixtures of the Wine end-to-end tests.

One test run (one area, one ctest entry) keeps at most two Wine sessions, a
Western and a Japanese one, each with its own prefix, wineserver and Xvfb:
starting Wine once per run instead of once per test. Each test gets a clean
part of its session (winetest.Session.begin_test/end_test); tests marked
`japanese` run in the Japanese one.

The binaries under test come from the environment (set by tests/wine/CMakeLists.txt):
HOSTLINK_LINK_CLIENT, HOSTLINK_SIMPLEGET, HOSTLINK_DLL, HOSTLINK_SERIAL_SMOKE,
HOSTLINK_DESKTOP_SMOKE, HOSTLINK_WINE_UI; the shim and the emulator from
HOSTLINK_NATIVE_BUILD_DIR.
"""
import os
import re
import sys
from pathlib import Path

import pytest

# Helper modules of the areas: pytest explains their failed asserts as it does the tests'.
pytest.register_assert_rewrite("dialog_watch", "simpleget_tool")

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE / "harness"), str(HERE / "client")]
import linkclient  # noqa: E402
import winetest  # noqa: E402

# The shim's own check runs without Wine, in the native build (ctest wine.shim).
collect_ignore = ["shim"]


def binary(variable: str) -> Path:
    """A Windows binary of the MinGW build named by an environment variable."""
    value = os.environ.get(variable)
    if not value or not Path(value).is_file():
        pytest.fail(f"{variable} does not name a built file ({value!r}); run the Wine tests through ctest "
                    "in the mingw-x86_64 build, or set it", pytrace=False)
    return Path(value).resolve()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # Lets the wine fixture see whether its test failed, for a screenshot.
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"report_{report.when}", report)


@pytest.fixture(scope="session")
def wine_sessions():
    """wine_sessions(japanese) -> the run's Session of that locale, started on first use."""
    sessions: dict[bool, winetest.Session] = {}

    def get(japanese: bool) -> winetest.Session:
        if japanese not in sessions:
            s = winetest.Session("japanese" if japanese else "western", japanese=japanese, display=True)
            s.__enter__()
            sessions[japanese] = s
        return sessions[japanese]

    yield get
    for s in sessions.values():
        s.close()


@pytest.fixture
def wine(request, wine_sessions) -> winetest.Session:
    """The test's part of a Wine session: own artefacts and work folder, no
    device on any COM port. Whatever the test left running ends with it."""
    s = wine_sessions(request.node.get_closest_marker("japanese") is not None)
    s.begin_test(re.sub(r"[^\w.-]+", "_", request.node.name).strip("_"))
    yield s
    report = getattr(request.node, "report_call", None)
    if report is not None and report.failed:
        try:
            s.screenshot("failed")
        except winetest.HarnessError:
            pass
    s.end_test()


@pytest.fixture
def emulator(wine):
    """emulator(com=1, flash=None, wire_log=None, fault=(), args=()) starts the
    device emulator on COMn of the test's session (see winetest.Emulator); it
    ends with the test at the latest."""
    return wine.emulator


@pytest.fixture
def client(wine) -> linkclient.LinkClient:
    """hl_link_client.exe (hostlink.dll beside it) in the test's session."""
    return linkclient.LinkClient(wine, binary("HOSTLINK_LINK_CLIENT"))


@pytest.fixture
def simpleget_files() -> tuple[Path, Path]:
    """simpleget.exe and the hostlink.dll it is shipped with."""
    return binary("HOSTLINK_SIMPLEGET"), binary("HOSTLINK_DLL")


@pytest.fixture
def serial_smoke() -> Path:
    """A Win32 program that drives a COM port the way the library does."""
    return binary("HOSTLINK_SERIAL_SMOKE")


@pytest.fixture
def desktop_smoke() -> Path:
    """A Win32 program that reports code page and fonts and opens a window."""
    return binary("HOSTLINK_DESKTOP_SMOKE")
