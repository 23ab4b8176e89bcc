"""simpleget end to end under Wine, in the Japanese locale (code page 932),
against the device emulator with its demo flash.

Each test copies simpleget.exe and hostlink.dll into a folder of its own with
a simpleget.ini, runs the program with SIMPLEGET_LOG_FILE set (the log as
Shift-JIS lines) and drives its windows with wine_ui. What the tests show:

    success   AutoClose=0: the log window stays, EndBtn has the focus and Enter
              ends the program; AutoClose=1: it ends by itself. The PC file is
              the device's, byte for byte; the log and the memo hold exactly
              the start-up lines and the three phases.
    errors    the error dialog: its caption, four-line message and buttons
              (three, or two moved inwards without an infrared port); no
              argument (the library refuses the empty name, the link is still
              ended, retrying fails alike), a missing device file, no device on
              the port, the progress dialog cancelled during the download;
              Enter retries, Esc and CancelBtn end the program.
    retries   retry and switch start again from the negotiation on the port
              then chosen (switching twice returns to the first one), and a
              run whose end of link failed fetches the file again.
    western   in code page 1252 instead: a path with a byte that Shift-JIS
              would take for a lead byte; Escape in the log memo does not end
              the program, its title bar's close box does.
"""
import time

import pytest

import winetest
from simpleget_tool import (CANCEL, DOCK, END, INFRARED, NEGO_TIMEOUT, RETRY, SWITCH, VK_ESCAPE, VK_RETURN, OK,
                            DOWNLOAD, ENDING, button, check_dialog, message, nego, ng, pc_bytes, requests,
                            screenshot, startup, success)


@pytest.mark.japanese
def test_end_button(wine, simpleget):
    """AutoClose=0: the run ends with EndBtn shown and focused; Enter ends the program."""
    t = simpleget("end_button", ["[simpleget]", "Port0=1", "Speed=9600", "AutoClose=0"])
    out = t.dir / "out" / "BIG.BIN"
    out.parent.mkdir()
    with t.emulator(1):
        t.start(winetest.windows_path(out))
        window, kids = t.wait_end_button()
        expected = startup(speed="9600,5", path=winetest.windows_path(out)) + success()
        t.check_log(expected)
        memo = [c for c in kids if c.cls.lower() == "edit"]
        assert len(memo) == 1, f"end_button: one edit control in the log window: {kids}"
        text = wine.window_text(memo[0])
        assert text.rstrip("\r\n").split("\r\n") == expected, f"end_button: memo {text!r}"
        # The memo fills the client area; EndBtn lies over it at 212,140.
        end = button(kids, END)
        pos = (end.rect[0] - memo[0].rect[0], end.rect[1] - memo[0].rect[1],
               end.rect[2] - end.rect[0], end.rect[3] - end.rect[1])
        assert pos == (212, 140, 75, 25), f"end_button: EndBtn at {pos}"
        left, top, right, bottom = window.rect
        assert (right - left, bottom - top) == (309, 207), f"end_button: log window {window.rect}"
        assert out.read_bytes() == (t.flash() / "BIG.BIN").read_bytes(), "end_button: BIG.BIN differs"
        screenshot(wine, "end_button")
        wine.key(button(kids, END), VK_RETURN)
        t.wait_exit(20, "Enter on the focused EndBtn")


@pytest.mark.japanese
def test_auto_close(wine, simpleget):
    """AutoClose=1: the program ends by itself. A quoted path with a blank;
    DefaultPort=1 without an infrared port falls back to the docking station."""
    t = simpleget("auto_close", ["port0=4", "DefaultPort=1", "AutoClose=1"])
    out = t.dir / "out dir" / "HELLO.TXT"
    out.parent.mkdir()
    with t.emulator(4):
        t.start(winetest.windows_path(out))
        t.wait_exit(60, "ending by itself")
    t.check_log(startup(port0=4, auto=1, path=winetest.windows_path(out)) + success())
    assert out.exists() and out.read_bytes() == (t.flash() / "HELLO.TXT").read_bytes(), (
        "auto_close: HELLO.TXT missing or different")


