"""Adapter detection when the port opens, end to end under Wine: the serial
shim wires the modem-control inputs like each kind of adapter, the client
negotiates with the emulator, and the lines are read back from the shim log.

Each case ends with the output levels that kind of adapter is set up with
(RTS/DTR as listed); the pulse-programmed adapter also gets its speed switch,
0x14 and then the speed byte, on the line before the hello answer, and no
other kind gets anything before it.
"""
import pytest

import linkclient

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


@pytest.mark.parametrize("wiring, speed, levels, switch", CASES, ids=[f"{w}-speed{s}" for w, s, _, _ in CASES])
def test_adapter_set_up(wine, emulator, client, wiring, speed, levels, switch):
    with emulator(com=1) as emu:
        # Exit with the port still open: the lines stay as set up.
        calls = client.run(f"speed={speed}", "mode=8", "nego", "exit:0", wiring=wiring)
        assert [(c.ret, c.err) for c in calls] == [(0, 0)], f"negotiation {[str(c) for c in calls]}"
        events = [e for e in wine.shim_events() if e["pty"] == emu.path]
        assert events, "no line changes logged"
        got = (events[-1]["RTS"], events[-1]["DTR"])
        assert got == levels, f"RTS/DTR {got}, expected {levels}"
        sent = linkclient.pc_bytes(emu.wire_log)
        if switch is not None:
            assert sent.startswith(switch), f"line starts {sent[:4].hex()}, expected the speed switch {switch.hex()}"
        else:
            assert sent[:1] != b"\x14", f"a speed switch was sent ({sent[:4].hex()})"
