"""Harness for end-to-end tests that run the Windows binaries under Wine.

A Session is one Wine world: its own Wine prefix (a cheap hard-link clone of
one cached prefix), its own wineserver, optionally its own Xvfb display. The
pytest fixtures in tests/wine/conftest.py keep one Session per test run and
give each test a clean part of it (begin_test/end_test): its own artefacts
folder, working folder and shim log, every COM port without a device. Inside
it a test links COM ports to ptys (a PtyPeer it plays itself, or the device
emulator), runs Windows programs with the serial-line shim preloaded, reads
what they print, takes screenshots and looks at the modem-control log.
Closing the Session ends every process it started, Wine's helpers included.

    with winetest.Session(display=True) as s:
        s.begin_test("example")
        with s.emulator(com=1, flash=s.work / "flash"):
            r = s.run_win(exe, ["COM1"], wiring="handshake", timeout=30)
        assert r.returncode == 0, r

Python 3 standard library only. See tests/wine/README.md.
"""
from __future__ import annotations

import contextlib
import ctypes
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import time
import tty
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Mapping, Sequence

REPO_ROOT = Path(__file__).resolve().parents[3]

WINE64 = os.environ.get("HOSTLINK_WINE64", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("HOSTLINK_WINESERVER", "/usr/lib/wine/wineserver")
WINE_FONTS = Path("/usr/share/wine/fonts")

# Bump when the cached prefix must be rebuilt (registry content below changes).
TEMPLATE_VERSION = "6"

# Size of the Wine desktop; Session's default Xvfb screen matches it.
DESKTOP_SIZE = "1024x768"

# COM1..COM16 of every prefix point at serial/comN inside the prefix; the
# harness points those at ptys. Wine's mount manager rewrites dosdevices/comN
# at every wineserver start from this registry key, so the key is what holds.
COM_PORTS = 16

FONT_SUBSTITUTES = {
    "MS PGothic": "IPAPGothic",
    "ＭＳ Ｐゴシック": "IPAPGothic",
    "MS UI Gothic": "IPAPGothic",
    "MS Gothic": "IPAGothic",
    "ＭＳ ゴシック": "IPAGothic",
}

# Large, read-only files of a prefix are shared by hard links between clones;
# everything else (registry, ini files) is copied because Wine rewrites it.
_SHARED_SUFFIXES = {".dll", ".exe", ".nls", ".sys", ".drv", ".ocx", ".cpl", ".acm",
                    ".tlb", ".ax", ".ds", ".com", ".msstyles", ".icm", ".ttf", ".ttc", ".fon"}

# Environment variables of the caller that must not leak into Wine runs.
_SCRUBBED = ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "WINEARCH", "WINEPATH", "WINELOADER",
             "WINESERVER", "DISPLAY", "LD_PRELOAD", "LANG", "LANGUAGE", "LC_ALL", "LOCPATH")


class HarnessError(RuntimeError):
    """The test set-up itself failed (not the program under test)."""


# --------------------------------------------------------------------------
# Locations


def native_build_dir() -> Path:
    """The native build tree (shim, emulator): HOSTLINK_NATIVE_BUILD_DIR or build/native."""
    return Path(os.environ.get("HOSTLINK_NATIVE_BUILD_DIR", REPO_ROOT / "build" / "native"))


def artefacts_root() -> Path:
    env = os.environ.get("HOSTLINK_WINE_ARTEFACTS")
    if env:
        return Path(env)
    return REPO_ROOT / "build" / "wine-artefacts"


def template_dir() -> Path:
    return Path(os.environ.get("HOSTLINK_WINE_PREFIX", REPO_ROOT / "build" / "wine-prefix"))


def shim_path() -> Path:
    p = Path(os.environ.get("HL_SHIM_LIB", native_build_dir() / "tests" / "wine" / "libhl_serial_shim.so"))
    if not p.is_file():
        raise HarnessError(f"serial shim not built: {p} (build target hl_serial_shim in the native preset)")
    return p


def emulator_path() -> Path:
    env = os.environ.get("HL_EMULATOR")
    if env:
        return Path(env)
    base = native_build_dir()
    for candidate in [base / "tools" / "emulator" / "hl-emulator", *base.glob("tools/**/hl-emulator")]:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    raise HarnessError(f"hl-emulator not found under {base}/tools (build it in the native preset)")


def ui_tool_path() -> Path:
    """wine_ui.exe of the MinGW build (HOSTLINK_WINE_UI, set by the ctest registration)."""
    env = os.environ.get("HOSTLINK_WINE_UI")
    if not env or not Path(env).is_file():
        raise HarnessError("HOSTLINK_WINE_UI does not name wine_ui.exe (target hl_wine_ui of the mingw build)")
    return Path(env)


