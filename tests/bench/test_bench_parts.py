"""The bench's own counting, where a mistake would give a wrong figure
without failing the run: the requests it counts in a wire log (a backup that
"moved no file"), the full backup's file sizes, and the reaction shim's
rules (which writes answer which reads, on terminals only)."""
from __future__ import annotations

import os
import random
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_transfers as bench  # noqa: E402
from reference_pc import ACK, EOT, NAK, packet  # noqa: E402

LISTING = packet(bench.LIST, 1, b"\\*.*")
DOWNLOAD = packet(bench.DOWNLOAD, 0, b"LOG01.TXT")


SOH = 0x01


def download_log(eot_answered: bool) -> list:
    """One download of two blocks whose data hold EOT bytes, as the wire log has it."""
    block = bytes([SOH, 1, 0xFE]) + bytes([EOT]) * 128 + bytes([0])
    log = [(0.0, "PC", DOWNLOAD), (1.0, "DEV", bytes([ACK]) + b"response"), (2.0, "PC", bytes([ACK])),
           (3.0, "PC", bytes([NAK])), (4.0, "DEV", block), (5.0, "PC", bytes([ACK])), (6.0, "DEV", block),
           (7.0, "PC", bytes([ACK])), (8.0, "DEV", bytes([EOT]))]
    if eot_answered:
        log += [(9.0, "PC", bytes([ACK])), (10.0, "PC", packet(0)), (11.0, "DEV", bytes([ACK]))]
    return log


def test_a_download_is_timed_from_the_nak_to_the_devices_eot():
    # The end is the EOT itself, not an EOT byte inside a block, nor the PC's ACK of it.
    assert bench.data_phase(download_log(eot_answered=True), False, b"LOG01.TXT") == (3.0, 8.0)


@pytest.mark.parametrize("log, waiting", [
    (download_log(eot_answered=False), True),
    (download_log(eot_answered=True), False),
    # a block answered, before the EOT: nothing is left unanswered
    (download_log(eot_answered=False)[:-1], False),
    ([], False),
])
def test_an_eot_left_unanswered_is_found(log, waiting):
    assert bench.eot_left_waiting(log) is waiting


@pytest.mark.parametrize("pc_chunks, code, want", [
    ([LISTING, bytes([ACK]), DOWNLOAD, bytes([NAK, ACK, ACK])], bench.DOWNLOAD, 1),
    ([LISTING, bytes([ACK]), DOWNLOAD], bench.LIST, 1),
    # the wire log has the PC's bytes one chunk each
    ([bytes([b]) for b in DOWNLOAD + DOWNLOAD], bench.DOWNLOAD, 2),
    # a damaged request is not one
    ([DOWNLOAD[:-1] + bytes([DOWNLOAD[-1] ^ 1])], bench.DOWNLOAD, 0),
    # a name holding the code's byte is not a second request
    ([packet(bench.DOWNLOAD, 0, b"A\x08B\x03")], bench.DOWNLOAD, 1),
    ([packet(bench.DOWNLOAD, 0, b"A\x08B\x03")], bench.LIST, 0),
    # what the device sends does not count
    ([], bench.DOWNLOAD, 0),
])
def test_requests_are_counted_from_the_pc_side(pc_chunks, code, want):
    log = [(float(i), "PC", c) for i, c in enumerate(pc_chunks)]
    log.append((99.0, "DEV", DOWNLOAD))
    assert bench.count_requests(log, code) == want


@pytest.mark.parametrize("total", [1 << 20, 256 << 10, 100_000])
def test_full_backup_tree_holds_the_size_in_a_few_sizes(tmp_path, total):
    root = tmp_path / "flash"
    bench.full_tree(root, random.Random(1), total)
    sizes = [f.stat().st_size for f in root.iterdir()]
    assert sum(sizes) == total
    assert len(set(sizes)) >= 3


SHIM_RUN = textwrap.dedent("""
    import os, tty
    ACK, SOH, EOT = b"\\x06", b"\\x01", b"\\x04"
    master, line = os.openpty()
    tty.setraw(line)
    # upload: the ACK, then the next block
    os.write(master, ACK); os.read(line, 1); os.write(line, SOH + bytes(131))
    # upload's end: an ACK answered with EOT is no block
    os.write(master, ACK); os.read(line, 1); os.write(line, EOT)
    # an ACK read from a pipe is not the line's
    r, w = os.pipe()
    os.write(w, ACK); os.read(r, 1); os.write(line, SOH + bytes(131))
    # download: a block read in two pieces, then its ACK
    os.write(master, SOH + bytes(131)); os.read(line, 100); os.read(line, 32); os.write(line, ACK)
    # an ACK after less than a block (a command's answer) is no block's
    os.write(master, bytes(7)); os.read(line, 7); os.write(line, ACK)
""")


def test_reaction_shim_times_the_line_only(tmp_path):
    shim = tmp_path / "reaction_shim.so"
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", str(HERE / "reaction_shim.c"), "-o",
                    str(shim), "-ldl"], check=True)
    log = tmp_path / "reaction.log"
    subprocess.run([sys.executable, "-c", SHIM_RUN], check=True,
                   env={**os.environ, "LD_PRELOAD": str(shim), "HL_REACTION_LOG": str(log)})
    found = {line.split()[0]: dict(f.split("=") for f in line.split()[1:]) for line in log.read_text().splitlines()}
    assert set(found) == {"ack_to_block", "block_to_ack"}
    assert found["ack_to_block"]["n"] == "1"
    assert found["block_to_ack"]["n"] == "1"
    assert int(found["ack_to_block"]["max"]) < 1_000_000  # microseconds, not nanoseconds
