"""simpleget end to end under Wine, in the Japanese locale (code page 932),
against the device emulator with its demo flash.

    test_simpleget.py SIMPLEGET_EXE HOSTLINK_DLL GROUP

Each case copies simpleget.exe and hostlink.dll into a folder of its own with
a simpleget.ini, runs the program with SIMPLEGET_LOG_FILE set (the log as
Shift-JIS lines) and drives its windows with wine_ui. The groups share
nothing but the code; each runs in one Wine session:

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
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "harness"))
import winetest  # noqa: E402

EXE = DLL = None
failures: list[str] = []
tools: list["Tool"] = []

LOG_CAPTION = "Orvane簡易ファイルダウンロード"
ERROR_CAPTION = "エラーが発生しました"
RETRY, SWITCH, CANCEL, END = "再試行(&R)", "切り替え(&C)", "ｷｬﾝｾﾙ", "終了"
DOCK, INFRARED = "ドッキングステーション", "赤外線"
VK_RETURN, VK_ESCAPE = 0x0D, 0x1B
END_REQUEST = bytes([0, 0, 4, 0, 0xFB])
# Silent devices and refused handshakes end the negotiation after its 5 s.
NEGO_TIMEOUT = 5


def check(cond: bool, what: str) -> bool:
    if not cond:
        failures.append(what)
        print("FAIL", what, flush=True)
    return cond


# -- what the program should write


def startup(port0=1, port1=0, default=0, speed="19200,4", auto=0, path=""):
    return [f"Port0 = {port0}", f"Port1 = {port1}", f"DefaultPort = {default}", f"Speed = {speed}",
            f"AutoClose = {auto}", f'Download File = "{path}"']


def nego(port):
    return [" ", "ネゴシエーション：" + port]


def ng(err):
    return [f"NG!! ret=-1 err={err}"]


OK = ["Ok!!"]
DOWNLOAD = [" ", "ダウンロード"]
ENDING = [" ", "終了処理"]


def success(port=DOCK):
    return nego(port) + OK + DOWNLOAD + OK + ENDING + OK


def message(err, port, com, speed, phase):
    return "\r\n".join([f"Orvaneからの受信に失敗しました。({err})", f"Port = {port}，COM{com}",
                        f"Speed = {speed}", f"Phase = {phase}"])


# -- running the program


class Tool:
    """One simpleget.exe with hostlink.dll and simpleget.ini in a folder of its own."""

    def __init__(self, s: winetest.Session, name: str, ini: list[str]):
        self.s = s
        self.name = name
        self.dir = s.work / name
        self.dir.mkdir()
        shutil.copy2(EXE, self.dir / "simpleget.exe")
        shutil.copy2(DLL, self.dir / "hostlink.dll")
        (self.dir / "simpleget.ini").write_bytes("".join(line + "\r\n" for line in ini).encode("cp932"))
        self.log_file = self.dir / "log.txt"
        self.proc: winetest.WinProcess | None = None
        tools.append(self)

    def flash(self) -> Path:
        return self.dir / "flash"

    def emulator(self, com: int, tag: str = "", fault=(), args=()) -> winetest.Emulator:
        return self.s.emulator(com=com, flash=self.flash(), fault=fault, args=["--seed-demo", *args],
                               wire_log=self.s.artefacts / f"{self.name}-com{com}{tag}.wire.log")

    def start(self, *args: str) -> None:
        self.proc = self.s.start_win(self.dir / "simpleget.exe", list(args),
                                     env={"SIMPLEGET_LOG_FILE": winetest.windows_path(self.log_file)})

    def log(self) -> list[str]:
        if not self.log_file.exists():
            return []
        text = self.log_file.read_bytes().decode("cp932", errors="replace")
        return text.split("\r\n")[:-1] if text.endswith("\r\n") else text.split("\r\n")

    def check_log(self, expected: list[str]) -> None:
        got = self.log()
        check(got == expected, f"{self.name}: log\n  got      {got}\n  expected {expected}")

    def wait_exit(self, timeout: float, why: str) -> None:
        r = self.proc.wait(timeout)
        check(not r.timed_out and r.returncode == 0, f"{self.name}: {why}: {r}")

    def windows(self) -> list[winetest.Window]:
        return self.s.windows()

    def wait_for(self, find, what: str, timeout: float = 40.0, ready=lambda: True):
        """Polls the window list until find(windows) returns something; lists
        the windows only once ready() holds."""
        deadline = time.monotonic() + timeout
        while True:
            found = find(self.windows()) if ready() else None
            if found:
                return found
            if not self.proc.running():
                raise winetest.HarnessError(f"{self.name}: the program ended while waiting for {what}; "
                                            f"log {self.log()}")
            if time.monotonic() > deadline:
                raise winetest.HarnessError(f"{self.name}: no {what} within {timeout} s; log {self.log()}")
            time.sleep(0.2)

    def wait_error_dialog(self, log_length: int, timeout: float = 40.0):
        """The error dialog shown after the log has reached log_length lines,
        with its children: (dialog, [children])."""
        def find(wins):
            handles = {w.hwnd for w in wins}
            for w in wins:
                if w.text == ERROR_CAPTION and w.visible and w.parent not in handles:
                    return w, [c for c in wins if c.parent == w.hwnd]
            return None
        # The log first: once it has grown, an earlier dialog is gone.
        return self.wait_for(find, f"the error dialog after {log_length} log lines", timeout,
                             ready=lambda: len(self.log()) >= log_length)

    def wait_end_button(self, timeout: float = 40.0):
        """The log window once EndBtn shows, with its children."""
        def find(wins):
            for w in wins:
                if w.text == LOG_CAPTION and w.visible:
                    kids = [c for c in wins if c.parent == w.hwnd]
                    if any(c.text == END and c.visible for c in kids):
                        return w, kids
            return None
        return self.wait_for(find, "EndBtn", timeout)

    def stop(self) -> None:
        if self.proc is not None and self.proc.running():
            self.proc.kill()


def screenshot(s: winetest.Session, name: str) -> None:
    # import, not the harness's xwd: xwd -root shows the error dialog as a
    # black box (its pixels are in its own X window but not on the root).
    subprocess.run(["import", "-display", s.display, "-window", "root", str(s.artefacts / f"{name}.png")],
                   capture_output=True, timeout=60)


def button(kids, text):
    found = [c for c in kids if c.text == text]
    if not found:
        raise winetest.HarnessError(f"no control {text!r} among {[c.text for c in kids]}")
    return found[0]


def check_dialog(tool: Tool, dialog, kids, msg: str, infrared_port: bool) -> None:
    """Caption, message and buttons of the error dialog, positions in client coordinates."""
    where = f"{tool.name}: error dialog"
    check(dialog.text == ERROR_CAPTION, f"{where}: caption {dialog.text!r}")
    labels = [c for c in kids if c.text.startswith("Orvane")]
    if not check(len(labels) == 1 and labels[0].text == msg,
                 f"{where}: message {[c.text for c in labels]!r}, expected {msg!r}"):
        return
    # The message label sits at 4,4 of the client area: the origin from it.
    ox, oy = labels[0].rect[0] - 4, labels[0].rect[1] - 4
    shown = sorted((c.rect[0] - ox, c.rect[1] - oy, c.rect[2] - c.rect[0], c.rect[3] - c.rect[1], c.text)
                   for c in kids if c.visible and c is not labels[0])
    lefts = [(4, RETRY), (84, SWITCH), (163, CANCEL)] if infrared_port else [(24, RETRY), (143, CANCEL)]
    expected = [(x, 100, 75, 25, text) for x, text in lefts]
    check(shown == expected, f"{where}: buttons {shown}, expected {expected}")
    left, top, right, bottom = dialog.rect
    check(abs(left + right - 1024) <= 1 and abs(top + bottom - 768) <= 1,
          f"{where}: not centred on the 1024x768 screen: {dialog.rect}")


def pc_bytes(wire_log: Path) -> bytes:
    """Everything the PC sent, from the emulator's wire log."""
    data = b""
    if wire_log.exists():
        for line in wire_log.read_text().splitlines():
            parts = line.split()
            if len(parts) > 2 and parts[1] == "PC":
                data += bytes.fromhex("".join(parts[2:]))
    return data


