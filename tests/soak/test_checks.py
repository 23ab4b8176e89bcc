"""What the soak calls a violation after a put or a get: a failed run may
leave what the promises allow, and nothing else passes."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import soak  # noqa: E402

OLD, NEW = b"old" * 50, b"new" * 60
SAME_SIZE_OTHER = b"x" * len(NEW)


def judge():
    s = soak.Soak.__new__(soak.Soak)
    s.violations, s.corruptions = [], []
    return s


def put_op(verify=False):
    return soak.Op(1, "put", [], device="A.BIN", content=NEW, verify=verify)


@pytest.mark.parametrize("rc, earlier, now, restarted, verify, violation, corruption", [
    (0, OLD, NEW, False, False, None, False),
    (0, OLD, None, False, False, "put succeeded without a file", False),
    (0, OLD, NEW[:128], False, False, "partial file under the target name", False),
    (0, OLD, SAME_SIZE_OTHER, False, False, None, True),
    (0, OLD, SAME_SIZE_OTHER, False, True, "corruption despite --verify", False),
    (3, OLD, OLD, False, False, None, False),  # the device kept its file
    (3, OLD, None, False, False, None, False),  # or has none
    (3, None, NEW, False, False, None, False),  # stored, but the end was lost
    (3, OLD, NEW[:129], False, False, "partial file under the target name", False),
    (3, OLD, NEW[:129], True, False, None, False),  # the emulator killed while writing
    (4, None, SAME_SIZE_OTHER, False, False, None, True),
])
def test_put(rc, earlier, now, restarted, verify, violation, corruption):
    s = judge()
    before = {"device": {} if earlier is None else {"A.BIN": earlier}}
    after = {} if now is None else {"A.BIN": now}
    s.check_put(put_op(verify), before, after, rc, restarted)
    assert [v.kind for v in s.violations] == ([violation] if violation else [])
    assert bool(s.corruptions) == corruption


def test_put_that_changes_another_file_is_counted(tmp_path):
    s = judge()
    s.check_put(put_op(), {"device": {"B.BIN": OLD}}, {"A.BIN": NEW, "B.BIN": NEW}, 0, False)
    assert len(s.corruptions) == 1 and not s.violations


@pytest.mark.parametrize("rc, earlier, now, violation, corruption", [
    (0, OLD, NEW, None, False),
    (0, OLD, SAME_SIZE_OTHER, None, True),
    (1, OLD, OLD, None, False),  # a failed get keeps the file there was
    (3, None, None, None, False),
    (3, OLD, None, "failed get changed the local file", False),
    (3, OLD, NEW[:128], "failed get changed the local file", False),
])
def test_get(tmp_path, rc, earlier, now, violation, corruption):
    local = tmp_path / "A.BIN"
    if now is not None:
        local.write_bytes(now)
    s = judge()
    op = soak.Op(1, "get", [], device="A.BIN", local=local)
    device = {"A.BIN": NEW}
    s.check_get(op, {"device": device, "local": earlier}, dict(device), rc, False)
    assert [v.kind for v in s.violations] == ([violation] if violation else [])
    assert bool(s.corruptions) == corruption