def windows_path(path: os.PathLike | str) -> str:
    """A Unix path as the Windows program sees it (drive Z: is /)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


# --------------------------------------------------------------------------
# Processes

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36


def _die_with_parent() -> None:
    # A test killed by ctest's time-out must not leave its children behind.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    os.setpgid(0, 0)


def _spawn(argv: Sequence[str], env: Mapping[str, str], stdout, stderr=subprocess.STDOUT,
           cwd: os.PathLike | str | None = None, stdin=subprocess.DEVNULL, pass_fds=()) -> subprocess.Popen:
    return subprocess.Popen([str(a) for a in argv], env=dict(env), stdout=stdout, stderr=stderr, stdin=stdin,
                            cwd=cwd, preexec_fn=_die_with_parent, pass_fds=pass_fds)


def _end(proc: subprocess.Popen | None, grace: float = 2.0) -> None:
    """Ends one process we started, by its pid: SIGTERM, then SIGKILL."""
    if proc is None or proc.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.kill(proc.pid, signal.SIGKILL)
        proc.wait(5)


def processes_of_prefix(prefix: Path) -> list[int]:
    """Pids of live processes whose environment names this WINEPREFIX."""
    key = b"WINEPREFIX=" + os.fsencode(str(prefix)) + b"\0"
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read() + b"\0"
            with open(f"/proc/{entry}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if state != b"Z" and (environ.startswith(key) or b"\0" + key in environ):
            pids.append(int(entry))
    return pids


def kill_prefix_processes(prefix: Path, env: Mapping[str, str] | None = None, timeout: float = 10.0) -> None:
    """Stops the wineserver of a prefix and kills, by pid, whatever of it is left."""
    if prefix.exists():
        base = dict(env) if env else _base_env()
        base["WINEPREFIX"] = str(prefix)
        with contextlib.suppress(subprocess.TimeoutExpired, OSError):
            subprocess.run([WINESERVER, "-k"], env=base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=timeout)
    deadline = time.monotonic() + timeout
    while True:
        pids = processes_of_prefix(prefix)
        if not pids:
            return
        for pid in pids:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(pid, signal.SIGKILL)
        if time.monotonic() > deadline:
            raise HarnessError(f"processes of {prefix} would not end: {pids}")
        time.sleep(0.05)


def _reap_orphans(own: Iterable[subprocess.Popen | None]) -> None:
    """Collects the exit status of ended daemons that were handed to us as subreaper."""
    for p in own:
        if p is not None:
            p.poll()  # our own children first, so that Popen keeps their status
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def _base_env() -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED and not k.startswith("HL_SHIM_")}
    env["WINEDEBUG"] = os.environ.get("HOSTLINK_WINEDEBUG", "-all")
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d"
    env["LANG"] = "C.UTF-8"
    return env


# --------------------------------------------------------------------------
# The cached prefix


@contextlib.contextmanager
def _locked(path: Path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def _wine_version() -> str:
    return subprocess.run([WINE64, "--version"], capture_output=True, text=True, timeout=30).stdout.strip()


def _registry_file() -> str:
    def q(s: str) -> str:
        return s.replace("\\", "\\\\").replace('"', '\\"')

    lines = ["Windows Registry Editor Version 5.00", "",
             r"[HKEY_LOCAL_MACHINE\Software\Wine\Ports]"]
    lines += [f'"COM{n}"="{q(f"../serial/com{n}")}"' for n in range(1, COM_PORTS + 1)]
    lines += ["", r"[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]"]
    lines += [f'"{q(k)}"="{q(v)}"' for k, v in FONT_SUBSTITUTES.items()]
    lines += ["", r"[HKEY_CURRENT_USER\Software\Wine\WineDbg]", '"ShowCrashDialog"=dword:00000000']
    # A virtual desktop: Wine then draws window frames and captions itself,
    # so screenshots on the bare Xvfb look like Windows.
    lines += ["", r"[HKEY_CURRENT_USER\Software\Wine\Explorer]", '"Desktop"="Default"',
              "", r"[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]", f'"Default"="{DESKTOP_SIZE}"', ""]
    return "\r\n".join(lines) + "\r\n"


def clone_template(dst: Path) -> None:
    """Makes dst a fresh prefix: a clone of the cached one, which is built first if needed.
    Under the template's lock, so that no test clones a prefix that is being rebuilt."""
    tpl = template_dir()
    with _locked(tpl.with_name(tpl.name + ".lock")):
        _ensure_template(tpl)
        _clone_prefix(tpl, dst)


