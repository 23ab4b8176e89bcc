"""The mount against the device emulator: list, read, write, rename, remove, folders, a failed
upload, a dropped link, a device killed in the middle of a call, copies that keep times, -o
options, the cache folder and the end of the link at unmount."""

import atexit
import errno
import mmap
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

EMULATOR = os.environ.get("HL_EMULATOR", "")
DRIVER = os.environ.get("HL_MOUNT_DRIVER", "")
PROGRAM = os.environ.get("HL_PROGRAM", "")  # the hostlink command, when it is built

if not (os.path.exists("/dev/fuse") and os.access("/dev/fuse", os.R_OK | os.W_OK) and shutil.which("fusermount3")):
    pytest.skip("FUSE is not available here (/dev/fuse or fusermount3 missing)", allow_module_level=True)
if not (os.path.exists(EMULATOR) and os.path.exists(DRIVER)):
    pytest.fail("HL_EMULATOR and HL_MOUNT_DRIVER must name the built programs", pytrace=False)

# The library's busy flag is one per user and machine; a folder of our own keeps other test runs
# on this machine from holding it while a mount works.
os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="hl-mount-run-")
atexit.register(shutil.rmtree, os.environ["XDG_RUNTIME_DIR"], True)

START_SECONDS = 20
CALL_TIMEOUT = 5  # seconds of silence a library call may take (the driver's --timeout)
LOST_LINE_SECONDS = 5  # an operation caught by a lost line ends within this


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"gave up waiting for {what}")


class Emulator:
    def __init__(self, folder: Path, *extra: str):
        self.flash = folder / "flash"
        self.link = folder / "tty"
        self.notes = folder / "emulator.log"
        self.flash.mkdir(exist_ok=True)
        self.args = [EMULATOR, "--link", str(self.link), "--flash", str(self.flash), "--seed-demo", *extra]
        self.process = None
        self.start()

    def restart(self, *extra: str):
        """Starts again on the same flash and line, with other options."""
        self.stop()
        self.args = [EMULATOR, "--link", str(self.link), "--flash", str(self.flash), *extra]
        self.start()

    def kill(self):
        """Killed: the line is lost, and with it the device node (as an unplugged adapter's)."""
        self.process.kill()
        self.process.wait(10)
        self.link.unlink(missing_ok=True)

    def start(self):
        with open(self.notes, "a") as notes:
            self.process = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=notes, text=True)
        line = self.process.stdout.readline()
        assert line.startswith("READY"), line

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def log(self) -> str:
        return self.notes.read_text()


class Mount:
    def __init__(self, folder: Path, emulator: Emulator, *extra: str, foreground=True, timeout=CALL_TIMEOUT,
                 cache=True, env=None, port=None, cwd=None):
        self.point = folder / "mnt"
        self.cache = folder / "cache"
        self.errors = folder / "mount.log"
        self.point.mkdir(exist_ok=True)
        args = [DRIVER, "--port-path", port or str(emulator.link), *extra, str(self.point)]
        if cache:
            args[1:1] = ["--cache", str(self.cache)]
        if timeout:
            args[1:1] = ["--timeout", str(timeout)]
        if foreground:
            args.insert(1, "-f")
        with open(self.errors, "w") as errors:
            self.process = subprocess.Popen(args, stderr=errors, env=env, cwd=cwd)
        if not foreground:
            assert self.process.wait(START_SECONDS) == 0, self.log()
        wait_for(lambda: os.path.ismount(self.point) or self.process.poll() not in (None, 0), START_SECONDS,
                 "the mount")
        assert os.path.ismount(self.point), self.log()

    def unmount(self) -> int:
        subprocess.run(["fusermount3", "-u", str(self.point)], check=False, capture_output=True)
        try:
            return self.process.wait(30)
        except subprocess.TimeoutExpired:
            return -1

    def cleanup(self):
        if os.path.ismount(self.point):
            self.unmount()
        if os.path.ismount(self.point):  # last resort: never leave a mount behind
            subprocess.run(["fusermount3", "-u", "-z", str(self.point)], check=False, capture_output=True)
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)

    def log(self) -> str:
        return self.errors.read_text()


@pytest.fixture
def rig(tmp_path, request):
    """An emulator and a mount of its flash; the test's marker `emulator_args` adds emulator options."""
    marker = request.node.get_closest_marker("emulator_args")
    emulator = Emulator(tmp_path, *(marker.args if marker else ()))
    mount = None
    try:
        mount = Mount(tmp_path, emulator)
        yield emulator, mount
    finally:
        if mount:
            mount.cleanup()
        emulator.stop()


