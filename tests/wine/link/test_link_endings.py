"""How an exchange ends when something outside it intervenes, under Wine.

- The progress dialog goes away without the exchange ending it (its owner
  window is destroyed, or WM_QUIT reaches the modal loop) while a negotiation
  or an end command waits for the device: the call fails with -1 and the port
  is closed as after any other failed negotiation or end, so a u_reset that
  follows fails at once and puts nothing on the line.
- WM_COMMAND IDCANCEL (Escape, the close box) reaches the minimised dialog of
  DisplayMode 10, whose Cancel button is disabled: the negotiation is
  cancelled at once with -3 instead of running into its 10 s time-out.
- The name of the busy guard's mutex is taken by an event: the guard cannot
  run, so the call is refused as busy (-6) instead of going on unguarded.
- u_nego on an open port whose version probe fails: a call nested in the
  probe's dialog (from the owner window's timer) names another owner and is
  refused as busy; the negotiation's own dialog that follows still has the
  caller's owner.
"""
import re
import time
from dataclasses import dataclass

import pytest

import linkclient

RESET = linkclient.packet(6)
IDCANCEL = 2
# The dialog goes away this long after the call has started, well inside the
# call's own 10 s time-out.
INTERVENE_MS = 1500


@dataclass
class Ending:
    what: str
    fault: str       # the emulator's fault: what keeps the call waiting
    tokens: list     # client tokens; the last call is the probe u_reset
    expected: list   # (export, ret, err) of every call


ENDINGS = [
    Ending("negotiation, owner destroyed", "silent",
           [f"owner=doomed:{INTERVENE_MS}", "mode=10", "nego", "owner=none", "mode=1", "reset"],
           [("u_nego", -1, -1), ("u_reset", -1, -1)]),
    Ending("end command, owner destroyed", "silent@0",
           ["nego", f"owner=doomed:{INTERVENE_MS}", "mode=10", "end", "owner=none", "mode=1", "reset"],
           [("u_nego", 0, 0), ("u_end", -1, -1), ("u_reset", -1, -1)]),
    Ending("end command, WM_QUIT", "silent@0",
           ["nego", f"quit-in:{INTERVENE_MS}", "mode=10", "end", "mode=1", "reset"],
           [("u_nego", 0, 0), ("u_end", -1, -1), ("u_reset", -1, -1)]),
]


@pytest.mark.parametrize("e", ENDINGS, ids=[e.what for e in ENDINGS])
def test_dialog_gone_from_outside(wine, emulator, client, e):
    with emulator(com=1, fault=[e.fault], wire_log=wine.artefacts / "ending.wire.log") as emu:
        calls = client.run(*e.tokens, timeout=60)
        got = [(c.name, c.ret, c.err) for c in calls]
        assert got == e.expected, f"{e.what}: calls {got}, expected {e.expected}"
        assert RESET not in linkclient.pc_bytes(emu.wire_log), (
            f"{e.what}: the port stayed open, the u_reset request went out")


def test_cancel_with_disabled_button(wine, emulator, client):
    with emulator(com=1, fault=["silent"]):
        proc = client.start("mode=10", "nego")
        dialog = wine.wait_window(cls="#32770", timeout=20)
        started = time.monotonic()
        wine.command(dialog, IDCANCEL)
        calls = client.finish(proc, timeout=30)
        waited = time.monotonic() - started
    got = [(c.name, c.ret, c.err) for c in calls]
    assert got == [("u_nego", -1, -3)], f"IDCANCEL in mode 10: calls {got}, expected u_nego -1 -3"
    assert waited < 5, f"IDCANCEL in mode 10: the call ended {waited:.1f} s after it"


def test_mutex_name_taken(wine, client):
    calls = client.run("squat:MUTEX_OBJECT", "mode=1", "reset", timeout=30)
    got = [(c.name, c.ret, c.err) for c in calls]
    assert got == [("u_reset", -1, -6)], f"mutex name taken: calls {got}, expected u_reset -1 -6"


def test_nested_call_keeps_the_owner(emulator, client):
    with emulator(com=1, fault=["silent@7"]):
        proc = client.start("nego", "owner=meddler:300", "mode=2", "nego")
        result = proc.wait(60)
    calls = linkclient.parse_calls(result.stdout)
    got = [(c.name, c.ret, c.err) for c in calls]
    assert got[:2] == [("u_nego", 0, 0), ("u_reset", -1, -6)] and len(got) == 3, (
        f"nested call: calls {got}, expected u_nego 0 0, the nested u_reset -1 -6, u_nego")
    owners = re.findall(r"^DIALOG owner=(\w+)", result.stdout, re.M)
    assert owners == ["meddler", "meddler"], (
        f"nested call: owners of the probe's and the negotiation's dialogs {owners}, "
                   "expected the caller's (meddler) twice")
