"""CEP.match, CEP.count, CEP.funnel and per_start="first": the same engine as do_arrow_batch, with
gaps in rows and time or in time only, with or without keys, fed by any producer, with its
refusals, limits and memory bound."""


import duckdb
import nanoarrow
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vorn
from helpers import (
    GAPS_IN,
    U64,
    arrow_batch,
    batches,
    check_matches,
    first_of_each_start,
    reference_matches,
    run_limited,
    u64,
)

# Every batch below is matched in each mode: gaps in rows and time or in time only, without keys
# or within a key.
MODES = [pytest.param(gaps_in, keyed, id=gaps_in + ("-keyed" if keyed else ""))
         for keyed in (False, True) for gaps_in in GAPS_IN]


def keys_of(rows):
    """The keys of the small batches in the keyed modes: two keys and null, interleaved."""
    return [(0, 1, None, 0, 1)[row % 5] for row in range(rows)]


# Each row: gaps, timestamps, conditions.
SMALL_BATCHES = [
    pytest.param([5], [0, 10, 20], [[0], [2]], id="no-matches"),
    pytest.param([3, 3], [0, 1, 2, 3, 4], [[0, 1, 2, 3, 4]] * 3, id="every-row-everywhere"),
    pytest.param([2, 2], [7] * 6, [[0, 1, 2], [1, 2, 3, 4], [2, 3, 5]], id="equal-timestamps"),
    pytest.param([2, 2], [0, 5, 1, 2, 9, 3], [[0, 2], [3, 1, 5], [5, 3]], id="rows-far-apart"),
    pytest.param([0, 0], [0, 0, 1, 1], [[0, 1, 2], [0, 1, 3], [1, 2, 3]], id="gaps-0"),
    pytest.param([0, 0], [0, 0, 1, 1], [[0, 1, 2], [0, 1, 3, 3], [1, 2, 3]], id="gaps-0-dups"),
    pytest.param([2**32 - 1] * 2, [0, 1, 2, 3], [[0, 1], [1, 2, 3], [2, 3]], id="gaps-max"),
    pytest.param([2**32 - 1] * 2, [0, 2**32 - 1, 2**32, 2**33], [[0, 1], [1, 2, 3], [2, 3]],
                 id="gaps-max-at-the-bound"),
    pytest.param([], [4, 2, 9], [[2, 0, 2]], id="one-condition"),
    pytest.param([4, 10], [U64 - 16, U64 - 13, U64 - 5], [[0], [1], [2]], id="near-2**64"),
    pytest.param([10], [U64 - 5, U64 - 3], [[0], [1]], id="window-wraps"),
    # In time, a window past 2^64 - 1 must not wrap round to small timestamps, nor refuse large
    # ones.
    pytest.param([10, 10], [U64 - 5, U64 - 3, 2, U64 - 1], [[0, 1], [1, 2, 3], [3, 2]],
                 id="window-past-2**64"),
    pytest.param([6, 6], [5, 3, 9, 1, 4, 8, 2], [[3, 0, 5], [4, 1, 2, 6], [5, 2, 6]],
                 id="unsorted-lists-and-timestamps"),
    pytest.param([5, 5], [0, 1, 2], [[0, 1], [], [2]], id="empty-condition"),
    pytest.param([5, 5], [0, 1, 2], [[], [1], [2]], id="no-start-events"),
    # In rows and time the search ends there; in time a later list running out ends no search:
    # every row of condition 0 starts one.
    pytest.param([10, 10], list(range(10)), [[0, 2, 4, 6], [1, 3, 5, 7], [3]],
                 id="later-list-runs-out"),
    # Windows of every row (equal timestamps), too wide to try each combination: the first
    # start's chains end in list 1, the second's go on.
    pytest.param([10, 10], [0] * 31, [[0, 20], [*range(1, 8), *range(21, 28)], [30]],
                 id="wide-windows-chains-of-two-depths"),
]


@pytest.mark.parametrize("gaps_in, keyed", MODES)
@pytest.mark.parametrize("gaps, timestamps, conditions", SMALL_BATCHES)
def test_small_batches(gaps, timestamps, conditions, gaps_in, keyed):
    keys = keys_of(len(timestamps)) if keyed else None
    check_matches(gaps, timestamps, conditions, gaps_in, keys)


