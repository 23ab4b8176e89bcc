"""A serial line between the command line and the emulator, with faults.

The PC side is a pty of our own (its slave reached through a symbolic link);
the device side is the emulator's pty. A thread copies bytes both ways and,
when armed with a plan, injects its events at given byte counts: line noise,
silences, unplugs (our pty closed: the command sees a hang-up, then a new pty
under the same link) and device restarts (done by a callback)."""
import errno
import os
import select
import threading
import time
import tty
from dataclasses import dataclass, field

# Device bytes that pile up for a PC that is not reading are dropped past this.
MAX_PENDING = 256 * 1024
READ_CHUNK = 4096
POLL_S = 0.05


@dataclass
class Event:
    at_byte: int  # counted over both directions since the plan was armed
    kind: str  # flip, drop, insert, burst, silence, unplug, restart
    value: bytes = b""  # flip: the xor mask; insert and burst: the bytes
    seconds: float = 0.0  # silence: how long; unplug: until the new pty
    keep: bool = True  # silence: deliver what was held (else the line lost it)
    faults: list = field(default_factory=list)  # restart: emulator faults


def _set_nonblocking(fd):
    os.set_blocking(fd, False)


class Relay:
    def __init__(self, pc_link, open_device, restart_device):
        self.pc_link = pc_link
        self._open_device = open_device  # () -> fd of the device's pty
        self._restart_device = restart_device  # (faults) -> None
        self._lock = threading.Lock()
        self._wake_r, self._wake_w = os.pipe()
        self._stop = False
        self.pc = None  # master of our pty
        self.pc_slave = None  # kept open so the master never sees the PC leave
        self.dev = None
        self.to_pc = bytearray()
        self.to_dev = bytearray()
        self.hold_until = 0.0
        self.hold_keep = True
        self.replug_at = 0.0
        self.plan = []
        self.count = 0
        self.fired = []  # events of the armed plan that took effect
        self.device_died = False  # the emulator went away without being told to
        self.restarting = False
        self._plug()
        self._attach_device()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    # ------------------------------------------------------------ control

    def arm(self, plan):
        with self._lock:
            self.plan = sorted(plan, key=lambda e: e.at_byte)
            self.count = 0
            self.fired = []

    def disarm(self):
        """Ends the plan; returns the events that fired. Waits for an unplug or
        restart under way to finish, so the next operation finds a line."""
        while True:
            with self._lock:
                self.plan = []
                if not self.replug_at and not self.restarting:
                    self.hold_until = 0.0
                    return list(self.fired)
            time.sleep(POLL_S)

    def fired_so_far(self):
        with self._lock:
            return list(self.fired)

    def drain_pc_input(self):
        """Drops what reached the PC side while no command read it (hellos)."""
        with self._lock:
            fd = self.pc_slave
            if fd is None:
                return
            try:
                while os.read(fd, READ_CHUNK):
                    pass
            except BlockingIOError:
                pass

    def device_reattached(self):
        with self._lock:
            self._attach_device()

    def detach_device(self):
        with self._lock:
            self._close_device()

    def close(self):
        self._stop = True
        os.write(self._wake_w, b"x")
        self._thread.join(timeout=5)
        self._unplug()
        self._close_device()

    # --------------------------------------------------------------- ptys

    def _plug(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        _set_nonblocking(master)
        _set_nonblocking(slave)
        temp = self.pc_link + ".new"
        if os.path.lexists(temp):
            os.unlink(temp)
        os.symlink(os.ttyname(slave), temp)
        os.replace(temp, self.pc_link)
        self.pc, self.pc_slave = master, slave

    def _unplug(self):
        for fd in (self.pc, self.pc_slave):
            if fd is not None:
                os.close(fd)
        self.pc = self.pc_slave = None
        self.to_pc.clear()

    def _attach_device(self):
        self._close_device()
        self.dev = self._open_device()
        _set_nonblocking(self.dev)
        self.device_died = False

    def _discard_pc_input(self):
        try:
            while self.pc is not None and os.read(self.pc, READ_CHUNK):
                pass
        except (BlockingIOError, OSError):
            pass

    def _close_device(self):
        if self.dev is not None:
            os.close(self.dev)
        self.dev = None
        self.to_dev.clear()

    # ---------------------------------------------------------- the copy

    def _loop(self):
        while not self._stop:
            with self._lock:
                rl, wl = self._waits()
            r, w, _ = select.select(rl, wl, [], POLL_S)
            if self._wake_r in r:
                os.read(self._wake_r, 64)
            restart = None
            with self._lock:
                now = time.monotonic()
                if self.replug_at and now >= self.replug_at:
                    self.replug_at = 0.0
                    self._plug()
                if self.hold_until and now >= self.hold_until:
                    self.hold_until = 0.0
                for fd in r:
                    if fd == self.pc or fd == self.dev:
                        restart = self._read(fd) or restart
                for fd in w:
                    if fd == self.pc or fd == self.dev:
                        self._write(fd)
                if restart is not None:
                    self.restarting = True
            if restart is not None:
                self._restart(restart)

    def _waits(self):
        rl = [self._wake_r] + [fd for fd in (self.pc, self.dev) if fd is not None]
        wl = []
        if not self.hold_until:
            if self.to_pc and self.pc is not None:
                wl.append(self.pc)
            if self.to_dev and self.dev is not None:
                wl.append(self.dev)
        return rl, wl

    def _read(self, fd):
        try:
            data = os.read(fd, READ_CHUNK)
        except BlockingIOError:
            return None
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            data = b""
        if not data:
            if fd == self.dev:  # the emulator left on its own
                self._close_device()
                self.device_died = True
            return None
        from_pc = fd == self.pc
        data, restart = self._inject(bytearray(data))
        if self.hold_until and not self.hold_keep:
            return restart
        if from_pc:
            if self.dev is not None:
                self.to_dev += data
        elif self.pc is not None:
            self.to_pc += data
            del self.to_pc[:-MAX_PENDING]
        return restart

    def _write(self, fd):
        buf = self.to_pc if fd == self.pc else self.to_dev
        try:
            n = os.write(fd, bytes(buf))
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            n = len(buf)
        del buf[:n]

    def _inject(self, data):
        """Applies the plan's events that fall within this chunk."""
        start = self.count
        self.count += len(data)
        restart = None
        while self.plan and self.plan[0].at_byte < self.count:
            ev = self.plan.pop(0)
            at = max(0, min(len(data), ev.at_byte - start))
            if ev.kind == "flip" and at < len(data):
                data[at] ^= ev.value[0]
            elif ev.kind == "drop" and at < len(data):
                del data[at]
            elif ev.kind == "insert":
                data[at:at] = ev.value
            elif ev.kind == "burst":
                data[at : at + len(ev.value)] = ev.value
            elif ev.kind == "silence":
                self.hold_until = time.monotonic() + ev.seconds
                self.hold_keep = ev.keep
            elif ev.kind == "unplug" and self.pc is not None:
                self._unplug()
                self.replug_at = time.monotonic() + ev.seconds
                data = bytearray()
            elif ev.kind == "restart":
                restart = ev
                data = bytearray()
            else:
                continue
            self.fired.append(ev)
        return data, restart

    def _restart(self, ev):
        with self._lock:
            self._close_device()
        try:
            self._restart_device(ev.faults)
            with self._lock:
                self._attach_device()
                self._discard_pc_input()  # sent while the device was gone
        finally:
            with self._lock:
                self.restarting = False
