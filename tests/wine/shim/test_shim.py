#!/usr/bin/env python3
"""Checks the serial-line shim without Wine: a child Python process runs with
the shim preloaded and drives a pty's modem-control lines through the same
ioctls Wine uses. Usage: test_shim.py <path of libhl_serial_shim.so>"""
import json
import os
import pty
import subprocess
import sys
import tempfile
import tty
import unittest

SHIM = None

CHILD = r"""
import fcntl, json, os, pty, select, struct, sys, termios, tty

def get(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0)))[0]

def put(fd, req, bits):
    fcntl.ioctl(fd, req, struct.pack("i", bits))

def lines(fd):
    b = get(fd)
    names = (("RTS", termios.TIOCM_RTS), ("DTR", termios.TIOCM_DTR), ("CTS", termios.TIOCM_CTS),
             ("DSR", termios.TIOCM_DSR), ("RI", termios.TIOCM_RNG), ("DCD", termios.TIOCM_CAR))
    return {n: int(bool(b & m)) for n, m in names}

master, slave = int(sys.argv[1]), int(sys.argv[2])
try:
    initial = lines(slave)
except OSError:
    print(json.dumps({"emulated": False}))
    sys.exit(0)
out = {"emulated": True, "pty": os.ttyname(slave), "initial": initial, "states": []}
# Every output combination, driven with the three kinds of set ioctl.
for rts, dtr in ((0, 0), (1, 0), (0, 1), (1, 1)):
    put(slave, termios.TIOCMBIC, termios.TIOCM_RTS | termios.TIOCM_DTR)
    put(slave, termios.TIOCMBIS, (termios.TIOCM_RTS if rts else 0) | (termios.TIOCM_DTR if dtr else 0))
    a = lines(slave)
    put(slave, termios.TIOCMSET, (termios.TIOCM_RTS if rts else 0) | (termios.TIOCM_DTR if dtr else 0))
    assert lines(slave) == a
    out["states"].append(a)

# A transmit flush must not drop what the peer has not read yet; an input
# flush must drop what this side has not read.
os.write(slave, b"tx1")
termios.tcflush(slave, termios.TCOFLUSH)
fcntl.ioctl(slave, termios.TCFLSH, termios.TCOFLUSH)
os.write(master, b"rx1")
select.select([slave], [], [], 2)
termios.tcflush(slave, termios.TCIOFLUSH)
os.write(slave, b"tx2")
got = b""
while len(got) < 6 and select.select([master], [], [], 2)[0]:
    got += os.read(master, 100)
out["peer_got"] = got.decode()
os.set_blocking(slave, False)
try:
    out["left_for_slave"] = os.read(slave, 100).decode()
except BlockingIOError:
    out["left_for_slave"] = ""

# A new line rate is logged once; setting the same rate again is not.
attrs = termios.tcgetattr(slave)
attrs[4] = attrs[5] = termios.B19200
termios.tcsetattr(slave, termios.TCSANOW, attrs)
termios.tcsetattr(slave, termios.TCSANOW, attrs)

r, w = os.pipe()
try:
    get(r)
    out["pipe"] = "emulated"
except OSError:
    out["pipe"] = "passed through"
print(json.dumps(out))
"""