def requests(wire_log: Path, code: int) -> int:
    """How many well-formed requests with this command code the PC sent."""
    data, n = pc_bytes(wire_log), 0
    for m in re.finditer(bytes([code]), data):
        i = m.start()
        if i + 4 > len(data):
            continue
        length = int.from_bytes(data[i + 2:i + 4], "little")
        frame = data[i:i + length + 1]
        if 4 <= length <= 260 and len(frame) == length + 1 and (~sum(frame[:-1]) & 0xFF) == frame[-1]:
            n += 1
    return n


# -- the cases


def case_end_button(s):
    """AutoClose=0: the run ends with EndBtn shown and focused; Enter ends the program."""
    t = Tool(s, "end_button", ["[simpleget]", "Port0=1", "Speed=9600", "AutoClose=0"])
    out = t.dir / "out" / "BIG.BIN"
    out.parent.mkdir()
    with t.emulator(1):
        t.start(winetest.windows_path(out))
        window, kids = t.wait_end_button()
        expected = startup(speed="9600,5", path=winetest.windows_path(out)) + success()
        t.check_log(expected)
        memo = [c for c in kids if c.cls.lower() == "edit"]
        if check(len(memo) == 1, f"end_button: one edit control in the log window: {kids}"):
            text = s.window_text(memo[0])
            check(text.rstrip("\r\n").split("\r\n") == expected, f"end_button: memo {text!r}")
            # The memo fills the client area; EndBtn lies over it at 212,140.
            end = button(kids, END)
            pos = (end.rect[0] - memo[0].rect[0], end.rect[1] - memo[0].rect[1],
                   end.rect[2] - end.rect[0], end.rect[3] - end.rect[1])
            check(pos == (212, 140, 75, 25), f"end_button: EndBtn at {pos}")
        left, top, right, bottom = window.rect
        check((right - left, bottom - top) == (309, 207), f"end_button: log window {window.rect}")
        check(out.read_bytes() == (t.flash() / "BIG.BIN").read_bytes(), "end_button: BIG.BIN differs")
        screenshot(s, "end_button")
        s.key(button(kids, END), VK_RETURN)
        t.wait_exit(20, "Enter on the focused EndBtn")


