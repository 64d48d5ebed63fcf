"""Streams of batches: every split of the data gives the one-batch result, each match exactly
once and in its order; the widening corner; refused batches that change nothing; a state bounded
by the pattern's window; checkpoints through bytes, pickle, copies and a killed process; malformed
bytes."""

import copy
import datetime
import pickle
import re
import signal
import struct
import subprocess
import sys
import textwrap

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vorn
from helpers import (
    GAPS_IN,
    GOLDEN,
    child_env,
    golden_states,
    golden_stream,
    mask_of,
    patched,
    reference_starts,
    state_bytes,
    u64,
)


def slices(timestamps, conditions, keys, bounds):
    """The batches between consecutive bounds, row positions made local to each."""
    for a, b in zip(bounds, bounds[1:]):
        local = [rows[(rows >= a) & (rows < b)] - a for rows in conditions]
        yield timestamps[a:b], local, None if keys is None else keys[a:b]


def fed_in_parts(stream, timestamps, conditions, keys, bounds, restore=None):
    """The result of each feed; `restore` (when given) replaces the stream after every feed."""
    parts = []
    for batch in slices(timestamps, conditions, keys, bounds):
        parts.append(stream.feed(*batch))
        if restore is not None:
            stream = restore(stream)
    return parts


def assert_split_equals_whole(parts, whole):
    """All feeds together hold exactly the matches of the whole, each once, and each feed lists
    its matches in the order the whole does."""
    assert all(p.dtype == np.uint64 and p.shape[0] == whole.shape[0] for p in parts)
    order = {match: i for i, match in enumerate(map(tuple, whole.T.tolist()))}
    assert len(order) == whole.shape[1]
    returned = [tuple(m) for p in parts for m in p.T.tolist()]
    assert sorted(returned) == sorted(order)
    for part in parts:
        positions = [order[tuple(m)] for m in part.T.tolist()]
        assert positions == sorted(positions)


def random_data(seed, n, conditions, density=0.3, step=3, key_count=None):
    rng = np.random.default_rng(seed)
    timestamps = np.cumsum(rng.integers(0, step + 1, size=n)).astype(np.uint64)
    lists = [np.flatnonzero(rng.random(n) < density).astype(np.uint64)
             for _ in range(conditions)]
    keys = None if key_count is None else rng.integers(0, key_count, size=n)
    return timestamps, lists, keys


# ---- a split stream equals one batch ----

# A small clickstream: rows 0..11, three conditions, timestamps with repeats.
SMALL_TS = u64([0, 1, 1, 2, 4, 5, 5, 6, 9, 10, 10, 13])
SMALL_LISTS = [u64([0, 2, 4, 7, 9]), u64([1, 3, 5, 6, 8, 10]), u64([2, 6, 7, 10, 11])]
SMALL_KEYS = ["a", "a", "a", "b", "b", "b", "b", None, "a", "a", "a", "b"]


@pytest.mark.parametrize("keyed", [False, True], ids=["unkeyed", "keyed"])
@pytest.mark.parametrize("gaps_in", GAPS_IN)
def test_every_boundary_of_a_small_batch(gaps_in, keyed):
    cep = vorn.CEP([3, 2])
    keys = SMALL_KEYS if keyed else None
    whole = cep.match(SMALL_TS, SMALL_LISTS, gaps_in=gaps_in, keys=keys)
    assert whole.shape[1] >= 4  # the data has matches to lose
    n = len(SMALL_TS)
    splits = [[0, cut, n] for cut in range(n + 1)] + [list(range(n + 1))]
    for bounds in splits:
        parts = fed_in_parts(cep.stream(keys=keyed, gaps_in=gaps_in), SMALL_TS, SMALL_LISTS,
                             keys, bounds)
        assert_split_equals_whole(parts, whole)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(seed=st.integers(0, 2**32 - 1),
       gaps=st.lists(st.sampled_from([0, 1, 2, 5, 9, 30]), min_size=0, max_size=3),
       cuts=st.lists(st.integers(0, 3000), max_size=12),
       gaps_in=st.sampled_from(GAPS_IN),
       keyed=st.booleans(),
       restore=st.sampled_from(["none", "pickle", "bytes"]))
def test_random_boundaries_of_a_large_batch(seed, gaps, cuts, gaps_in, keyed, restore):
    timestamps, lists, keys = random_data(seed, 3000, len(gaps) + 1, density=0.1,
                                          key_count=5 if keyed else None)
    cep = vorn.CEP(gaps)
    whole = cep.match(timestamps, lists, gaps_in=gaps_in, keys=keys)
    restorers = {"none": None, "pickle": lambda s: pickle.loads(pickle.dumps(s)),
                 "bytes": lambda s: vorn.CEP.Stream.from_bytes(s.to_bytes())}
    bounds = [0, *sorted(set(cuts)), 3000]
    parts = fed_in_parts(cep.stream(keys=keyed, gaps_in=gaps_in), timestamps, lists, keys,
                         bounds, restorers[restore])
    assert_split_equals_whole(parts, whole)