@st.composite
def keyed_batches(draw):
    gaps, timestamps, conditions = draw(batches())
    rows = len(timestamps)
    keys = draw(st.lists(st.sampled_from([None, 0, 1, 2]), min_size=rows, max_size=rows))
    return gaps, timestamps, conditions, keys


@pytest.mark.parametrize("gaps_in, keyed", MODES)
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(batch=keyed_batches())
def test_random_batches(gaps_in, keyed, batch):
    gaps, timestamps, conditions, keys = batch
    check_matches(gaps, timestamps, conditions, gaps_in, keys if keyed else None)


def test_random_batches_match_sometimes():
    """The random batches above are not all empty: the same kind of draws, counted with gaps in
    time, which takes every one of them (from a fixed seed: of 100 random draws, 10 to 35 match
    from run to run)."""
    found = []

    @settings(max_examples=100, deadline=None, database=None, derandomize=True)
    @given(batches())
    def count(batch):
        gaps, timestamps, conditions = batch
        found.append(vorn.CEP(gaps).count(u64(timestamps), [u64(c) for c in conditions],
                                          gaps_in="time"))

    count()
    assert sum(1 for f in found if f) > 10


def test_time_gaps_bound_time_only():
    # Row 2 is 1000 rows after row 0 but 1 later in time: a match in time, none in rows and time.
    timestamps = [0, 50] + [1] + [50] * 1000
    conditions = [[0], [2]]
    assert vorn.CEP([1]).match(u64(timestamps), conditions, gaps_in="time").tolist() == [[0], [2]]
    assert vorn.CEP([1]).count(u64(timestamps), conditions) == 0


def test_dense_batch_on_two_threads_equals_the_reference():
    """Large enough to be split between two threads, with windows across every boundary."""
    rng = np.random.default_rng(5)
    n = 60_000
    timestamps = np.cumsum(rng.integers(0, 3, n)).astype(np.uint64)
    kinds = rng.integers(0, 3, n)
    conditions = [np.flatnonzero(kinds == k).astype(np.uint64) for k in range(3)]
    cep = vorn.CEP([6, 6])
    full = cep.match(timestamps, conditions)
    assert full.shape[1] > n
    assert full.tolist() == reference_matches(
        [6, 6], timestamps.tolist(), [c.tolist() for c in conditions])
    assert cep.count(timestamps, conditions) == full.shape[1]
    np.testing.assert_array_equal(cep.match(timestamps, conditions, per_start="first"),
                                  first_of_each_start(full))


@pytest.mark.parametrize("gaps_in", GAPS_IN)
def test_funnel_on_two_threads_is_its_definition(gaps_in):
    """Entry j of a funnel large enough for two threads: the starts of the cut pattern's matches."""
    rng = np.random.default_rng(7)
    n = 60_000
    timestamps = np.cumsum(rng.integers(0, 3, n)).astype(np.uint64)
    kinds = rng.integers(0, 5, n)
    conditions = [np.flatnonzero(kinds == k).astype(np.uint64) for k in range(4)]
    gaps = [5, 4, 6]
    expected = [len(np.unique(vorn.CEP(gaps[:j]).match(
        timestamps, conditions[:j + 1], gaps_in=gaps_in)[0])) for j in range(4)]
    assert expected[0] > expected[1] > expected[2] > expected[3] > 0
    assert vorn.CEP(gaps).funnel(timestamps, conditions, gaps_in=gaps_in).tolist() == expected


# ---- producers ----

def clickstream(n=400, seed=3):
    rng = np.random.default_rng(seed)
    timestamps = np.cumsum(rng.integers(0, 5, n))  # int64, non-decreasing
    kinds = rng.integers(0, 4, n)
    return timestamps, kinds


PATTERN = [8, 12]


@pytest.fixture(scope="module")
def expected():
    """The answers on the clickstream as uint64 NumPy arrays: matches, count, funnel."""
    timestamps, kinds = clickstream()
    conditions = [np.flatnonzero(kinds == k).astype(np.uint64) for k in range(3)]
    cep = vorn.CEP(PATTERN)
    result = cep.match(timestamps.astype(np.uint64), conditions)
    assert result.shape[1] > 50
    assert result.tolist() == reference_matches(PATTERN, timestamps.tolist(),
                                                [c.tolist() for c in conditions])
    return result, cep.funnel(timestamps.astype(np.uint64), conditions).tolist()


