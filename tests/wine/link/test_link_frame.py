"""The call frame and the port's life, end to end: hostlink.dll under Wine,
driven by hl_link_client, against the device emulator on COM1.

- a command before any negotiation fails with -1 and never opens the port;
- a negotiation leaves the port open; a second one is a version exchange;
- u_end closes the port, also after an earlier process left the link up,
  and on a closed port (then it opens, sends and closes again);
- a device status is handed to the caller, and the device still gets its ACK;
- a negotiation with no device ends by the overall time-out, sending nothing.
"""
import linkclient


def request(code: int) -> bytes:
    """A CommandPacket without payload: code, subcode 0, length 4, checksum."""
    body = bytes([code, 0, 4, 0])
    return body + bytes([~sum(body) & 0xFF])


RESET, VERSION, END = request(6), request(7), request(0)


def expect(call: linkclient.Call, name: str, ret: int, err: int) -> None:
    assert (call.name, call.ret, call.err) == (name, ret, err), f"{call}: expected {name} ret={ret} err={err}"


def links(emu) -> int:
    """How often the emulator took a hello answer."""
    return sum(1 for line in emu.output().splitlines() if line.endswith(" linked"))


def test_command_before_negotiation(wine, emulator, client):
    with emulator(com=1) as emu:
        logged_before = len(wine.shim_events())
        calls = client.run("reset")
        expect(calls[0], "u_reset", -1, -1)
        assert linkclient.pc_bytes(emu.wire_log) == b"", "u_reset before u_nego put bytes on the line"
        # The shim logs the first sight of a port that is opened.
        assert len(wine.shim_events()) == logged_before, "u_reset before u_nego opened the port"


def test_negotiate_twice_then_end(emulator, client):
    with emulator(com=1) as emu:
        calls = client.run("nego", "nego", "reset", "end", "reset")
        for call, want in zip(calls, [("u_nego", 0, 0), ("u_nego", 0, 0), ("u_reset", 0, 0),
                                      ("u_end", 0, 0), ("u_reset", -1, -1)]):
            expect(call, *want)
        sent = linkclient.pc_bytes(emu.wire_log)
        assert links(emu) == 1, f"the second u_nego negotiated again ({links(emu)} links)"
        assert sent.count(VERSION) == 1, "the second u_nego did not run exactly one version exchange"
        assert sent.count(RESET) == 1, "u_reset after u_end reached the line"
        assert sent.endswith(END + bytes([0x06])), "u_end was not the last thing on the line"

        # On a closed port u_end opens it, sends the end command and closes it
        # again. The emulator, unlinked now, ignores the request: the 1-second
        # overall time-out of u_end ends the exchange.
        before = len(sent)
        calls = client.run("mode=1", "end", "reset")
        expect(calls[0], "u_end", -1, -5)
        expect(calls[1], "u_reset", -1, -1)
        sent = linkclient.pc_bytes(emu.wire_log)[before:]
        assert sent.startswith(END), f"u_end on a closed port sent {sent.hex()}"
        assert RESET not in sent, "u_reset after u_end on a closed port reached the line"


def test_end_after_holder_left(emulator, client):
    # The first process leaves the link up and exits without u_end: its
    # unload frees the port. u_end in the next process opens the port, the
    # device (still linked) answers, and the port is closed again.
    with emulator(com=1) as emu:
        calls = client.run("nego", "exit:0")
        expect(calls[0], "u_nego", 0, 0)
        calls = client.run("end", "reset")
        expect(calls[0], "u_end", 0, 0)
        expect(calls[1], "u_reset", -1, -1)
        assert "link down: end command" in emu.output(), "the device did not see the end command"


def test_device_status(emulator, client):
    with emulator(com=1, fault=["status:5@6"]) as emu:
        calls = client.run("nego", "reset", "end")
        expect(calls[1], "u_reset", -1, 5)
        expect(calls[2], "u_end", 0, 0)
        sent = linkclient.pc_bytes(emu.wire_log)
        after = sent[sent.index(RESET) + len(RESET):]
        assert after.startswith(bytes([0x06])), f"the refused request's response got no ACK: {after.hex()}"


def test_no_device(emulator, client):
    with emulator(com=1, fault=["silent"]) as emu:
        calls = client.run("mode=5", "nego", "reset")
        expect(calls[0], "u_nego", -1, -5)
        expect(calls[1], "u_reset", -1, -1)
        assert linkclient.pc_bytes(emu.wire_log) == b"", "a negotiation without a device sent bytes"
