"""The progress dialog as the user sees it, end to end: hostlink.dll under
Wine in the Japanese locale (code page 932), driven by hl_link_client, against
the device emulator on COM1, while `wine_ui watch` reads the dialog of each
call as it changes (texts as ANSI bytes, visibility, enabled state, progress
bar).

    test_dialog.py HL_LINK_CLIENT_EXE

- a download with the progress bar (-1): the shortened name below, no upper
  line, the bar 0..33 advancing to 33 by the end of a complete file; the
  window and its Cancel button are shown disabled and become usable soon
  after, Cancel first; a screenshot of it is kept (dialog_download.png);
- a listing with texts (-2): the status text above, the path below, no bar;
- commands with a time-out (5): enabled, no texts, Cancel never usable.

The device delays its answers (fault delay:MS@CODE) so that each dialog stays
up long enough to be read. Imported by test_cancel.py for its helpers.
"""
import sys
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE / "client"), str(HERE / "harness")]
import linkclient  # noqa: E402
import winetest  # noqa: E402

IDCANCEL, PROGRESS, UPPER, LOWER, CLIP = 2, 104, 106, 105, 107


def sjis(text: str) -> bytes:
    return text.encode("cp932")


CAPTION = sjis("Orvane通信中")
CANCEL_TEXT = sjis("ｷｬﾝｾﾙ")

failures = linkclient.Failures()


check = failures.check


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
        if c is None:
            check(False, f"{what}: control {cid} missing")
            continue
        check(c.visible == visible, f"{what}: control {cid} visible={c.visible}, expected {visible}")
        if text is not None:
            check(c.text == text, f"{what}: control {cid} text {c.text!r}, expected {text!r}")


def check_usable_after_start(dialog: winetest.WatchedDialog, what: str) -> None:
    """Modes -1/-2: shown disabled with Cancel disabled; later both enabled,
    Cancel first (never an enabled window whose Cancel cannot be pressed)."""
    states = shown(dialog)
    if not states:
        check(False, f"{what}: the dialog was never shown")
        return
    first = states[0]
    check(not first.enabled and not first.controls[IDCANCEL].enabled,
          f"{what}: shown with window enabled={first.enabled}, Cancel enabled={first.controls[IDCANCEL].enabled}")
    check(any(st.enabled and st.controls[IDCANCEL].enabled for st in states), f"{what}: never became usable")
    check(not any(st.enabled and not st.controls[IDCANCEL].enabled for st in states),
          f"{what}: the window was enabled while Cancel was still disabled")
    check(not any(st.iconic for st in states), f"{what}: minimised")


# ------------------------------------------------------------------ cases

# Chosen so that the bar reaches 33 one block before the end (block 100 of
# 101 is 99.99 %): the full bar then stays up for a whole block, long
# enough to be read before the window closes.
DOWNLOAD_SIZE = 100 * 128 + 1
# 27 bytes: shown as "... " and the part after the backslash at index 1,
# found by moving back from index 2.
DOWNLOAD_NAME = "A\\BCDEFGHIJK\\LMNOPQRS\\T.BIN"
DOWNLOAD_SHOWN = b"... BCDEFGHIJK\\LMNOPQRS\\T.BIN"


def download_with_progress_bar(s, client):
    data = bytes(i * 7 % 251 for i in range(DOWNLOAD_SIZE))
    flash = s.work / "flash-download"
    (flash / "A" / "BCDEFGHIJK" / "LMNOPQRS").mkdir(parents=True)
    (flash / "A" / "BCDEFGHIJK" / "LMNOPQRS" / "T.BIN").write_bytes(data)
    local = s.work / "t.bin"
    shot: list[Path] = []

    def screenshot_when_advancing(watch):
        # Paced at 1920 bytes/s the blocks take about 7 s: catch the bar mid-way.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not shot:
            for d in watch.dialogs():
                for st in d.states:
                    bar = st.controls.get(PROGRESS)
                    if st.visible and bar and bar.progress and (bar.progress[0] or 0) >= 10:
                        shot.append(s.screenshot("dialog_download"))
                        return
            time.sleep(0.05)

    with s.emulator(com=1, flash=flash, fault=["delay:1500@8"], args=["--baud", "19200"],
                    wire_log=s.artefacts / "wire-download.log"):
        run = run_watched(s, client, "nego", "mode=-1", f"download:{DOWNLOAD_NAME},{winetest.windows_path(local)}",
                          "mode=5", "end", during=screenshot_when_advancing)
    got = [(c.name, c.ret, c.err) for c in run.calls]
    check(got == [("u_nego", 0, 0), ("u_download", 0, 0), ("u_end", 0, 0)], f"download calls {got}")
    check(local.exists() and local.read_bytes() == data, "the downloaded file differs from the device's")
    check(bool(shot), "no screenshot of the dialog with the bar advancing")
    dialog = longest(run)
    states = shown(dialog)
    check_usable_after_start(dialog, "download")
    last = states[-1]
    check(last.text == CAPTION, f"download: caption {last.text!r}")
    check_controls(last, {IDCANCEL: (True, CANCEL_TEXT), UPPER: (False, None), LOWER: (True, DOWNLOAD_SHOWN),
                          PROGRESS: (True, None), CLIP: (True, None)}, "download")
    # A look taken while the window is being set up may still show the bar's
    # default range; from the set-up on the range stays 0..33.
    bars = [st.controls[PROGRESS].progress for st in states]
    set_up = next((i for i, b in enumerate(bars) if b[1:] == (0, 33)), None)
    if set_up is None:
        check(False, f"download: the bar's range was never 0..33: {sorted(set(b[1:] for b in bars))}")
        return
    check(all(b[1:] == (0, 33) for b in bars[set_up:]),
          f"download: bar ranges {sorted(set(b[1:] for b in bars[set_up:]))}")
    positions = [b[0] for b in bars[set_up:]]
    print("bar positions:", positions, flush=True)
    check(positions[0] == 0 and positions[-1] == 33, f"download: bar from {positions[0]} to {positions[-1]}")
    check(all(a <= b for a, b in zip(positions, positions[1:])), "download: the bar moved back")
    check(len(set(positions)) >= 10, f"download: the bar jumped rather than advanced: {sorted(set(positions))}")


