"""CEP.within: gaps up to 2^64 - 1 whose sums saturate, or time spans converted to the unit of
each batch's timestamps, against the brute-force references with the producers' timestamp
columns; its refusals, repr and pickles; CEP(gaps) left as it was."""

import copy
import datetime
import pickle

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vorn
from helpers import GAPS_IN, U64, batches, check_matches, u64

MODES = [pytest.param(gaps_in, keyed, id=gaps_in + ("-keyed" if keyed else ""))
         for keyed in (False, True) for gaps_in in GAPS_IN]

NANOS = {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}
# 2026-01-01T00:00:00 UTC in seconds: the timestamps below are real dates.
EPOCH_SECONDS = 1_767_225_600

# Each producer: the unit of its timestamps and how it holds their integer storage.
PRODUCERS = {
    "numpy-datetime64[ns]": ("ns", lambda ints: np.array(ints, dtype="datetime64[ns]")),
    "arrow-timestamp[us, tz]": (
        "us", lambda ints: pa.array(ints, pa.timestamp("us", tz="Europe/Paris"))),
    "arrow-duration[ms]": ("ms", lambda ints: pa.array(ints, pa.duration("ms"))),
    "pandas-datetime64[ns]": (
        "ns", lambda ints: pd.Series(np.array(ints, dtype="datetime64[ns]"))),
    "polars-Datetime[us]": (
        "us", lambda ints: pl.Series(ints, dtype=pl.Int64).cast(pl.Datetime("us"))),
}

# Time spans in each form CEP.within takes, with their length in nanoseconds; some are no whole
# number of milliseconds or microseconds, so the conversion rounds them down.
SPANS = [
    ([datetime.timedelta(seconds=3), np.timedelta64(2_500_000_001, "ns")],
     [3 * 10**9, 2_500_000_001]),
    ([pd.Timedelta(milliseconds=1_999, nanoseconds=999),
      pl.Series([4000], dtype=pl.Duration("ms"))],
     [1_999_000_999, 4 * 10**9]),
    ([pa.array([1_500_500], pa.duration("us")), datetime.timedelta(seconds=2, microseconds=1)],
     [1_500_500_000, 2_000_001_000]),
]


def random_batch(seed, unit, gaps):
    """Rows over about 20 seconds (so that spans of seconds decide), lists sorted or not."""
    rng = np.random.default_rng(seed)
    rows = int(rng.integers(1, 16))
    per_second = NANOS["s"] // NANOS[unit]
    offsets = np.sort(rng.integers(0, 20 * per_second, rows))
    timestamps = [EPOCH_SECONDS * per_second + int(t) for t in offsets]
    conditions = []
    for _ in range(len(gaps) + 1):
        listed = rng.integers(0, rows, int(rng.integers(0, 8))).tolist()
        conditions.append(sorted(listed) if rng.random() < 0.5 else listed)
    return timestamps, conditions


