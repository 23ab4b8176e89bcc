"""The Wine set-up carries everything the link library does on a COM port:
modem-control lines through the shim's wirings, writes across transmit
purges, an event-driven read and the wake-up of a pending wait."""
import re

import pytest

MS_CTS, MS_DSR = 0x10, 0x20

# Modem status after each step, starting from RTS and DTR on.
STEPS = ("initial", "after_CLRRTS", "after_SETRTS", "after_CLRDTR", "after_SETDTR")
WIRINGS = {
    "handshake": (MS_CTS | MS_DSR, MS_DSR, MS_CTS | MS_DSR, MS_CTS, MS_CTS | MS_DSR),
    "level": (MS_CTS, 0, MS_CTS, MS_CTS, MS_CTS),
    "pulse": (0, 0, 0, 0, 0),
    "unknown": (MS_DSR,) * 5,
}


def statuses(stdout):
    return {k: int(v, 16) for k, v in re.findall(r"^status_(\w+)=0x([0-9a-f]+)$", stdout, re.M)}


def fields(stdout):
    return dict(re.findall(r"^(\w+)=(.*)$", stdout, re.M))


@pytest.mark.parametrize("wiring, expected", WIRINGS.items(), ids=list(WIRINGS))
def test_wirings(wine, serial_smoke, wiring, expected):
    with wine.pty_peer(com=1):
        r = wine.run_win(serial_smoke, ["COM1", "lines"], wiring=wiring, timeout=30)
    assert r.returncode == 0, r
    assert statuses(r.stdout) == dict(zip(STEPS, expected)), r


def test_per_port_wiring(wine, serial_smoke):
    with wine.pty_peer(com=3):
        r = wine.run_win(serial_smoke, ["COM3", "lines"], wiring="pulse", wirings={3: "level"}, timeout=30)
    assert r.returncode == 0, r
    assert statuses(r.stdout)["after_SETRTS"] == MS_CTS, r


def test_port_without_device(wine, serial_smoke):
    wine.link_com(2, None)
    r = wine.run_win(serial_smoke, ["COM2", "lines"], timeout=30)
    assert r.returncode == 200, r
    assert "FAIL CreateFileA COM2" in r.stdout


def test_full_exchange(wine, serial_smoke):
    with wine.pty_peer(com=1) as peer:
        proc = wine.start_win(serial_smoke, ["COM1", "full"], wiring="handshake")
        proc.expect(r"^tx=done", timeout=30)
        # Both writes arrive although the transmit queue was purged between them.
        assert peer.read_until(b"\n", timeout=5) == b"abcdef\n"
        proc.expect(r"^rx_wait=pending", timeout=10)
        peer.write(b"xyz")
        r = proc.wait(timeout=30)
    assert r.returncode == 0, r
    f = fields(r.stdout)
    assert f["rx_mask"] == "0x1", r
    assert f["rx_inque"] in ("1", "2", "3"), r
    assert f["rx_data"] == "xyz", r
    assert f["wake"] == "signalled", r

    # The shim saw the line changes of this process only, in order, and
    # the rate the program set before it moved the lines.
    events = wine.shim_events(pid=r.pid)
    assert events[0]["why"] == "init"
    levels = [(e["RTS"], e["DTR"]) for e in events if e["why"] != "baud"]
    assert levels == [(1, 1), (0, 1), (1, 1), (1, 0), (1, 1), (1, 0), (0, 0)]
    assert {e["BAUD"] for e in events[1:]} == {9600}