def _ensure_template(tpl: Path) -> None:
    """Builds the cached prefix (about 15 s) unless it is there for this Wine and harness."""
    stamp_text = f"{TEMPLATE_VERSION} {_wine_version()}"
    stamp = tpl / ".hostlink-template"
    if stamp.is_file() and stamp.read_text() == stamp_text:
        return
    work = tpl.with_name(tpl.name + ".new")
    kill_prefix_processes(work)
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(tpl, ignore_errors=True)
    env = _base_env()
    env["WINEPREFIX"] = str(work)
    log = tpl.with_name(tpl.name + ".log")
    try:
        with open(log, "wb") as out:
            def wine(*argv, timeout=300):
                subprocess.run(list(argv), env=env, stdout=out, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, timeout=timeout, check=True)

            wine(WINE64, "wineboot", "-i")
            # Wine's own fonts (Marlett for caption buttons, MS Sans Serif,
            # Tahoma...): this Wine build does not find them where they are.
            # Copied before the first window program runs, so that the font
            # cache in the registry is built once, here.
            fonts = work / "drive_c" / "windows" / "Fonts"
            for font in sorted(WINE_FONTS.glob("*")) if WINE_FONTS.is_dir() else []:
                shutil.copy2(font, fonts / font.name)
            reg = work / "hostlink.reg"
            reg.write_bytes(b"\xff\xfe" + _registry_file().encode("utf-16-le"))
            wine(WINE64, "regedit", "/S", windows_path(reg))
            wine(WINESERVER, "-w")
            reg.unlink()
        (work / "serial").mkdir(exist_ok=True)
        for n in range(1, COM_PORTS + 1):
            link = work / "dosdevices" / f"com{n}"
            if link.is_symlink() or link.exists():
                link.unlink()
            link.symlink_to(f"../serial/com{n}")
        (work / ".hostlink-template").write_text(stamp_text)
    except (subprocess.SubprocessError, OSError) as e:
        kill_prefix_processes(work)
        raise HarnessError(f"creating the Wine prefix failed ({e}); see {log}") from e
    kill_prefix_processes(work)
    work.rename(tpl)


def _clone_prefix(src: Path, dst: Path) -> None:
    for root, dirs, files in os.walk(src):
        rel = Path(root).relative_to(src)
        target = dst / rel
        target.mkdir(parents=True, exist_ok=True)
        for name in dirs:
            s = Path(root) / name
            if s.is_symlink():
                (target / name).symlink_to(os.readlink(s))
        dirs[:] = [d for d in dirs if not (Path(root) / d).is_symlink()]
        for name in files:
            s = Path(root) / name
            d = target / name
            if s.is_symlink():
                d.symlink_to(os.readlink(s))
            elif s.suffix.lower() in _SHARED_SUFFIXES:
                os.link(s, d)
            else:
                shutil.copy2(s, d)


# --------------------------------------------------------------------------
# Japanese locale


def japanese_env() -> dict[str, str]:
    """LANG/LC_ALL for ja_JP.UTF-8; builds the locale under build/ when the system lacks it."""
    env = {"LANG": "ja_JP.UTF-8", "LC_ALL": "ja_JP.UTF-8"}
    have = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.lower().split()
    if "ja_jp.utf8" in have or "ja_jp.utf-8" in have:
        return env
    locdir = template_dir().with_name("wine-locale")
    with _locked(locdir.with_name(locdir.name + ".lock")):
        if not (locdir / "ja_JP.UTF-8" / "LC_CTYPE").exists():
            locdir.mkdir(parents=True, exist_ok=True)
            r = subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8", str(locdir / "ja_JP.UTF-8")],
                               capture_output=True, text=True)
            if not (locdir / "ja_JP.UTF-8" / "LC_CTYPE").exists():
                raise HarnessError("cannot build the ja_JP.UTF-8 locale (package locales): " + r.stderr)
    env["LOCPATH"] = str(locdir)
    return env


