#!/usr/bin/env python3
"""Soak test: random operations through the hostlink command line against the
device emulator behind a relay that injects line faults, unplugs and device
restarts, with the state of both sides checked after every operation.

Every operation is drawn from its own generator, seeded by (seed, number),
and never from the state it meets, so `--seed N --ops K` runs the same first
K operations with the same faults again."""
import argparse
import hashlib
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from relay import Event, Relay  # noqa: E402

TIMEOUT_S = 4  # --timeout of every run: the longest silence a call accepts
BLOCK_LIMIT_S = 10
HELLO_LIMIT_S = 60  # the protocol's wait for the device's hello, whatever --timeout says  # the protocol's own wait for a block, whatever --timeout says
LINE_BYTES_PER_S = 19200 / 10  # nominal line speed for the bounds (the ptys are faster)
RESTART_S = 3
RECOVER_AFTER = 3  # clean operations in a row that find no device before it is restarted
SHOWN_PER_KIND = 5  # findings of one kind printed; the rest are counted  # an emulator killed and serving again
MARGIN_S = 10  # beyond its bound an operation is a hang
QUICK_SEED = 1
# The short run of scripts/test: the same operations every time (their count,
# not a time, so that a faster or slower machine runs the same ones).
QUICK_OPS = 90
EMULATOR_READY_S = 10
CHECK_EXITS = {0: "ok", 1: "refused", 3: "link", 4: "timed-out", 6: "pc-file", 23: "some-failed"}

ROOT_FILES = ["A.BIN", "B.BIN", "C.TXT", "EMPTY.DAT", "E.BIN"]
DIR_FILES = ["D1/F.BIN", "D1/G.BIN", "D2/H.BIN"]
DIRS = ["D1", "D2", "D3"]
EDGE_SIZES = [0, 1, 127, 128, 129, 255, 256, 257, 1023, 1024, 1025, 4095, 4096, 4097,
              32767, 32768, 32769, 65535, 65536]
MAX_SIZE = 65536
OP_WEIGHTS = {"put": 30, "get": 25, "rm": 8, "mkdir": 7, "rmdir": 5, "backup": 10, "restore": 8,
              "verify": 7}
NOISE_KINDS = ["flip", "drop", "insert", "burst"]
# Device faults set at an emulator (re)start; each fires a few times at most.
DEVICE_FAULTS = ["badsum*2", "garbage:3*2", "can*1", "status:11@9*1", "status:4@8*1", "silent@8*1",
                 "silent@9*1", "delay:1500*2", "hold-hello-ack:1500*1", "xs-repeat:2*1", "xs-skip:2*1",
                 "xs-eot:1*1", "xs-extra*1", "xs-can:1*1", "xs-silent:1*1", "xs-eot-pause:1500*1",
                 "xr-nak:1*2", "xr-can:1*1", "xr-noeot*1", "bad-entry:1*1"]
P_CLEAN = 0.45  # operations without any relay event
P_BETWEEN_RESTART = 0.06  # a quiet restart between operations, with new device faults
MANIFEST = ".hostlink-manifest.json"
SANITIZER_MARKS = ("Sanitizer", "runtime error:")


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def read_or_none(path: Path):
    try:
        return path.read_bytes()
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return None


# ------------------------------------------------------------------ the plan


@dataclass
class Op:
    number: int
    kind: str
    args: list
    device: str = ""  # device path concerned (get, put, rm, mkdir, rmdir)
    local: Path | None = None
    content: bytes = b""  # put: what is sent
    verify: bool = False
    plan: list = field(default_factory=list)
    restart_faults: list | None = None  # a restart before the operation, with these device faults
    expected_bytes: int = 0  # for the byte offsets of the plan


def op_rng(seed: int, number: int) -> random.Random:
    return random.Random(seed * 1_000_003 + number)


def draw_size(rng: random.Random) -> int:
    return rng.choice(EDGE_SIZES) if rng.random() < 0.6 else rng.randint(0, MAX_SIZE)


def draw_content(rng: random.Random, size: int) -> bytes:
    style = rng.random()
    if style < 0.15:  # ends in the block's own fill byte
        cut = rng.randint(0, size)
        return rng.randbytes(cut) + b"\x1a" * (size - cut)
    if style < 0.2:
        return b"\x00" * size
    return rng.randbytes(size)