def producer_cases():
    timestamps, kinds = clickstream()
    rows = [np.flatnonzero(kinds == k) for k in range(3)]
    start = np.datetime64("2026-01-01T00:00:00", "us")
    yield "numpy-int64", timestamps, rows
    yield "numpy-mixed-widths", timestamps.astype(np.uint32), [
        rows[0].astype(np.int32), rows[1].astype(np.uint16), rows[2].astype(np.uint64)]
    yield "numpy-strided", np.repeat(timestamps, 2)[::2], [np.repeat(r, 2)[::2] for r in rows]
    yield "numpy-datetime64", start + timestamps.astype("timedelta64[us]"), rows
    yield "lists", timestamps.tolist(), [r.tolist() for r in rows]
    yield "pyarrow", pa.array(timestamps, pa.uint64()), [pa.array(r, pa.uint32()) for r in rows]
    yield "pyarrow-chunked", pa.chunked_array([timestamps[:100], timestamps[100:]]), [
        pa.chunked_array([r[:5], r[5:]], pa.int64()) for r in rows]
    yield "pyarrow-timestamp", pa.array(timestamps, pa.timestamp("ms")), [
        pa.array(r) for r in rows]
    mask = [pl.Series(kinds == k) for k in range(3)]
    yield "polars", pl.Series(start + timestamps.astype("timedelta64[us]")), [
        m.arg_true() for m in mask]
    yield "pandas", pd.Series(timestamps), [pd.Series(r) for r in rows]
    yield "duckdb", duckdb.from_arrow(pa.table({"t": timestamps})), [
        duckdb.from_arrow(pa.table({"r": pa.array(r, pa.uint64())})) for r in rows]
    yield "nanoarrow", nanoarrow.c_array(timestamps.tolist(), nanoarrow.int64()), [
        nanoarrow.c_array(r.tolist(), nanoarrow.uint32()) for r in rows]


@pytest.mark.parametrize("name, timestamps, conditions",
                         list(producer_cases()), ids=[c[0] for c in producer_cases()])
def test_producers(expected, name, timestamps, conditions):
    matches, funnel = expected
    cep = vorn.CEP(PATTERN)
    np.testing.assert_array_equal(cep.match(timestamps, conditions), matches)
    assert cep.count(timestamps, conditions) == matches.shape[1]
    assert cep.funnel(timestamps, conditions).tolist() == funnel


@pytest.mark.parametrize("table", [
    pa.table({"view": [0, 4, 8], "cart": [2, 6, 9], "buy": [3, 7, 9]}),
    pl.DataFrame({"view": [0, 4, 8], "cart": [2, 6, 9], "buy": [3, 7, 9]}),
    pd.DataFrame({"view": [0, 4, 8], "cart": [2, 6, 9], "buy": [3, 7, 9]}),
], ids=["pyarrow", "polars", "pandas"])
def test_conditions_as_the_columns_of_a_table(table):
    timestamps = np.arange(10, dtype=np.uint64)
    cep = vorn.CEP([3, 3])
    expected = cep.match(timestamps, [[0, 4, 8], [2, 6, 9], [3, 7, 9]])
    assert expected.tolist() == [[0, 4, 4, 8], [2, 6, 6, 9], [3, 7, 9, 9]]
    np.testing.assert_array_equal(cep.match(timestamps, table), expected)


def test_polars_needs_no_casts():
    """The polars idiom as it is: UInt32 row indices from arg_true, datetime timestamps."""
    frame = pl.DataFrame({
        "at": pl.datetime_range(pl.datetime(2026, 1, 1), pl.datetime(2026, 1, 1, 0, 0, 19),
                                "1s", eager=True),
        "event": ["view", "cart", "buy", "view", "cart"] * 4,
    })
    rows = [(frame["event"] == name).arg_true() for name in ("view", "cart", "buy")]
    assert rows[0].dtype == pl.UInt32
    # Microsecond timestamps: the gaps are in rows, the windows in microseconds.
    result = vorn.CEP([1_000_000, 1_000_000]).match(frame["at"], rows)
    assert result.tolist() == [[0, 5, 10, 15], [1, 6, 11, 16], [2, 7, 12, 17]]


# ---- refusals ----