@pytest.mark.parametrize("gaps_in, keyed", MODES)
@pytest.mark.parametrize("producer", PRODUCERS)
@pytest.mark.parametrize("spans, nanoseconds", SPANS)
def test_time_spans_against_the_reference(producer, gaps_in, keyed, spans, nanoseconds):
    unit, column = PRODUCERS[producer]
    gaps = [span // NANOS[unit] for span in nanoseconds]  # rounded down
    found = 0
    for seed in range(80):
        timestamps, conditions = random_batch(seed, unit, gaps)
        keys = [(0, 1, None)[row % 3] for row in range(len(timestamps))] if keyed else None
        matches = check_matches(gaps, timestamps, conditions, gaps_in, keys, within=spans,
                                stamps=column(timestamps))
        found += 0 if matches is None else matches.shape[1]  # None: refused as out of order
    assert found > 30  # the batches have matches to compare


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(batch=batches(),
       large=st.lists(st.sampled_from([2**32, 2**63, U64 - 3, U64 - 1]), max_size=3),
       gaps_in=st.sampled_from(GAPS_IN),
       keyed=st.booleans())
def test_integer_gaps_beyond_32_bits_saturate(batch, large, gaps_in, keyed):
    """Gaps near 2^64 - 1 over timestamps near it: a window end stops at 2^64 - 1 and never
    wraps into small timestamps (the reference with saturating sums)."""
    gaps, timestamps, conditions = batch
    gaps = [large[k] if k < len(large) else gap for k, gap in enumerate(gaps)]
    keys = [row % 2 for row in range(len(timestamps))] if keyed else None
    check_matches(gaps, timestamps, conditions, gaps_in, keys, within=gaps)


def test_a_gap_of_2_64_less_1_is_any_distance():
    timestamps = u64([5, U64 - 1, 0])
    rows = [u64([0]), u64([1])]
    assert vorn.CEP.within([U64 - 1]).match(timestamps, rows).tolist() == [[0], [1]]
    # CEP(gaps) keeps its sums modulo 2^64: its window after 2^64 - 1 wraps round to end at
    # 2^32 - 3, before its start, and holds nothing; CEP.within's ends at 2^64 - 1.
    timestamps, rows = u64([U64 - 1] * 3), [u64([0]), u64([1, 2])]
    assert vorn.CEP([2**32 - 1]).match(timestamps, rows).tolist() == [[], []]
    assert vorn.CEP.within([2**32 - 1]).match(timestamps, rows).tolist() == [[0, 0], [1, 2]]


# Each case: a span, the timestamps' column from its integer storage, and the span in that unit.
CONVERSIONS = [
    pytest.param(datetime.timedelta(minutes=5), lambda t: np.array(t, "datetime64[ns]"),
                 300 * 10**9, id="timedelta-in-ns"),
    pytest.param(datetime.timedelta(microseconds=1_500), lambda t: np.array(t, "datetime64[ms]"),
                 1, id="timedelta-rounded-down-to-ms"),
    pytest.param(np.timedelta64(1_999, "ms"), lambda t: pa.array(t, pa.timestamp("s")), 1,
                 id="numpy-ms-in-arrow-s"),
    pytest.param(np.timedelta64(1, "W"), lambda t: np.array(t, "datetime64[D]"), 7,
                 id="week-in-days"),
    pytest.param(np.timedelta64(36, "h"), lambda t: np.array(t, "datetime64[D]"), 1,
                 id="hours-rounded-down-to-days"),
    pytest.param(np.timedelta64(3, "10s"), lambda t: np.array(t, "datetime64[s]"), 30,
                 id="numpy-multiple-of-a-unit"),
    pytest.param(datetime.timedelta(seconds=150), lambda t: np.array(t, "datetime64[m]"), 2,
                 id="seconds-in-minutes"),
    pytest.param(pd.Timedelta(nanoseconds=999), lambda t: np.array(t, "timedelta64[us]"), 0,
                 id="pandas-below-one-unit"),
    pytest.param(pl.Series([5], dtype=pl.Duration("ms")),
                 lambda t: pl.Series(t, dtype=pl.Int64).cast(pl.Datetime("ns")), 5 * 10**6,
                 id="polars-ms-in-polars-ns"),
    pytest.param(pa.array([7], pa.duration("s")),
                 lambda t: pa.array(t, pa.timestamp("ms", tz="UTC")), 7_000,
                 id="arrow-s-in-arrow-ms-tz"),
    pytest.param(datetime.timedelta(days=1),
                 lambda t: pl.Series(t, dtype=pl.Int64).cast(pl.Datetime("us")), 86_400 * 10**6,
                 id="a-day-in-polars-us"),
    pytest.param(np.timedelta64(2**62, "s"), lambda t: np.array(t, "datetime64[ns]"), U64 - 1,
                 id="saturates-at-2**64-1"),
]


@pytest.mark.parametrize("span, column, gap", CONVERSIONS)
def test_a_span_becomes_whole_units_of_the_timestamps(span, column, gap):
    # Timestamps 0, the gap and one unit beyond it: only the second lies within the span. (In
    # time only: with gaps in rows and time a gap of 0 or 1 would also bound the rows.)
    beyond = min(gap, 2**62)
    timestamps = column([0, beyond, beyond + 1])
    found = vorn.CEP.within([span]).match(timestamps, [[0], [1, 2]], gaps_in="time")
    assert found.tolist() == ([[0, 0], [1, 2]] if gap == U64 - 1 else [[0], [1]])


@pytest.mark.parametrize("timestamps", [
    u64([0, 1]), [0, 1], pa.array([0, 1], pa.int64()), pl.Series([0, 1]),
    np.array([0, 1], "datetime64[M]"),  # months: no fixed length of time
], ids=["numpy-uint64", "list", "arrow-int64", "polars-int64", "datetime64-months"])
def test_timestamps_without_a_unit_are_refused(timestamps):
    pattern = vorn.CEP.within([datetime.timedelta(seconds=1)])
    for call in (pattern.match, pattern.count, pattern.funnel):
        with pytest.raises(TypeError, match=r"^timestamps: the pattern's gaps are time spans, .*"
                                            r"count no unit of time.*give CEP.within the gaps as "
                                            r"integers in the timestamps' unit"):
            call(timestamps, [[0], [1]])
    # Integer gaps need no unit.
    assert vorn.CEP.within([1]).count(u64([0, 1]), [[0], [1]]) == 1


# Each case: the gaps, the error and the start of its message.
REFUSED = [
    ([1, datetime.timedelta(seconds=1)], TypeError, "gaps[1]: a time span after integers"),
    ([datetime.timedelta(seconds=1), 1], TypeError, "gaps[1]: an integer after time spans"),
    ([5, -1], ValueError, "gaps[1]: -1 is negative"),
    ([2**64], ValueError, "gaps[0]: 18446744073709551616 is beyond 2**64 - 1"),
    ([datetime.timedelta(seconds=-1)], ValueError, "gaps[0]: datetime.timedelta(days=-1, "),
    ([pd.Timedelta(-5, "s")], ValueError, "gaps[0]: Timedelta('-1 days +23:59:55') is a negative"),
    ([np.timedelta64(1, "M")], ValueError, "gaps[0]: np.timedelta64(1,'M') counts months or years"),
    ([np.timedelta64(5)], ValueError, "gaps[0]: np.timedelta64(5) has no unit of time"),
    ([np.timedelta64("NaT", "s")], ValueError, "gaps[0]: NaT is no time span"),
    ([pd.NaT], ValueError, "gaps[0]: NaT is no time span"),
    ([pl.Series([1, 2], dtype=pl.Duration("ms"))], ValueError,
     "gaps[0]: expected a duration column of one value, got 2 values"),
    ([pa.array([1])], TypeError,
     "gaps[0]: expected a duration column of one value, got a column of type int64"),
    ([pa.array([None], pa.duration("s"))], ValueError, "gaps[0]: the duration is null"),
    ([1.5], TypeError, "gaps[0]: expected an integer from 0 to 2**64 - 1 or a time span"),
    ([True], TypeError, "gaps[0]: expected an integer"),
    ([3, "5"], TypeError, "gaps[1]: expected an integer"),
    ("55", TypeError, "gaps: expected a sequence of integers or of time spans, got str"),
    (5, TypeError, "gaps: expected a sequence of integers or of time spans, got int"),
]


@pytest.mark.parametrize("gaps, error, message", REFUSED)
def test_refused_gaps_name_their_position(gaps, error, message):
    if message.startswith("gaps[0]: np.") and not repr(np.timedelta64(1)).startswith("np."):
        message = message.replace("np.", "numpy.")  # NumPy before 2
    with pytest.raises(error) as excinfo:
        vorn.CEP.within(gaps)
    assert str(excinfo.value).startswith(message)


def test_cep_of_32_bit_gaps_is_unchanged():
    for gaps in ([2**32], [24 * 3600 * 10**6] * 2, [-1], [datetime.timedelta(seconds=1)]):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            vorn.CEP(gaps)
    assert repr(vorn.CEP([2**32 - 1, 0])) == "CEP([4294967295, 0])"
    assert vorn.CEP([3]).__getstate__() == ([3],)


WITHIN_PATTERNS = [
    ([5, U64 - 1], "5, 18446744073709551615"),
    ([], ""),
    ([datetime.timedelta(seconds=300), datetime.timedelta(days=2),
      datetime.timedelta(microseconds=5)],
     "datetime.timedelta(seconds=300), datetime.timedelta(days=2), "
     "datetime.timedelta(microseconds=5)"),
    ([np.timedelta64(1500, "ms"), np.timedelta64(3, "10s")], None),
    ([pd.Timedelta(minutes=5, nanoseconds=7)], "Timedelta('0 days 00:05:00.000000007')"),
    ([pl.Series([5], dtype=pl.Duration("ms"))],
     "polars.Series([5], dtype=polars.Duration(time_unit='ms'))"),
    ([pa.array([7], pa.duration("s"))], "pyarrow.array([7], type=pyarrow.duration('s'))"),
]


@pytest.mark.parametrize("gaps, shown", WITHIN_PATTERNS)
def test_repr_pickle_and_copies_keep_the_gaps_as_given(gaps, shown):
    pattern = vorn.CEP.within(gaps)
    if shown is None:  # NumPy's own repr, a multiple of a unit multiplied out
        shown = f"{np.timedelta64(1500, 'ms')!r}, {np.timedelta64(30, 's')!r}"
    assert repr(pattern) == f"CEP.within([{shown}])"
    assert not hasattr(pattern, "__dict__")
    ts = np.array([0, 10**9, 10**12], "datetime64[ns]") if gaps and not isinstance(gaps[0], int) \
        else u64([0, 10**9, 10**12])
    lists = [[0, 1]] + [[1, 2]] * len(gaps)
    for twin in (pickle.loads(pickle.dumps(pattern)), copy.copy(pattern), copy.deepcopy(pattern)):
        assert type(twin) is vorn.CEP and repr(twin) == repr(pattern)
        assert twin.__getstate__() == pattern.__getstate__()
        assert twin.match(ts, lists).tolist() == pattern.match(ts, lists).tolist()


@pytest.mark.parametrize("state, message", [
    (([1], ["s", "s"], ["timedelta"]), "the counts, units and forms of the gaps differ"),
    (([1], ["M"], ["numpy"]), 'gap 0: no gap is given as "numpy" in unit "M"'),
    (([1], ["ns"], ["timedelta"]), 'gap 0: no gap is given as "timedelta" in unit "ns"'),
    (([1], ["s"], ["int"]), 'gap 0: no gap is given as "int" in unit "s"'),
    (([1, 2], ["", "s"], ["int", "timedelta"]), "integers and time spans mixed"),
    (([2**63], ["s"], ["numpy"]), ""),
    (([1], [], [], []), "expected the gaps alone"),
])
def test_malformed_states_are_refused(state, message):
    with pytest.raises(ValueError, match="^state: " + message):
        vorn.CEP.__new__(vorn.CEP).__setstate__(state)
