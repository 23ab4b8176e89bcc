"""The progress dialog as the user sees it, end to end: hostlink.dll under
Wine in the Japanese locale (code page 932), driven by hl_link_client, against
the device emulator on COM1, while `wine_ui watch` reads the dialog of each
call as it changes (texts as ANSI bytes, visibility, enabled state, progress
bar).

- a download with the progress bar (-1): the shortened name below, no upper
  line, the bar 0..33 advancing to 33 by the end of a complete file; the
  window and its Cancel button are shown disabled and become usable soon
  after, Cancel first; a screenshot of it is kept (dialog_download.png);
- a listing with texts (-2): the status text above, the path below, no bar;
- commands with a time-out (5): enabled, no texts, Cancel never usable.

The device delays its answers (fault delay:MS@CODE) so that each dialog stays
up long enough to be read.
"""
import time
from pathlib import Path

import pytest

import winetest
from dialog_watch import (CANCEL_TEXT, CAPTION, CLIP, IDCANCEL, LOWER, PROGRESS, UPPER, check_controls,
                          check_time_out_look, check_usable_after_start, longest, run_watched, shown, sjis)

pytestmark = pytest.mark.japanese

# Chosen so that the bar reaches 33 one block before the end (block 100 of
# 101 is 99.99 %); the device then holds its EOT back for a second and a
# half, so that the full bar stays up long enough to be read before the
# window closes, also on a busy machine.
DOWNLOAD_SIZE = 100 * 128 + 1
# 27 bytes: shown as "... " and the part after the backslash at index 1,
# found by moving back from index 2.
DOWNLOAD_NAME = "A\\BCDEFGHIJK\\LMNOPQRS\\T.BIN"
DOWNLOAD_SHOWN = b"... BCDEFGHIJK\\LMNOPQRS\\T.BIN"


def test_download_with_progress_bar(wine, emulator, client):
    data = bytes(i * 7 % 251 for i in range(DOWNLOAD_SIZE))
    flash = wine.work / "flash-download"
    (flash / "A" / "BCDEFGHIJK" / "LMNOPQRS").mkdir(parents=True)
    (flash / "A" / "BCDEFGHIJK" / "LMNOPQRS" / "T.BIN").write_bytes(data)
    local = wine.work / "t.bin"
    shot: list[Path] = []

    def screenshot_when_advancing(watch):
        # Paced at 1920 bytes/s the blocks take about 7 s: catch the bar mid-way.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not shot:
            for d in watch.dialogs():
                for st in d.states:
                    bar = st.controls.get(PROGRESS)
                    if st.visible and bar and bar.progress and (bar.progress[0] or 0) >= 10:
                        shot.append(wine.screenshot("dialog_download"))
                        return
            time.sleep(0.05)

    with emulator(com=1, flash=flash, fault=["delay:1500@8", "xs-eot-pause:1500"], args=["--baud", "19200"],
                  wire_log=wine.artefacts / "wire-download.log"):
        run = run_watched(wine, client, "nego", "mode=-1", f"download:{DOWNLOAD_NAME},{winetest.windows_path(local)}",
                          "mode=5", "end", during=screenshot_when_advancing)
    got = [(c.name, c.ret, c.err) for c in run.calls]
    assert got == [("u_nego", 0, 0), ("u_download", 0, 0), ("u_end", 0, 0)], f"download calls {got}"
    assert local.exists() and local.read_bytes() == data, "the downloaded file differs from the device's"
    assert bool(shot), "no screenshot of the dialog with the bar advancing"
    dialog = longest(run)
    states = shown(dialog)
    check_usable_after_start(dialog, "download")
    last = states[-1]
    assert last.text == CAPTION, f"download: caption {last.text!r}"
    check_controls(last, {IDCANCEL: (True, CANCEL_TEXT), UPPER: (False, None), LOWER: (True, DOWNLOAD_SHOWN),
                          PROGRESS: (True, None), CLIP: (True, None)}, "download")
    # A look taken while the window is being set up may still show the bar's
    # default range; from the set-up on the range stays 0..33.
    bars = [st.controls[PROGRESS].progress for st in states]
    set_up = next((i for i, b in enumerate(bars) if b[1:] == (0, 33)), None)
    assert set_up is not None, f"download: the bar's range was never 0..33: {sorted(set(b[1:] for b in bars))}"
    assert all(b[1:] == (0, 33) for b in bars[set_up:]), (
        f"download: bar ranges {sorted(set(b[1:] for b in bars[set_up:]))}")
    positions = [b[0] for b in bars[set_up:]]
    print("bar positions:", positions, flush=True)
    assert positions[0] == 0 and positions[-1] == 33, f"download: bar from {positions[0]} to {positions[-1]}"
    assert all(a <= b for a, b in zip(positions, positions[1:])), "download: the bar moved back"
    assert len(set(positions)) >= 10, f"download: the bar jumped rather than advanced: {sorted(set(positions))}"


def test_listing_with_texts(wine, emulator, client):
    flash = wine.work / "flash-listing"
    (flash / "LOGS").mkdir(parents=True)
    for n in range(3):
        (flash / "LOGS" / f"LOG{n}.TXT").write_bytes(b"log\r\n")
    with emulator(com=1, flash=flash, fault=["delay:1500@3"], wire_log=wine.artefacts / "wire-listing.log"):
        run = run_watched(wine, client, "nego", "mode=-2", "dir:\\LOGS,220", "mode=5", "end")
    got = [(c.name, c.ret, c.err) for c in run.calls]
    assert got == [("u_nego", 0, 0), ("u_dir", 3, 0), ("u_end", 0, 0)], f"listing calls {got}"
    dialog = longest(run)
    check_usable_after_start(dialog, "listing")
    last = shown(dialog)[-1]
    assert last.text == CAPTION, f"listing: caption {last.text!r}"
    check_controls(last, {IDCANCEL: (True, CANCEL_TEXT),
                          UPPER: (True, sjis("ただ今，ﾃﾞｨﾚｸﾄﾘ情報取得中です．   ")),
                          LOWER: (True, b"\\LOGS"), PROGRESS: (False, None), CLIP: (True, None)}, "listing")


def test_commands_with_time_out(wine, emulator, client):
    # Every call of this run has DisplayMode 5; the battery reading is held
    # up by the device for 2 of its 5 seconds. The watcher would press
    # Cancel as soon as it became usable.
    with emulator(com=1, fault=["delay:2000@15"], wire_log=wine.artefacts / "wire-mode5.log"):
        run = run_watched(wine, client, "mode=5", "nego", "gpower", "end", press=(IDCANCEL, 0, "click"))
    got = [(c.name, c.ret, c.err) for c in run.calls]
    assert got == [("u_nego", 0, 0), ("u_gpower", 0, 0), ("u_end", 0, 0)], f"mode 5 calls {got}"
    battery = longest(run)
    assert battery.gone_ms - battery.appeared_ms >= 1500, (
        f"mode 5: the longest dialog was up {battery.gone_ms - battery.appeared_ms} ms, not the battery's")
    for i, dialog in enumerate(run.dialogs):
        check_time_out_look(dialog, f"mode 5 dialog {i}", must_be_seen=dialog is battery)
        assert dialog.pressed_ms is None, f"mode 5 dialog {i}: Cancel was pressed"
