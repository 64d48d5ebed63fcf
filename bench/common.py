"""Shared by the benchmark workloads: running cases interleaved, timing, tables, the report."""

import contextlib
import ctypes
import importlib
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
PEER_MODULES = ("crick", "fastdigest", "pytdigest", "tdigest", "duckdb")

perf = time.perf_counter


@contextlib.contextmanager
def quiet_stdout():
    """Sends fd 1 to /dev/null: TDigest.add_arrow writes two report lines per call there."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def say(*parts):
    print(*parts, flush=True)


def round_order(count, r):
    """The order of `count` cases in round r: a balanced Latin square (Williams design).

    For an even count, each case takes every position once in `count` rounds and follows every
    other case exactly once; an odd count needs twice the rounds for that. Either way a case
    whose call leaves the machine worse off (a peer that takes gigabytes, which the kernel then
    reclaims from another library's kept memory) slows a different neighbour each round instead
    of the same one every time.
    """
    first, low, high = [0], 1, count - 1
    while low <= high:
        first.append(low)
        low += 1
        if low <= high:
            first.append(high)
            high -= 1
    order = [(position + r) % count for position in first[:count]]
    # An odd count needs each order and its mirror image; mirroring every other round gets there
    # and already varies the neighbours within the first `count` rounds.
    return order[::-1] if count % 2 and r % 2 else order


def interleave(cases, rounds, fewer=None):
    """Runs every case once per round, in an order that changes from round to round so that no
    library always runs first or always follows the same neighbour (round_order).

    `cases` maps a name to a callable returning (seconds, product); `fewer` maps some of the
    names to a smaller number of rounds (the first ones), for cases too slow to repeat. Returns
    the median seconds and the last product of each case; a case that raises is reported and
    dropped.
    """
    times, products, errors = interleave_times(cases, rounds, fewer)
    return {name: statistics.median(t) for name, t in times.items()}, products, errors


def interleave_times(cases, rounds, fewer=None):
    """interleave(), but with the seconds of every round of each case instead of their median
    (only for the cases that ran and never raised)."""
    fewer = fewer or {}
    times = {name: [] for name in cases}
    products, errors = {}, {}
    names = list(cases)
    for r in range(rounds):
        for name in (names[i] for i in round_order(len(names), r)):
            if name in errors or r >= fewer.get(name, rounds):
                continue
            try:
                seconds, products[name] = cases[name]()
            except Exception as error:  # a peer that cannot handle the input is reported
                errors[name] = f"{type(error).__name__}: {error}"[:120]
                continue
            times[name].append(seconds)
    times = {name: t for name, t in times.items() if t and name not in errors}
    return times, products, errors


def timed(fn):
    start = perf()
    product = fn()
    return perf() - start, product


def timed_calls(fn, at_least=0.05):
    """Seconds per call of fn over as many calls as take `at_least` seconds (one at the least),
    and the last product, as timeit does: a call of a few milliseconds timed alone can lose a
    quarter of its time to one tick of another job on this shared machine. Only for calls that
    change nothing, so that repeating them measures the same work.
    """
    calls, start = 0, perf()
    while True:
        product = fn()
        calls += 1
        elapsed = perf() - start
        if elapsed >= at_least:
            return elapsed / calls, product


def load_peers(smoke):
    peers = {}
    if smoke:
        return peers
    for name in PEER_MODULES:
        try:
            peers[name] = importlib.import_module(name)
        except Exception:
            peers[name] = None
    return peers


def load_sort_reference():
    """The Highway sort helper that run.sh builds into the environment, or None."""
    path = Path(sys.prefix) / "sort_baseline.so"
    if not path.exists():
        return None
    library = ctypes.CDLL(str(path))
    library.sort_chunks.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t)
    library.sort_chunks.restype = ctypes.c_double
    return library.sort_chunks


def fastest_as_accurate(report, what, names, medians, rank_error, bound, whose):
    """The fastest of `names` whose rank error is at most `bound` (`whose` rank error, as
    "chdb's"); when none is, a FAIL line for `what` saying how close they came, and None."""
    accurate = [name for name in names if rank_error[name] <= bound]
    if accurate:
        return min(accurate, key=medians.get)
    report.target("FAIL", f"{what} at a rank error no worse than {whose}: vorn's best is "
                  f"{min(rank_error[name] for name in names):.1e}, {whose} {bound:.1e}")
    return None


def rank_errors(sorted_values, qs, estimates):
    """|F(estimate) - q| against the data's empirical CDF F; on a run of equal values any q
    within the run counts as exact."""
    estimates = np.asarray(estimates, dtype=np.float64)
    n = len(sorted_values)
    below = np.searchsorted(sorted_values, estimates, side="left") / n
    at_or_below = np.searchsorted(sorted_values, estimates, side="right") / n
    return np.maximum(0.0, np.maximum(below - qs, qs - at_or_below))


def fmt_rate(per_second):
    return f"{per_second / 1e6:,.2f}" if per_second >= 1e5 else f"{per_second / 1e6:.4f}"


def table(header, rows):
    """A Markdown table, readable as plain text too."""
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    out = [line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(row) for row in rows]
    return "\n".join(out)


class Report:
    """Collects the sections printed now and written to RESULTS.md later."""

    def __init__(self):
        self.sections = []
        self.targets = []
        self.failures = []

    def section(self, title, text):
        self.sections.append((title, text))
        say(f"\n## {title}\n\n{text}")

    def target(self, verdict, text):
        self.targets.append(f"{verdict} {text}")

    def fail(self, text):
        self.failures.append(text)
        say(f"\nERROR: {text}")