def test_producers_and_key_types_feed_alike():
    timestamps, lists, _ = random_data(3, 400, 2, density=0.2)
    keys = np.random.default_rng(3).integers(0, 4, size=400)
    cep = vorn.CEP([4])
    whole = cep.match(timestamps, lists, keys=keys)
    assert whole.shape[1] > 20
    bounds = [0, 150, 151, 400]
    feeds = {
        "numpy": lambda t, c, k: (t, c, k),
        "pyarrow": lambda t, c, k: (pa.array(t), [pa.array(c[0]), pa.chunked_array([c[1]])],
                                    pa.array(k)),
        "polars strings": lambda t, c, k: (pl.Series(t), [pl.Series(r) for r in c],
                                           pl.Series([f"user{v}" for v in k])),
        "dictionary": lambda t, c, k: (t, c, pa.array(k.astype(str)).dictionary_encode()),
        "masks": lambda t, c, k: (t, [mask_of(c[0], len(t)), pa.array(mask_of(c[1], len(t)))],
                                  k),
    }
    for convert in feeds.values():
        stream = cep.stream(keys=True)
        parts = [stream.feed(*convert(*batch)) for batch in slices(timestamps, lists, keys, bounds)]
        assert_split_equals_whole(parts, whole)


# ---- the corners of gaps in rows and time ----

def test_a_later_candidate_widens_an_older_window():
    """Gaps [10, 2]: window 2 of start 0 ends at the last candidate of condition 1 plus 2, so row 2
    (time 5) lies beyond it while row 1 (time 1) is that candidate. Row 21 (condition 1, time 6)
    moves the end to 8: the match (0, 1, 2), all of whose rows came in the first batch, is
    returned by the second. Its start lies further back than the gaps reach in rows (21 rows fed,
    gaps summing to 12), which is why the state keeps rows by time alone. With gaps in time the
    rows never match."""
    cep = vorn.CEP([10, 2])
    timestamps = u64([0, 1] + [5] * 19)
    first = [u64([0]), u64([1]), u64([2])]
    empty = u64([])
    second = (u64([6]), [empty, u64([0]), empty])
    whole = (np.append(timestamps, 6).astype(np.uint64), [u64([0]), u64([1, 21]), u64([2])])

    stream = cep.stream()
    assert stream.feed(timestamps, first).shape == (3, 0)
    assert stream.rows_fed - sum(stream.gaps) > 0
    assert stream.feed(*second).tolist() == [[0], [1], [2]]
    assert cep.match(*whole).tolist() == [[0], [1], [2]]

    timed = cep.stream(gaps_in="time")
    assert timed.feed(timestamps, first).shape == timed.feed(*second).shape == (3, 0)
    assert cep.match(*whole, gaps_in="time").shape == (3, 0)


def test_a_search_that_ran_off_its_list_resumes_with_the_next_batch():
    """In one batch a cursor that runs off the end of its list ends the search; at the end of a
    batch that is not the end of the stream, the next batch's rows still match earlier starts."""
    cep = vorn.CEP([5, 5])
    stream = cep.stream()
    empty = u64([])
    assert stream.feed(u64([0, 1, 2]), [u64([0, 2]), u64([1]), empty]).shape == (3, 0)
    got = stream.feed(u64([3, 4]), [empty, u64([1]), u64([0, 1])])
    whole = cep.match(u64([0, 1, 2, 3, 4]), [u64([0, 2]), u64([1, 4]), u64([3, 4])])
    # Start 0 gets (1, 3), (1, 4) and (4, 4), start 2 gets (4, 4).
    assert got.tolist() == whole.tolist() == [[0, 0, 0, 2], [1, 1, 4, 4], [3, 4, 4, 4]]


# Empty lists as the producers give them (an empty Python list has no integer type to read).
EMPTY_LISTS = {
    "numpy": lambda: u64([]),
    "pyarrow": lambda: pa.array([], pa.int64()),
    "pyarrow-chunked": lambda: pa.chunked_array([], pa.uint32()),
    "polars": lambda: pl.Series([], dtype=pl.UInt64),
}