def test_lists_and_reads_the_flash(rig):
    emulator, mount = rig
    names = set(os.listdir(mount.point))
    assert {"README.TXT", "HELLO.TXT", "EMPTY.DAT", "BIG.BIN", "LOGS", "FIVE"} <= names
    assert len(os.listdir(mount.point / "LOGS")) == 23
    assert (mount.point / "BIG.BIN").stat().st_size == 38400
    assert (mount.point / "LOGS").is_dir()
    hello = mount.point / "HELLO.TXT"
    assert hello.stat().st_mtime == (emulator.flash / "HELLO.TXT").stat().st_mtime
    for name in ("HELLO.TXT", "EMPTY.DAT", "ONE.BIN", "B256.BIN", "BIG.BIN", "LOGS/LOG23.TXT"):
        assert (mount.point / name).read_bytes() == (emulator.flash / name).read_bytes(), name
    assert (mount.point / "hello.txt").read_bytes() == b"Hello from the device.\r\n"


def test_written_files_reach_the_device(rig):
    emulator, mount = rig
    data = bytes((i * 7) % 256 for i in range(3000))
    (mount.point / "NEW.BIN").write_bytes(data)
    assert (emulator.flash / "NEW.BIN").read_bytes() == data
    assert (mount.point / "NEW.BIN").read_bytes() == data

    (mount.point / "HELLO.TXT").write_bytes(b"changed\r\n")
    assert (emulator.flash / "HELLO.TXT").read_bytes() == b"changed\r\n"
    with open(mount.point / "LOGS" / "LOG01.TXT", "ab") as f:
        f.write(b"more\r\n")
    assert (emulator.flash / "LOGS" / "LOG01.TXT").read_bytes() == b"log 01\r\nmore\r\n"
    os.truncate(mount.point / "B256.BIN", 100)
    assert (emulator.flash / "B256.BIN").read_bytes() == bytes(i % 251 for i in range(100))


def test_rename_remove_and_folders(rig):
    emulator, mount = rig
    os.rename(mount.point / "ONE.BIN", mount.point / "TWO.BIN")
    assert (emulator.flash / "TWO.BIN").read_bytes() == b"A"
    assert not (emulator.flash / "ONE.BIN").exists()
    os.rename(mount.point / "TWO.BIN", mount.point / "HELLO.TXT")  # replaces, as rename does
    assert (emulator.flash / "HELLO.TXT").read_bytes() == b"A"
    os.remove(mount.point / "HELLO.TXT")
    assert not (emulator.flash / "HELLO.TXT").exists()
    assert "HELLO.TXT" not in os.listdir(mount.point)

    os.mkdir(mount.point / "NEWDIR")
    assert (emulator.flash / "NEWDIR").is_dir()
    (mount.point / "NEWDIR" / "IN.TXT").write_bytes(b"inside")
    with pytest.raises(OSError) as refused:
        os.rmdir(mount.point / "NEWDIR")
    assert refused.value.errno == errno.ENOTEMPTY
    os.remove(mount.point / "NEWDIR" / "IN.TXT")
    os.rmdir(mount.point / "NEWDIR")
    assert not (emulator.flash / "NEWDIR").exists()


def test_what_the_device_cannot_do_is_refused(rig):
    emulator, mount = rig
    cases = [
        ("name over 12 bytes", lambda: open(mount.point / "ABCDEFGHIJKLM.TXT", "wb"), errno.ENAMETOOLONG),
        ("symbolic link", lambda: os.symlink("HELLO.TXT", mount.point / "LINK"), errno.ENOTSUP),
        ("hard link", lambda: os.link(mount.point / "HELLO.TXT", mount.point / "LINK"), errno.EPERM),
        ("permissions", lambda: os.chmod(mount.point / "HELLO.TXT", 0o600), errno.EPERM),
        ("fifo", lambda: os.mkfifo(mount.point / "FIFO"), errno.EPERM),
        ("2 GiB", lambda: os.truncate(mount.point / "HELLO.TXT", 2**31), errno.EFBIG),
    ]
    for what, action, expected in cases:
        with pytest.raises(OSError) as refused:
            action()
        assert refused.value.errno == expected, what
    assert sorted(os.listdir(emulator.flash)) == sorted(os.listdir(mount.point))