def case_auto_close(s):
    """AutoClose=1: the program ends by itself. A quoted path with a blank;
    DefaultPort=1 without an infrared port falls back to the docking station."""
    t = Tool(s, "auto_close", ["port0=4", "DefaultPort=1", "AutoClose=1"])
    out = t.dir / "out dir" / "HELLO.TXT"
    out.parent.mkdir()
    with t.emulator(4):
        t.start(winetest.windows_path(out))
        t.wait_exit(60, "ending by itself")
    t.check_log(startup(port0=4, auto=1, path=winetest.windows_path(out)) + success())
    check(out.exists() and out.read_bytes() == (t.flash() / "HELLO.TXT").read_bytes(),
          "auto_close: HELLO.TXT missing or different")


def case_no_argument(s):
    """No argument: the negotiation works, the download is refused with 3,
    the link is ended all the same; Enter retries (alike), Esc ends."""
    t = Tool(s, "no_argument", ["Port0=2"])
    with t.emulator(2) as emu:
        t.start()
        first = startup(port0=2) + nego(DOCK) + OK + DOWNLOAD + ng(3)
        msg = message(3, DOCK, 2, 19200, "ダウンロード")
        dialog, kids = t.wait_error_dialog(len(first))
        check_dialog(t, dialog, kids, msg, infrared_port=False)
        screenshot(s, "no_argument")
        s.key(button(kids, RETRY), VK_RETURN)
        second = first + nego(DOCK) + OK + DOWNLOAD + ng(3)
        dialog, kids = t.wait_error_dialog(len(second))
        check_dialog(t, dialog, kids, msg, infrared_port=False)
        s.key(button(kids, RETRY), VK_ESCAPE)
        t.wait_exit(20, "Esc in the error dialog")
        t.check_log(second)
        check(requests(emu.wire_log, 0) == 2 and requests(emu.wire_log, 8) == 0,
              f"no_argument: {requests(emu.wire_log, 0)} end and {requests(emu.wire_log, 8)} download "
              "requests, expected 2 and 0")