@pytest.mark.parametrize("keyed", [False, True], ids=["unkeyed", "keyed"])
@pytest.mark.parametrize("gaps_in", GAPS_IN)
def test_batches_whose_lists_are_all_or_partly_empty(gaps_in, keyed):
    """Rows 100-199 listed by no condition and rows 250-299 by condition 0 alone, fed in batches
    of which some have only empty lists, some only some, and one no rows: one match over the
    whole."""
    timestamps, lists, keys = random_data(8, 400, 3, density=0.35, step=1,
                                          key_count=3 if keyed else None)
    lists = [rows[~(((rows >= 100) & (rows < 200)) | ((k > 0) & (rows >= 250) & (rows < 300)))]
             for k, rows in enumerate(lists)]
    cep = vorn.CEP([6, 6])
    whole = cep.match(timestamps, lists, gaps_in=gaps_in, keys=keys)
    assert whole.shape[1] > 50
    stream = cep.stream(keys=keyed, gaps_in=gaps_in)
    makers = list(EMPTY_LISTS.values())
    parts = []
    for i, (stamps, local, batch_keys) in enumerate(
            slices(timestamps, lists, keys, [0, 100, 150, 150, 200, 250, 300, 400])):
        given = [rows if len(rows) else makers[(i + k) % len(makers)]()
                 for k, rows in enumerate(local)]
        parts.append(stream.feed(stamps, given, batch_keys))
    assert [p.shape[1] for p in parts[1:4]] == [0, 0, 0]  # nothing listed, nothing found
    assert_split_equals_whole(parts, whole)
    assert stream.rows_fed == 400


# ---- patterns of CEP.within ----

SECOND = 10**9


