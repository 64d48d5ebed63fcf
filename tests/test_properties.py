"""Properties of the digests, the bank and the matcher over generated inputs."""

import json
import math
import select
import subprocess
import sys
from functools import partial

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import vorn
from arrow_records import HandBuilt
from helpers import (
    TESTS,
    U64,
    assert_report,
    child_env,
    fed,
    quantile_bits,
    reference_matches,
    uint64s,
)

LARGEST = sys.float_info.max
SMALLEST_SUBNORMAL = 5e-324


def examples(count):
    # Sanitized runs are several times slower: no example may fail on time alone.
    return settings(max_examples=count, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow])


# Format character -> NumPy element type, for every column type with values.
NUMERIC = {
    "c": np.int8, "C": np.uint8, "s": np.int16, "S": np.uint16, "i": np.int32, "I": np.uint32,
    "l": np.int64, "L": np.uint64, "e": np.float16, "f": np.float32, "g": np.float64,
}
QS = [0.0, 1e-9, 0.001, 0.01, 0.1, 0.25, 0.3, 0.5, 0.7, 0.75, 0.9, 0.99, 0.999, 1 - 1e-9, 1.0]
SPECIAL = [0.0, -0.0, SMALLEST_SUBNORMAL, -SMALLEST_SUBNORMAL, 2.2250738585072009e-308,
           sys.float_info.min, 1.0, -1.0, LARGEST, -LARGEST, 1.7e308, -1.7e308,
           math.inf, -math.inf, math.nan]


def float_values(width=64):
    """Every kind of float of `width` bits as a double, extremes and non-finite values
    included."""
    dtype = {16: np.float16, 32: np.float32, 64: np.float64}[width]
    limit = float(np.finfo(dtype).max)
    with np.errstate(all="ignore"):
        specials = [v for v in SPECIAL if not math.isfinite(v)
                    or (abs(v) <= limit and float(dtype(v)) == v)]
    return st.one_of(st.floats(-limit, limit, width=width), st.sampled_from(specials),
                     st.integers(-100, 100).map(float))


@st.composite
def columns(draw, formats=tuple(NUMERIC), max_size=150):
    """(format, NumPy values) for one non-empty column of a drawn numeric type."""
    format_ = draw(st.sampled_from(formats))
    dtype = NUMERIC[format_]
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        element = st.one_of(st.integers(int(info.min), int(info.max)),
                            st.sampled_from([int(info.min), int(info.max), 0, 1]))
    else:
        element = float_values(width=np.finfo(dtype).bits)
    values = draw(st.lists(element, min_size=1, max_size=max_size))
    return format_, np.array(values, dtype=dtype)


def widened(values):
    """The doubles a column stands for; integers go through Python's correctly rounded int."""
    if np.issubdtype(values.dtype, np.integer):
        return [float(int(v)) for v in values]
    return [float(v) for v in values]


def record(format_, values, data_offset=0):
    return HandBuilt(data=values.tobytes(), format=format_.encode(), length=len(values),
                     data_offset=data_offset)


compressions = st.sampled_from([0, 10, 25, 100, 1000])
buffer_sizes = st.one_of(st.integers(0, 12), st.sampled_from([64, 500]))
offsets = st.integers(0, 7)


# ---- digest ----

@examples(60)
@given(column=columns(), compression=compressions, buffer_size=buffer_sizes,
       data_offset=offsets, prefix=st.lists(float_values(), max_size=20))
def test_add_arrow_equals_add_of_the_values(column, compression, buffer_size, data_offset,
                                            prefix):
    format_, values = column
    # Values added before the column put it in the middle of a buffer.
    by_arrow = fed(prefix, compression, buffer_size)
    records = record(format_, values, data_offset)
    by_arrow.add_arrow(records.array, records.schema)
    by_add = fed(prefix + widened(values), compression, buffer_size)
    assert quantile_bits(by_arrow.quantile, QS) == quantile_bits(by_add.quantile, QS)


# Interpolation a + (b - a) * t rounds and may step past its far end by about one unit in the
# last place; estimates are kept within [min, max], but between two neighbours order holds up
# to `slack` only.
@examples(100)
@given(values=st.lists(float_values(), min_size=1, max_size=300),
       compression=compressions, buffer_size=buffer_sizes,
       qs=st.lists(st.floats(0, 1), max_size=20))
def test_quantiles_are_ordered_and_within_the_finite_values(values, compression, buffer_size,
                                                              qs):
    digest = fed(values, compression, buffer_size)
    finite = [v for v in values if math.isfinite(v)]
    qs = sorted(set(QS + qs))
    answers = [digest.quantile(q) for q in qs]
    if not finite:
        assert all(math.isnan(a) for a in answers)
        return
    lo, hi = min(finite), max(finite)
    assert answers[0] == lo and answers[-1] == hi
    slack = 4 * math.ulp(max(abs(lo), abs(hi)))
    assert all(lo <= a <= hi for a in answers), list(zip(qs, answers))
    assert all(a <= b + slack for a, b in zip(answers, answers[1:])), list(zip(qs, answers))
    # NaN and infinities are ignored, not counted.
    assert quantile_bits(digest.quantile, QS) == quantile_bits(
        fed(finite, compression, buffer_size).quantile, QS)