@pytest.mark.parametrize("timestamps, conditions, error, words", [
    pytest.param([0, 1, 2], [[0], [1.5]], TypeError, ["conditions[1]", "float64"], id="float"),
    pytest.param([0, 1, 2], [[0], ["a"]], TypeError, ["conditions[1]"], id="strings"),
    pytest.param([0.5, 1.0], [[0], [1]], TypeError, ["timestamps", "float64"],
                 id="float-timestamps"),
    pytest.param([0, 1, 2], [[0], pa.array(["a"]).dictionary_encode()], TypeError,
                 ["conditions[1]", "integer or boolean column", "dictionary"], id="dictionary"),
    pytest.param([0, 1, 2], [[0], pa.array([True])], ValueError,
                 ["conditions[1]", "mask of 1 rows", "3 rows of timestamps"], id="short-mask"),
    pytest.param([0, 1, 2], [np.ones(4, bool), [1]], ValueError,
                 ["conditions[0]", "mask of 4 rows", "3 rows of timestamps"], id="long-mask"),
    pytest.param([0, 1, 2], [[0], [1.0, None]], TypeError, ["conditions[1]", "object"],
                 id="null-in-a-list"),
    pytest.param([0, 1, 2], [[0, -1], [1]], ValueError, ["conditions[0]", "row 1", "negative"],
                 id="negative"),
    pytest.param([0, -4, 2], [[0], [1]], ValueError, ["timestamps", "row 1", "negative"],
                 id="negative-timestamp"),
    pytest.param([0, 1, 2], [[0], [1, 3]], ValueError, ["conditions[1]", "row 1", "3"],
                 id="beyond-the-end"),
    pytest.param([0, 1, 2], [[0], pa.array([1, None])], ValueError,
                 ["conditions[1]", "row 1", "null"], id="null"),
    pytest.param([0, 1, 2], [[0]], ValueError, ["conditions", "2", "got 1"], id="too-few"),
    pytest.param([0, 1, 2], [[0], [1], [2]], ValueError, ["conditions", "got 3"],
                 id="too-many"),
    pytest.param([0, 1, 2], 7, TypeError, ["conditions"], id="not-a-sequence"),
])
@pytest.mark.parametrize("method", ["match", "count", "funnel", "depths"])
def test_refusals_name_the_column(capfd, method, timestamps, conditions, error, words):
    options = {"keys": [0] * len(timestamps)} if method == "depths" else {}
    with pytest.raises(error) as excinfo:
        getattr(vorn.CEP([5]), method)(timestamps, conditions, **options)
    for word in words:
        assert word in str(excinfo.value)
    assert capfd.readouterr() == ("", "")


def test_inputs_are_left_as_they_were():
    """Lists out of order are sorted in copies (gaps in time), refused (gaps in rows and time) or
    found beyond the timestamps: the caller's arrays stay as they were."""
    timestamps = np.array([3, 1, 2, 2], dtype=np.int64)
    conditions = [np.array([2, 0], dtype=np.int32), np.array([3, 1], dtype=np.uint64)]
    copies = [timestamps.copy()] + [c.copy() for c in conditions]
    cep = vorn.CEP([5])
    assert cep.match(timestamps, conditions, gaps_in="time").tolist() == [[2], [3]]
    with pytest.raises(ValueError, match="in order of timestamp"):
        cep.match(timestamps, conditions)
    with pytest.raises(ValueError, match="beyond"):
        cep.match(timestamps, [conditions[0], np.array([9], dtype=np.uint64)])
    for before, after in zip(copies, [timestamps] + conditions):
        np.testing.assert_array_equal(before, after)
        assert before.dtype == after.dtype


@pytest.mark.parametrize("kwargs, error, words", [
    ({"per_start": "last"}, ValueError, ["per_start", "last"]),
    ({"per_start": 1}, TypeError, []),
    ({"max_matches": -1}, ValueError, ["max_matches", "-1"]),
    ({"max_matches": 1.5}, TypeError, ["max_matches", "float"]),
    ({"max_matches": True}, TypeError, ["max_matches", "bool"]),
])
def test_keyword_refusals(kwargs, error, words):
    with pytest.raises(error) as excinfo:
        vorn.CEP([5]).match([0, 1], [[0], [1]], **kwargs)
    for word in words:
        assert word in str(excinfo.value)


@pytest.mark.parametrize("method", ["match", "count", "funnel"])
def test_gaps_in_is_one_of_two_modes(method):
    with pytest.raises(ValueError,
                       match='gaps_in: expected "rows_and_time" or "time", got "rows"'):
        getattr(vorn.CEP([2]), method)(u64([0, 1, 2, 3]), [[0, 1], [2, 3]], gaps_in="rows")


