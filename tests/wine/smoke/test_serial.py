#!/usr/bin/env python3
"""The Wine set-up carries everything the link library does on a COM port:
modem-control lines through the shim's wirings, writes across transmit
purges, an event-driven read and the wake-up of a pending wait.

Usage: test_serial.py <serial_smoke.exe> <native build dir>"""
import os
import re
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
import winetest  # noqa: E402

SMOKE = None
S = None  # one Session for all cases: Wine starts once

MS_CTS, MS_DSR = 0x10, 0x20


def statuses(stdout):
    return {k: int(v, 16) for k, v in re.findall(r"^status_(\w+)=0x([0-9a-f]+)$", stdout, re.M)}


def fields(stdout):
    return dict(re.findall(r"^(\w+)=(.*)$", stdout, re.M))


def setUpModule():
    global S
    S = winetest.Session("smoke-serial").__enter__()


def tearDownModule():
    S.close()


class LinesTest(unittest.TestCase):
    # Modem status after each step, starting from RTS and DTR on.
    STEPS = ("initial", "after_CLRRTS", "after_SETRTS", "after_CLRDTR", "after_SETDTR")
    CASES = {
        "handshake": (MS_CTS | MS_DSR, MS_DSR, MS_CTS | MS_DSR, MS_CTS, MS_CTS | MS_DSR),
        "level": (MS_CTS, 0, MS_CTS, MS_CTS, MS_CTS),
        "pulse": (0, 0, 0, 0, 0),
        "unknown": (MS_DSR,) * 5,
    }

    def test_wirings(self):
        with S.pty_peer(com=1):
            for wiring, expected in self.CASES.items():
                with self.subTest(wiring=wiring):
                    r = S.run_win(SMOKE, ["COM1", "lines"], wiring=wiring, timeout=30)
                    self.assertEqual(r.returncode, 0, r)
                    self.assertEqual(statuses(r.stdout), dict(zip(self.STEPS, expected)), r)

    def test_per_port_wiring(self):
        with S.pty_peer(com=3):
            r = S.run_win(SMOKE, ["COM3", "lines"], wiring="pulse", wirings={3: "level"}, timeout=30)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(statuses(r.stdout)["after_SETRTS"], MS_CTS, r)

    def test_port_without_device(self):
        S.link_com(2, None)
        r = S.run_win(SMOKE, ["COM2", "lines"], timeout=30)
        self.assertEqual(r.returncode, 200, r)
        self.assertIn("FAIL CreateFileA COM2", r.stdout)


class TrafficTest(unittest.TestCase):
    def test_full_exchange(self):
        with S.pty_peer(com=1) as peer:
            proc = S.start_win(SMOKE, ["COM1", "full"], wiring="handshake")
            proc.expect(r"^tx=done", timeout=30)
            # Both writes arrive although the transmit queue was purged between them.
            self.assertEqual(peer.read_until(b"\n", timeout=5), b"abcdef\n")
            proc.expect(r"^rx_wait=pending", timeout=10)
            peer.write(b"xyz")
            r = proc.wait(timeout=30)
        self.assertEqual(r.returncode, 0, r)
        f = fields(r.stdout)
        self.assertEqual(f["rx_mask"], "0x1", r)
        self.assertIn(f["rx_inque"], ("1", "2", "3"), r)
        self.assertEqual(f["rx_data"], "xyz", r)
        self.assertEqual(f["wake"], "signalled", r)

        # The shim saw the line changes of this process only, in order, and
        # the rate the program set before it moved the lines.
        events = S.shim_events(pid=r.pid)
        self.assertEqual(events[0]["why"], "init")
        levels = [(e["RTS"], e["DTR"]) for e in events if e["why"] != "baud"]
        self.assertEqual(levels, [(1, 1), (0, 1), (1, 1), (1, 0), (1, 1), (1, 0), (0, 0)])
        self.assertEqual({e["BAUD"] for e in events[1:]}, {9600})


if __name__ == "__main__":
    SMOKE = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1:
        os.environ["HOSTLINK_NATIVE_BUILD_DIR"] = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