@pytest.mark.japanese
def test_no_argument(wine, simpleget):
    """No argument: the negotiation works, the download is refused with 3,
    the link is ended all the same; Enter retries (alike), Esc ends."""
    t = simpleget("no_argument", ["Port0=2"])
    with t.emulator(2) as emu:
        t.start()
        first = startup(port0=2) + nego(DOCK) + OK + DOWNLOAD + ng(3)
        msg = message(3, DOCK, 2, 19200, "ダウンロード")
        dialog, kids = t.wait_error_dialog(len(first))
        check_dialog(t, dialog, kids, msg, infrared_port=False)
        screenshot(wine, "no_argument")
        wine.key(button(kids, RETRY), VK_RETURN)
        second = first + nego(DOCK) + OK + DOWNLOAD + ng(3)
        dialog, kids = t.wait_error_dialog(len(second))
        check_dialog(t, dialog, kids, msg, infrared_port=False)
        wine.key(button(kids, RETRY), VK_ESCAPE)
        t.wait_exit(20, "Esc in the error dialog")
        t.check_log(second)
        assert requests(emu.wire_log, 0) == 2 and requests(emu.wire_log, 8) == 0, (
            f"no_argument: {requests(emu.wire_log, 0)} end and {requests(emu.wire_log, 8)} download "
              "requests, expected 2 and 0")


@pytest.mark.japanese
def test_missing_file(wine, simpleget):
    """A device file that is not there: the device's status in the message, no PC file."""
    t = simpleget("missing_file", ["Port0=1", "Port1=0"])
    out = t.dir / "NOSUCH.TXT"
    with t.emulator(1) as emu:
        t.start(winetest.windows_path(out))
        log = startup(path=winetest.windows_path(out)) + nego(DOCK) + OK + DOWNLOAD + ng(4)
        dialog, kids = t.wait_error_dialog(len(log))
        check_dialog(t, dialog, kids, message(4, DOCK, 1, 19200, "ダウンロード"), infrared_port=False)
        wine.click(button(kids, CANCEL))
        t.wait_exit(20, "CancelBtn")
        t.check_log(log)
        assert requests(emu.wire_log, 0) == 1, "missing_file: the link was not ended after the refusal"
    assert not out.exists(), "missing_file: a PC file was left"


@pytest.mark.japanese
def test_no_device(wine, simpleget):
    """Nothing on the port: the negotiation fails at once."""
    t = simpleget("no_device", ["Port0=5", "Speed=115200"])
    t.start("C:\\HELLO.TXT")
    log = startup(port0=5, speed="115200,1", path="C:\\HELLO.TXT") + nego(DOCK) + ng(-1)
    dialog, kids = t.wait_error_dialog(len(log))
    check_dialog(t, dialog, kids, message(-1, DOCK, 5, 115200, "ネゴシエーション"), infrared_port=False)
    wine.click(button(kids, CANCEL))
    t.wait_exit(20, "CancelBtn")
    t.check_log(log)


@pytest.mark.japanese
def test_cancel_progress(wine, simpleget):
    """The user cancels the library's progress dialog during the download."""
    t = simpleget("cancel_progress", ["Port0=1", "Port1=3"])
    out = t.dir / "BIG.BIN"
    # A slow line, so that the download is still running when Cancel is
    # pressed and the cancel is honoured at the next block (about 1 s).
    with t.emulator(1, args=["--baud", "1200"]):
        t.start(winetest.windows_path(out))

        def usable_cancel(wins):
            for w in wins:
                if w.cls == "#32770" and w.visible:
                    return next((c for c in wins if c.parent == w.hwnd and c.id == 2 and c.enabled), None)
            return None
        wine.click(t.wait_for(usable_cancel, "a usable Cancel in the progress dialog"))
        log = startup(port1=3, path=winetest.windows_path(out)) + nego(DOCK) + OK + DOWNLOAD + ng(-3)
        dialog, kids = t.wait_error_dialog(len(log))
        check_dialog(t, dialog, kids, message(-3, DOCK, 1, 19200, "ダウンロード"), infrared_port=True)
        wine.key(dialog, VK_ESCAPE)
        t.wait_exit(20, "Esc in the error dialog")
        t.check_log(log)
    assert not out.exists(), "cancel_progress: the partial PC file was left"