def test_keywords_are_keywords_only():
    with pytest.raises(TypeError):
        vorn.CEP([5]).match([0, 1], [[0], [1]], "first")


def test_max_matches():
    cep = vorn.CEP([2**32 - 1])
    rows = np.arange(100, dtype=np.uint64)
    total = 100 * 101 // 2
    assert cep.match(rows, [rows, rows], max_matches=total).shape == (2, total)
    assert cep.match(rows, [rows, rows], max_matches=np.int64(total)).shape == (2, total)
    with pytest.raises(ValueError, match=f"max_matches={total - 1}"):
        cep.match(rows, [rows, rows], max_matches=total - 1)
    with pytest.raises(ValueError, match="max_matches=0"):
        cep.match(rows, [rows, rows], max_matches=0)
    # One match per start stays within a limit that all matches exceed.
    assert cep.match(rows, [rows, rows], per_start="first", max_matches=100).shape == (2, 100)


def test_count_of_a_batch_too_large_to_match():
    # Half a trillion matches: counted by ranges in well under a second.
    rows = np.arange(1_000_000, dtype=np.uint64)
    assert vorn.CEP([2**32 - 1]).count(np.zeros(len(rows), np.uint64), [rows, rows]) == (
        len(rows) * (len(rows) + 1) // 2)


def test_repr_and_signatures():
    assert repr(vorn.CEP([8, 16])) == "CEP([8, 16])"
    assert repr(vorn.CEP([])) == "CEP([])"
    keywords = "gaps_in: str = 'rows_and_time', keys: object = None"
    assert vorn.CEP.match.__doc__.startswith(
        "match(self: vorn.CEP, timestamps: object, conditions: object, *, per_start: str = 'all',"
        f" max_matches: object = None, {keywords}) -> numpy.ndarray[numpy.uint64]\n")
    assert vorn.CEP.count.__doc__.startswith(
        f"count(self: vorn.CEP, timestamps: object, conditions: object, *, {keywords}) -> int\n")
    assert vorn.CEP.funnel.__doc__.startswith(
        f"funnel(self: vorn.CEP, timestamps: object, conditions: object, *, {keywords}, "
        "per: str = 'start') -> numpy.ndarray[numpy.int64]\n")
    assert vorn.CEP.depths.__doc__.startswith(
        "depths(self: vorn.CEP, timestamps: object, conditions: object, *, keys: object, "
        "gaps_in: str = 'rows_and_time') -> tuple\n")


# ---- memory bound ----

@pytest.mark.memory_limit
def test_impossible_reservation_of_a_huge_result_raises_memory_error():
    result = run_limited("""
        rows = np.arange(100_000, dtype=np.uint64)
        try:
            vorn.CEP([2**32 - 1]).match(rows, [rows, rows])
            print(json.dumps({"raised": None}))
        except MemoryError as error:
            print(json.dumps({"raised": str(error)}))
    """, 8)
    message = result["raised"]
    assert message is not None
    assert "5000050000 matches" in message and "80000800000 bytes" in message
    for suggestion in ("max_matches=", "count()", 'per_start="first"'):
        assert suggestion in message


@pytest.mark.memory_limit
def test_impossible_reservation_avoided_for_many_conditions_and_one_match():
    result = run_limited("""
        conditions = [np.zeros(1, dtype=np.uint64)] * 20_001
        found = vorn.CEP([0] * 20_000).match(np.zeros(1, dtype=np.uint64), conditions)
        print(json.dumps({"shape": list(found.shape), "sum": int(found.sum())}))
    """, 8)
    assert result == {"shape": [20_001, 1], "sum": 0}


@pytest.mark.memory_limit
def test_result_that_fits_by_its_own_size_but_not_with_the_working_memory():
    # The result's 1.9 GB fit in what the process can still get under this limit, its whole
    # mappings and the threads that write it may not: either the result comes back, or a
    # MemoryError that says what, never a bare one from an allocation after the check.
    result = run_limited("""
        t = np.arange(11_000_000, dtype=np.uint64)
        try:
            found = vorn.CEP([10]).match(t, [t, t])
            print(json.dumps({"shape": list(found.shape), "last": found[:, -1].tolist()}))
        except MemoryError as error:
            print(json.dumps({"raised": str(error)}))
    """, 3_000_000_000 / 2**30)
    if "raised" in result:
        message = result["raised"]
        for fact in ("120999945 matches of 2 conditions", "1935999120 bytes", "working memory",
                     "can still get", "count()", 'per_start="first"', "max_matches="):
            assert fact in message, message
    else:
        assert result == {"shape": [2, 120999945], "last": [10999999, 10999999]}


SEARCH_RUNS_SHORT = """
    from arrow_records import export
    t = np.arange(11_000_000, dtype=np.uint64)
    records = [export(t), export(t), export(t)]
    stream = vorn.CEP([10]).stream()
    calls = {
        "match": lambda: vorn.CEP([10]).match(t, [t, t]),
        "match, gaps in time": lambda: vorn.CEP([10]).match(t, [t, t], gaps_in="time"),
        "count": lambda: vorn.CEP([10]).count(t, [t, t]),
        "funnel": lambda: vorn.CEP([10]).funnel(t, [t, t]),
        "do_arrow_batch": lambda: vorn.CEP([10]).do_arrow_batch([r.array for r in records],
                                                                [r.schema for r in records]),
        "feed": lambda: stream.feed(t, [t, t]),
    }
    size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
                if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + (40 << 20), limit))  # 40 MiB more
    answers = {}
    for name, call in calls.items():
        try:
            call()
            answers[name] = None
        except MemoryError as error:
            answers[name] = str(error)
    print(json.dumps(answers))
"""


@pytest.mark.memory_limit
def test_search_that_runs_out_of_memory_says_what():
    # 40 MiB to spare for a search over 11M rows: every call runs out before its matches are
    # counted, and says how large the batch is and how much memory was left.
    answers = run_limited(SEARCH_RUNS_SHORT, 8)
    for name, message in answers.items():
        assert message is not None, name
        assert message.startswith("matching 11000000 rows with 22000000 row positions in 2 "
                                  "conditions ran out of memory: this process can still get "), (
            name, message)
        assert message.endswith(" MiB)"), (name, message)


def test_count_past_64_bits_is_said_so():
    # One start, five more conditions over 65536 rows, every gap 2**32 - 1: over 2**64 matches,
    # which neither count() nor a result can hold.
    rows = np.arange(65536, dtype=np.uint64)
    pattern = vorn.CEP([2**32 - 1] * 5)
    conditions = [rows[:1]] + [rows] * 5
    with pytest.raises(MemoryError) as raised:
        pattern.match(np.zeros(len(rows), np.uint64), conditions)
    message = str(raised.value)
    assert message.startswith("the batch has at least 2**64 - 1 matches of 6 conditions, too many "
                              "to count"), message
    assert str(2**64 - 1) not in message and "count()" not in message
    assert 'per_start="first"' in message and "max_matches=" in message
    assert len(pattern.match(np.zeros(len(rows), np.uint64), conditions, per_start="first")[0]) == 1


def test_results_of_megabytes_own_memory_that_later_calls_reuse():
    """A result of megabytes comes from memory the matcher keeps for its next call: a view keeps
    the array's matches through later calls of the same size, and a result written over memory
    given back holds its own matches only."""
    rng = np.random.default_rng(13)
    n = 300_000
    timestamps = np.arange(n, dtype=np.uint64)
    kinds = rng.integers(0, 4, n)
    lists = [np.flatnonzero(kinds == k).astype(np.uint64) for k in range(3)]
    cep = vorn.CEP([8, 8])
    reordered = [lists[1], lists[0], lists[2]]
    expected = cep.match(timestamps, reordered).copy()
    found = cep.match(timestamps, lists)
    assert found.nbytes > 4 << 20
    assert found.shape[1] // 2 < expected.shape[1] < 2 * found.shape[1]
    view = found[:, ::5]
    kept = view.copy()
    del found
    for _ in range(3):
        again = cep.match(timestamps, reordered)
        np.testing.assert_array_equal(again, expected)
        del again
    np.testing.assert_array_equal(view, kept)


# ---- the order of the lists ----

# With gaps in rows and time, lists out of time order used to give wrong answers without a word:
# the first misses (1, 1), the second pairs row 0 with row 1 and misses (1, 1), (1, 2), (2, 2).
# With gaps in time they are taken as they come.
OUT_OF_ORDER = [
    pytest.param(np.arange(3), [[2, 1], [1]],
                 "conditions[0]: row 1 holds position 1 at timestamp 1, before the timestamp 2 "
                 "of position 2 in row 0", [[1], [1]], id="a-list-descending"),
    pytest.param(np.array([5, 0, 1]), [[0, 1, 2], [0, 1, 2]],
                 "conditions[0]: row 1 holds position 1 at timestamp 0, before the timestamp 5 "
                 "of position 0 in row 0", [[0, 1, 1, 2], [0, 1, 2, 2]],
                 id="timestamps-decreasing"),
]


@pytest.mark.parametrize("method", ["match", "count", "funnel", "feed"])
@pytest.mark.parametrize("timestamps, conditions, message, in_time", OUT_OF_ORDER)
def test_lists_out_of_time_order_are_refused(capfd, method, timestamps, conditions, message,
                                             in_time):
    cep = vorn.CEP([3])
    call = cep.stream().feed if method == "feed" else getattr(cep, method)
    with pytest.raises(ValueError) as excinfo:
        call(timestamps, conditions)
    if method != "feed":  # a stream words its own, stricter order
        assert str(excinfo.value).startswith(message)
        assert 'gaps_in="time" takes them in any order' in str(excinfo.value)
    assert capfd.readouterr() == ("", "")
    assert cep.match(timestamps, conditions, gaps_in="time").tolist() == in_time


def test_do_arrow_batch_searches_lists_as_they_come():
    """The address-based method keeps its search as it was: no refusal, the cursors' answer."""
    assert arrow_batch([3], [0, 1, 2], [[2, 1], [1]]).shape == (2, 0)
    assert arrow_batch([3], [5, 0, 1], [[0, 1, 2], [0, 1, 2]]).tolist() == [[0, 0, 0], [0, 1, 2]]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(batch=batches(), seed=st.integers(0, 2**32 - 1))
def test_in_time_order_the_order_of_equal_timestamps_changes_no_match(batch, seed):
    """What the search relies on is each list in order of timestamp, rows in any order: lists
    that keep it, whatever the order of the rows that share a timestamp, give one match set."""
    gaps, timestamps, conditions = batch
    order = np.random.default_rng(seed)
    by_time = [sorted(rows, key=lambda r: timestamps[r]) for rows in conditions]
    shuffled = [sorted(rows, key=lambda r: (timestamps[r], order.random())) for rows in conditions]
    cep = vorn.CEP(gaps)
    found = [cep.match(u64(timestamps), [u64(rows) for rows in lists]).T.tolist()
             for lists in (by_time, shuffled)]
    assert sorted(map(tuple, found[0])) == sorted(map(tuple, found[1]))


def places_in(lists, rows_count):
    """Per list of distinct rows: the place of each row in it."""
    places = [np.full(rows_count, -1, np.int64) for _ in lists]
    for place, rows in zip(places, lists):
        place[rows.astype(np.int64)] = np.arange(len(rows))
    return places


@pytest.mark.parametrize("keyed", [False, True], ids=["unkeyed", "keyed"])
def test_lists_in_any_order_with_gaps_in_time(keyed):
    """Shuffled lists, large enough for two threads: the matches of the sorted lists, ordered by
    the places in the lists as given (start, then the later conditions); the other answers
    agree with them."""
    rng = np.random.default_rng(11)
    n = 40_000
    timestamps = np.cumsum(rng.integers(0, 3, n)).astype(np.uint64)
    kinds = rng.integers(0, 4, n)
    keys = rng.integers(0, 3, n) if keyed else None
    lists = [np.flatnonzero(kinds == k).astype(np.uint64) for k in range(3)]
    shuffled = [rng.permutation(rows) for rows in lists]
    cep = vorn.CEP([6, 6])
    ordered = cep.match(timestamps, lists, gaps_in="time", keys=keys)
    places = places_in(shuffled, n)
    order = np.lexsort([places[k][ordered[k].astype(np.int64)] for k in (2, 1, 0)])
    expected = ordered[:, order]
    assert expected.shape[1] > 2000
    found = cep.match(timestamps, shuffled, gaps_in="time", keys=keys)
    np.testing.assert_array_equal(found, expected)
    firsts = cep.match(timestamps, shuffled, gaps_in="time", keys=keys, per_start="first")
    _, first = np.unique(expected[0], return_index=True)
    np.testing.assert_array_equal(firsts, expected[:, np.sort(first)])
    assert cep.count(timestamps, shuffled, gaps_in="time", keys=keys) == expected.shape[1]
    assert cep.funnel(timestamps, shuffled, gaps_in="time", keys=keys).tolist() == \
        cep.funnel(timestamps, lists, gaps_in="time", keys=keys).tolist()


# ---- conditions as masks ----

def mask_producers(mask):
    """The same mask from every producer (name, column): nulls, where there are, are false."""
    n = len(mask)
    hidden = np.ones(n, dtype=bool)  # every value true, the false rows null
    yield "numpy", mask
    yield "numpy-strided", np.repeat(mask, 2)[::2]
    yield "numpy-reversed", mask[::-1].copy()[::-1]
    yield "list", mask.tolist()
    yield "pyarrow", pa.array(mask)
    yield "pyarrow-sliced", pa.array(np.r_[[True] * 5, mask, [True] * 3]).slice(5, n)
    yield "pyarrow-chunked", pa.chunked_array([mask[:37], mask[37:101], [], mask[101:]],
                                              pa.bool_())
    yield "pyarrow-nulls", pa.array(hidden, mask=~mask)
    yield "polars", pl.Series(mask)
    yield "polars-sliced", pl.Series(np.r_[[False] * 3, mask])[3:]
    yield "polars-nulls", pl.Series([True if m else None for m in mask], dtype=pl.Boolean)
    yield "pandas", pd.Series(mask, index=np.arange(n) * 2)
    yield "pandas-nullable", pd.Series([True if m else None for m in mask], dtype="boolean")
    yield "duckdb", duckdb.from_arrow(pa.table({"m": mask}))
    yield "nanoarrow", nanoarrow.c_array(mask.tolist(), nanoarrow.bool_())


MASK_PRODUCERS = [name for name, _ in mask_producers(np.zeros(1, bool))]


@pytest.mark.parametrize("name", MASK_PRODUCERS)
def test_masks_from_every_producer(expected, name):
    """A mask holds where it is true: the same answers as the rows where it is."""
    matches, funnel = expected
    timestamps, kinds = clickstream()
    masks = [dict(mask_producers(kinds == k))[name] for k in range(3)]
    cep = vorn.CEP(PATTERN)
    np.testing.assert_array_equal(cep.match(timestamps, masks), matches)
    assert cep.count(timestamps, masks) == matches.shape[1]
    assert cep.funnel(timestamps, masks).tolist() == funnel
    # Masks and row lists mixed.
    rows = np.flatnonzero(kinds == 1)
    mixed = [masks[0], rows, pa.array(kinds == 2)]
    np.testing.assert_array_equal(cep.match(timestamps, mixed), matches)


@pytest.mark.parametrize("offset", [0, 1, 7, 8, 9, 63, 64, 65, 130])
def test_a_mask_holds_at_its_true_rows(offset):
    """Bits read a word at a time from any offset, the last word short, nulls false; NumPy's
    bytes true when not zero."""
    rng = np.random.default_rng(offset)
    n = 1000 + offset
    values = rng.random(n + offset) < 0.4
    valid = rng.random(n + offset) < 0.9
    arrow = pa.array(values, mask=~valid).slice(offset, n)
    truth = (values & valid)[offset:]
    bytes_ = np.where(truth, rng.integers(1, 256, n), 0).astype(np.uint8).view(bool)
    timestamps = np.arange(n)
    one = vorn.CEP([])
    for mask in (arrow, pa.chunked_array([arrow[:n // 3], arrow[n // 3:]]), truth, bytes_,
                 bytes_[::-1].copy()[::-1]):
        assert one.match(timestamps, [mask]).tolist() == [np.flatnonzero(truth).tolist()]


# ---- empty conditions ----

def test_an_empty_list_is_an_empty_condition():
    """A batch without purchases: the empty list holds nowhere, as an empty uint64 column."""
    cep = vorn.CEP([5, 5])
    timestamps = np.arange(6)
    expected = cep.match(timestamps, [[0, 3], [1, 4], u64([])])
    assert expected.shape == (3, 0)
    for empty in ([], (), np.array([], dtype=np.uint64)):
        np.testing.assert_array_equal(cep.match(timestamps, [[0, 3], [1, 4], empty]), expected)
        assert cep.count(timestamps, [[0, 3], [1, 4], empty]) == 0
        assert cep.funnel(timestamps, [[0, 3], [1, 4], empty]).tolist() == [2, 2, 0]
    assert cep.match([], [[], [], []]).shape == (3, 0)
    # An empty NumPy array keeps its dtype: a float one is no row list.
    with pytest.raises(TypeError, match=r"conditions\[2\]: .*float64"):
        cep.match(timestamps, [[0, 3], [1, 4], np.array([])])
