"""How an exchange ends when something outside it intervenes, under Wine.

    test_link_endings.py HL_LINK_CLIENT_EXE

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
import sys
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE / "client"), str(HERE / "harness")]
import linkclient  # noqa: E402
import winetest  # noqa: E402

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


def dialog_gone_from_outside(s, client, failures) -> None:
    for i, e in enumerate(ENDINGS):
        with s.emulator(com=1, fault=[e.fault], wire_log=s.artefacts / f"ending{i}.wire.log") as emu:
            calls = client.run(*e.tokens, timeout=60)
            got = [(c.name, c.ret, c.err) for c in calls]
            failures.check(got == e.expected, f"{e.what}: calls {got}, expected {e.expected}")
            failures.check(RESET not in linkclient.pc_bytes(emu.wire_log),
                           f"{e.what}: the port stayed open, the u_reset request went out")


def cancel_with_disabled_button(s, client, failures) -> None:
    with s.emulator(com=1, fault=["silent"]):
        proc = client.start("mode=10", "nego")
        dialog = s.wait_window(cls="#32770", timeout=20)
        started = time.monotonic()
        s.command(dialog, IDCANCEL)
        calls = client.finish(proc, timeout=30)
        waited = time.monotonic() - started
    got = [(c.name, c.ret, c.err) for c in calls]
    failures.check(got == [("u_nego", -1, -3)], f"IDCANCEL in mode 10: calls {got}, expected u_nego -1 -3")
    failures.check(waited < 5, f"IDCANCEL in mode 10: the call ended {waited:.1f} s after it")


def mutex_name_taken(s, client, failures) -> None:
    calls = client.run("squat:MUTEX_OBJECT", "mode=1", "reset", timeout=30)
    got = [(c.name, c.ret, c.err) for c in calls]
    failures.check(got == [("u_reset", -1, -6)], f"mutex name taken: calls {got}, expected u_reset -1 -6")


def nested_call_keeps_the_owner(s, client, failures) -> None:
    with s.emulator(com=1, fault=["silent@7"]):
        proc = client.start("nego", "owner=meddler:300", "mode=2", "nego")
        result = proc.wait(60)
    calls = linkclient.parse_calls(result.stdout)
    got = [(c.name, c.ret, c.err) for c in calls]
    failures.check(got[:2] == [("u_nego", 0, 0), ("u_reset", -1, -6)] and len(got) == 3,
                   f"nested call: calls {got}, expected u_nego 0 0, the nested u_reset -1 -6, u_nego")
    owners = re.findall(r"^DIALOG owner=(\w+)", result.stdout, re.M)
    failures.check(owners == ["meddler", "meddler"],
                   f"nested call: owners of the probe's and the negotiation's dialogs {owners}, "
                   "expected the caller's (meddler) twice")


def main() -> int:
    failures = linkclient.Failures()
    with winetest.Session(name="link_endings", display=True) as s:
        client = linkclient.LinkClient(s, Path(sys.argv[1]))
        for case in (mutex_name_taken, cancel_with_disabled_button, dialog_gone_from_outside,
                     nested_call_keeps_the_owner):
            print(f"--- {case.__name__}", flush=True)
            case(s, client, failures)
    return failures.verdict()


if __name__ == "__main__":
    sys.exit(main())
