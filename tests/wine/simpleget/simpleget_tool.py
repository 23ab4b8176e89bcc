"""simpleget.exe under Wine: a copy of the program with hostlink.dll and its
INI file in a folder of its own, its log file, its windows found through
wine_ui, and what it should write and show."""
import re
import shutil
import subprocess
import time
from pathlib import Path

import winetest

LOG_CAPTION = "Orvane簡易ファイルダウンロード"
ERROR_CAPTION = "エラーが発生しました"
RETRY, SWITCH, CANCEL, END = "再試行(&R)", "切り替え(&C)", "ｷｬﾝｾﾙ", "終了"
DOCK, INFRARED = "ドッキングステーション", "赤外線"
VK_RETURN, VK_ESCAPE = 0x0D, 0x1B
END_REQUEST = bytes([0, 0, 4, 0, 0xFB])
# Silent devices and refused handshakes end the negotiation after its 5 s.
NEGO_TIMEOUT = 5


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

    def __init__(self, s: winetest.Session, files: tuple[Path, Path], name: str, ini: list[str]):
        self.s = s
        self.name = name
        self.dir = s.work / name
        self.dir.mkdir()
        exe, dll = files
        shutil.copy2(exe, self.dir / "simpleget.exe")
        shutil.copy2(dll, self.dir / "hostlink.dll")
        (self.dir / "simpleget.ini").write_bytes("".join(line + "\r\n" for line in ini).encode("cp932"))
        self.log_file = self.dir / "log.txt"
        self.proc: winetest.WinProcess | None = None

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
        assert got == expected, f"{self.name}: log\n  got      {got}\n  expected {expected}"

    def wait_exit(self, timeout: float, why: str) -> None:
        r = self.proc.wait(timeout)
        assert not r.timed_out and r.returncode == 0, f"{self.name}: {why}: {r}"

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
    assert dialog.text == ERROR_CAPTION, f"{where}: caption {dialog.text!r}"
    labels = [c for c in kids if c.text.startswith("Orvane")]
    assert len(labels) == 1 and labels[0].text == msg, (
        f"{where}: message {[c.text for c in labels]!r}, expected {msg!r}")
    # The message label sits at 4,4 of the client area: the origin from it.
    ox, oy = labels[0].rect[0] - 4, labels[0].rect[1] - 4
    shown = sorted((c.rect[0] - ox, c.rect[1] - oy, c.rect[2] - c.rect[0], c.rect[3] - c.rect[1], c.text)
                   for c in kids if c.visible and c is not labels[0])
    lefts = [(4, RETRY), (84, SWITCH), (163, CANCEL)] if infrared_port else [(24, RETRY), (143, CANCEL)]
    expected = [(x, 100, 75, 25, text) for x, text in lefts]
    assert shown == expected, f"{where}: buttons {shown}, expected {expected}"
    left, top, right, bottom = dialog.rect
    assert abs(left + right - 1024) <= 1 and abs(top + bottom - 768) <= 1, (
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