@pytest.mark.parametrize("unit, column", [
    ("ns", lambda t: t.astype("datetime64[ns]")),
    ("us", lambda t: pa.array(t // 1000, pa.timestamp("us", tz="UTC"))),
], ids=["numpy-datetime64[ns]", "arrow-timestamp[us, tz]"])
@pytest.mark.parametrize("keyed", [False, True], ids=["unkeyed", "keyed"])
@pytest.mark.parametrize("gaps_in", GAPS_IN)
def test_a_stream_of_time_spans_equals_one_match(gaps_in, keyed, unit, column):
    """Spans of seconds over nanosecond or microsecond timestamps, 2,000 rows in random batches
    with a checkpoint after each: together one match over the whole, converted alike."""
    timestamps, lists, keys = random_data(5, 2000, 3, density=0.1, step=SECOND // 4,
                                          key_count=3 if keyed else None)
    timestamps = timestamps.astype(np.int64) + 1_767_225_600 * SECOND
    cep = vorn.CEP.within([datetime.timedelta(seconds=2), np.timedelta64(1_500_000_001, "ns")])
    whole = cep.match(column(timestamps), lists, gaps_in=gaps_in, keys=keys)
    assert whole.shape[1] > 40
    bounds = [0, *sorted(np.random.default_rng(5).integers(0, 2000, 12).tolist()), 2000]
    stream = cep.stream(keys=keyed, gaps_in=gaps_in)
    parts = []
    for stamps, local, batch_keys in slices(timestamps, lists, keys, bounds):
        parts.append(stream.feed(column(stamps), local, batch_keys))
        stream = pickle.loads(pickle.dumps(stream))
    assert_split_equals_whole(parts, whole)
    assert stream.timestamp_unit == unit


@pytest.mark.parametrize("keyed", [False, True], ids=["unkeyed", "keyed"])
def test_a_first_batch_of_time_spans_keeps_the_row_gaps(keyed):
    """Rows listed by no condition still count toward a gap in rows when the first batch sets
    the unit of time: rows 0 and 5 lie 5 rows apart, beyond the gap of 3."""
    cep = vorn.CEP.within([np.timedelta64(3, "ns")])
    stamps = np.zeros(6, dtype="datetime64[ns]")
    lists = [u64([0]), u64([5])]
    keys = ["a"] * 6 if keyed else None
    assert cep.match(stamps, lists, keys=keys).shape == (2, 0)
    stream = cep.stream(keys=keyed)
    assert stream.feed(stamps, lists, keys).shape == (2, 0)
    assert stream.feed(stamps[:2], [u64([]), u64([1])], keys and keys[:2]).shape == (2, 0)


def test_a_stream_of_time_spans_takes_one_unit():
    cep = vorn.CEP.within([datetime.timedelta(seconds=3)])
    stream = cep.stream()
    assert stream.timestamp_unit is None and stream.gaps == [np.timedelta64(3, "s")]
    assert repr(stream) == ("CEP.Stream(pattern=CEP.within([numpy.timedelta64(3,'s')]), "
                            "timestamp_unit=None, gaps_in='rows_and_time', keyed=False, "
                            "rows_fed=0, rows_retained=0)").replace(
        "numpy.", "np." if repr(np.timedelta64(1)).startswith("np.") else "numpy.")
    with pytest.raises(TypeError, match="timestamps: the pattern's gaps are time spans"):
        stream.feed(u64([1, 2]), [u64([0]), u64([1])])
    stream.feed(np.array([1, 2], "datetime64[s]"), [u64([0]), u64([])])
    assert stream.timestamp_unit == "s"
    before = stream.to_bytes()
    with pytest.raises(ValueError, match="timestamps: the batch's timestamps count ms, the "
                                         "stream's s; a stream takes timestamps of one unit"):
        stream.feed(np.array([3000, 4000], "datetime64[ms]"), [u64([]), u64([0])])
    assert stream.to_bytes() == before
    assert stream.feed(np.array([4, 5], "datetime64[s]"), [u64([]), u64([0, 1])]).tolist() == [
        [0], [2]]
    # Integer gaps take timestamps of any unit, or none.
    plain = vorn.CEP.within([2**40]).stream()
    plain.feed(np.array([1, 2], "datetime64[s]"), [u64([0]), u64([1])])
    assert plain.feed(u64([3]), [u64([]), u64([0])]).tolist() == [[0], [2]]
    assert plain.timestamp_unit is None and plain.gaps == [2**40]


@pytest.mark.parametrize("keyed", [False, True], ids=["unkeyed", "keyed"])
@pytest.mark.parametrize("gaps_in", GAPS_IN)
def test_batches_with_empty_condition_lists(gaps_in, keyed):
    """Plain empty lists are conditions that hold nowhere: a batch without matches, after which
    the stream goes on as if its rows had come with the next."""
    cep = vorn.CEP([3])
    stream = cep.stream(keys=keyed, gaps_in=gaps_in)
    keys = (lambda n: ["u"] * n) if keyed else (lambda n: None)
    for timestamps, conditions in (([], [[], []]), ([1, 2], [[], []]), ([2], [[0], []])):
        found = stream.feed(timestamps, conditions, keys=keys(len(timestamps)))
        assert found.shape == (2, 0) and found.dtype == np.uint64
    assert stream.feed(u64([3, 4]), [[], [1]], keys=keys(2)).tolist() == [[2], [4]]
    assert stream.rows_fed == 5


# ---- refused batches ----

def refused_cases():
    empty = u64([])
    return [
        ("a batch before the latest", (u64([4, 9]), [u64([0]), empty]),
         "timestamps: the batch starts at 4, before the latest timestamp already fed, 5"),
        ("timestamps decreasing in a batch", (u64([6, 8, 7]), [u64([0]), empty]),
         "timestamps: row 2 holds 7, below the 8 before it"),
        ("a list out of order", (u64([6, 7]), [u64([1, 0]), empty]),
         "conditions[0]: row 1 holds position 0, not above the 1 before it"),
        ("a row listed twice", (u64([6, 7]), [empty, u64([1, 1])]),
         "conditions[1]: row 1 holds position 1"),
        ("a row beyond the batch", (u64([6]), [u64([1]), empty]),
         "conditions[0]: row 0 holds position 1, beyond the 1 rows"),
        ("too few conditions", (u64([6]), [u64([0])]), "conditions: a pattern of 2 conditions"),
        ("keys for an unkeyed stream", (u64([6]), [u64([0]), empty], [1]),
         "keys: this stream is not keyed"),
        ("a timestamp that would wrap", (u64([2**64 - 3]), [u64([0]), empty]),
         "leaves no room for the pattern's gaps"),
        ("a negative row position", (u64([6]), [np.array([-1]), empty]), "conditions"),
        ("a mask of another length", (u64([6, 7]), [np.ones(3, bool), empty]),
         "conditions[0]: a mask of 3 rows"),
    ]


@pytest.mark.parametrize("batch, fragment", [c[1:] for c in refused_cases()],
                         ids=[c[0] for c in refused_cases()])
def test_a_refused_batch_changes_nothing(capfd, batch, fragment):
    cep = vorn.CEP([3])
    stream, twin = cep.stream(), cep.stream()
    for s in (stream, twin):
        s.feed(u64([1, 2, 5]), [u64([0, 2]), u64([1])])
    before = stream.to_bytes()
    capfd.readouterr()
    with pytest.raises(ValueError, match=re.escape(fragment)):
        stream.feed(*batch)
    assert capfd.readouterr() == ("", "")
    assert stream.to_bytes() == before
    # Still usable, exactly as if the refused batch had never come.
    good = (u64([5, 7]), [u64([1]), u64([0, 1])])
    assert stream.feed(*good).tolist() == twin.feed(*good).tolist()
    assert stream.to_bytes() == twin.to_bytes()


def test_gaps_in_time_take_timestamps_up_to_the_top_of_the_range():
    """Only window ends in rows and time can wrap; in time, the top timestamps match as in one
    batch, also after a checkpoint."""
    top = 2**64 - 1
    timestamps = u64([top - 4, top - 2, top - 1, top])
    lists = [u64([0, 1]), u64([1, 2, 3])]
    cep = vorn.CEP([3])
    stream = cep.stream(gaps_in="time")
    first = stream.feed(timestamps[:2], [u64([0, 1]), u64([1])])
    stream = pickle.loads(pickle.dumps(stream))
    second = stream.feed(timestamps[2:], [u64([]), u64([0, 1])])
    assert_split_equals_whole([first, second], cep.match(timestamps, lists, gaps_in="time"))
    assert second.shape[1] == 3


def test_keyed_streams_need_keys_of_the_batch_length():
    stream = vorn.CEP([3]).stream(keys=True)
    with pytest.raises(ValueError, match="keys: a keyed stream needs the keys of every batch"):
        stream.feed(u64([1]), [u64([0]), u64([0])])
    with pytest.raises(ValueError, match="keys"):
        stream.feed(u64([1, 2]), [u64([0]), u64([1])], ["a"])
    with pytest.raises(TypeError, match="keys"):
        stream.feed(u64([1]), [u64([0]), u64([0])], [1.5])
    assert stream.rows_fed == 0 and stream.latest_timestamp is None
    assert stream.feed(u64([1]), [u64([0]), u64([0])], ["a"]).tolist() == [[0], [0]]


def test_stream_arguments_are_checked():
    cep = vorn.CEP([3])
    with pytest.raises(ValueError, match='gaps_in: expected "rows_and_time" or "time"'):
        cep.stream(gaps_in="rows")
    with pytest.raises(TypeError):
        vorn.CEP.Stream()
    with pytest.raises(TypeError, match="never initialised"):
        vorn.CEP.Stream.__new__(vorn.CEP.Stream).feed(u64([1]), [u64([0]), u64([0])])


# ---- bounded state ----

@pytest.mark.parametrize("gaps_in", GAPS_IN)
def test_the_state_stays_flat_over_a_long_stream(gaps_in):
    """1000 batches of 50 rows, about one time unit per row: the state never holds more than the
    rows of the pattern's time window (sum of gaps 40), however long the stream."""
    cep = vorn.CEP([25, 15])
    stream = cep.stream(gaps_in=gaps_in)
    rng = np.random.default_rng(11)
    retained, returned = [], 0
    for batch in range(1000):
        timestamps = (batch * 50 + np.arange(50)).astype(np.uint64)
        lists = [np.flatnonzero(rng.random(50) < 0.3).astype(np.uint64) for _ in range(3)]
        returned += stream.feed(timestamps, lists).shape[1]
        retained.append(stream.rows_retained)
    assert stream.rows_fed == 50_000 and stream.latest_timestamp == 49_999
    assert returned > 10_000
    assert max(retained) <= 41  # the rows of timestamps latest - 40 .. latest
    assert min(retained[10:]) >= 10
    assert len(stream.to_bytes()) < 4096


# ---- kept rows far apart ----

def far_apart(cep, timestamps, lists, rows, rows_fed, keys=None):
    """A checkpoint of `cep` that retains the rows of one batch (`timestamps`, `lists` of their
    positions, `keys`), all listed, at global row numbers `rows` after `rows_fed` rows: a fed
    stream's bytes with the row numbers moved apart, as a stream of that many rows would keep
    them."""
    stream = cep.stream(keys=keys is not None)
    stream.feed(u64(timestamps), [u64(rows_) for rows_ in lists], keys)
    assert stream.rows_retained == len(rows)
    data = bytearray(stream.to_bytes())
    struct.pack_into("<Q", data, 24, rows_fed)
    first = 60 + 8 * len(stream.gaps)  # the retained rows, (row, timestamp) each
    for i, row in enumerate(rows):
        struct.pack_into("<Q", data, first + 16 * i, row)
    return vorn.CEP.Stream.from_bytes(bytes(data))


FAR = 10**9
# (pattern, sums saturate, kept rows: timestamps, lists, row numbers; the rows fed; the next
# batch: timestamps, lists). The distances straddle the gaps.
FAR_APART = [
    ("one gap of 2^32 - 1", vorn.CEP([2**32 - 1]), False,
     [1, 2], [[0], [1]], [5, 5 + FAR], 2 * FAR, [3], [[0], [0]]),
    ("wider than 2^32 - 1", vorn.CEP([2**32 - 1, 2**32 - 1]), False,
     [1, 1, 2, 2], [[0, 1], [1, 2], [2, 3]], [0, 3 * FAR, 6 * FAR, 9 * FAR], 10 * FAR,
     [2, 3], [[0], [0, 1], [1]]),
    ("a gap of 2^40", vorn.CEP.within([2**40]), True,
     [0, 1, 1], [[0, 1], [2]], [7, FAR, 2**40], 2**40 + FAR, [1, 1], [[0], [0, 1]]),
    ("a gap of exactly the distance", vorn.CEP.within([FAR, 2**64 - 1]), True,
     [4, 4, 5], [[0], [1, 2], [2]], [0, FAR, FAR + 1], 3 * FAR, [5], [[0], [0], [0]]),
]


@pytest.mark.parametrize("keyed", [False, True], ids=["unkeyed", "keyed"])
@pytest.mark.parametrize(
    "cep, saturate, stamps, lists, rows, rows_fed, next_stamps, next_lists",
    [case[1:] for case in FAR_APART], ids=[case[0] for case in FAR_APART])
def test_kept_rows_far_apart_match_as_one_batch(cep, saturate, stamps, lists, rows, rows_fed,
                                                 next_stamps, next_lists, keyed):
    """Retained rows up to 2^40 rows apart and a small batch after them: the feed returns the
    matches one search over the whole would add (row numbers measured, not shrunk), and the
    stream keeps only the listed rows, however many rows lie between them."""
    keys = ["a"] * (len(stamps) - 1) + ["b"] if keyed else None  # one kept row of another key
    stream = far_apart(cep, stamps, lists, rows, rows_fed, keys)
    new_rows = [rows_fed + i for i in range(len(next_stamps))]
    new_keys = ["a"] * len(next_stamps) if keyed else None
    found = stream.feed(u64(next_stamps), [u64(rows_) for rows_ in next_lists], new_keys)

    timestamps = dict(zip(rows + new_rows, stamps + next_stamps))
    key_of = dict(zip(rows + new_rows, (keys or []) + (new_keys or [])))
    old = [[rows[i] for i in rows_] for rows_ in lists]
    whole = [kept + [new_rows[i] for i in rows_] for kept, rows_ in zip(old, next_lists)]

    gaps = list(stream.gaps)

    def matches(conditions):
        every = [m for tuples in reference_starts(gaps, timestamps, conditions, saturate)
                 for m in tuples]
        return [m for m in every if not keyed or len({key_of[r] for r in m}) == 1]

    before = set(matches(old))
    expected = [m for m in matches(whole) if m not in before]
    assert [tuple(m) for m in found.T.tolist()] == expected
    assert any(max(m) - min(m) >= FAR for m in expected)  # a match spans far-apart rows
    assert stream.rows_fed == rows_fed + len(next_stamps)
    assert stream.rows_retained == len(rows) + len(next_stamps)
    assert len(stream.to_bytes()) < 1024


# ---- checkpoints ----

def test_properties_repr_copies_and_pickles():
    stream = golden_stream()
    assert (stream.rows_fed, stream.rows_retained, stream.latest_timestamp) == (9, 6, 12)
    assert (stream.gaps, stream.gaps_in, stream.keyed) == ([3, 5], "rows_and_time", True)
    assert repr(stream) == ("CEP.Stream(gaps=[3, 5], gaps_in='rows_and_time', keyed=True, "
                            "rows_fed=9, rows_retained=6)")
    fresh = vorn.CEP([1]).stream(gaps_in="time")
    assert (fresh.rows_fed, fresh.latest_timestamp, fresh.gaps_in, fresh.keyed) == (
        0, None, "time", False)
    batch = (u64([12, 14, 15]), [u64([0, 1]), u64([1, 2]), u64([2])], ["u", "u", "v"])
    expected = golden_stream().feed(*batch).tolist()
    for make in [copy.copy, copy.deepcopy, lambda s: pickle.loads(pickle.dumps(s)),
                 lambda s: vorn.CEP.Stream.from_bytes(bytearray(s.to_bytes())),
                 lambda s: vorn.CEP.Stream.from_bytes(memoryview(s.to_bytes()))]:
        twin = make(stream)
        assert twin is not stream and twin.to_bytes() == stream.to_bytes()
        assert twin.feed(*batch).tolist() == expected
    assert stream.to_bytes() == golden_stream().to_bytes()  # the copies share nothing


@pytest.mark.parametrize("name", ["stream", "stream_spans"])
def test_golden_files(name):
    stored = (GOLDEN / f"{name}.bin").read_bytes()
    built = golden_states()[name]
    assert state_bytes(built) == stored, f"the encoding of {name} changed"
    assert vorn.CEP.Stream.from_bytes(stored).to_bytes() == stored
    magic, version, mode, flags, gaps, fed, latest, rows, entries, unit = struct.unpack_from(
        "<4sIIIQQQQQI", stored)
    expected = {"stream": (2, 0, 1, 2, 9, 12, 6, 0),  # keyed; CEP([3, 5])
                # keyed, saturating, time spans; CEP.within, gaps in time, nanoseconds
                "stream_spans": (2, 1, 7, 2, 7, 9 * 10**9, 7, 8)}[name]
    assert magic == b"VCES"
    assert (version, mode, flags, gaps, fed, latest, rows, unit) == expected


def test_golden_file_of_version_1_still_loads():
    """A checkpoint of the first stream format (32-bit gaps) loads into the very state that
    stream.bin holds in the second, and goes on as the stream it was taken from."""
    stored = (GOLDEN / "stream_v1.bin").read_bytes()
    magic, version, mode, flags, gaps, fed, latest, rows = struct.unpack_from("<4sIIIQQQQ",
                                                                              stored)
    assert (magic, version, mode, flags, gaps, fed, latest, rows) == (b"VCES", 1, 0, 1, 2, 9, 12,
                                                                       6)
    restored = pickle.loads(pickle.dumps(vorn.CEP.Stream.from_bytes(stored)))
    assert restored.to_bytes() == (GOLDEN / "stream.bin").read_bytes()
    batch = (u64([12, 14, 15]), [u64([0, 1]), u64([1, 2]), u64([2])], ["u", "u", "v"])
    assert restored.feed(*batch).tolist() == golden_stream().feed(*batch).tolist()


CHILD = textwrap.dedent("""
    import os, pickle, signal, sys
    import numpy as np
    import vorn
    from test_stream import random_data, slices

    checkpoint, out, kill_after, gaps_in = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    timestamps, lists, keys = random_data(5, 2000, 3, density=0.2, key_count=3)
    bounds = list(range(0, 2001, 200))
    if os.path.exists(checkpoint):
        with open(checkpoint, "rb") as f:
            stream, done = pickle.load(f)
    else:
        stream, done = vorn.CEP([7, 4]).stream(keys=True, gaps_in=gaps_in), 0
    batches = list(slices(timestamps, lists, keys, bounds))
    for index in range(done, len(batches)):
        found = stream.feed(*batches[index])
        with open(out, "ab") as f:
            np.save(f, found)
        with open(checkpoint + ".tmp", "wb") as f:
            pickle.dump((stream, index + 1), f)
        os.replace(checkpoint + ".tmp", checkpoint)
        if index + 1 == kill_after:
            os.kill(os.getpid(), signal.SIGKILL)
""")


@pytest.mark.parametrize("gaps_in", GAPS_IN)
def test_checkpoint_kill_and_resume(tmp_path, gaps_in):
    checkpoint, out = tmp_path / "state.pickle", tmp_path / "matches.npy"
    killed = subprocess.run([sys.executable, "-c", CHILD, checkpoint, out, "4", gaps_in],
                            env=child_env(), capture_output=True, timeout=120)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    resumed = subprocess.run([sys.executable, "-c", CHILD, checkpoint, out, "0", gaps_in],
                             env=child_env(), capture_output=True, timeout=120)
    assert resumed.returncode == 0, resumed.stderr
    parts = []
    size = out.stat().st_size
    with open(out, "rb") as f:
        while f.tell() < size:
            parts.append(np.load(f))
    assert len(parts) == 10
    timestamps, lists, keys = random_data(5, 2000, 3, density=0.2, key_count=3)
    cep = vorn.CEP([7, 4])
    uninterrupted = fed_in_parts(cep.stream(keys=True, gaps_in=gaps_in), timestamps, lists, keys,
                                 list(range(0, 2001, 200)))
    assert [p.tolist() for p in parts] == [p.tolist() for p in uninterrupted]
    assert_split_equals_whole(parts, cep.match(timestamps, lists, gaps_in=gaps_in, keys=keys))


# ---- malformed bytes ----

def small_stream_bytes():
    """Gaps [3]; rows 1 (t 4, conditions 0 and 1) and 2 (t 6, condition 1) retained of 3 fed."""
    stream = vorn.CEP([3]).stream()
    stream.feed(u64([0, 4, 6]), [u64([1]), u64([1, 2])])
    return stream.to_bytes()


# Layout of small_stream_bytes: header 60 (the unit at 56), gap at 60, rows at 68 (row, time) and
# 84, list 0 at 100 (length, 1 entry), list 1 at 116 (length, 2 entries).
MALFORMED = [
    ("empty", lambda b: b"", "truncated: 0 bytes"),
    ("short header", lambda b: b[:55], "truncated: 55 bytes"),
    ("short header of version 2", lambda b: b[:59],
     "truncated: 59 bytes, less than the 60 of a version 2 stream's header"),
    ("a digest's magic", lambda b: b"VTDG" + b[4:],
     "wrong magic: not the bytes of a vorn CEP.Stream"),
    ("newer version", patched("<I", 4, 3), "format version 3 is not supported"),
    ("older version", patched("<I", 4, 0), "format version 0 is not supported"),
    ("unknown mode", patched("<I", 8, 2), "mode 2 is not one this vorn knows"),
    ("unknown flags", patched("<I", 12, 8), "flags 8"),
    ("time spans whose sums wrap", patched("<I", 12, 4), "flags 4"),
    ("one byte short", lambda b: b[:-1], "do not take the"),
    ("one byte more", lambda b: b + b"\0", "do not take the"),
    ("gap count wraps", patched("<Q", 16, 2**62), "do not take the"),
    ("row count", patched("<Q", 40, 3), "3 retained rows"),
    ("entry count", patched("<Q", 48, 2), "do not take the"),
    ("a unit without time spans", patched("<I", 56, 8),
     "a unit of time for a pattern whose gaps are no time spans"),
    ("no unit of time", patched("<I", 56, 12), "the timestamps: unit code 12 is not a unit"),
    ("a gap beyond 32 bits whose sums wrap", patched("<Q", 60, 2**32),
     "gap 0 is 4294967296, beyond the 2^32 - 1 of a pattern whose sums wrap"),
    ("list lengths", patched("<Q", 100, 2), "the condition lists hold 2 entries, not 3"),
    ("list longer than the entries", patched("<Q", 116, 9), "condition 1: its list of 9"),
    ("rows out of order", patched("<Q", 84, 1), "retained row 1: row 1 is not above"),
    ("row beyond the rows fed", patched("<Q", 84, 3), "row 3 is beyond the 3 rows fed"),
    ("timestamps decreasing", patched("<Q", 92, 3), "retained row 1: timestamp 3 is below"),
    ("timestamp beyond the latest", patched("<Q", 92, 7), "timestamp 7 is outside [3, 6]"),
    ("a row the cutoff drops", patched("<Q", 76, 2), "timestamp 2 is outside [3, 6]"),
    ("no rows fed but rows kept", patched("<Q", 24, 0), "fed no row"),
    ("rows fed that leave no room", patched("<Q", 24, 2**64 - 3),
     "18446744073709551613 rows fed, beyond the 9223372036854775807 a stream counts"),
    ("rows fed just beyond the most", patched("<Q", 24, 2**63),
     "9223372036854775808 rows fed, beyond"),
    ("list position beyond the rows", patched("<Q", 108, 2), "position 2 is beyond the 2"),
    ("list out of order", patched("<Q", 132, 0), "position 0 is not above"),
    ("a row no condition lists",
     lambda b: b[:16] + struct.pack("<QQQQQIQ4Q4Q", 1, 3, 6, 2, 2, 0, 3, 1, 4, 2, 6, 1, 1, 1, 1),
     "retained row 0 is listed by no condition"),
    ("latest leaves no room for the gaps", patched("<Q", 32, 2**64 - 2), "no room"),
    ("a keyed flag without keys", patched("<I", 12, 1), "do not take the"),
]


@pytest.mark.parametrize("make, fragment", [(m, f) for _, m, f in MALFORMED],
                         ids=[name for name, _, _ in MALFORMED])
def test_malformed_bytes_are_refused_by_name(capfd, make, fragment):
    vorn.CEP.Stream.from_bytes(small_stream_bytes())  # the base is valid
    capfd.readouterr()
    with pytest.raises(ValueError) as info:
        vorn.CEP.Stream.from_bytes(make(small_stream_bytes()))
    assert str(info.value).startswith("data: ")
    assert fragment in str(info.value)
    assert capfd.readouterr() == ("", "")


def test_rows_fed_stop_at_the_most_a_stream_counts():
    """A stream counts at most 2^63 - 1 rows (row numbers fit an int64): a checkpoint at that
    count loads, and a feed that would pass it raises before changing anything."""
    most = 2**63 - 1
    in_time = patched("<I", 8, 1)(small_stream_bytes())  # rows any distance apart match
    stream = vorn.CEP.Stream.from_bytes(patched("<Q", 24, most - 1)(in_time))
    assert stream.rows_fed == most - 1 and stream.gaps_in == "time"
    before = stream.to_bytes()
    with pytest.raises(ValueError, match=re.escape(
            "timestamps: the batch's 2 rows would take the rows fed past 9223372036854775807, "
            "the most a stream counts (it was fed 9223372036854775806)")):
        stream.feed(u64([7, 7]), [u64([0]), u64([1])])
    assert stream.to_bytes() == before
    assert stream.feed(u64([7]), [u64([]), u64([0])]).tolist() == [[1], [most - 1]]
    assert stream.rows_fed == most
    assert stream.feed(u64([]), [u64([]), u64([])]).shape == (2, 0)  # room for no more rows
    with pytest.raises(ValueError, match="would take the rows fed past"):
        stream.feed(u64([8]), [u64([0]), u64([])])
    assert vorn.CEP.Stream.from_bytes(stream.to_bytes()).rows_fed == most


def test_malformed_keys_and_states():
    data = golden_stream().to_bytes()
    # The last key: 8 bytes of length, then "u" as a string key ("s" tag).
    assert data[-2:] == b"su"
    for bad, fragment in [(data[:-2] + b"xu", "not the canonical bytes"),
                          (data[:-10] + struct.pack("<Q", 5) + data[-2:], "exceeds"),
                          (data + b"\0", "bytes follow the last key")]:
        with pytest.raises(ValueError, match=fragment):
            vorn.CEP.Stream.from_bytes(bad)
    with pytest.raises(ValueError, match="state: "):
        pickle.loads(pickle.dumps(golden_stream()).replace(b"VCES", b"VCEX"))
    with pytest.raises(TypeError, match="data: expected a bytes-like object"):
        vorn.CEP.Stream.from_bytes("VCES")