def run_child(env_extra, pty_env=None):
    """Runs CHILD on a fresh pty; pty_env maps the pty's number to more env."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    number = os.ttyname(slave).rsplit("/", 1)[1]
    if pty_env:
        env_extra = {**env_extra, **pty_env(number)}
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "lines.log")
        env = {k: v for k, v in os.environ.items() if not k.startswith("HL_SHIM_")}
        env.update({"LD_PRELOAD": SHIM, "HL_SHIM_LOG": log})
        env.update(env_extra)
        try:
            proc = subprocess.run([sys.executable, "-c", CHILD, str(master), str(slave)], env=env,
                                  pass_fds=(master, slave), capture_output=True, text=True, timeout=30)
        finally:
            os.close(master)
            os.close(slave)
        if proc.returncode != 0:
            raise AssertionError("child failed:\n" + proc.stderr)
        result = json.loads(proc.stdout)
        result["log"] = []
        if os.path.exists(log):
            with open(log) as f:
                result["log"] = [l.split() for l in f.read().splitlines()]
        return result


def inputs(state):
    return {k: state[k] for k in ("CTS", "DSR", "RI", "DCD")}


class WiringTest(unittest.TestCase):
    # wiring -> inputs for each (RTS, DTR) in (0,0), (1,0), (0,1), (1,1)
    CASES = {
        "handshake": [(0, 0, 0, 0), (1, 0, 0, 0), (0, 1, 0, 0), (1, 1, 0, 0)],
        "level": [(0, 0, 0, 0), (1, 0, 0, 0), (0, 0, 0, 0), (1, 0, 0, 0)],
        "pulse": [(0, 0, 0, 0)] * 4,
        "unknown": [(0, 1, 0, 0)] * 4,
        "cts=!rts,dsr=!dtr,ri=1,dcd=dtr": [(1, 1, 1, 0), (0, 1, 1, 0), (1, 0, 1, 1), (0, 0, 1, 1)],
    }

    def test_inputs_follow_the_wiring(self):
        for wiring, expected in self.CASES.items():
            with self.subTest(wiring=wiring):
                r = run_child({"HL_SHIM_WIRING": wiring})
                got = [tuple(inputs(s).values()) for s in r["states"]]
                self.assertEqual(got, expected)
                outs = [(s["RTS"], s["DTR"]) for s in r["states"]]
                self.assertEqual(outs, [(0, 0), (1, 0), (0, 1), (1, 1)])

    def test_per_pty_wiring_overrides_the_default(self):
        r = run_child({"HL_SHIM_WIRING": "pulse"}, lambda n: {f"HL_SHIM_WIRING_{n}": "handshake"})
        self.assertEqual(inputs(r["states"][3]), {"CTS": 1, "DSR": 1, "RI": 0, "DCD": 0})

    def test_pty_filter(self):
        other_master, other_slave = pty.openpty()
        try:
            listed = run_child({}, lambda n: {"HL_SHIM_PTY": f"{os.ttyname(other_slave)},/dev/pts/{n}"})
            unlisted = run_child({"HL_SHIM_PTY": os.ttyname(other_slave)})
        finally:
            os.close(other_master)
            os.close(other_slave)
        self.assertTrue(listed["emulated"])
        self.assertFalse(unlisted["emulated"])

    def test_initial_levels(self):
        for initial, expected in ((None, (1, 1)), ("rts=0,dtr=1", (0, 1)), ("rts=1,dtr=0", (1, 0))):
            with self.subTest(initial=initial):
                r = run_child({"HL_SHIM_WIRING": "handshake", **({"HL_SHIM_INITIAL": initial} if initial else {})})
                self.assertEqual((r["initial"]["RTS"], r["initial"]["DTR"]), expected)
                self.assertEqual((r["initial"]["CTS"], r["initial"]["DSR"]), expected)

    def test_log_has_init_and_only_real_changes(self):
        r = run_child({"HL_SHIM_WIRING": "handshake"})
        log = r["log"]
        self.assertEqual(log[0][-1], "why=init")
        self.assertIn(f"pty={r['pty']}", log[0])
        self.assertEqual([l[7] for l in log if l[-1] == "why=baud"], ["BAUD=19200"])
        levels = [(l[1], l[2]) for l in log if l[-1] != "why=baud"]
        # From RTS=1 DTR=1: clear both, then (1,0) (0,0)->(0,1) (0,0)->(1,1).
        self.assertEqual(levels, [("RTS=1", "DTR=1"), ("RTS=0", "DTR=0"), ("RTS=1", "DTR=0"),
                                  ("RTS=0", "DTR=0"), ("RTS=0", "DTR=1"), ("RTS=0", "DTR=0"),
                                  ("RTS=1", "DTR=1")])
        stamps = [float(l[0]) for l in log]
        self.assertEqual(stamps, sorted(stamps))

    def test_flushes(self):
        r = run_child({})
        self.assertEqual(r["peer_got"], "tx1tx2")
        self.assertEqual(r["left_for_slave"], "")

    def test_other_fds_pass_through(self):
        self.assertEqual(run_child({})["pipe"], "passed through")


if __name__ == "__main__":
    SHIM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