@pytest.mark.parametrize("values, compression, buffer_size", [
    # Interpolation between two neighbours of opposite sign: -1e308 + (1e308 - -1e308) * t.
    pytest.param([-1e308, -1e308, 1e308, 1e308], 100, 10, id="interpolation-overflow"),
    # Folding values of opposite sign into one centroid: (mean - b.mean) overflows.
    pytest.param([-1e308] * 5 + [1e308] * 5, 10, 1000, id="fold-overflow-opposite-signs"),
    # One sign only: a folded centroid of weight 6 at 1e308 joins a centroid at 0, and
    # (1e308 - 0) * 6 overflows.
    pytest.param([1e308] * 6 + [0.0] * 17, 10, 6, id="fold-overflow-one-sign"),
    # At t = 1, -1 + (x - -1) * 1 rounds to 1.0, above every value (x = 1 - 2**-53).
    pytest.param([-1.0] + [1 - 2**-53] * 7, 10, 100, id="interpolation-past-max"),
])
def test_quantiles_stay_ordered_and_in_range(values, compression, buffer_size):
    digest = fed(values, compression, buffer_size)
    qs = [i / 1000 for i in range(1001)]
    answers = [digest.quantile(q) for q in qs]
    outside = [(q, a) for q, a in zip(qs, answers) if not min(values) <= a <= max(values)]
    assert not outside
    descents = [(q, a, b) for q, a, b in zip(qs[1:], answers, answers[1:]) if not a <= b]
    assert not descents


# ---- refusals ----

FORMAT_CHARACTERS = b"bcCsSiIlLefg"


def unsupported(format_):
    # The record's format ends at its first NUL, as a C string does.
    first = format_.split(b"\0")[0][:1]
    return first == b"" or first not in FORMAT_CHARACTERS


def assert_refused_in_two_lines(capfd, call):
    capfd.readouterr()
    with pytest.raises(ValueError) as refused:
        call()
    assert_report(capfd, refused)


