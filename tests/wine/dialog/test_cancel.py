"""Cancelling a long device operation from the progress dialog, end to end:
hostlink.dll under Wine in the Japanese locale, driven by hl_link_client,
against the device emulator on COM1, which acknowledges a format at once and
answers it only after a minute (fault delay:60000@4).

- modes -2 and -1: Cancel becomes usable about half a second after the
  request even though no time-out runs while the device works; pressing it
  (BM_CLICK on the button in one mode, WM_COMMAND IDCANCEL to the dialog in
  the other) shows the cancelling texts, puts CAN on the line and ends the
  call with -3 about 2 seconds later; the link stays up;
- mode 5: Cancel is never usable; the overall time-out ends the call with -5
  after 5 seconds, also with CAN on the line.

`wine_ui watch` follows the dialog and presses Cancel 300 ms after it became
usable.
"""
from dataclasses import dataclass
from pathlib import Path

import pytest

import dialog_watch as dlg
import linkclient
from dialog_watch import IDCANCEL, LOWER, PROGRESS, UPPER, sjis

pytestmark = pytest.mark.japanese

FORMATTING = sjis("ただ今，ﾌｫｰﾏｯﾄ中です．         ")
PLEASE_WAIT = sjis("しばらくお待ちください．．．．    ")
CANCELLING = sjis(" ただ今，中断処理中です．")
CAN = 0x18
PRESS_AFTER_MS = 300


@dataclass
class CancelCase:
    mode: int
    how: str         # "click": BM_CLICK to the button; "command": WM_COMMAND IDCANCEL to the dialog
    before: dict     # {control: (visible, text)} while the device works
    after: dict      # the same once Cancel was pressed


CASES = [
    CancelCase(-2, "click",
               before={UPPER: (True, FORMATTING), LOWER: (True, PLEASE_WAIT), PROGRESS: (False, None)},
               after={UPPER: (True, b"  "), LOWER: (True, CANCELLING), PROGRESS: (False, None)}),
    # The upper line is hidden behind the bar: only the lower one is seen.
    CancelCase(-1, "command",
               before={UPPER: (False, FORMATTING), LOWER: (True, PLEASE_WAIT), PROGRESS: (True, None)},
               after={UPPER: (False, b"  "), LOWER: (True, CANCELLING), PROGRESS: (True, None)}),
]


def format_sends(wire_log: Path) -> tuple[int, bytes]:
    """How often the format request went out, and what the PC sent after its first one."""
    frames = linkclient.pc_frames(wire_log)
    sent = linkclient.pc_bytes(wire_log)
    requests = [f for f in frames if f[:1] == b"\x04"]
    if not requests:
        return 0, b""
    return len(requests), sent[sent.index(requests[0]) + len(requests[0]):]


@pytest.mark.parametrize("case", CASES, ids=[f"mode{c.mode}-{c.how}" for c in CASES])
def test_cancel_long_format(wine, emulator, client, case: CancelCase):
    what = f"mode {case.mode}"
    log = wine.artefacts / f"wire-cancel{case.mode}.log"
    with emulator(com=1, fault=["delay:60000@4"], wire_log=log):
        run = dlg.run_watched(wine, client, "mode=5", "nego", f"mode={case.mode}", "format:0,0,0,0,1", "mode=5", "end",
                              press=(IDCANCEL, PRESS_AFTER_MS, case.how))
    got = [(c.name, c.ret, c.err) for c in run.calls]
    assert got == [("u_nego", 0, 0), ("u_format", -1, -3), ("u_end", 0, 0)], f"{what}: calls {got}"
    count, after = format_sends(log)
    assert count == 1, f"{what}: the format request went out {count} times"
    assert after[:1] == bytes([CAN]), f"{what}: after the format request the PC sent {after.hex()}, expected CAN first"

    dialog = dlg.longest(run)
    assert dialog.pressed_ms is not None and dialog.gone_ms is not None, (
        f"{what}: Cancel never became usable (pressed {dialog.pressed_ms}, gone {dialog.gone_ms})")
    dlg.check_usable_after_start(dialog, what)
    states = dlg.shown(dialog)
    usable = next(st.ms for st in states if st.enabled and st.controls[IDCANCEL].enabled)
    # The dialog is shown by the same initialisation that sends the request.
    print(f"{what}: usable {usable - dialog.appeared_ms} ms after the dialog appeared, "
          f"ended {dialog.gone_ms - dialog.pressed_ms} ms after the press", flush=True)
    assert usable - dialog.appeared_ms <= 1500, (
        f"{what}: Cancel usable only {usable - dialog.appeared_ms} ms after the request")
    assert 1000 <= dialog.gone_ms - dialog.pressed_ms <= 3000, (
        f"{what}: the call ended {dialog.gone_ms - dialog.pressed_ms} ms after the press, expected about 2 s")
    before = [st for st in states if st.ms < dialog.pressed_ms]
    after_press = [st for st in states if st.ms > dialog.pressed_ms]
    if before:
        dlg.check_controls(before[-1], case.before, f"{what} before the press")
    assert bool(after_press), f"{what}: no look of the dialog after the press"
    dlg.check_controls(after_press[-1], case.after, f"{what} after the press")


def test_cancel_never_usable_with_time_out(wine, emulator, client):
    log = wine.artefacts / "wire-cancel5.log"
    with emulator(com=1, fault=["delay:60000@4"], wire_log=log):
        run = dlg.run_watched(wine, client, "mode=5", "nego", "format:0,0,0,0,1", "end",
                              press=(IDCANCEL, 0, "click"))
    got = [(c.name, c.ret, c.err) for c in run.calls]
    assert got == [("u_nego", 0, 0), ("u_format", -1, -5), ("u_end", 0, 0)], f"mode 5: calls {got}"
    count, after = format_sends(log)
    assert count == 1 and after[:1] == bytes([CAN]), (
        f"mode 5: format sent {count} times, then {after.hex()}; expected once, then CAN")
    dialog = dlg.longest(run)
    dlg.check_time_out_look(dialog, "mode 5 format")
    assert dialog.pressed_ms is None, "mode 5 format: Cancel was pressed"
