"""A device that stops answering requests, end to end under Wine.

    test_link_silent.py HL_LINK_CLIENT_EXE

The link is up, then the device leaves u_reset unanswered: the request goes
out six times in all, about 2 seconds apart, and the call fails with -1
about 12 seconds after the first send. The port stays open: the end command
that follows is answered.
"""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE / "client"), str(HERE / "harness")]
import linkclient  # noqa: E402
import winetest  # noqa: E402

RESET = bytes([6, 0, 4, 0, 0xF5])


def main() -> int:
    failures = linkclient.Failures()
    with winetest.Session(name="link_silent", display=True) as s:
        client = linkclient.LinkClient(s, Path(sys.argv[1]))
        with s.emulator(com=1, fault=["silent@6"]) as emu:
            # DisplayMode 0: no overall time-out, only the retries end it.
            calls = client.run("nego", "mode=0", "reset", "mode=5", "end", timeout=60)
            got = [(c.name, c.ret, c.err) for c in calls]
            if got != [("u_nego", 0, 0), ("u_reset", -1, -1), ("u_end", 0, 0)]:
                failures.append(f"calls {got}")
            sends = [ms for ms, who, data in linkclient.wire_log(emu.wire_log) if who == "PC" and RESET in data]
            if len(sends) != 6:
                failures.append(f"the request went out {len(sends)} times, expected 6")
            elif not 8000 <= sends[-1] - sends[0] <= 14000:
                failures.append(f"the sends spread over {sends[-1] - sends[0]:.0f} ms, expected about 10 s")
            print("sends at ms:", sends)
    return failures.verdict()


if __name__ == "__main__":
    sys.exit(main())