@pytest.mark.japanese
def test_switch(wine, simpleget):
    """Retry, then switch to the infrared port and back: each attempt on the
    port then chosen, the log growing; AutoClose=1 ends it after the success
    (and not after the failures)."""
    t = simpleget("switch", ["Port0=6", "Port1=7", "AutoClose=1"])
    out = t.dir / "HELLO.TXT"
    dock = t.emulator(6, "-silent", fault=["silent"])
    # The infrared port's device says hello but never takes the answer.
    infrared = t.emulator(7, fault=["hold-hello-ack"])
    t.start(winetest.windows_path(out))
    log = startup(port0=6, port1=7, auto=1, path=winetest.windows_path(out)) + nego(DOCK) + ng(-5)
    dialog, kids = t.wait_error_dialog(len(log), timeout=40 + NEGO_TIMEOUT)
    check_dialog(t, dialog, kids, message(-5, DOCK, 6, 19200, "ネゴシエーション"), infrared_port=True)
    screenshot(wine, "switch")
    wine.key(button(kids, RETRY), VK_RETURN)

    log += nego(DOCK) + ng(-5)
    dialog, kids = t.wait_error_dialog(len(log), timeout=20 + NEGO_TIMEOUT)
    check_dialog(t, dialog, kids, message(-5, DOCK, 6, 19200, "ネゴシエーション"), infrared_port=True)
    wine.click(button(kids, SWITCH))

    log += nego(INFRARED) + ng(-5)
    dialog, kids = t.wait_error_dialog(len(log), timeout=20 + NEGO_TIMEOUT)
    check_dialog(t, dialog, kids, message(-5, INFRARED, 7, 19200, "ネゴシエーション"), infrared_port=True)
    assert len(pc_bytes(infrared.wire_log)) > 0, "switch: nothing was sent on the infrared port COM7"
    # Now a working device on the docking station's port.
    dock.stop()
    dock = t.emulator(6)
    wine.click(button(kids, SWITCH))

    t.wait_exit(40, "ending by itself after the success")
    t.check_log(log + success())
    assert requests(dock.wire_log, 8) == 1, "switch: the download did not run on COM6"
    assert out.exists() and out.read_bytes() == (t.flash() / "HELLO.TXT").read_bytes(), (
        "switch: HELLO.TXT missing or different")
    dock.stop()
    infrared.stop()


@pytest.mark.japanese
def test_end_fails(wine, simpleget):
    """The end of link fails once; retrying runs the whole sequence again and
    fetches the file a second time. EndBtn, clicked, ends the program."""
    t = simpleget("end_fails", ["Port0=1"])
    out = t.dir / "B130.BIN"
    # The first end command goes unanswered, with its repetitions (2 s apart)
    # until the 5 s are over; the device drops the link when the PC has been
    # quiet for a while, and says hello again. A fourth firing, if any, costs
    # the second end command one repetition.
    with t.emulator(1, fault=["silent@0*4"], args=["--link-idle-ms", "3000"]) as emu:
        t.start(winetest.windows_path(out))
        first = (startup(path=winetest.windows_path(out)) + nego(DOCK) + OK + DOWNLOAD + OK + ENDING + ng(-5))
        dialog, kids = t.wait_error_dialog(len(first), timeout=40 + NEGO_TIMEOUT)
        check_dialog(t, dialog, kids, message(-5, DOCK, 1, 19200, "終了処理"), infrared_port=False)
        wine.click(button(kids, RETRY))
        _, kids = t.wait_end_button()
        t.check_log(first + success())
        assert requests(emu.wire_log, 8) == 2, f"end_fails: {requests(emu.wire_log, 8)} downloads, expected 2"
        assert out.read_bytes() == (t.flash() / "B130.BIN").read_bytes(), "end_fails: B130.BIN differs"
        wine.click(button(kids, END))
        t.wait_exit(20, "clicking EndBtn")


def test_western_log_window(wine, simpleget):
    """Code page 1252: the folder Café (é is 0xE9, a Shift-JIS lead byte)
    keeps its backslash, so the device file is HELLO.TXT. After the run,
    Escape in the log memo leaves the program running; the title bar's close
    box ends it."""
    t = simpleget("western", ["Port0=1"])
    out = t.dir / "Café" / "HELLO.TXT"
    out.parent.mkdir()

    def log_window(wins):
        # The captions are Shift-JIS bytes, unreadable in this code page: the
        # form's class and its one button find the window.
        for w in wins:
            if w.cls == "TMainForm" and w.visible:
                kids = [c for c in wins if c.parent == w.hwnd]
                if any(c.cls.lower() == "button" and c.visible for c in kids):
                    return w, kids
        return None

    with t.emulator(1):
        t.start(winetest.windows_path(out))
        window, kids = t.wait_for(log_window, "log window with EndBtn", timeout=30)
        assert out.exists() and out.read_bytes() == (t.flash() / "HELLO.TXT").read_bytes(), (
            "western: HELLO.TXT missing or different")
        memo = [c for c in kids if c.cls.lower() == "edit"]
        assert len(memo) == 1, f"western: one edit control in the log window: {kids}"
        wine.key_to(memo[0], VK_ESCAPE)
        time.sleep(1.0)
        assert t.proc.running(), "western: Escape in the log memo ended the program"
        wine.close_by_title_bar(window)
        t.wait_exit(20, "the log window's close box")