# A refused format is quoted in the message, so the bytes of any format must still give a
# ValueError carrying the message, and a report of exactly two lines.
@settings(max_examples=60, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(format_=st.binary(max_size=5).filter(unsupported))
@example(format_=b"\n")
@example(format_=b"\xff")
def test_unsupported_format_is_refused_in_two_lines(capfd, format_):
    records = HandBuilt(data=b"\0" * 8, format=format_)
    assert_refused_in_two_lines(
        capfd, lambda: vorn.TDigest(10, 10).add_arrow(records.array, records.schema))


@settings(max_examples=60, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(first=st.sampled_from([bytes([c]) for c in FORMAT_CHARACTERS if c != ord("L")]),
       rest=st.binary(max_size=5))
@example(first=b"g", rest=b"\n")
@example(first=b"l", rest=b"\xff")
def test_condition_column_format_is_refused_in_two_lines(capfd, first, rest):
    timestamps = u64_record([5, 6], 0)
    rows = HandBuilt(data=uint64s([0]), format=first + rest, length=1)
    assert_refused_in_two_lines(capfd, lambda: vorn.CEP([3]).do_arrow_batch(
        [timestamps.array, rows.array, rows.array], [timestamps.schema, rows.schema, rows.schema]))


# ---- bank ----

@examples(40)
@given(cols=st.lists(st.tuples(columns(max_size=60), offsets), max_size=6),
       compression=compressions, buffer_size=buffer_sizes, again=st.data())
def test_bank_equals_separate_digests(cols, compression, buffer_size, again):
    records = [record(f, v, off) for (f, v), off in cols]
    bank = vorn.NTDigest(len(records), compression, buffer_size)
    bank.batch_add_arrow([r.array for r in records], [r.schema for r in records])
    lone = [fed(widened(v), compression, buffer_size) for (_, v), _ in cols]
    # A second column into one digest, one at a time, lands on top of the batch.
    if records:
        i = again.draw(st.integers(0, len(records) - 1))
        j = again.draw(st.integers(0, len(records) - 1))
        bank.add_arrow(i, records[j].array, records[j].schema)
        for v in widened(cols[j][0][1]):
            lone[i].add(v)
    for i, digest in enumerate(lone):
        assert quantile_bits(partial(bank.quantile, i), QS) == quantile_bits(digest.quantile, QS)


# Each worker keeps one OpenMP team size for its whole life and answers one bank per line, so
# the interpreter starts once per team size instead of once per example.
BANK_WORKER = r"""
import ctypes, json, sys
import vorn
from arrow_records import HandBuilt
from helpers import bits

team = ctypes.CDLL("libgomp.so.1").omp_get_max_threads()
print(json.dumps({"team": team}), flush=True)
for line in sys.stdin:
    case = json.loads(line)
    records = [HandBuilt(data=bytes.fromhex(c["data"]), format=c["format"].encode(),
                         length=c["length"], data_offset=c["offset"]) for c in case["columns"]]
    bank = vorn.NTDigest(len(records), case["compression"], case["buffer_size"])
    bank.batch_add_arrow([r.array for r in records], [r.schema for r in records])
    answers = [[bits(bank.quantile(i, q)) for q in case["qs"]]
               for i in range(len(records))]
    print(json.dumps(answers), flush=True)
"""


class BankWorker:
    def __init__(self, threads):
        self.threads = threads
        self.process = subprocess.Popen([sys.executable, "-c", BANK_WORKER], cwd=TESTS,
                                        env=child_env(threads),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.team = self.receive()["team"]

    def receive(self, timeout=120):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        assert ready, f"the {self.threads}-thread worker gave no answer in {timeout} s"
        line = self.process.stdout.readline()
        assert line, f"the {self.threads}-thread worker ended with {self.process.wait()}"
        return json.loads(line)

    def ask(self, case):
        self.process.stdin.write(json.dumps(case) + "\n")
        self.process.stdin.flush()
        return self.receive()

    def close(self):
        try:
            self.process.stdin.close()
            code = self.process.wait(timeout=60)
        finally:
            self.process.kill()  # nothing to do once it has ended
            self.process.wait()
            self.process.stdout.close()
        assert code == 0, f"the {self.threads}-thread worker ended with {code}"


@pytest.fixture(scope="module")
def bank_workers():
    workers = []
    try:
        for threads in (1, 2, 4):
            workers.append(BankWorker(threads))
        yield workers
    finally:
        for worker in workers:
            worker.close()


@examples(25)
@given(cols=st.lists(st.tuples(columns(max_size=200), offsets), max_size=9),
       compression=compressions, buffer_size=buffer_sizes)
def test_team_size_does_not_change_the_bank(bank_workers, cols, compression, buffer_size):
    case = {
        "compression": compression, "buffer_size": buffer_size, "qs": QS,
        "columns": [{"format": f, "data": v.tobytes().hex(), "length": len(v), "offset": off}
                    for (f, v), off in cols],
    }
    expected = [quantile_bits(fed(widened(v), compression, buffer_size).quantile, QS)
                for (_, v), _ in cols]
    for worker in bank_workers:
        assert worker.team == worker.threads
        assert worker.ask(case) == expected, f"{worker.threads} threads"


# ---- matcher ----

timestamps_near_zero = st.integers(0, 40)
timestamps_near_wrap = st.integers(U64 - 40, U64 - 1)


@st.composite
def batches(draw):
    rows = draw(st.integers(1, 12))
    stamp = draw(st.sampled_from([timestamps_near_zero, timestamps_near_wrap,
                                  st.one_of(timestamps_near_zero, timestamps_near_wrap),
                                  st.integers(0, U64 - 1)]))
    timestamps = draw(st.lists(stamp, min_size=rows, max_size=rows))
    if draw(st.booleans()):
        timestamps.sort()
    gap = st.one_of(st.integers(0, 14), st.sampled_from([2**31, 2**32 - 1]),
                    st.integers(0, 2**32 - 1))
    gaps = draw(st.lists(gap, max_size=3))
    # Row positions: mostly in range, sometimes past the last row.
    position = st.one_of(st.integers(0, rows - 1), st.integers(rows, rows + 3), st.just(U64 - 1))
    position = draw(st.sampled_from([st.integers(0, rows - 1), position]))
    extra = draw(st.integers(0, 1))
    lists = []
    for _ in range(len(gaps) + 1 + extra):
        listed = draw(st.lists(position, min_size=1, max_size=8))
        if draw(st.booleans()):
            listed.sort(key=lambda r: (timestamps[r] if r < rows else U64, r))
        lists.append(listed)
    data_offsets = draw(st.lists(offsets, min_size=len(lists) + 1, max_size=len(lists) + 1))
    return gaps, timestamps, lists, data_offsets


def u64_record(values, data_offset):
    return record("L", np.array(values, dtype=np.uint64), data_offset)


@examples(300)
@given(batch=batches())
def test_matcher_equals_the_reference(batch):
    gaps, timestamps, lists, data_offsets = batch
    columns_ = [u64_record(timestamps, data_offsets[0])]
    columns_ += [u64_record(rows, off) for rows, off in zip(lists, data_offsets[1:])]
    addresses = [c.array for c in columns_], [c.schema for c in columns_]
    n = len(gaps) + 1
    if any(row >= len(timestamps) for rows in lists[:n] for row in rows):
        with pytest.raises(ValueError):
            vorn.CEP(gaps).do_arrow_batch(*addresses)
        return
    result = vorn.CEP(gaps).do_arrow_batch(*addresses)
    assert result.dtype == np.uint64 and result.shape[0] == n
    assert result.tolist() == reference_matches(gaps, timestamps, lists[:n])