def case_missing_file(s):
    """A device file that is not there: the device's status in the message, no PC file."""
    t = Tool(s, "missing_file", ["Port0=1", "Port1=0"])
    out = t.dir / "NOSUCH.TXT"
    with t.emulator(1) as emu:
        t.start(winetest.windows_path(out))
        log = startup(path=winetest.windows_path(out)) + nego(DOCK) + OK + DOWNLOAD + ng(4)
        dialog, kids = t.wait_error_dialog(len(log))
        check_dialog(t, dialog, kids, message(4, DOCK, 1, 19200, "ダウンロード"), infrared_port=False)
        s.click(button(kids, CANCEL))
        t.wait_exit(20, "CancelBtn")
        t.check_log(log)
        check(requests(emu.wire_log, 0) == 1, "missing_file: the link was not ended after the refusal")
    check(not out.exists(), "missing_file: a PC file was left")


def case_no_device(s):
    """Nothing on the port: the negotiation fails at once."""
    t = Tool(s, "no_device", ["Port0=5", "Speed=115200"])
    t.start("C:\\HELLO.TXT")
    log = startup(port0=5, speed="115200,1", path="C:\\HELLO.TXT") + nego(DOCK) + ng(-1)
    dialog, kids = t.wait_error_dialog(len(log))
    check_dialog(t, dialog, kids, message(-1, DOCK, 5, 115200, "ネゴシエーション"), infrared_port=False)
    s.click(button(kids, CANCEL))
    t.wait_exit(20, "CancelBtn")
    t.check_log(log)


def case_cancel_progress(s):
    """The user cancels the library's progress dialog during the download."""
    t = Tool(s, "cancel_progress", ["Port0=1", "Port1=3"])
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
        s.click(t.wait_for(usable_cancel, "a usable Cancel in the progress dialog"))
        log = startup(port1=3, path=winetest.windows_path(out)) + nego(DOCK) + OK + DOWNLOAD + ng(-3)
        dialog, kids = t.wait_error_dialog(len(log))
        check_dialog(t, dialog, kids, message(-3, DOCK, 1, 19200, "ダウンロード"), infrared_port=True)
        s.key(dialog, VK_ESCAPE)
        t.wait_exit(20, "Esc in the error dialog")
        t.check_log(log)
    check(not out.exists(), "cancel_progress: the partial PC file was left")