def draw_device_faults(rng: random.Random) -> list:
    return rng.sample(DEVICE_FAULTS, rng.randint(1, 2)) if rng.random() < 0.6 else []


def draw_plan(rng: random.Random, expected_bytes: int) -> list:
    if rng.random() < P_CLEAN:
        return []
    plan = []
    for _ in range(rng.randint(1, 3)):
        # Skewed to the start: the bytes an operation moves are not known in advance.
        at = int(rng.random() ** 2 * expected_bytes)
        r = rng.random()
        if r < 0.62:
            kind = rng.choice(NOISE_KINDS)
            if kind == "flip":
                plan.append(Event(at, kind, bytes([rng.randint(1, 255)])))
            elif kind == "insert":
                plan.append(Event(at, kind, rng.randbytes(rng.randint(1, 3))))
            elif kind == "burst":
                plan.append(Event(at, kind, rng.randbytes(rng.randint(3, 24))))
            else:
                plan.append(Event(at, kind))
        elif r < 0.78:
            plan.append(Event(at, "silence", seconds=rng.uniform(1.0, 6.0), keep=rng.random() < 0.5))
        elif r < 0.9:
            plan.append(Event(at, "unplug", seconds=rng.uniform(0.1, 1.0)))
        else:
            plan.append(Event(at, "restart", faults=draw_device_faults(rng)))
    return plan


def draw_op(seed: int, number: int, work: Path, has_verify: dict) -> Op:
    rng = op_rng(seed, number)
    kind = rng.choices(list(OP_WEIGHTS), weights=list(OP_WEIGHTS.values()))[0]
    files = ROOT_FILES + DIR_FILES
    op = Op(number, kind, [])
    if kind == "put":
        op.device = rng.choice(files)
        op.content = draw_content(rng, draw_size(rng))
        op.local = work / "src" / f"{number}.bin"
        op.verify = has_verify["put"] and rng.random() < 0.4
        op.args = ["put", *(["--verify"] if op.verify else []), str(op.local), op.device]
        op.expected_bytes = len(op.content) * 133 // 128 + 80
    elif kind == "get":
        op.device = rng.choice(files)
        op.local = work / "local" / op.device.replace("/", "_")
        op.verify = has_verify["get"] and rng.random() < 0.4
        op.args = ["get", *(["--verify"] if op.verify else []), op.device, "-o", str(op.local)]
        op.expected_bytes = MAX_SIZE // 2
    elif kind == "rm":
        op.device = rng.choice(files)
        op.args = ["rm", op.device]
        op.expected_bytes = 36
    elif kind in ("mkdir", "rmdir"):
        op.device = rng.choice(DIRS)
        op.args = [kind, op.device]
        op.expected_bytes = 36
    elif kind == "backup":
        op.args = ["backup", str(work / "backup")]
        op.expected_bytes = 4 * MAX_SIZE
    elif kind == "restore":
        op.args = ["restore", str(work / "backup")]
        op.expected_bytes = 4 * MAX_SIZE
    else:
        op.args = ["verify", *(["--content"] if rng.random() < 0.4 else []), str(work / "backup")]
        op.expected_bytes = 2 * MAX_SIZE
    op.plan = draw_plan(rng, op.expected_bytes)
    if rng.random() < P_BETWEEN_RESTART:
        op.restart_faults = draw_device_faults(rng)
    return op


# ------------------------------------------------------------ the two sides


def device_tree(flash: Path) -> dict:
    """Device path ('/' between folders) -> None for a folder, else its bytes.
    The emulator keeps each device name as a host name of the same bytes."""
    tree = {}
    for root, dirs, files in os.walk(flash):
        rel = Path(root).relative_to(flash)
        for d in dirs:
            tree[str(rel / d)] = None
        for f in files:
            tree[str(rel / f)] = (Path(root) / f).read_bytes()
    return tree


