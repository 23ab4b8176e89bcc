"""A device that stops answering requests, end to end under Wine.

The link is up, then the device leaves u_reset unanswered: the request goes
out six times in all, about 2 seconds apart, and the call fails with -1
about 12 seconds after the first send. The port stays open: the end command
that follows is answered.
"""
import linkclient

RESET = bytes([6, 0, 4, 0, 0xF5])


def test_unanswered_request_is_sent_six_times(emulator, client):
    with emulator(com=1, fault=["silent@6"]) as emu:
        # DisplayMode 0: no overall time-out, only the retries end it.
        calls = client.run("nego", "mode=0", "reset", "mode=5", "end", timeout=60)
        got = [(c.name, c.ret, c.err) for c in calls]
        assert got == [("u_nego", 0, 0), ("u_reset", -1, -1), ("u_end", 0, 0)], f"calls {got}"
        sends = [ms for ms, who, data in linkclient.wire_log(emu.wire_log) if who == "PC" and RESET in data]
        print("sends at ms:", sends)
        assert len(sends) == 6, f"the request went out {len(sends)} times, expected 6"
        assert 8000 <= sends[-1] - sends[0] <= 14000, \
            f"the sends spread over {sends[-1] - sends[0]:.0f} ms, expected about 10 s"