def use_japanese_system_fonts(prefix: Path) -> None:
    """Gives a prefix the title-bar, menu and message fonts of a Japanese Windows
    ("MS UI Gothic", SHIFTJIS_CHARSET, 9 pt). The cached prefix is made in the C
    locale, whose Latin system fonts draw Japanese window captions as empty boxes.
    Appends the values to user.reg; call before the prefix's wineserver starts."""
    def logfont(weight: int) -> str:
        def i32(v: int) -> bytes:
            return v.to_bytes(4, "little", signed=True)
        # LOGFONTW: height, width, escapement, orientation, weight, italic,
        # underline, strike-out, charset, precisions, quality, pitch, face.
        data = (i32(-12) + i32(0) * 3 + i32(weight) + bytes([0, 0, 0, 128, 0, 0, 0, 0x22])
                + "MS UI Gothic".encode("utf-16-le")).ljust(92, b"\0")
        return "hex:" + ",".join(f"{b:02x}" for b in data)

    fonts = {"CaptionFont": 700, "SmCaptionFont": 400, "MenuFont": 400, "MessageFont": 400,
             "StatusFont": 400, "IconFont": 400}
    lines = ["", "[Control Panel\\\\Desktop\\\\WindowMetrics]"]
    lines += [f'"{name}"={logfont(weight)}' for name, weight in fonts.items()]
    with open(prefix / "user.reg", "a", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


# --------------------------------------------------------------------------
# Results and running programs


@dataclass
class Result:
    """How a Windows program ended and what it printed."""
    argv: list[str]
    pid: int
    returncode: int | None          # None when it was killed at the time-out
    timed_out: bool
    stdout_bytes: bytes
    stderr_bytes: bytes
    encoding: str = "cp1252"

    def _text(self, data: bytes) -> str:
        return data.decode(self.encoding, errors="replace").replace("\r\n", "\n")

    @property
    def stdout(self) -> str:
        """Standard output in the program's code page, with CR LF made LF."""
        return self._text(self.stdout_bytes)

    @property
    def stderr(self) -> str:
        return self._text(self.stderr_bytes)

    def __str__(self) -> str:
        how = "timed out" if self.timed_out else f"exit code {self.returncode}"
        return f"{' '.join(self.argv)}: {how}\n--- stdout\n{self.stdout}--- stderr\n{self.stderr}"


class WinProcess:
    """A Windows program started with Session.start_win, still running or not."""

    def __init__(self, session: "Session", argv: list[str], popen: subprocess.Popen, out: Path, err: Path):
        self.session = session
        self.argv = argv
        self.popen = popen
        self.pid = popen.pid
        self.stdout_path = out
        self.stderr_path = err
        self._cursor = 0

    def output(self) -> bytes:
        return self.stdout_path.read_bytes() if self.stdout_path.exists() else b""

    def expect(self, pattern: str | bytes, timeout: float = 10.0) -> re.Match:
        """Waits until stdout, after the previous match, matches pattern (bytes or
        text in the program's code page). Returns the match; raises on time-out."""
        if isinstance(pattern, str):
            pattern = pattern.encode(self.session.encoding)
        regex = re.compile(pattern, re.MULTILINE)
        deadline = time.monotonic() + timeout
        while True:
            data = self.output()
            m = regex.search(data, self._cursor)
            if m:
                self._cursor = m.end()
                return m
            if self.popen.poll() is not None:
                data = self.output()
                m = regex.search(data, self._cursor)
                if m:
                    self._cursor = m.end()
                    return m
                raise HarnessError(f"{self.argv[0]} ended (code {self.popen.returncode}) before printing "
                                   f"{pattern!r}; output: {data[self._cursor:]!r}")
            if time.monotonic() > deadline:
                raise HarnessError(f"{self.argv[0]} did not print {pattern!r} in {timeout} s; "
                                   f"output: {data[self._cursor:]!r}")
            time.sleep(0.02)

    def running(self) -> bool:
        return self.popen.poll() is None

    def wait(self, timeout: float = 30.0) -> Result:
        """Waits for the end (killing the program at the time-out) and returns its Result."""
        timed_out = False
        try:
            self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            self.kill()
        err = self.stderr_path.read_bytes() if self.stderr_path.exists() else b""
        return Result(self.argv, self.pid, None if timed_out else self.popen.returncode, timed_out,
                      self.output(), err, self.session.encoding)

    def kill(self) -> None:
        if self.popen.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)
            self.popen.wait(10)


# --------------------------------------------------------------------------
# The far ends of COM ports


class PtyPeer:
    """A pty whose slave is a COM port and whose master the test drives itself."""

    def __init__(self, session: "Session", com: int):
        self.master, self._slave = pty.openpty()
        tty.setraw(self._slave)  # no echo, no line editing: bytes pass as they are
        self.path = os.ttyname(self._slave)
        self.com = com
        self._session = session
        session.link_com(com, self.path)

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            n = os.write(self.master, view)
            view = view[n:]

    def read(self, timeout: float = 5.0, max_bytes: int = 4096) -> bytes:
        """What is there to read within timeout (b"" when nothing came)."""
        if select.select([self.master], [], [], timeout)[0]:
            return os.read(self.master, max_bytes)
        return b""

    def read_until(self, end: bytes | int, timeout: float = 5.0) -> bytes:
        """Reads until the data ends with `end` (bytes) or has `end` bytes (int)."""
        data = b""
        deadline = time.monotonic() + timeout
        while not (data.endswith(end) if isinstance(end, bytes) else len(data) >= end):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            data += self.read(left)
        return data

    def close(self) -> None:
        """Closes the pty; the COM port then has no device any more."""
        if self._session.com_targets.get(self.com) == self.path and self._session.prefix.exists():
            self._session.link_com(self.com, None)
        for fd in (self.master, self._slave):
            with contextlib.suppress(OSError):
                os.close(fd)
        self.master = self._slave = -1

    def __enter__(self) -> "PtyPeer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class Emulator:
    """The device emulator (hl-emulator) on a pty linked to a COM port."""

    def __init__(self, session: "Session", com: int, flash: os.PathLike | str, wire_log=None,
                 fault: Iterable[str] = (), args: Iterable[str] = (), ready_timeout: float = 10.0):
        self.session = session
        self.com = com
        self.flash = Path(flash)
        self.flash.mkdir(parents=True, exist_ok=True)
        self.wire_log = Path(wire_log) if wire_log else session.artefacts / f"wire-com{com}.log"
        self.output_path = session.artefacts / f"emulator-com{com}.out"
        link = session.prefix / "serial" / f"com{com}"
        if link.is_symlink() or link.exists():
            link.unlink()
        argv = [emulator_path(), "--link", link, "--flash", self.flash, "--wire-log", self.wire_log]
        for f in fault:
            argv += ["--fault", f]
        argv += list(args)
        self.argv = [str(a) for a in argv]
        with open(self.output_path, "wb") as out:
            self.popen = _spawn(self.argv, os.environ, stdout=out)
        session._children.append(self.popen)
        deadline = time.monotonic() + ready_timeout
        while True:
            text = self.output_path.read_text(errors="replace")
            m = re.search(r"^READY (\S+)", text, re.MULTILINE)
            if m:
                self.path = m.group(1)
                break
            if self.popen.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise HarnessError(f"hl-emulator did not get ready: {self.argv}\n{text}")
            time.sleep(0.02)
        session.link_com(com, self.path)

    def output(self) -> str:
        return self.output_path.read_text(errors="replace")

    def stop(self) -> int | None:
        """Ends the emulator (SIGTERM, then SIGKILL); the COM port then has no device."""
        _end(self.popen)
        if self.session.com_targets.get(self.com) == getattr(self, "path", None) and self.session.prefix.exists():
            self.session.link_com(self.com, None)
        return self.popen.returncode

    def __enter__(self) -> "Emulator":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


