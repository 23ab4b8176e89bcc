"""The progress dialog as `wine_ui watch` sees it: running hl_link_client
with every dialog of its calls watched, and the checks of the dialog's look
that the dialog and cancel tests share."""
from dataclasses import dataclass

import linkclient
import winetest

IDCANCEL, PROGRESS, UPPER, LOWER, CLIP = 2, 104, 106, 105, 107


def sjis(text: str) -> bytes:
    return text.encode("cp932")


CAPTION = sjis("Orvane通信中")
CANCEL_TEXT = sjis("ｷｬﾝｾﾙ")


@dataclass
class Run:
    calls: list[linkclient.Call]
    dialogs: list[winetest.WatchedDialog]


def run_watched(s, client, *tokens: str, press=None, during=None, timeout: float = 60.0) -> Run:
    """Runs the client with every dialog watched from its first call on: the
    client waits for a file until the watcher is up. during(watch), if given,
    runs while the calls run."""
    go = s.work / "go"
    go.unlink(missing_ok=True)
    proc = client.start(f"hold:{winetest.windows_path(go)}", *tokens)
    pid = int(proc.expect(r"^PID (\d+)").group(1))
    watch = s.watch_dialogs(pid, int(timeout * 1000), press=press)
    go.write_text("")
    if during:
        during(watch)
    calls = client.finish(proc, timeout)
    dialogs = watch.finish()
    for i, d in enumerate(dialogs):
        print(f"dialog {i}: appeared {d.appeared_ms} ms, pressed {d.pressed_ms}, gone {d.gone_ms}, "
              f"{len(d.states)} states", flush=True)
    return Run(calls, dialogs)


def longest(run: Run) -> winetest.WatchedDialog:
    """The dialog that stayed up longest: the call the device held up. (The
    short dialogs around it may come and go between two looks of the watcher.)"""
    return max(run.dialogs, key=lambda d: (d.gone_ms or 0) - d.appeared_ms)


def shown(dialog: winetest.WatchedDialog) -> list[winetest.DialogState]:
    """The states of a dialog from its showing on."""
    return [st for st in dialog.states if st.visible]


def check_controls(state: winetest.DialogState, want: dict, what: str) -> None:
    """want: {id: (visible, text bytes or None for any text)}."""
    for cid, (visible, text) in want.items():
        c = state.controls.get(cid)
        assert c is not None, f"{what}: control {cid} missing"
        assert c.visible == visible, f"{what}: control {cid} visible={c.visible}, expected {visible}"
        if text is not None:
            assert c.text == text, f"{what}: control {cid} text {c.text!r}, expected {text!r}"


def check_usable_after_start(dialog: winetest.WatchedDialog, what: str) -> None:
    """Modes -1/-2: shown disabled with Cancel disabled; later both enabled,
    Cancel first (never an enabled window whose Cancel cannot be pressed)."""
    states = shown(dialog)
    assert states, f"{what}: the dialog was never shown"
    first = states[0]
    assert not first.enabled and not first.controls[IDCANCEL].enabled, (
        f"{what}: shown with window enabled={first.enabled}, Cancel enabled={first.controls[IDCANCEL].enabled}")
    assert any(st.enabled and st.controls[IDCANCEL].enabled for st in states), f"{what}: never became usable"
    assert not any(st.enabled and not st.controls[IDCANCEL].enabled for st in states), (
        f"{what}: the window was enabled while Cancel was still disabled")
    assert not any(st.iconic for st in states), f"{what}: minimised"


def check_time_out_look(dialog: winetest.WatchedDialog, what: str, must_be_seen: bool = True) -> None:
    """Modes above 0: enabled, no texts, and Cancel never usable. A dialog of
    a few milliseconds may close before the watcher has read it whole: with
    must_be_seen False, such a dialog passes.

    The library shows these dialogs minimised, but Wine's modal loop shows
    every dialog with SW_SHOWNORMAL when its queue first goes empty, which
    restores it within milliseconds, so the minimised state cannot be checked
    here; a dialog seen minimised is reported."""
    states = shown(dialog)
    assert bool(states) or not must_be_seen, f"{what}: never shown"
    for st in states:
        assert st.enabled, f"{what}: window disabled at {st.ms} ms"
        assert not st.controls[IDCANCEL].enabled, f"{what}: Cancel enabled at {st.ms} ms"
        assert st.controls[UPPER].text == b"" and st.controls[LOWER].text == b"", (
            f"{what}: texts {st.controls[UPPER].text!r} / {st.controls[LOWER].text!r}")
    print(f"{what}: minimised in {sum(st.iconic for st in states)} of {len(states)} states seen", flush=True)
