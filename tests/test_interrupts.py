"""Long calls end promptly on Ctrl-C, and leave their objects as documented: as they were before
the call for the all-or-nothing methods, usable with a prefix of the data for the others."""

import json
import select
import signal
import subprocess
import sys
import time

import pytest

from helpers import TESTS, child_env

# Each workload runs for seconds when left alone. The child announces the call, the test
# sends SIGINT half a second later, and the child reports how the call ended and what it left.
CHILD = r"""
import json, sys, time
import numpy as np
import vorn
from arrow_records import export

workload = sys.argv[1]
values = np.random.default_rng(1).normal(size=2_000_000)
before = None

if workload in ("update", "add_arrow", "update on two threads"):
    # A fold for every value (on two threads: of a large digest, every 64 values): slow on purpose.
    digest = vorn.TDigest(10000, 64) if "two" in workload else vorn.TDigest(1000, 0)
    digest.update(np.arange(50.0))
    before = digest.to_bytes()
    column = export(values)
    call = {"update": lambda: digest.update(values),
            "update on two threads": lambda: digest.update(values),
            "add_arrow": lambda: digest.add_arrow(column.array, column.schema)}[workload]
    state = lambda: {"unchanged": digest.to_bytes() == before, "count": digest.count,
                     "usable": digest.quantile(0.5) == digest.quantile(0.5)}
elif workload in ("bank_update", "update_many", "batch_add_arrow"):
    bank = vorn.NTDigest(2, 1000, 0)
    bank.update(0, np.arange(50.0))
    before = bank.__getstate__()
    columns = [export(values), export(values)]
    call = {"bank_update": lambda: bank.update(0, values),
            "update_many": lambda: bank.update_many([values, values]),
            "batch_add_arrow": lambda: bank.batch_add_arrow([c.array for c in columns],
                                                            [c.schema for c in columns])}[workload]
    state = lambda: {"unchanged": bank.__getstate__() == before,
                     "count": sum(bank.digest(i).count for i in range(2)),
                     "usable": bank.quantile(0, 0.5) == bank.quantile(0, 0.5)}
elif workload == "bank":
    call = lambda: vorn.NTDigest(300_000, 1000, 1000)
    state = lambda: {}
elif workload == "feed":
    # Millions of rows of 10,000 users, each row in every list: seconds of grouping and search.
    rows = np.arange(4_000_000, dtype=np.uint64)
    timestamps, users = rows + 3, rows % 10_000
    stream = vorn.CEP([10, 10]).stream(keys=True)
    stream.feed(rows[:3], [rows[:3]] * 3, keys=users[:3])
    before = stream.to_bytes()
    call = lambda: stream.feed(timestamps, [rows] * 3, keys=users)
    state = lambda: {"unchanged": stream.to_bytes() == before}
elif workload == "keys":
    # Millions of distinct keys and no listed row: the call is reading the keys.
    rows = np.arange(4_000_000, dtype=np.uint64)
    pattern, nothing = vorn.CEP([10, 10]), np.array([], dtype=np.uint64)
    call = lambda: pattern.count(rows, [nothing] * 3, keys=rows)
    state = lambda: {"usable": pattern.count(rows[:3], [rows[:3]] * 3, keys=rows[:3]) == 3}
else:
    # Equal timestamps and lists out of row order: every window is a whole list, searched pair
    # by pair.
    rows = np.arange(100_000, dtype=np.uint64)
    timestamps = np.zeros(len(rows), dtype=np.uint64)
    lists = [rows, rows[::-1].copy(), rows[::-1].copy()]
    pattern = vorn.CEP([10, 10])
    records = [export(timestamps)] + [export(l) for l in lists]
    call = {"match": lambda: pattern.match(timestamps, lists),
            "count": lambda: pattern.count(timestamps, lists),
            "funnel": lambda: pattern.funnel(timestamps, lists),
            "depths": lambda: pattern.depths(timestamps, lists, keys=np.zeros_like(rows)),
            "do_arrow_batch": lambda: pattern.do_arrow_batch([r.array for r in records],
                                                             [r.schema for r in records])}[workload]
    # Three rows, each in every list: the 10 non-decreasing triples.
    state = lambda: {"usable": pattern.count(timestamps[:3], [rows[:3]] * 3) == 10}

print("calling", flush=True)
started = time.perf_counter()
try:
    call()
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
print(json.dumps({"outcome": outcome, "seconds": time.perf_counter() - started, **state()}),
      flush=True)
"""

WORKLOADS = ["update", "update on two threads", "add_arrow", "bank_update", "update_many",
             "batch_add_arrow", "bank", "match", "count", "funnel", "depths", "do_arrow_batch",
             "feed", "keys"]


@pytest.mark.parametrize("workload", WORKLOADS)
def test_sigint_ends_a_long_call_within_half_a_second(workload):
    child = subprocess.Popen([sys.executable, "-c", CHILD, workload], cwd=TESTS,
                             env=child_env(threads=2), stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "calling\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.perf_counter()
        ready, _, _ = select.select([child.stdout], [], [], 20)
        assert ready, f"{workload} was still running 20 s after SIGINT"
        line = child.stdout.readline()
        latency = time.perf_counter() - sent
        assert child.wait(timeout=30) == 0
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    report = json.loads(line)
    assert report["outcome"] == "interrupted", report
    assert latency < 0.5, f"{workload} ended {latency:.2f} s after SIGINT"
    if workload in ("update", "update on two threads", "bank_update", "feed"):
        assert report["unchanged"], "an interrupted call must leave its object as it was"
    if workload in ("add_arrow", "update_many", "batch_add_arrow"):
        # A prefix of each column, and nothing counted twice.
        assert not report["unchanged"] and report["count"] < 50 + 2 * 2_000_000
    assert report.get("usable", True)


def test_a_signal_handler_that_does_not_raise_lets_the_call_finish():
    script = (
        "import signal, numpy as np, vorn\n"
        "seen = []\n"
        "signal.signal(signal.SIGUSR1, lambda *_: seen.append(1))\n"
        "digest = vorn.TDigest(100, 0)\n"
        "import threading, os\n"
        "threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1)).start()\n"
        "digest.update(np.random.default_rng(3).normal(size=400_000))\n"
        "assert seen == [1] and digest.count == 400_000, (seen, digest.count)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], cwd=TESTS, env=child_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_whatever_the_handler_raises_ends_the_call():
    # The handler runs in Python, so whatever it raises is what the call raises.
    script = (
        "import signal, sys, numpy as np, vorn\n"
        "class Stop(Exception): pass\n"
        "def handler(*_): raise Stop\n"
        "signal.signal(signal.SIGALRM, handler)\n"
        "signal.setitimer(signal.ITIMER_REAL, 0.5)\n"
        "digest = vorn.TDigest(1000, 0)\n"
        "before = digest.to_bytes()\n"
        "try:\n"
        "    digest.update(np.random.default_rng(4).normal(size=2_000_000))\n"
        "except Stop:\n"
        "    assert digest.to_bytes() == before\n"
        "    sys.exit(0)\n"
        "sys.exit('the call was not interrupted')\n"
    )
    done = subprocess.run([sys.executable, "-c", script], cwd=TESTS, env=child_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr + done.stdout