# --------------------------------------------------------------------------
# Windows on the desktop

_WINDOW_LINE = re.compile(r"hwnd=(\S+) parent=(\S+) pid=(\d+) class=(.*?) id=(-?\d+) visible=(\d) "
                          r"enabled=(\d) rect=(-?\d+),(-?\d+),(-?\d+),(-?\d+) text=(.*)$")


@dataclass
class Window:
    """One window as wine_ui lists it. pid is the Windows process id."""
    hwnd: str
    parent: str
    pid: int
    cls: str
    id: int
    visible: bool
    enabled: bool
    rect: tuple[int, int, int, int]
    text: str


def _unescape(text: str) -> str:
    return re.sub(r"\\(.)", lambda m: {"r": "\r", "n": "\n"}.get(m.group(1), m.group(1)), text)


def parse_window_list(text: str) -> list[Window]:
    wins = []
    for line in text.splitlines():
        m = _WINDOW_LINE.match(line)
        if m:
            g = m.groups()
            wins.append(Window(g[0], g[1], int(g[2]), g[3], int(g[4]), g[5] == "1", g[6] == "1",
                               (int(g[7]), int(g[8]), int(g[9]), int(g[10])), _unescape(g[11])))
    return wins


# --------------------------------------------------------------------------
# The session


class Session:
    """One test's Wine world: prefix clone, wineserver, optional Xvfb, COM links.

    name       artefacts folder name under HOSTLINK_WINE_ARTEFACTS (default "session")
    japanese   run programs with LANG=ja_JP.UTF-8 (code page 932, Japanese fonts)
    display    start an Xvfb display (needed by programs that open windows)
    screen     Xvfb screen geometry and depth
    keep       keep the prefix clone afterwards (also HOSTLINK_WINE_KEEP=1)
    """

    def __init__(self, name: str = "session", japanese: bool = False, display: bool = False,
                 screen: str = "1024x768x24", keep: bool | None = None):
        self.name = name
        self.japanese = japanese
        self.want_display = display
        self.screen = screen
        self.keep = keep if keep is not None else os.environ.get("HOSTLINK_WINE_KEEP") == "1"
        self.encoding = "cp932" if japanese else "cp1252"
        # root: the session's own logs and its prefix; artefacts, work and
        # shim_log move to a folder of their own for each test (begin_test).
        self.root = artefacts_root() / name
        self.prefix = self.root / "prefix"
        self.artefacts = self.root
        self.work = self.root / "work"
        self.shim_log = self.root / "shim.log"
        self.display: str | None = None
        self.com_targets: dict[int, str] = {}
        self._children: list[subprocess.Popen] = []
        self._procs: list[WinProcess] = []
        self._peers: list[PtyPeer] = []
        self._emulators: list[Emulator] = []
        self._xvfb: subprocess.Popen | None = None
        self._run_count = 0
        self.env: dict[str, str] = {}

    # -- set-up and clean-up

    def __enter__(self) -> "Session":
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def start(self) -> None:
        # Wine's daemons (wineserver, services.exe...) detach from their
        # parent; as a subreaper this process gets them back when they end.
        _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        if self.prefix.exists():
            kill_prefix_processes(self.prefix)  # left over by a run that was killed
        shutil.rmtree(self.root, ignore_errors=True)
        self.work.mkdir(parents=True)
        clone_template(self.prefix)
        self.env = _base_env()
        self.env["WINEPREFIX"] = str(self.prefix)
        if self.japanese:
            self.env.update(japanese_env())
            use_japanese_system_fonts(self.prefix)
        for com in range(1, COM_PORTS + 1):
            self.link_com(com, None)
        if self.want_display:
            self._start_xvfb()
        with open(self.root / "wineserver.log", "ab") as log:
            # Persistent, so that the services it starts stay up between runs.
            subprocess.run([WINESERVER, "-p"], env=self.env, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                           timeout=30)

    def _start_xvfb(self) -> None:
        rfd, wfd = os.pipe()
        try:
            with open(self.root / "xvfb.log", "wb") as log:
                self._xvfb = _spawn(["Xvfb", "-displayfd", str(wfd), "-screen", "0", self.screen,
                                     "-nolisten", "tcp", "-noreset"], os.environ, stdout=log, pass_fds=(wfd,))
            os.close(wfd)
            wfd = -1
            number = b""
            deadline = time.monotonic() + 15
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([rfd], [], [], left)[0]:
                    raise HarnessError("Xvfb did not start; see xvfb.log")
                chunk = os.read(rfd, 16)
                if not chunk:
                    raise HarnessError("Xvfb ended at start; see xvfb.log")
                number += chunk
        finally:
            os.close(rfd)
            if wfd >= 0:
                os.close(wfd)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display

    def begin_test(self, name: str) -> None:
        """Gives the next test a clean part of the session: artefacts, working
        folder and shim log in <root>/<name>/, every COM port without a device.
        The prefix, its wineserver and the display are shared."""
        self.artefacts = self.root / name
        shutil.rmtree(self.artefacts, ignore_errors=True)
        self.work = self.artefacts / "work"
        self.work.mkdir(parents=True)
        self.shim_log = self.artefacts / "shim.log"
        for com in range(1, COM_PORTS + 1):
            self.link_com(com, None)

    def end_test(self) -> None:
        """Ends what the test started and left running: its Windows programs,
        emulators and pty peers, by pid. Wine's own services stay up."""
        for proc in self._procs:
            proc.kill()
        for emu in self._emulators:
            emu.stop()
        for peer in self._peers:
            peer.close()
        _reap_orphans([p.popen for p in self._procs] + [e.popen for e in self._emulators])
        self._procs.clear()
        self._emulators.clear()
        self._peers.clear()
        for com in range(1, COM_PORTS + 1):
            self.link_com(com, None)

    def close(self) -> None:
        """Ends every process of the session, by pid, and removes the prefix clone."""
        errors = []
        for proc in self._procs:
            proc.kill()
        with contextlib.suppress(Exception):
            kill_prefix_processes(self.prefix, self.env or None)
        for emu in self._emulators:
            emu.stop()
        for child in self._children:
            _end(child)
        _end(self._xvfb)
        for peer in self._peers:
            peer.close()
        try:
            if self.prefix.exists() and processes_of_prefix(self.prefix):
                errors.append("Wine processes survived the clean-up")
        except OSError:
            pass
        _reap_orphans([p.popen for p in self._procs] + self._children + [self._xvfb])
        if not self.keep:
            shutil.rmtree(self.prefix, ignore_errors=True)
        if errors:
            raise HarnessError("; ".join(errors))

    # -- COM ports

    def link_com(self, com: int, target: os.PathLike | str | None) -> None:
        """Points COMn at a device path (a pty slave). None makes COMn a port that
        cannot be opened: CreateFileA fails (with ERROR_ACCESS_DENIED under Wine)."""
        if not 1 <= com <= COM_PORTS:
            raise HarnessError(f"COM{com}: the prefix has COM1..COM{COM_PORTS}")
        link = self.prefix / "serial" / f"com{com}"
        if link.is_symlink() or link.exists():
            link.unlink()
        self.com_targets.pop(com, None)
        if target is None:
            # A dangling link would not do: Wine would then open its own
            # device object for the port, which opens but fails every call.
            # A directory makes the open itself fail, as a missing port does.
            (self.prefix / "serial" / "no-device").mkdir(exist_ok=True)
            link.symlink_to("no-device")
        else:
            link.symlink_to(target)
            self.com_targets[com] = str(target)

    def pty_peer(self, com: int = 1) -> PtyPeer:
        peer = PtyPeer(self, com)
        self._peers.append(peer)
        return peer

    def emulator(self, com: int = 1, flash: os.PathLike | str | None = None, **kw) -> Emulator:
        """Starts hl-emulator on COMn (flash defaults to work/flash). Usable as a context manager."""
        emu = Emulator(self, com, flash if flash is not None else self.work / "flash", **kw)
        self._emulators.append(emu)
        return emu

    # -- running Windows programs

    def wine_env(self, wiring: str | None = "handshake", wirings: Mapping[int, str] | None = None,
                 env: Mapping[str, str] | None = None, dll_dirs: Iterable[os.PathLike | str] = (),
                 shim: bool = True) -> dict[str, str]:
        """The environment start_win/run_win use.

        wiring    the shim's wiring of every COM port (HL_SHIM_WIRING)
        wirings   {com: wiring} for single ports (they must be linked to ptys)
        env       more variables (e.g. HL_SHIM_INITIAL), applied last
        dll_dirs  folders searched for DLLs (WINEPATH)
        shim      False runs without the serial shim"""
        e = dict(self.env)
        if shim:
            e["LD_PRELOAD"] = str(shim_path())
            e["HL_SHIM_LOG"] = str(self.shim_log)
        if shim and wiring is not None:
            e["HL_SHIM_WIRING"] = wiring
        for com, w in (wirings or {}).items():
            target = self.com_targets.get(com)
            m = re.fullmatch(r"/dev/pts/(\d+)", os.path.realpath(target)) if target else None
            if not m:
                raise HarnessError(f"COM{com} is not linked to a pty; link it before choosing its wiring")
            e[f"HL_SHIM_WIRING_{m.group(1)}"] = w
        dirs = [windows_path(d) for d in dll_dirs]
        if dirs:
            e["WINEPATH"] = ";".join(dirs)
        if env:
            e.update(env)
        return e

    def start_win(self, exe: os.PathLike | str, args: Sequence[str] = (), *, cwd=None, **env_kw) -> WinProcess:
        """Starts a Windows program (see wine_env for the keywords) and returns at once."""
        self._run_count += 1
        stem = f"run{self._run_count:02d}-{Path(exe).stem}"
        out, err = self.artefacts / f"{stem}.stdout", self.artefacts / f"{stem}.stderr"
        argv = [WINE64, str(exe), *[str(a) for a in args]]
        # Files, not pipes: Wine's helper processes inherit the handles and
        # would hold a pipe open long after the program has ended.
        with open(out, "wb") as o, open(err, "wb") as e:
            popen = _spawn(argv, self.wine_env(**env_kw), stdout=o, stderr=e, cwd=cwd or self.work)
        proc = WinProcess(self, argv[1:], popen, out, err)
        self._procs.append(proc)
        return proc

    def run_win(self, exe: os.PathLike | str, args: Sequence[str] = (), *, timeout: float = 30.0,
                check: bool = False, cwd=None, **env_kw) -> Result:
        """Runs a Windows program to its end (killed after timeout s) and returns its Result."""
        result = self.start_win(exe, args, cwd=cwd, **env_kw).wait(timeout)
        if check and (result.timed_out or result.returncode != 0):
            raise HarnessError(str(result))
        return result

    # -- what happened

    def shim_events(self, pid: int | None = None, pty: str | None = None) -> list[dict]:
        """Modem-line changes logged by the shim, oldest first, as dicts:
        {"ms": float, "RTS": int, "DTR": int, "CTS": int, "DSR": int, "RI": int,
         "DCD": int, "BAUD": int, "pty": str, "pid": int, "why": str}."""
        if not self.shim_log.exists():
            return []
        return [e for e in parse_shim_log(self.shim_log.read_text())
                if (pid is None or e["pid"] == pid) and (pty is None or e["pty"] == pty)]

    def screenshot(self, name: str) -> Path:
        """Saves the whole Xvfb screen as artefacts/<name>.png."""
        if not self.display:
            raise HarnessError("screenshot needs Session(display=True)")
        path = self.artefacts / f"{name}.png"
        xwd = subprocess.run(["xwd", "-root", "-silent", "-display", self.display], capture_output=True, timeout=30)
        if xwd.returncode != 0:
            raise HarnessError("xwd failed: " + xwd.stderr.decode(errors="replace"))
        conv = subprocess.run(["convert", "xwd:-", f"png:{path}"], input=xwd.stdout, capture_output=True, timeout=60)
        if conv.returncode != 0 or not path.exists():
            raise HarnessError("convert failed: " + conv.stderr.decode(errors="replace"))
        return path


    # -- windows of the programs under test (needs the wine_ui tool)

    def _ui(self, *args: str) -> str:
        r = self.run_win(ui_tool_path(), list(args), timeout=30, shim=False)
        if r.timed_out or r.returncode != 0:
            raise HarnessError(f"wine_ui {' '.join(args)} failed: {r}")
        return r.stdout_bytes.decode("utf-8", errors="replace")

    def windows(self) -> list[Window]:
        """Every window of the session's desktop, top-level ones each followed by their descendants."""
        return parse_window_list(self._ui("list"))

    def wait_window(self, text: str | None = None, cls: str | None = None, parent: Window | None = None,
                    timeout: float = 15.0, visible: bool = True) -> Window:
        """The first window whose text matches the regex `text` (re.search), whose
        class is `cls` and (if given) whose parent is `parent`; waits for it."""
        deadline = time.monotonic() + timeout
        while True:
            for w in self.windows():
                if ((text is None or re.search(text, w.text)) and (cls is None or w.cls == cls)
                        and (parent is None or w.parent == parent.hwnd) and (not visible or w.visible)):
                    return w
            if time.monotonic() > deadline:
                raise HarnessError(f"no window text={text!r} class={cls!r} within {timeout} s")
            time.sleep(0.1)

    def children(self, window: Window) -> list[Window]:
        """The direct children of a window, in Z order."""
        return [w for w in self.windows() if w.parent == window.hwnd]

    def window_text(self, window: Window) -> str:
        """The full text of a window (an edit control's whole contents, CR LF kept)."""
        return self._ui("text", window.hwnd)

    def click(self, window: Window) -> None:
        """Presses a button (BM_CLICK, posted)."""
        self._ui("click", window.hwnd)

    def command(self, window: Window, control_id: int) -> None:
        """Posts WM_COMMAND (BN_CLICKED of control_id) to a window, e.g. IDCANCEL=2 to a dialog."""
        self._ui("command", window.hwnd, str(control_id))

    def close_window(self, window: Window) -> None:
        """Posts WM_CLOSE to a window."""
        self._ui("close", window.hwnd)

    def close_by_title_bar(self, window: Window) -> None:
        """Posts WM_SYSCOMMAND SC_CLOSE to a window, as its close box does."""
        self._ui("syscommand", window.hwnd, "0xF060")

    def key(self, window: Window, vk: int) -> None:
        """Posts a key press (virtual-key code, e.g. 0x0D Enter, 0x1B Esc) to the
        control that has the focus in the window's thread, as a typed key arrives."""
        self._ui("key", window.hwnd, str(vk))

    def key_to(self, window: Window, vk: int) -> None:
        """Posts a key press to the window itself, as if it had the focus."""
        self._ui("keyto", window.hwnd, str(vk))

    def watch_dialogs(self, pid: int, timeout_ms: int = 60000,
                      press: tuple[int, int, str] | None = None) -> "DialogWatch":
        """Starts `wine_ui watch`: follows the dialogs of the Windows process pid
        (as it prints them) until that process ends. press=(control id, ms, "click"
        or "command") presses the control that long after it became usable.
        Returns once the watcher is ready."""
        args = ["watch", str(pid), str(timeout_ms)]
        if press:
            args += ["press", str(press[0]), str(press[1]), press[2]]
        proc = self.start_win(ui_tool_path(), args, shim=False)
        proc.expect(r"^WATCHING", timeout=30)
        return DialogWatch(proc)


