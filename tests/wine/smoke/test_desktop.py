"""The desktop side of the Wine set-up: the Japanese locale gives code page
932 and real Japanese glyphs behind the font names dialogs ask for, windows
appear on the Xvfb display, screenshots work, and wine_ui reads and closes
another program's window. A window program's standard output reaches the test."""
import re
import subprocess

import pytest


def fields(text):
    return dict(re.findall(r"^(\w+)=(.*)$", text, re.M))


@pytest.mark.parametrize("acp", [pytest.param("1252", id="western"),
                                 pytest.param("932", id="japanese", marks=pytest.mark.japanese)])
def test_code_page_follows_the_session(wine, desktop_smoke, acp):
    r = wine.run_win(desktop_smoke, ["locale"], timeout=30)
    assert r.returncode == 0, r
    f = fields(r.stdout_bytes.decode("utf-8").replace("\r\n", "\n"))
    assert f["acp"] == acp, r
    assert f["sjis_ok"] == "1", r
    for i in range(3):
        # Substituted or not, the font has every glyph of the sample.
        assert f[f"font{i}_missing"] == "0", r
        assert f[f"font{i}_charset"] == "128", r


@pytest.mark.japanese
def test_window_screenshot_and_ui(wine, desktop_smoke):
    proc = wine.start_win(desktop_smoke, ["window"])
    proc.expect("window=shown", timeout=30)
    top = wine.wait_window(text="^desktop smoke$")
    label = wine.wait_window(cls="Static", parent=top)
    assert wine.window_text(label) == "日本語テキスト"
    shot = wine.screenshot("window")
    colours = subprocess.run(["convert", str(shot), "-format", "%k", "info:"], capture_output=True,
                             text=True, timeout=60).stdout.strip()
    assert int(colours or 0) > 2, "the screenshot shows no window"
    wine.close_window(top)
    r = proc.wait(timeout=30)
    assert r.returncode == 0, r
    assert "window=closed" in r.stdout