def device_dos_stamp(flash: Path, path: str):
    """The file's date and time as the device lists them (DOS, local time)."""
    t = time.localtime((flash / path).stat().st_mtime)
    return ((t.tm_year - 1980) << 9 | t.tm_mon << 5 | t.tm_mday,
            t.tm_hour << 11 | t.tm_min << 5 | min(t.tm_sec, 59) // 2)


def dos_seconds(date: int, tod: int) -> float:
    return time.mktime(((date >> 9) + 1980, (date >> 5) & 15, date & 31, tod >> 11, (tod >> 5) & 63,
                        (tod & 31) * 2, 0, 0, -1))


def read_manifest(backup: Path):
    """(records by device path with '/', problem text or None)."""
    path = backup / MANIFEST
    if not path.exists():
        return {}, None
    try:
        top = json.loads(path.read_text())
        records = {}
        for e in top["entries"]:
            device = bytes.fromhex(e["device_hex"]).decode("latin-1").replace("\\", "/")
            records[device] = e
        return records, None
    except (ValueError, KeyError, TypeError) as e:
        return {}, f"manifest unreadable: {e}"


def backup_problems(backup: Path, records: dict) -> list:
    """What in the backup folder disagrees with its manifest."""
    problems = []
    for device, e in records.items():
        if e["type"] != "file":
            continue
        data = read_or_none(backup / e["local"])
        if data is None:
            problems.append(f"{e['local']} is in the manifest but not in the folder")
        elif len(data) != e["size"] or sha(data) != e["sha256"]:
            problems.append(f"{e['local']} differs from its manifest record ({len(data)} bytes, "
                            f"manifest {e['size']})")
    return problems


def leftovers(work: Path) -> list:
    """Temporary files of ours that a finished run must not leave: beside
    download targets, in the backup's scratch folder, in TMPDIR."""
    backup = work / "backup"
    keep = {backup / MANIFEST, backup / ".hostlink-partial"}
    found = []
    for top in (work / "local", backup):
        for root, dirs, files in os.walk(top):
            for name in dirs + files:
                p = Path(root) / name
                if p.parent == backup / ".hostlink-partial" or (name.startswith(".hostlink-") and p not in keep):
                    found.append(str(p.relative_to(work)))
    return found + [f"tmp/{n}" for n in os.listdir(work / "tmp")]


def running_copies(program: Path, marker: str) -> list:
    """Processes of the program started by this soak (their environment holds
    the marker): others may run the same build at the same time."""
    real = os.path.realpath(program)
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{pid}/exe") == real and marker.encode() in Path(
                    f"/proc/{pid}/environ").read_bytes().split(b"\0"):
                pids.append(int(pid))
        except OSError:
            pass
    return pids


# ----------------------------------------------------------------- the rig