def on_flash(emulator, *device_names: bytes) -> Path:
    """A file or folder of the emulated device, named by its bytes."""
    return Path(os.fsdecode(os.path.join(os.fsencode(emulator.flash), *device_names)))


def test_shift_jis_names_show_in_utf8_and_are_made_as_their_bytes(rig):
    emulator, mount = rig
    on_flash(emulator, b"\x95\x5c.TXT").write_bytes(b"kanji")  # 表.TXT: its second byte is a backslash
    assert "表.TXT" in os.listdir(mount.point)
    assert (mount.point / "表.TXT").read_bytes() == b"kanji"

    os.mkdir(mount.point / "表")
    assert on_flash(emulator, b"\x95\x5c").is_dir()
    (mount.point / "表" / "新.TXT").write_bytes(b"new")
    assert on_flash(emulator, b"\x95\x5c", b"\x90\x56.TXT").read_bytes() == b"new"
    assert os.listdir(mount.point / "表") == ["新.TXT"]
    os.rename(mount.point / "表" / "新.TXT", mount.point / "ｱ.TXT")
    assert on_flash(emulator, b"\xb1.TXT").read_bytes() == b"new"

    with pytest.raises(OSError) as refused:
        (mount.point / "ŝ.TXT").write_bytes(b"x")
    assert refused.value.errno == errno.EILSEQ
    assert 'name "ŝ.TXT": the device cannot hold "ŝ" (U+015D)' in mount.log()
    assert not (mount.point / "ŝ.TXT").exists()


@pytest.mark.emulator_args("--fault", "xr-can:1@9")
def test_failed_upload_keeps_the_data_and_the_device_copy(rig):
    emulator, mount = rig
    before = (emulator.flash / "HELLO.TXT").read_bytes()
    f = open(mount.point / "HELLO.TXT", "wb")
    f.write(b"precious data")
    with pytest.raises(OSError) as refused:
        f.close()
    assert refused.value.errno == errno.EIO
    assert (emulator.flash / "HELLO.TXT").read_bytes() == before
    line = next(line for line in mount.log().splitlines() if "HELLO.TXT" in line)
    kept = Path(line.split()[-1])
    assert kept.read_bytes() == b"precious data", line
    assert mount.unmount() == 0
    assert kept.read_bytes() == b"precious data", "kept after the unmount"


@pytest.mark.emulator_args("--link-idle-ms", "1000")
def test_dropped_link_is_negotiated_again(rig):
    emulator, mount = rig
    assert (mount.point / "HELLO.TXT").read_bytes() == (emulator.flash / "HELLO.TXT").read_bytes()
    wait_for(lambda: "link down: PC idle" in emulator.log(), 10, "the device to drop the link")
    assert (mount.point / "ONE.BIN").read_bytes() == b"A"
    (mount.point / "NEW.TXT").write_bytes(b"after the drop")
    assert (emulator.flash / "NEW.TXT").read_bytes() == b"after the drop"


def test_restarted_device_is_reached_again(rig):
    emulator, mount = rig
    assert "B130.BIN" in os.listdir(mount.point)
    emulator.stop()
    emulator.start()
    attempts = 0
    while True:
        attempts += 1
        try:
            assert (mount.point / "B130.BIN").read_bytes() == (emulator.flash / "B130.BIN").read_bytes()
            break
        except OSError as e:
            assert e.errno == errno.EIO and attempts < 2, f"attempt {attempts}: {e}"
    assert attempts <= 2


def interrupt(mount):
    mount.process.send_signal(signal.SIGINT)
    return mount.process.wait(30)


@pytest.mark.parametrize("end", [Mount.unmount, interrupt], ids=["fusermount", "ctrl-c"])
def test_unmount_ends_the_link(rig, end):
    emulator, mount = rig
    os.listdir(mount.point)
    assert end(mount) == 0
    assert not os.path.ismount(mount.point)
    wait_for(lambda: "link down: end command" in emulator.log(), 15, "the end command")
    assert list(mount.cache.glob("run-*")) == [], "the cache is cleared"


def test_killed_mount_leaves_no_mount_behind(rig):
    emulator, mount = rig
    mount.process.kill()
    mount.process.wait(10)
    wait_for(lambda: not os.path.ismount(mount.point), 10, "the mount to go")