# --------------------------------------------------------------------------
# Dialogs followed by `wine_ui watch`


@dataclass
class Control:
    """One child of a watched dialog. text is the ANSI bytes (None when the
    control did not answer); progress is (pos, min, max) for progress bars."""
    id: int
    visible: bool
    enabled: bool
    text: bytes | None
    progress: tuple[int | None, int | None, int | None] | None


@dataclass
class DialogState:
    ms: int
    visible: bool
    enabled: bool
    iconic: bool
    text: bytes | None
    controls: dict[int, Control]


@dataclass
class WatchedDialog:
    hwnd: str
    appeared_ms: int
    states: list[DialogState]
    pressed_ms: int | None = None
    gone_ms: int | None = None


def _watch_text(field: str) -> bytes | None:
    return None if field == "?" else b"" if field == "-" else bytes.fromhex(field)


def _watch_int(field: str) -> int | None:
    return None if field == "?" else int(field)


def parse_dialog_watch(text: str) -> list[WatchedDialog]:
    dialogs: list[WatchedDialog] = []
    for line in text.splitlines():
        words = line.split()
        if len(words) < 2 or not words[1].startswith("ms="):
            continue
        kind, ms = words[0], int(words[1][3:])
        if kind == "DIALOG":
            dialogs.append(WatchedDialog(words[2].split("=", 1)[1], ms, []))
        elif dialogs and kind == "PRESS":
            dialogs[-1].pressed_ms = ms
        elif dialogs and kind == "GONE":
            dialogs[-1].gone_ms = ms
        elif dialogs and kind == "STATE" and "?" not in line:
            # ("?": a window did not answer, as while the dialog is being destroyed)
            v, e, i, t = words[2].split("=", 1)[1].split(",")
            controls = {}
            for word in words[3:]:
                cid, _, rest = word.partition("=")
                f = rest.split(",")
                progress = tuple(_watch_int(x) for x in f[3:6]) if len(f) >= 6 else None
                controls[int(cid)] = Control(int(cid), f[0] == "1", f[1] == "1", _watch_text(f[2]), progress)
            dialogs[-1].states.append(DialogState(ms, v == "1", e == "1", i == "1", _watch_text(t), controls))
    return dialogs