def case_switch(s):
    """Retry, then switch to the infrared port and back: each attempt on the
    port then chosen, the log growing; AutoClose=1 ends it after the success
    (and not after the failures)."""
    t = Tool(s, "switch", ["Port0=6", "Port1=7", "AutoClose=1"])
    out = t.dir / "HELLO.TXT"
    dock = t.emulator(6, "-silent", fault=["silent"])
    # The infrared port's device says hello but never takes the answer.
    infrared = t.emulator(7, fault=["hold-hello-ack"])
    t.start(winetest.windows_path(out))
    log = startup(port0=6, port1=7, auto=1, path=winetest.windows_path(out)) + nego(DOCK) + ng(-5)
    dialog, kids = t.wait_error_dialog(len(log), timeout=40 + NEGO_TIMEOUT)
    check_dialog(t, dialog, kids, message(-5, DOCK, 6, 19200, "ネゴシエーション"), infrared_port=True)
    screenshot(s, "switch")
    s.key(button(kids, RETRY), VK_RETURN)

    log += nego(DOCK) + ng(-5)
    dialog, kids = t.wait_error_dialog(len(log), timeout=20 + NEGO_TIMEOUT)
    check_dialog(t, dialog, kids, message(-5, DOCK, 6, 19200, "ネゴシエーション"), infrared_port=True)
    s.click(button(kids, SWITCH))

    log += nego(INFRARED) + ng(-5)
    dialog, kids = t.wait_error_dialog(len(log), timeout=20 + NEGO_TIMEOUT)
    check_dialog(t, dialog, kids, message(-5, INFRARED, 7, 19200, "ネゴシエーション"), infrared_port=True)
    check(len(pc_bytes(infrared.wire_log)) > 0, "switch: nothing was sent on the infrared port COM7")
    # Now a working device on the docking station's port.
    dock.stop()
    dock = t.emulator(6)
    s.click(button(kids, SWITCH))

    t.wait_exit(40, "ending by itself after the success")
    t.check_log(log + success())
    check(requests(dock.wire_log, 8) == 1, "switch: the download did not run on COM6")
    check(out.exists() and out.read_bytes() == (t.flash() / "HELLO.TXT").read_bytes(),
          "switch: HELLO.TXT missing or different")
    dock.stop()
    infrared.stop()


def case_end_fails(s):
    """The end of link fails once; retrying runs the whole sequence again and
    fetches the file a second time. EndBtn, clicked, ends the program."""
    t = Tool(s, "end_fails", ["Port0=1"])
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
        s.click(button(kids, RETRY))
        _, kids = t.wait_end_button()
        t.check_log(first + success())
        check(requests(emu.wire_log, 8) == 2, f"end_fails: {requests(emu.wire_log, 8)} downloads, expected 2")
        check(out.read_bytes() == (t.flash() / "B130.BIN").read_bytes(), "end_fails: B130.BIN differs")
        s.click(button(kids, END))
        t.wait_exit(20, "clicking EndBtn")


def case_western_log_window(s):
    """Code page 1252: the folder Café (é is 0xE9, a Shift-JIS lead byte)
    keeps its backslash, so the device file is HELLO.TXT. After the run,
    Escape in the log memo leaves the program running; the title bar's close
    box ends it."""
    t = Tool(s, "western", ["Port0=1"])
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
        check(out.exists() and out.read_bytes() == (t.flash() / "HELLO.TXT").read_bytes(),
              "western: HELLO.TXT missing or different")
        memo = [c for c in kids if c.cls.lower() == "edit"]
        if check(len(memo) == 1, f"western: one edit control in the log window: {kids}"):
            s.key_to(memo[0], VK_ESCAPE)
            time.sleep(1.0)
            check(t.proc.running(), "western: Escape in the log memo ended the program")
        s.close_by_title_bar(window)
        t.wait_exit(20, "the log window's close box")


GROUPS = {
    "success": [case_end_button, case_auto_close],
    "errors": [case_no_argument, case_missing_file, case_no_device, case_cancel_progress],
    "retries": [case_switch, case_end_fails],
    "western": [case_western_log_window],
}


def main() -> int:
    global EXE, DLL
    EXE, DLL, group = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
    with winetest.Session(name=group, japanese=group != "western", display=True) as s:
        for case in GROUPS[group]:
            name = case.__name__[len("case_"):]
            print(f"--- {name}", flush=True)
            started = time.monotonic()
            try:
                case(s)
            except Exception as e:  # noqa: BLE001 - one broken case must not hide the others
                check(False, f"{name}: {type(e).__name__}: {e}")
                screenshot(s, f"{name}-failed")
            finally:
                for tool in tools:
                    tool.stop()
            print(f"    {time.monotonic() - started:.1f} s", flush=True)
    print("FAILED" if failures else "PASSED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