def listing_with_texts(s, client):
    flash = s.work / "flash-listing"
    (flash / "LOGS").mkdir(parents=True)
    for n in range(3):
        (flash / "LOGS" / f"LOG{n}.TXT").write_bytes(b"log\r\n")
    with s.emulator(com=1, flash=flash, fault=["delay:1500@3"], wire_log=s.artefacts / "wire-listing.log"):
        run = run_watched(s, client, "nego", "mode=-2", "dir:\\LOGS,220", "mode=5", "end")
    got = [(c.name, c.ret, c.err) for c in run.calls]
    check(got == [("u_nego", 0, 0), ("u_dir", 3, 0), ("u_end", 0, 0)], f"listing calls {got}")
    dialog = longest(run)
    check_usable_after_start(dialog, "listing")
    last = shown(dialog)[-1]
    check(last.text == CAPTION, f"listing: caption {last.text!r}")
    check_controls(last, {IDCANCEL: (True, CANCEL_TEXT),
                          UPPER: (True, sjis("ただ今，ﾃﾞｨﾚｸﾄﾘ情報取得中です．   ")),
                          LOWER: (True, b"\\LOGS"), PROGRESS: (False, None), CLIP: (True, None)}, "listing")


def check_time_out_look(dialog: winetest.WatchedDialog, what: str, must_be_seen: bool = True) -> None:
    """Modes above 0: enabled, no texts, and Cancel never usable. A dialog of
    a few milliseconds may close before the watcher has read it whole: with
    must_be_seen False, such a dialog passes.

    The library shows these dialogs minimised, but Wine's modal loop shows
    every dialog with SW_SHOWNORMAL when its queue first goes empty, which
    restores it within milliseconds, so the minimised state cannot be checked
    here; a dialog seen minimised is reported."""
    states = shown(dialog)
    check(bool(states) or not must_be_seen, f"{what}: never shown")
    for st in states:
        check(st.enabled, f"{what}: window disabled at {st.ms} ms")
        check(not st.controls[IDCANCEL].enabled, f"{what}: Cancel enabled at {st.ms} ms")
        check(st.controls[UPPER].text == b"" and st.controls[LOWER].text == b"",
              f"{what}: texts {st.controls[UPPER].text!r} / {st.controls[LOWER].text!r}")
    print(f"{what}: minimised in {sum(st.iconic for st in states)} of {len(states)} states seen", flush=True)


def commands_with_time_out(s, client):
    # Every call of this run has DisplayMode 5; the battery reading is held
    # up by the device for 2 of its 5 seconds. The watcher would press
    # Cancel as soon as it became usable.
    with s.emulator(com=1, fault=["delay:2000@15"], wire_log=s.artefacts / "wire-mode5.log"):
        run = run_watched(s, client, "mode=5", "nego", "gpower", "end", press=(IDCANCEL, 0, "click"))
    got = [(c.name, c.ret, c.err) for c in run.calls]
    check(got == [("u_nego", 0, 0), ("u_gpower", 0, 0), ("u_end", 0, 0)], f"mode 5 calls {got}")
    battery = longest(run)
    check(battery.gone_ms - battery.appeared_ms >= 1500,
          f"mode 5: the longest dialog was up {battery.gone_ms - battery.appeared_ms} ms, not the battery's")
    for i, dialog in enumerate(run.dialogs):
        check_time_out_look(dialog, f"mode 5 dialog {i}", must_be_seen=dialog is battery)
        check(dialog.pressed_ms is None, f"mode 5 dialog {i}: Cancel was pressed")


def main(cases=(download_with_progress_bar, listing_with_texts, commands_with_time_out), name="dialog") -> int:
    client_exe = Path(sys.argv[1])
    with winetest.Session(name=name, japanese=True, display=True) as s:
        client = linkclient.LinkClient(s, client_exe)
        for case in cases:
            print("CASE", case.__name__, flush=True)
            try:
                case(s, client)
            except (linkclient.ClientError, winetest.HarnessError, IndexError, KeyError, ValueError,
                    TypeError) as e:
                check(False, f"{case.__name__}: {e!r}")
        print("artefacts:", s.artefacts, flush=True)
    return failures.verdict()


if __name__ == "__main__":
    sys.exit(main())
