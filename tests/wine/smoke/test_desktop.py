#!/usr/bin/env python3
"""The desktop side of the Wine set-up: the Japanese locale gives code page
932 and real Japanese glyphs behind the font names dialogs ask for, windows
appear on the Xvfb display, screenshots work, and wine_ui reads and closes
another program's window. A window program's standard output reaches the test.

Usage: test_desktop.py <desktop_smoke.exe> <native build dir>"""
import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
import winetest  # noqa: E402

SMOKE = None


def fields(text):
    return dict(re.findall(r"^(\w+)=(.*)$", text, re.M))


class DesktopTest(unittest.TestCase):
    def test_code_page_follows_the_session(self):
        for japanese, acp in ((False, "1252"), (True, "932")):
            with self.subTest(japanese=japanese), winetest.Session(f"desktop-{acp}", japanese=japanese) as s:
                r = s.run_win(SMOKE, ["locale"], timeout=30)
                self.assertEqual(r.returncode, 0, r)
                f = fields(r.stdout_bytes.decode("utf-8").replace("\r\n", "\n"))
                self.assertEqual(f["acp"], acp, r)
                self.assertEqual(f["sjis_ok"], "1", r)
                for i in range(3):
                    # Substituted or not, the font has every glyph of the sample.
                    self.assertEqual(f[f"font{i}_missing"], "0", r)
                    self.assertEqual(f[f"font{i}_charset"], "128", r)

    def test_window_screenshot_and_ui(self):
        with winetest.Session("desktop-window", japanese=True, display=True) as s:
            proc = s.start_win(SMOKE, ["window"])
            proc.expect("window=shown", timeout=30)
            top = s.wait_window(text="^desktop smoke$")
            label = s.wait_window(cls="Static", parent=top)
            self.assertEqual(s.window_text(label), "日本語テキスト")

            shot = s.screenshot("window")
            colours = subprocess.run(["convert", str(shot), "-format", "%k", "info:"], capture_output=True,
                                     text=True, timeout=60).stdout.strip()
            self.assertGreater(int(colours or 0), 2, "the screenshot shows no window")

            s.close_window(top)
            r = proc.wait(timeout=30)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("window=closed", r.stdout)


if __name__ == "__main__":
    SMOKE = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1:
        os.environ["HOSTLINK_NATIVE_BUILD_DIR"] = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