class DialogWatch:
    """A running `wine_ui watch` (Session.watch_dialogs)."""

    def __init__(self, proc: WinProcess):
        self.proc = proc

    def dialogs(self) -> list[WatchedDialog]:
        """Every dialog seen so far, oldest first."""
        return parse_dialog_watch(self.proc.output().decode("ascii", errors="replace"))

    def expect(self, pattern: str, timeout: float = 10.0) -> re.Match:
        """Waits for a line of the watcher (e.g. r"^PRESS", r"^GONE")."""
        return self.proc.expect(pattern, timeout)

    def finish(self, timeout: float = 15.0) -> list[WatchedDialog]:
        """Waits until the watcher has ended (the process watched ended) and returns the dialogs."""
        r = self.proc.wait(timeout)
        if r.timed_out or r.returncode != 0:
            raise HarnessError(f"wine_ui watch failed: {r}")
        return self.dialogs()


def parse_shim_log(text: str) -> list[dict]:
    events = []
    for line in text.splitlines():
        fields = line.split()
        if not fields:
            continue
        e: dict = {"ms": float(fields[0])}
        for f in fields[1:]:
            k, _, v = f.partition("=")
            e[k] = int(v) if k in ("RTS", "DTR", "CTS", "DSR", "RI", "DCD", "BAUD", "pid") else v
        events.append(e)
    return events