class Emulator:
    def __init__(self, program: Path, work: Path):
        self.program = program
        self.link = work / "device-port"
        self.flash = work / "flash"
        self.flash.mkdir(exist_ok=True)
        self.log = work / "emulator.log"
        self.proc = None
        self.log_offset = 0

    def start(self, faults):
        opts = [f"--fault={f}" for f in faults]
        with open(self.log, "a") as log:
            log.write(f"--- start {' '.join(opts)}\n")
            log.flush()
            self.proc = subprocess.Popen(
                [str(self.program), "--link", str(self.link), "--flash", str(self.flash), *opts],
                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], EMULATOR_READY_S)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("READY "):
            raise RuntimeError(f"hl-emulator did not start: {line!r} (see {self.log})")

    def mark(self, text: str):
        """A line in the emulator's log, to find an operation's part of it."""
        with open(self.log, "a") as log:
            log.write(f"--- {text}\n")

    def kill(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
            self.proc = None

    def restart(self, faults):
        self.kill()
        self.start(faults)

    def open_line(self) -> int:
        return os.open(self.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def new_notes(self) -> list:
        """The emulator's notes written since the last call."""
        with open(self.log, "rb") as f:
            f.seek(self.log_offset)
            text = f.read()
            self.log_offset += len(text)
        return text.decode(errors="replace").splitlines()


def fault_notes(notes: list) -> list:
    return [line for line in notes if "(fault)" in line]


def linked(notes: list) -> bool:
    return any(line.endswith(" linked") for line in notes)


# ------------------------------------------------------------------ bounds


def allowance_s(ev: Event) -> float:
    """How much longer an event may make a call: one wait for what it lost."""
    wait = max(TIMEOUT_S, BLOCK_LIMIT_S) + 1
    if ev.kind == "silence":
        return ev.seconds + wait
    if ev.kind == "unplug":
        return 1
    if ev.kind == "restart":
        return RESTART_S + wait
    return wait


def bound_s(op: Op, items: int, size: int, fired: list, device_faults: int) -> float:
    """The longest a run may take: connecting and ending, each item's exchanges,
    its bytes at the nominal line speed, and what its faults may add."""
    base = 2 * TIMEOUT_S + 2
    line = size * 133 / 128 / LINE_BYTES_PER_S
    # A lost hello answer is only given up at the hello limit (the hellos are
    # no silence); a run negotiates once.
    hello = HELLO_LIMIT_S if fired or device_faults else 0
    return base + items + line + hello + sum(allowance_s(e) for e in fired) + device_faults * (
        max(TIMEOUT_S, BLOCK_LIMIT_S) + 2)


# ------------------------------------------------------------------ the soak


@dataclass
class Finding:
    op: int
    kind: str
    what: str


class Soak:
    def __init__(self, build: Path, work: Path, seed: int):
        self.cli = build / "hostlink"
        self.work = work
        self.seed = seed
        for d in ("src", "local", "tmp", "runtime", "cwd"):
            (work / d).mkdir(exist_ok=True)
        (work / "runtime").chmod(0o700)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("HOSTLINK_", "ASAN_"))}
        self.env.update(TZ="UTC", TMPDIR=str(work / "tmp"), XDG_RUNTIME_DIR=str(work / "runtime"),
                        ASAN_OPTIONS="exitcode=99:detect_leaks=1", UBSAN_OPTIONS="print_stacktrace=1")
        self.emulator = Emulator(build / "tools" / "emulator" / "hl-emulator", work)
        self.emulator.start([])
        self.port = work / "port"
        self.relay = Relay(str(self.port), self.emulator.open_line, self._restart_mid_op)
        self.has_verify = {c: "--verify" in self.help_of(c) for c in ("get", "put")}
        self.outcomes = defaultdict(Counter)
        self.injected = Counter()
        self.restarts = Counter()
        self.longest = {}
        self.violations = []
        self.corruptions = []
        self.hangs = []
        self.previous_events = 0
        self.previous_hang = False
        self.previous_desc = ""
        self.unreachable_run = 0  # clean operations in a row that found no device
        self.lost_to_unreachable = 0

    def help_of(self, command: str) -> str:
        r = subprocess.run([str(self.cli), command, "--help"], capture_output=True, text=True,
                           env=self.env, timeout=30)
        return r.stdout

    def _restart_mid_op(self, faults):
        self.restarts["during an operation"] += 1
        self.emulator.restart(faults)

    def close(self):
        self.relay.close()
        self.emulator.kill()

    # ------------------------------------------------------------ one op

    def run(self, op: Op):
        if op.restart_faults is not None:
            self.relay.detach_device()
            self.emulator.restart(op.restart_faults)
            self.relay.device_reattached()
            self.restarts["between operations"] += 1
        if op.kind == "put":
            op.local.write_bytes(op.content)
            # Distinct times keep two contents from sharing a size and date,
            # which backup and restore rightly take for the same file.
            stamp = 1_600_000_000 + op.number * 10
            os.utime(op.local, (stamp, stamp))
        before = self.snapshot(op)
        self.emulator.mark(f"op {op.number}: {' '.join(op.args)}; plan: {describe(op.plan)}")
        self.emulator.new_notes()
        self.relay.drain_pc_input()
        self.relay.arm(op.plan)
        rc, out, err, seconds, killed, fired = self.execute(op, before)
        notes = self.emulator.new_notes()
        device_faults = fault_notes(notes)
        if self.relay.device_died:
            self.flag(op, "emulator died", "the emulator left on its own (see emulator.log)")
            self.emulator.restart([])
            self.relay.device_reattached()
        for ev in fired:
            self.injected[ev.kind] += 1
        if device_faults:
            self.injected["device fault"] += len(device_faults)
        outcome = "HANG" if killed else CHECK_EXITS.get(rc, f"exit {rc}")
        self.outcomes[op.kind][outcome] += 1
        if seconds > self.longest.get(op.kind, (0, 0))[0]:
            self.longest[op.kind] = (seconds, op.number)
        self.check(op, before, rc, err, killed, fired, device_faults, linked(notes))
        self.previous_events = len(fired) + len(device_faults)
        self.previous_desc = f"{op.kind}, {describe(fired)}" + (f", {len(device_faults)} device faults"
                                                               if device_faults else "")
        self.previous_hang = killed
        if op.local is not None and op.kind == "put":
            op.local.unlink()

    def snapshot(self, op: Op) -> dict:
        records, _ = read_manifest(self.work / "backup")
        return {"device": device_tree(self.emulator.flash),
                "local": read_or_none(op.local) if op.local is not None and op.kind == "get" else None,
                "manifest": records,
                "backup": {d: read_or_none(self.work / "backup" / e["local"]) for d, e in records.items()
                           if e["type"] == "file"}}

    def execute(self, op: Op, before: dict):
        cmd = [str(self.cli), "--port", str(self.port), "--timeout", str(TIMEOUT_S), *op.args]
        items, size = self.extent(op, before)
        start = time.monotonic()
        proc = subprocess.Popen(cmd, env=self.env, cwd=self.work / "cwd", stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                errors="replace")
        killed = False
        while True:
            try:
                out, err = proc.communicate(timeout=0.2)
                break
            except subprocess.TimeoutExpired:
                # A device fault is only seen in the log afterwards: each armed one is given its time.
                limit = bound_s(op, items, size, self.relay.fired_so_far(),
                                len(self.emulator_faults_armed())) + MARGIN_S
                if time.monotonic() - start > limit:
                    proc.send_signal(signal.SIGKILL)
                    out, err = proc.communicate()
                    killed = True
                    break
        seconds = time.monotonic() - start
        fired = self.relay.disarm()
        if killed:
            print(f"soak: op {op.number} ({op.kind}): HANG after {seconds:.1f} s", flush=True)
            self.hangs.append(Finding(op.number, op.kind, f"still running after {seconds:.1f} s "
                                      f"(bound {limit - MARGIN_S:.1f} s + {MARGIN_S} s); faults: "
                                      f"{describe(fired)}"))
        return proc.returncode, out, err, seconds, killed, fired

    def emulator_faults_armed(self) -> list:
        proc = self.emulator.proc  # the relay's thread may be restarting it
        return [a for a in (proc.args if proc else []) if a.startswith("--fault")]

    def extent(self, op: Op, before: dict):
        """(items, bytes) an operation may move, for its bound."""
        device_files = [v for v in before["device"].values() if v is not None]
        if op.kind == "put":
            return 1, len(op.content)
        if op.kind == "get":
            return 1, len(before["device"].get(op.device) or b"")
        if op.kind == "backup" or (op.kind == "verify" and "--content" in op.args):
            return len(before["device"]) + 1, sum(map(len, device_files))
        if op.kind == "restore":
            return len(before["manifest"]) + 1, sum(e.get("size", 0) for e in before["manifest"].values())
        if op.kind == "verify":
            return len(before["device"]) + 1, 0
        return 1, 0

    # ---------------------------------------------------------- checks

    def flag(self, op: Op, kind: str, what: str):
        self.violations.append(Finding(op.number, kind, what))
        print(f"soak: op {op.number} ({op.kind}): {kind}: {what}", flush=True)

    def corrupt(self, op: Op, what: str):
        """A wrong copy that no check of ours could catch: a violation with
        --verify, otherwise counted apart (the 8-bit sum lets some through)."""
        if op.verify:
            self.flag(op, "corruption despite --verify", what)
        else:
            self.corruptions.append(Finding(op.number, op.kind, what))

    def check(self, op, before, rc, err, killed, fired, device_faults, was_linked):
        if any(m in err for m in SANITIZER_MARKS):
            self.flag(op, "sanitizer report", err.strip().splitlines()[0][:200])
        no_backup = op.kind in ("restore", "verify") and not (self.work / "backup" / MANIFEST).exists()
        if not killed and rc not in CHECK_EXITS and not (rc == 2 and no_backup):
            self.flag(op, "unexpected exit code", f"exit {rc}: {err.strip()[:200]}")
        after_device = device_tree(self.emulator.flash)
        restarted = any(e.kind == "restart" for e in fired)
        getattr(self, f"check_{op.kind}")(op, before, after_device, rc, restarted)
        self.check_backup_folder(op, killed)
        self.check_clean_failure(op, rc, killed, fired, device_faults, was_linked, err)
        for p in running_copies(self.cli, f"XDG_RUNTIME_DIR={self.env['XDG_RUNTIME_DIR']}"):
            self.flag(op, "process left", f"hostlink pid {p} still running")
            os.kill(p, signal.SIGKILL)
        left = leftovers(self.work)
        if left and not killed:  # a killed run cannot clean up; the hang is its finding
            self.flag(op, "temporary file left", ", ".join(left))
        self.remove_leftovers(left)


    def check_clean_failure(self, op, rc, killed, fired, device_faults, was_linked, err):
        """A run without a fault of its own that never got a link: the device
        was left unreachable by an earlier fault, or the link failed on its
        own. (Device faults set at a start act only on a link, so a run that
        never linked met none of them.)"""
        if killed or fired or device_faults or was_linked or rc not in (3, 4) or self.previous_hang:
            self.unreachable_run = 0
            return
        self.unreachable_run += 1
        if self.unreachable_run > 1:  # the same stuck device as the operation before
            self.lost_to_unreachable += 1
            if self.unreachable_run >= RECOVER_AFTER:
                self.recover_device()
            return
        if self.previous_events:
            self.flag(op, "unreachable after an earlier fault", f"exit {rc}: {err.strip()[:160]} "
                      f"(op {op.number - 1} before it met: {self.previous_desc})")
        else:
            self.flag(op, "link failed without a fault", f"exit {rc}: {err.strip()[:200]}")

    def recover_device(self):
        """Restarts a device that stays unreachable, so that the rest of the run
        goes on testing; not drawn from the seed, so a replay does the same."""
        self.relay.detach_device()
        self.emulator.restart([])
        self.relay.device_reattached()
        self.restarts["to recover an unreachable device"] += 1
        self.unreachable_run = 0

    def check_untouched(self, op, before, after, allowed=()):
        """Only the operation's own paths (and the folders above) may change."""
        changed = sorted(p for p in set(before) | set(after)
                         if p not in allowed and before.get(p, "absent") != after.get(p, "absent"))
        if changed:
            self.corrupt(op, f"device paths changed that the operation does not name: {', '.join(changed)}")

    def check_get(self, op, before, after, rc, restarted):
        self.check_untouched(op, before["device"], after)
        now = read_or_none(op.local)
        device = before["device"].get(op.device)
        if rc == 0:
            if device is None:
                self.flag(op, "get succeeded without a file", f"{op.device} is no file on the device")
            elif now != device:
                self.corrupt(op, f"get {op.device}: local copy ({size_of(now)}) differs from the "
                                 f"device's {len(device)} bytes")
        elif now != before["local"]:
            self.flag(op, "failed get changed the local file",
                      f"{op.local.name}: was {size_of(before['local'])}, now {size_of(now)}")

    def check_put(self, op, before, after, rc, restarted):
        self.check_untouched(op, before["device"], after, allowed={op.device})
        now, earlier = after.get(op.device), before["device"].get(op.device)
        if rc == 0:
            if now is None:
                self.flag(op, "put succeeded without a file", f"{op.device} is not on the device")
            elif now != op.content:
                self.put_mismatch(op, now, restarted, "put succeeded")
        elif now not in (None, earlier, op.content):
            self.put_mismatch(op, now, restarted, f"put failed (exit {rc})")

    def put_mismatch(self, op, now, restarted, how):
        what = f"{how}: device {op.device} holds {size_of(now)}, sent {len(op.content)}"
        if now is not None and len(now) == len(op.content):
            self.corrupt(op, what + ", same size, other bytes")
        elif restarted and now is not None and op.content.startswith(now):
            pass  # the emulator was killed while writing the file: its loss, not the link's
        else:
            self.flag(op, "partial file under the target name", what)

    def check_rm(self, op, before, after, rc, restarted):
        self.check_untouched(op, before["device"], after, allowed={op.device})
        if op.device in after and (rc == 0 or after[op.device] != before["device"].get(op.device)):
            self.flag(op, "rm", f"{op.device} is still there after rm (exit {rc}), or changed")

    def check_mkdir(self, op, before, after, rc, restarted):
        self.check_untouched(op, before["device"], after, allowed={op.device})
        if rc == 0 and (op.device not in after or after[op.device] is not None):
            self.flag(op, "mkdir", f"mkdir {op.device} succeeded but there is no such folder")

    def check_rmdir(self, op, before, after, rc, restarted):
        self.check_untouched(op, before["device"], after, allowed={op.device})
        if rc == 0 and op.device in after:
            self.flag(op, "rmdir", f"rmdir {op.device} succeeded but the folder is still there")

    def check_verify(self, op, before, after, rc, restarted):
        self.check_untouched(op, before["device"], after)
        self.check_backup_unchanged(op, before)

    def check_backup_unchanged(self, op, before):
        records, _ = read_manifest(self.work / "backup")
        if records != before["manifest"]:
            self.flag(op, f"{op.kind} changed the manifest", "the backup's manifest is not what it was")

    def check_backup(self, op, before, after, rc, restarted):
        self.check_untouched(op, before["device"], after)
        records, problem = read_manifest(self.work / "backup")
        if rc != 0 or problem:
            return  # the folder's consistency is checked after every operation
        for path, data in after.items():
            rec = records.get(path)
            if data is None:
                continue
            if rec is None or rec.get("kept"):
                self.flag(op, "backup misses a file", f"{path} is on the device but not in the manifest")
            elif rec["size"] != len(data):
                self.flag(op, "backup records a wrong size", f"{path}: {rec['size']} in the manifest, "
                                                             f"{len(data)} on the device")
            elif rec["sha256"] != sha(data) and before["manifest"].get(path) != rec:
                self.corrupt(op, f"backup of {path}: stored bytes differ from the device's")
        for path, rec in records.items():
            if path not in after and not rec.get("kept"):
                self.flag(op, "backup lists a gone file", f"{path} is gone from the device, manifest not kept")

    def check_restore(self, op, before, after, rc, restarted):
        self.check_backup_unchanged(op, before)
        records = before["manifest"]
        sent = {p for p, e in records.items() if not e.get("kept")}
        self.check_untouched(op, before["device"], after, allowed=sent | self.parents(sent))
        for path in sorted(sent):
            rec, now, earlier = records[path], after.get(path), before["device"].get(path)
            if rec["type"] != "file":
                continue  # whether an empty folder comes back is not promised
            stored = before["backup"].get(path)
            if stored is None or sha(stored) != rec["sha256"]:
                continue  # a damaged copy is not sent
            if rc == 0 and now != stored and not (now == earlier and self.same_stamp(path, rec, earlier)):
                if now is not None and len(now) == len(stored):
                    self.corrupt(op, f"restore of {path}: device bytes differ from the backup's")
                else:
                    self.flag(op, "restore left a file unlike the backup",
                              f"{path}: device {size_of(now)}, backup {len(stored)}")
            elif rc != 0 and now not in (None, earlier, stored):
                what = f"restore failed (exit {rc}): {path} holds {size_of(now)}, backup {len(stored)}"
                if len(now) == len(stored):
                    self.corrupt(op, what)
                elif not (restarted and stored.startswith(now)):
                    self.flag(op, "partial file under the target name", what)

    def same_stamp(self, path, rec, earlier):
        """Whether restore could take the device's file for the backup's: same
        size and a date within the device's 2 seconds."""
        if earlier is None or len(earlier) != rec["size"]:
            return False
        date, tod = device_dos_stamp(self.emulator.flash, path)
        return abs(dos_seconds(date, tod) - dos_seconds(rec["dos_date"], rec["dos_time"])) <= 2

    @staticmethod
    def parents(paths):
        return {str(Path(p).parent) for p in paths if str(Path(p).parent) != "."}

    def check_backup_folder(self, op, killed):
        backup = self.work / "backup"
        records, problem = read_manifest(backup)
        problems = ([problem] if problem else []) + backup_problems(backup, records)
        if not problems:
            return
        if not killed:
            self.flag(op, "backup folder unlike its manifest", "; ".join(problems))
        # Start again so that one fault is not reported after every operation.
        shutil.rmtree(backup)

    def remove_leftovers(self, left):
        for rel in left:
            p = self.work / rel
            if p.is_dir():
                shutil.rmtree(p, ignore_errors=True)
            elif p.exists():
                p.unlink()