def test_background_mount_serves_until_unmounted(tmp_path):
    emulator = Emulator(tmp_path)
    mount = None
    try:
        mount = Mount(tmp_path, emulator, foreground=False)
        assert (mount.point / "HELLO.TXT").read_bytes() == b"Hello from the device.\r\n"
        subprocess.run(["fusermount3", "-u", str(mount.point)], check=True)
        wait_for(lambda: "link down: end command" in emulator.log(), 15, "the end command")
    finally:
        if mount and os.path.ismount(mount.point):
            subprocess.run(["fusermount3", "-u", "-z", str(mount.point)], check=False)
        emulator.stop()


def test_background_mount_finds_relative_port_and_trace_where_it_was_started(tmp_path):
    emulator = Emulator(tmp_path)
    mount = None
    try:
        mount = Mount(tmp_path, emulator, "--trace", "trace.log", foreground=False, port=emulator.link.name,
                      cwd=tmp_path)
        assert (mount.point / "HELLO.TXT").read_bytes() == b"Hello from the device.\r\n"
        lines = (tmp_path / "trace.log").read_text().splitlines()
        assert lines and all(line.startswith(f"{emulator.link} ") for line in lines)
    finally:
        if mount and os.path.ismount(mount.point):
            subprocess.run(["fusermount3", "-u", "-z", str(mount.point)], check=False)
        emulator.stop()


