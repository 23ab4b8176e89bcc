"""One exchange at a time in the whole system, and the port belongs to the
process that negotiated: two processes under Wine against the emulator.

- while one process holds the port, another gets -6 for every call, and can
  negotiate once the first has ended the link;
- while one process runs an exchange, another gets -6 at once and the
  running exchange is not disturbed;
- a process that exits without u_end leaves the port free;
- a process killed in the middle of an exchange, or while it holds the port,
  leaves neither the busy flag nor the port held.

The shared state lives as long as some process has the library loaded; a
bystander process keeps it loaded wherever a process ends, so that what
the ending process leaves behind is really seen by the next one.
"""
import contextlib
import time

import linkclient
import winetest

RESET = bytes([6, 0, 4, 0, 0xF5])
# The device drops a link that has been quiet this long, and says hello again.
IDLE_ARGS = ["--link-idle-ms", "1000"]

def results(calls) -> list[tuple]:
    return [(c.name, c.ret, c.err) for c in calls]


@contextlib.contextmanager
def bystander(wine, client):
    """A process that only has the library loaded, for the length of a case."""
    release = wine.work / "release-bystander"
    release.unlink(missing_ok=True)
    proc = client.start("echo:LOADED", f"hold:{winetest.windows_path(release)}")
    proc.expect("LOADED", timeout=30)
    try:
        yield
    finally:
        release.touch()
        client.finish(proc)


def wait_for_line(emu, data: bytes, proc, timeout: float = 20.0) -> None:
    """Until the PC has put `data` on the line (the exchange has begun)."""
    deadline = time.monotonic() + timeout
    while data not in linkclient.pc_bytes(emu.wire_log):
        if time.monotonic() > deadline or not proc.running():
            raise winetest.HarnessError(f"{data.hex()} never reached the line")
        time.sleep(0.05)


def test_port_held_by_other(wine, emulator, client):
    release = wine.work / "release-holder"
    with emulator(com=1):
        holder = client.start("nego", "echo:HOLDING", f"hold:{winetest.windows_path(release)}", "end")
        holder.expect("HOLDING", timeout=30)
        other = client.run("nego", "reset", "end")
        assert results(other) == [("u_nego", -1, -6), ("u_reset", -1, -6), ("u_end", -1, -6)], (
            f"calls beside a holder: {results(other)}")
        release.touch()
        mine = client.finish(holder)
        assert results(mine) == [("u_nego", 0, 0), ("u_end", 0, 0)], f"holder's calls: {results(mine)}"
        after = client.run("mode=8", "nego", "end")
        assert results(after) == [("u_nego", 0, 0), ("u_end", 0, 0)], f"calls after the holder ended: {results(after)}"


def test_busy_during_exchange(emulator, client):
    # The device answers the reset 8 seconds late: the exchange runs meanwhile.
    with emulator(com=1, fault=["delay:8000@6"]) as emu:
        runner = client.start("nego", "echo:LINKED", "mode=0", "reset", "end")
        runner.expect("LINKED", timeout=30)
        wait_for_line(emu, RESET, runner)
        other = client.run("nego", "end")
        assert results(other) == [("u_nego", -1, -6), ("u_end", -1, -6)], f"calls during an exchange: {results(other)}"
        mine = client.finish(runner)
        assert results(mine) == [("u_nego", 0, 0), ("u_reset", 0, 0), ("u_end", 0, 0)], (
            f"the running exchange was disturbed: {results(mine)}")


def test_exit_without_end(wine, emulator, client):
    with emulator(com=1, args=IDLE_ARGS), bystander(wine, client):
        first = client.run("nego", "exit:0")
        assert results(first) == [("u_nego", 0, 0)], f"first process: {results(first)}"
        second = client.run("mode=8", "nego", "end")
        assert results(second) == [("u_nego", 0, 0), ("u_end", 0, 0)], (
            f"after a holder exited without u_end: {results(second)}")


def test_killed_mid_exchange(wine, emulator, client):
    # The device leaves the reset unanswered, so the exchange is still
    # running (busy flag and port held) when the process is killed.
    with emulator(com=1, fault=["silent@6"], args=IDLE_ARGS) as emu, bystander(wine, client):
        victim = client.start("nego", "echo:LINKED", "mode=0", "reset")
        victim.expect("LINKED", timeout=30)
        wait_for_line(emu, RESET, victim)
        victim.kill()
        after = client.run("mode=8", "nego", "end")
        assert results(after) == [("u_nego", 0, 0), ("u_end", 0, 0)], (
            f"after a process was killed mid-exchange: {results(after)}")


def test_killed_holding_port(wine, emulator, client):
    with emulator(com=1, args=IDLE_ARGS), bystander(wine, client):
        victim = client.start("nego", "echo:HOLDING", "wait-stdin")
        victim.expect("HOLDING", timeout=30)
        victim.kill()
        after = client.run("mode=8", "nego", "end")
        assert results(after) == [("u_nego", 0, 0), ("u_end", 0, 0)], (
            f"after the holder of the port was killed: {results(after)}")