def size_of(data) -> str:
    return "no file" if data is None else f"{len(data)} bytes"


def describe(events) -> str:
    return ", ".join(e.kind + (f" {e.seconds:.1f}s" if e.seconds else "") + (
        f" faults={e.faults}" if e.faults else "") for e in events) or "none"


# ------------------------------------------------------------------ report


def report(soak: Soak, ops_done: int, seconds: float, build: Path) -> int:
    print(f"soak: seed {soak.seed}, {ops_done} operations in {seconds:.0f} s, build {build}"
          f" (--verify: get {'yes' if soak.has_verify['get'] else 'no'},"
          f" put {'yes' if soak.has_verify['put'] else 'no'})")
    print("operations:")
    for kind in OP_WEIGHTS:
        if soak.outcomes[kind]:
            parts = ", ".join(f"{k} {v}" for k, v in sorted(soak.outcomes[kind].items()))
            longest, number = soak.longest[kind]
            print(f"  {kind:8} {sum(soak.outcomes[kind].values()):5}  ({parts}); longest {longest:.1f} s (op {number})")
    print("faults injected: " + (", ".join(f"{k} {v}" for k, v in sorted(soak.injected.items())) or "none"))
    print(f"unplugs: {soak.injected['unplug']}; device restarts: "
          f"{soak.restarts['during an operation']} during an operation, {soak.restarts['between operations']} between, "
          f"{soak.restarts['to recover an unreachable device']} to recover an unreachable device "
          f"({soak.lost_to_unreachable} more operations found it unreachable)")
    print(f"silent corruptions without --verify: {len(soak.corruptions)}")
    for f in soak.corruptions:
        print(f"  op {f.op} ({f.kind}): {f.what}")
    print(f"hangs: {len(soak.hangs)}")
    for f in soak.hangs:
        print(f"  HANG seed {soak.seed} op {f.op} ({f.kind}): {f.what}; replay: scripts/soak --seed {soak.seed} --ops {f.op}")
    print(f"violations: {len(soak.violations)}")
    shown = Counter()
    for f in soak.violations:
        shown[f.kind] += 1
        if shown[f.kind] <= SHOWN_PER_KIND:
            print(f"  VIOLATION seed {soak.seed} op {f.op}: {f.kind}: {f.what}; replay: scripts/soak --seed {soak.seed} --ops {f.op}")
        elif shown[f.kind] == SHOWN_PER_KIND + 1:
            print(f"  ... more of '{f.kind}' below, counted")
    kinds = Counter(f.kind for f in soak.violations)
    if kinds:
        print("violations by kind: " + ", ".join(f"{k} {v}" for k, v in kinds.most_common()))
    return 1 if soak.violations or soak.hangs else 0


