"""Adapter detection when the port opens, end to end under Wine: the serial
shim wires the modem-control inputs like each kind of adapter, the client
negotiates with the emulator, and the lines are read back from the shim log.

    test_link_adapters.py HL_LINK_CLIENT_EXE

Each case ends with the output levels that kind of adapter is set up with
(RTS/DTR as listed); the pulse-programmed adapter also gets its speed switch,
0x14 and then the speed byte, on the line before the hello answer, and no
other kind gets anything before it.
"""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE / "client"), str(HERE / "harness")]
import linkclient  # noqa: E402
import winetest  # noqa: E402

# wiring, SpeedCode, expected (RTS, DTR) while the port is open, speed switch
# bytes (None: no switch). Every port starts with RTS and DTR on.
CASES = [
    # CTS follows RTS and DSR follows DTR: RTS/CTS handshake, DTR on.
    ("handshake", 5, (1, 1), None),
    ("handshake", 3, (1, 1), None),
    # CTS follows RTS only: the levels select the speed.
    ("level", 5, (1, 0), None),     # 9600: DTR off, RTS on
    ("level", 4, (0, 1), None),     # 19200: DTR on, RTS off
    ("level", 3, (1, 0), None),     # 38400: as detection left them (RTS as CTS was, DTR as DSR was)
    # Nothing looped back, every input off: speed switch, then both on.
    ("pulse", 5, (1, 1), bytes([0x14, 0x14])),
    ("pulse", 4, (1, 1), bytes([0x14, 0x13])),
    ("pulse", 3, (1, 1), bytes([0x14, 0x12])),
    # Nothing looped back but DSR on: left as detection left it; DTR untouched.
    ("unknown", 5, (0, 1), None),
]


def main() -> int:
    failures = linkclient.Failures()
    with winetest.Session(name="link_adapters", display=True) as s:
        client = linkclient.LinkClient(s, Path(sys.argv[1]))
        for wiring, speed, levels, switch in CASES:
            name = f"{wiring} speed code {speed}"
            print("CASE", name, flush=True)
            with s.emulator(com=1) as emu:
                # ptys are reused: only this run's line changes count.
                logged_before = len(s.shim_events())
                try:
                    # Exit with the port still open: the lines stay as set up.
                    calls = client.run(f"speed={speed}", "mode=8", "nego", "exit:0", wiring=wiring)
                except (linkclient.ClientError, winetest.HarnessError) as e:
                    failures.append(f"{name}: {e}")
                    continue
                if [(c.ret, c.err) for c in calls] != [(0, 0)]:
                    failures.append(f"{name}: negotiation {[str(c) for c in calls]}")
                events = [e for e in s.shim_events()[logged_before:] if e["pty"] == emu.path]
                if not events:
                    failures.append(f"{name}: no line changes logged")
                    continue
                got = (events[-1]["RTS"], events[-1]["DTR"])
                if got != levels:
                    failures.append(f"{name}: RTS/DTR {got}, expected {levels}")
                sent = linkclient.pc_bytes(emu.wire_log)
                if switch is not None and not sent.startswith(switch):
                    failures.append(f"{name}: line starts {sent[:4].hex()}, expected the speed switch {switch.hex()}")
                if switch is None and sent[:1] == b"\x14":
                    failures.append(f"{name}: a speed switch was sent ({sent[:4].hex()})")
    return failures.verdict()


if __name__ == "__main__":
    sys.exit(main())