def test_no_device_fails_before_mounting(tmp_path):
    emulator = Emulator(tmp_path, "--fault", "silent")
    try:
        point = tmp_path / "mnt"
        point.mkdir()
        result = subprocess.run([DRIVER, "-f", "--port-path", str(emulator.link), "--timeout", "2",
                                 "--cache", str(tmp_path / "cache"), str(point)], capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 4, result.stderr  # timed out
        assert result.stderr.count("\n") == 1 and "no link to the device" in result.stderr, result.stderr
        assert not os.path.ismount(point)
    finally:
        emulator.stop()


@pytest.mark.skipif(not os.path.exists(PROGRAM), reason="the hostlink command is not built")
def test_the_command_mounts_its_emulator_until_ctrl_c(tmp_path):
    point = tmp_path / "orvane"
    point.mkdir()
    folder = tmp_path / "emulator"
    env = dict(os.environ, XDG_STATE_HOME=str(tmp_path / "state"), XDG_CACHE_HOME=str(tmp_path / "cache"))
    process = subprocess.Popen([PROGRAM, f"--emulator={folder}", "mount", str(point), "-f"], env=env,
                               stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: os.path.ismount(point) or process.poll() is not None, START_SECONDS, "the mount")
        assert os.path.ismount(point), process.stderr.read() if process.poll() is not None else ""
        assert "MEMO.TXT" in os.listdir(point)
        assert (point / "MEMO.TXT").read_bytes() == (folder / "flash" / "MEMO.TXT").read_bytes()
        # The mount has the emulator as a program has a port: a command on the same flash is told so.
        other = subprocess.run([PROGRAM, f"--emulator={folder}", "ls"], env=env, capture_output=True, text=True,
                               timeout=60)
        assert other.returncode == 5, other.stderr
        assert other.stderr == (f"hostlink: another program is using the emulator in {folder}: "
                                f"hostlink --emulator={folder} mount {point} -f (pid {process.pid})\n")
        process.send_signal(signal.SIGINT)
        assert process.wait(30) == 0, process.stderr.read()
        assert not os.path.ismount(point)
    finally:
        if os.path.ismount(point):
            subprocess.run(["fusermount3", "-u", "-z", str(point)], check=False)
        if process.poll() is None:
            process.kill()
            process.wait(10)


def test_written_through_a_shared_mapping_after_close_reaches_the_device(rig):
    emulator, mount = rig
    before = (emulator.flash / "B256.BIN").read_bytes()
    with open(mount.point / "B256.BIN", "r+b") as f:
        mapping = mmap.mmap(f.fileno(), 0)
    mapping[0:4] = b"MMAP"  # after close(): the kernel writes these pages back with no flush after them
    mapping.close()
    wait_for(lambda: (emulator.flash / "B256.BIN").read_bytes() == b"MMAP" + before[4:], 15,
             "the mapped pages to reach the device")


def test_df_shows_totals_that_let_copies_start(rig):
    emulator, mount = rig
    usage = shutil.disk_usage(mount.point)
    assert usage.total > 0 and usage.free > 0
    df = subprocess.run(["df", "-P", str(mount.point)], capture_output=True, text=True, check=True)
    fields = df.stdout.splitlines()[-1].split()
    assert int(fields[1]) > 0 and int(fields[3]) > 0, df.stdout
    assert os.stat(mount.point / "HELLO.TXT").st_blksize >= 4096


def make_tree(root: Path) -> dict:
    """A small tree with the device's short names, dated to even seconds (the device keeps two)."""
    files = {
        "A.TXT": b"alpha\r\n",
        "RUN.SH": b"#!/bin/sh\necho run\n",
        "SUB/B.BIN": bytes(i % 253 for i in range(3000)),
        "SUB/DEEP/C.TXT": b"deep\r\n",
        "SUB/EMPTY.DAT": b"",
    }
    moment = int(time.time()) // 2 * 2 - 86400
    for i, (name, data) in enumerate(files.items()):
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.utime(path, (moment - 2 * i, moment - 2 * i))
    (root / "RUN.SH").chmod(0o755)
    (root / "SUB" / "B.BIN").chmod(0o600)
    return files


def same_tree(source: Path, copy: Path, files: dict):
    for name, data in files.items():
        assert (copy / name).read_bytes() == data, name
        assert (copy / name).stat().st_mtime == (source / name).stat().st_mtime, name


@pytest.mark.skipif(not shutil.which("rsync"), reason="rsync is not installed")
def test_cp_a_and_rsync_into_the_mount_as_the_readme_says(tmp_path):
    emulator = Emulator(tmp_path)
    mount = Mount(tmp_path, emulator, "-o", "quiet")
    try:
        source = tmp_path / "src"
        files = make_tree(source)
        cp = subprocess.run(["cp", "-a", str(source), str(mount.point / "CPA")], capture_output=True, text=True)
        assert (cp.returncode, cp.stderr) == (0, "")
        same_tree(source, mount.point / "CPA", files)
        same_tree(source, emulator.flash / "CPA", files)

        rsync = ["rsync", "-rt", "--inplace", "--omit-dir-times", "--modify-window=1", "--itemize-changes",
                 f"{source}/", f"{mount.point}/RSY/"]
        first = subprocess.run(rsync, capture_output=True, text=True)
        assert (first.returncode, first.stderr) == (0, "")
        same_tree(source, emulator.flash / "RSY", files)
        again = subprocess.run(rsync, capture_output=True, text=True)
        assert (again.returncode, again.stdout, again.stderr) == (0, "", ""), "the second run finds nothing to do"
    finally:
        mount.cleanup()
        emulator.stop()


@pytest.mark.emulator_args("--fault", "status:77@5")
def test_refused_rename_is_eio_with_the_status_logged(rig):
    emulator, mount = rig
    with pytest.raises(OSError) as refused:
        os.rename(mount.point / "HELLO.TXT", mount.point / "HI.TXT")
    assert refused.value.errno == errno.EIO
    assert "rename /HELLO.TXT to /HI.TXT: device status 77" in mount.log()
    assert (emulator.flash / "HELLO.TXT").exists()


def test_read_only_mount_refuses_writes(tmp_path):
    emulator = Emulator(tmp_path)
    mount = Mount(tmp_path, emulator, "-o", "ro")
    try:
        before = sorted(os.listdir(emulator.flash))
        cases = [
            ("write", lambda: open(mount.point / "HELLO.TXT", "r+b")),
            ("create", lambda: open(mount.point / "NEW.TXT", "wb")),
            ("mkdir", lambda: os.mkdir(mount.point / "NEWDIR")),
            ("rename", lambda: os.rename(mount.point / "HELLO.TXT", mount.point / "HI.TXT")),
            ("remove", lambda: os.remove(mount.point / "HELLO.TXT")),
        ]
        for what, action in cases:
            with pytest.raises(OSError) as refused:
                action()
            assert refused.value.errno == errno.EROFS, what
        assert (mount.point / "HELLO.TXT").read_bytes() == b"Hello from the device.\r\n"
        assert sorted(os.listdir(emulator.flash)) == before
        assert os.statvfs(mount.point).f_flag & os.ST_RDONLY
    finally:
        mount.cleanup()
        emulator.stop()


def private(path: Path) -> bool:
    st = path.lstat()
    return stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == os.geteuid()


def test_cache_folder_is_the_users_alone(tmp_path):
    xdg = tmp_path / "xdg"
    (xdg / "hostlink" / "mount").mkdir(parents=True, mode=0o755)
    (xdg / "hostlink" / "mount").chmod(0o777)  # as an older version or a careless umask left it
    emulator = Emulator(tmp_path)
    mount = Mount(tmp_path, emulator, cache=False, env=dict(os.environ, XDG_CACHE_HOME=str(xdg)))
    try:
        assert (mount.point / "HELLO.TXT").read_bytes() == b"Hello from the device.\r\n"
        root = xdg / "hostlink" / "mount"
        assert private(root)
        runs = list(root.glob("run-*"))
        assert len(runs) == 1 and private(runs[0])
    finally:
        mount.cleanup()
        emulator.stop()


def test_bad_mount_option_is_named(tmp_path):
    emulator = Emulator(tmp_path)
    try:
        point = tmp_path / "mnt"
        point.mkdir()
        result = subprocess.run([DRIVER, "-f", "--port-path", str(emulator.link), "-o", "uid=me", str(point)],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 2
        assert result.stderr == "hostlink: mount: -o uid=me: a number is needed after '='\n"
    finally:
        emulator.stop()


def run_in_background(action):
    """Runs action on a thread; the result says how it ended and how long it took."""
    outcome = {}

    def run():
        start = time.monotonic()
        try:
            action()
            outcome["errno"] = 0
        except OSError as e:
            outcome["errno"] = e.errno
        outcome["seconds"] = time.monotonic() - start

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    return worker, outcome


# What the device is doing when it is killed: a rename whose answer it holds back, a download it
# stops sending in the middle of.
KILLED_DURING = {
    "rename": ("delay:120000@5", "response held back",
               lambda point: os.rename(point / "HELLO.TXT", point / "HI.TXT")),
    "read": ("xs-silent:2@8", "request 8/", lambda point: (point / "BIG.BIN").read_bytes()),
}


@pytest.mark.parametrize("during", sorted(KILLED_DURING))
def test_device_killed_mid_call_gives_eio_at_once_and_the_mount_carries_on(tmp_path, during):
    fault, started, action = KILLED_DURING[during]
    emulator = Emulator(tmp_path, "--fault", fault)
    # No --timeout: the library's own limits are minutes long, so only the lost line ends the call.
    mount = Mount(tmp_path, emulator, timeout=None)
    try:
        os.listdir(mount.point)
        worker, outcome = run_in_background(lambda: action(mount.point))
        wait_for(lambda: started in emulator.log(), 10, "the device to be in the middle of it")
        time.sleep(0.5)
        emulator.kill()
        worker.join(LOST_LINE_SECONDS)
        assert not worker.is_alive(), "the operation still waits for a device that is gone"
        assert outcome["errno"] == errno.EIO
        assert "the line was lost" in mount.log()

        # Later operations fail at once while the device is away...
        start = time.monotonic()
        with pytest.raises(OSError) as away:
            (mount.point / "README.TXT").read_bytes()
        assert away.value.errno == errno.EIO and time.monotonic() - start < 2
        assert "cannot reach the device" in mount.log()

        # ... and work again once it is back; what the device did before it went is what is shown.
        emulator.restart()
        wait_for(lambda: readable(mount.point / "README.TXT"), 15, "the mount to reach the device again")
        assert "the link to the device is back" in mount.log()
        assert sorted(os.listdir(mount.point)) == sorted(os.listdir(emulator.flash))
        assert mount.unmount() == 0
    finally:
        mount.cleanup()
        emulator.stop()


def readable(path: Path) -> bool:
    try:
        path.read_bytes()
        return True
    except OSError:
        return False


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT],
                         ids=["SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT"])
def test_stop_signal_cancels_the_call_that_waits(tmp_path, stop):
    emulator = Emulator(tmp_path, "--fault", "delay:120000@5")
    mount = Mount(tmp_path, emulator, timeout=None)
    try:
        os.listdir(mount.point)
        worker, outcome = run_in_background(lambda: os.rename(mount.point / "HELLO.TXT", mount.point / "HI.TXT"))
        wait_for(lambda: "response held back" in emulator.log(), 10, "the rename to wait for its answer")
        mount.process.send_signal(stop)
        assert mount.process.wait(10) == 0
        worker.join(10)
        assert not worker.is_alive()
        assert outcome["errno"] != 0
        wait_for(lambda: "link down: end command" in emulator.log(), 15, "the end command")
        wait_for(lambda: not os.path.ismount(mount.point), 10, "the mount to go")
    finally:
        mount.cleanup()
        emulator.stop()