def main() -> int:
    ap = argparse.ArgumentParser(prog="scripts/soak", description=__doc__.splitlines()[0])
    ap.add_argument("minutes", nargs="?", type=float, default=15.0)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--ops", type=int, help="run this many operations (no time limit)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--quick", action="store_true", help=f"the first {QUICK_OPS} operations of seed {QUICK_SEED} (about 80 s)")
    ap.add_argument("--build", type=Path, required=True)
    a = ap.parse_args()
    seed = QUICK_SEED if a.quick and a.seed is None else a.seed
    if seed is None:
        seed = random.SystemRandom().randint(1, 10**6)
    limit_s = a.minutes * 60
    ops = QUICK_OPS if a.quick and a.ops is None else a.ops
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    os.environ["TZ"] = "UTC"
    time.tzset()
    work = Path(tempfile.mkdtemp(prefix="hl-soak-"))
    print(f"soak: seed {seed}, work folder {work}", flush=True)
    soak = Soak(a.build.resolve(), work, seed)
    start = time.monotonic()
    number = 0
    try:
        while (ops is None and time.monotonic() - start < limit_s) or (ops is not None and number < ops):
            number += 1
            soak.run(draw_op(seed, number, work, soak.has_verify))
    except KeyboardInterrupt:
        print("soak: interrupted", flush=True)
    finally:
        soak.close()
    rc = report(soak, number, time.monotonic() - start, a.build)
    if a.keep or rc:
        print(f"soak: work folder kept: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
