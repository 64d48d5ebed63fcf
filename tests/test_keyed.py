"""Matching within a key: against brute-force references, across the producers of key columns,
many users interleaved, users per step (depths, the funnel of users), and the errors."""

import re

import duckdb
import nanoarrow
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import vorn
from helpers import GAPS_IN, U64, check_matches, u64


@pytest.mark.parametrize("sorted_lists", [True, False], ids=["sorted-lists", "shuffled-list"])
def test_windows_holding_many_rows_of_other_keys(sorted_lists):
    # Dense timestamps: each window in time holds hundreds of rows, a few of them the start's key.
    rng = np.random.default_rng(7)
    rows = 600
    timestamps = np.sort(rng.integers(0, 40, rows)).tolist()
    keys = rng.integers(0, 6, rows).tolist()
    conditions = [np.sort(rng.choice(rows, 150, replace=False)).tolist() for _ in range(3)]
    if not sorted_lists:
        rng.shuffle(conditions[1])
    for gaps_in in GAPS_IN:
        found = check_matches([20, 30], timestamps, conditions, gaps_in, keys)
        if sorted_lists or gaps_in == "time":
            assert found.shape[1] > 0
        else:  # out of time order: refused with gaps in rows and time
            assert found is None


# ---- key columns from every producer ----

# An interleaved clickstream of four users, one with nulls for keys.
USERS = [3, -1, 3, 7, None, -1, 7, 3, None, 7, -1, 3]
NAMES = ["ann", "bob", "ann", "cy", None, "bob", "cy", "ann", None, "cy", "bob", "ann"]
CLICKS = ([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11],
          [[0, 1, 3, 4], [2, 5, 6, 8], [7, 9, 10, 11]])


def chunked_dictionaries(values):
    """Two chunks, each with a dictionary of its own (in a different order)."""
    first = pa.array(values[:5]).dictionary_encode()
    second = pa.array(values[5:][::-1]).dictionary_encode()
    indices = pc_reverse(second.indices)
    return pa.chunked_array([first, pa.DictionaryArray.from_arrays(indices, second.dictionary)])


def pc_reverse(array):
    return array.take(pa.array(range(len(array) - 1, -1, -1)))


def sliced(array):
    """`array` as a slice of a longer one."""
    padded = pa.concat_arrays([array[:2], array, array[:3]])
    return padded.slice(2, len(array))


def no_nulls(values, fill):
    return [fill if v is None else v for v in values]


def with_bytes(values):
    return [None if x is None else x.encode() for x in values]


# name: how to make the column, and whether it keeps the nulls (otherwise they become `fill`).
INTEGER_KEYS = {
    "list": (lambda v: v, True),
    "numpy-int8": (lambda v: np.array(no_nulls(v, 0), dtype=np.int8), False),
    "numpy-uint64-strided": (lambda v: np.array(
        [x % U64 for x in no_nulls(v, 0) for _ in range(2)], dtype=np.uint64)[::2], False),
    "pyarrow-int16": (lambda v: pa.array(v, pa.int16()), True),
    "pyarrow-chunked-sliced": (lambda v: pa.chunked_array(
        [sliced(pa.array(v[:4], pa.int64())), pa.array(v[4:], pa.int64())]), True),
    "pyarrow-dictionary-chunks": (chunked_dictionaries, True),
    "polars-int64": (lambda v: pl.Series(v, dtype=pl.Int64), True),
    "pandas-Int64": (lambda v: pd.Series(v, dtype="Int64"), True),
    "pandas-object": (lambda v: pd.Series(v, dtype=object), True),
    "duckdb": (lambda v: duckdb.from_arrow(pa.table({"uid": pa.array(v, pa.int32())})), True),
    "nanoarrow": (lambda v: nanoarrow.c_array(no_nulls(v, 0), nanoarrow.int64()), False),
}

STRING_KEYS = {
    "list": (lambda v: v, True),
    "bytes": (with_bytes, True),
    "numpy-str": (lambda v: np.array(no_nulls(v, "")), False),
    "pyarrow-string-sliced": (lambda v: sliced(pa.array(v, pa.string())), True),
    "pyarrow-large-string": (lambda v: pa.array(v, pa.large_string()), True),
    "pyarrow-binary": (lambda v: pa.array(with_bytes(v)), True),
    "pyarrow-string-view": (lambda v: pa.array(v, pa.string_view()), True),
    "pyarrow-long-string-view": (lambda v: pa.array(
        [None if x is None else x * 9 for x in v], pa.string_view()), True),
    "pyarrow-dictionary-chunks": (chunked_dictionaries, True),
    "polars-string": (lambda v: pl.Series(v, dtype=pl.String), True),
    "polars-categorical": (lambda v: pl.Series(v, dtype=pl.Categorical), True),
    "pandas-categorical": (lambda v: pd.Series(v, dtype="category"), True),
    "duckdb": (lambda v: duckdb.from_arrow(pa.table({"name": pa.array(v)})), True),
}


@pytest.mark.parametrize("gaps_in", GAPS_IN)
@pytest.mark.parametrize("values, fill, make, keeps_nulls", [
    *[pytest.param(USERS, 0, *made, id=f"int-{name}") for name, made in INTEGER_KEYS.items()],
    *[pytest.param(NAMES, "", *made, id=f"str-{name}") for name, made in STRING_KEYS.items()],
])
def test_keys_from_every_producer(values, fill, make, keeps_nulls, gaps_in):
    keys = values if keeps_nulls else no_nulls(values, fill)
    timestamps, conditions = CLICKS
    full = check_matches([3, 3], timestamps, conditions, gaps_in, keys, key_column=make(values))
    assert full.shape[1] > 0


def test_nulls_are_one_key_and_integers_are_widened():
    timestamps, conditions = CLICKS
    cep = vorn.CEP([3, 3])
    by_null = cep.match(timestamps, conditions, keys=pa.array([None] * 12, pa.int64()))
    np.testing.assert_array_equal(by_null, cep.match(timestamps, conditions))
    # -1 as int8 and 2**64 - 1 as uint64 are one key: the same partition either way.
    signed = np.array(no_nulls(USERS, 0), dtype=np.int8)
    unsigned = signed.astype(np.int64).astype(np.uint64)
    np.testing.assert_array_equal(cep.match(timestamps, conditions, keys=signed, gaps_in="time"),
                                  cep.match(timestamps, conditions, keys=unsigned, gaps_in="time"))


# ---- many users interleaved ----

def clickstream(users, events, seed):
    rng = np.random.default_rng(seed)
    uid = rng.integers(0, users, events)
    ts = np.sort(rng.integers(0, events * 4, events)).astype(np.uint64)
    kind = rng.integers(0, 4, events)
    return uid, ts, [np.flatnonzero(kind == k).astype(np.uint64) for k in range(3)]


# The larger batch has enough start events to be written on two threads.
@pytest.mark.parametrize("events", [12_000, 80_000])
def test_keyed_time_match_is_the_per_user_loop(events):
    """One keyed call gives what a loop of match per user gives, merged back in order."""
    uid, ts, conditions = clickstream(users=150, events=events, seed=5)
    gaps = [3000, 3000]
    cep = vorn.CEP(gaps)
    keyed = cep.match(ts, conditions, keys=uid, gaps_in="time")
    parts = []
    for user in np.unique(uid):
        rows = np.flatnonzero(uid == user)
        mine = [np.flatnonzero(uid[c] == user) for c in conditions]
        local = [np.searchsorted(rows, c[m]).astype(np.uint64) for c, m in zip(conditions, mine)]
        parts.append(rows[cep.match(ts[rows], local, gaps_in="time").astype(np.int64)])
    merged = np.concatenate(parts, axis=1).astype(np.uint64)
    merged = merged[:, np.lexsort(merged[::-1])]
    assert keyed.shape[1] > 1000
    np.testing.assert_array_equal(keyed, merged)
    _, first = np.unique(keyed[0], return_index=True)
    np.testing.assert_array_equal(
        cep.match(ts, conditions, keys=uid, gaps_in="time", per_start="first"), keyed[:, first])
    assert cep.count(ts, conditions, keys=uid, gaps_in="time") == keyed.shape[1]
    funnel = cep.funnel(ts, conditions, keys=uid, gaps_in="time")
    assert funnel[2] == len(np.unique(keyed[0]))
    assert funnel[1] == len(np.unique(
        vorn.CEP(gaps[:1]).match(ts, conditions[:2], keys=uid, gaps_in="time")[0]))


# ---- users per step ----

def depths_by_cut_patterns(cep_gaps, timestamps, conditions, uid, gaps_in):
    """Per user, in order of first appearance: its first row and its depth, from keyed match
    of each cut pattern: the deepest cut of which one of its rows starts a match."""
    users, first = np.unique(uid, return_index=True)
    order = np.argsort(first)
    depth = {}
    for j in range(len(cep_gaps) + 1):
        cut = vorn.CEP(cep_gaps[:j]).match(timestamps, conditions[:j + 1], keys=uid,
                                          gaps_in=gaps_in)
        for user in np.unique(uid[cut[0].astype(np.int64)]):
            depth[user] = j + 1
    return first[order].tolist(), [depth.get(user, 0) for user in users[order]]


@pytest.mark.parametrize("gaps_in", GAPS_IN)
def test_users_per_step_of_many_users_interleaved(gaps_in):
    """Large enough for two threads: depths and the funnel of users against keyed match of each
    cut pattern."""
    uid, ts, conditions = clickstream(users=300, events=80_000, seed=9)
    gaps = [400, 400]
    cep = vorn.CEP(gaps)
    first_rows, depths = depths_by_cut_patterns(gaps, ts, conditions, uid, gaps_in)
    found_rows, found_depths = cep.depths(ts, conditions, keys=uid, gaps_in=gaps_in)
    assert (found_rows.tolist(), found_depths.tolist()) == (first_rows, depths)
    assert 0 < depths.count(3) < len(depths)
    funnel = cep.funnel(ts, conditions, keys=uid, gaps_in=gaps_in, per="key")
    assert funnel.dtype == np.int64
    assert funnel.tolist() == [sum(1 for d in depths if d > j) for j in range(3)]
    # Masks give the users what their rows give them.
    masks = [np.isin(np.arange(len(ts)), rows) for rows in conditions]
    assert cep.funnel(ts, masks, keys=uid, gaps_in=gaps_in, per="key").tolist() == \
        funnel.tolist()


def test_depths_list_keys_in_order_of_first_appearance():
    """Whatever the ids of the key table (a dictionary column interns its dictionary first): keys
    by first row; a key without a row of condition 0 has depth 0, one that reaches the end the
    number of conditions."""
    timestamps = [0, 1, 2, 3, 4, 5, 6]
    names = ["cy", "ann", "bob", "ann", "ann", "cy", "bob"]
    conditions = [[1, 2, 5], [3, 6], [4]]
    dictionary = pa.DictionaryArray.from_arrays(
        pa.array([2, 0, 1, 0, 0, 2, 1], pa.int8()), pa.array(["ann", "bob", "cy"]))
    cep = vorn.CEP([5, 5])
    for keys in (names, dictionary):
        rows, depths = cep.depths(u64(timestamps), conditions, keys=keys, gaps_in="time")
        assert rows.tolist() == [0, 1, 2]
        assert depths.tolist() == [1, 3, 2]  # cy, ann, bob
        assert cep.funnel(u64(timestamps), conditions, keys=keys, gaps_in="time",
                          per="key").tolist() == [3, 2, 1]
    rows, depths = cep.depths(u64([0, 1]), [[], [], []], keys=["a", "b"])
    assert rows.tolist() == [0, 1] and depths.tolist() == [0, 0]
    assert cep.funnel(u64([0, 1]), [[], [], []], keys=["a", "b"], per="key").tolist() == [0, 0, 0]


@pytest.mark.parametrize("call, error, message", [
    (lambda cep: cep.funnel(u64([0, 1]), [[0], [1]], per="key"), ValueError,
     'per: per="key" counts users, and needs their keys='),
    (lambda cep: cep.funnel(u64([0, 1]), [[0], [1]], keys=[1, 2], per="user"), ValueError,
     'per: expected "start" or "key", got "user"'),
    (lambda cep: cep.depths(u64([0, 1]), [[0], [1]], keys=None), ValueError,
     "keys: depths are per key; got None"),
    (lambda cep: cep.depths(u64([0, 1]), [[0], [1]]), TypeError, "keys"),
])
def test_users_per_step_refusals(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(vorn.CEP([2]))


# ---- errors ----

@pytest.mark.parametrize("method", ["match", "count", "funnel"])
@pytest.mark.parametrize("options, error, message", [
    ({"keys": [1, 2]}, ValueError, "keys: expected 4 keys, one per row of timestamps, got 2"),
    ({"keys": pa.chunked_array([[1, 2], [3, 4, 5]])}, ValueError, "expected 4 keys.*got 5"),
    ({"keys": np.zeros(4)}, TypeError, "keys: .*got a NumPy array of dtype float64"),
    ({"keys": pa.array([True] * 4)}, TypeError, "keys: .*got an Arrow column of type bool"),
    ({"keys": pa.array([[1]] * 4)}, TypeError, "keys: .*got an Arrow column of type list"),
    ({"keys": pl.Series([0.5] * 4)}, TypeError, "keys: .*type float64"),
    ({"keys": [1, 2.5, 3, 4]}, TypeError, "keys: .*got a float at row 1"),
    ({"keys": [1, "a", 2.5, 4]}, TypeError, "keys: .*got a float at row 2"),
    ({"keys": [1, True, 3, 4]}, TypeError, "keys: .*got a bool at row 1"),
    ({"keys": [1, 2**64, 3, 4]}, ValueError, "keys: row 1 holds an integer beyond 64 bits"),
    ({"keys": "abcd"}, TypeError, "keys: .*got a str"),
    ({"keys": 7}, TypeError, "keys: .*got a int"),
])
def test_errors_name_the_argument(method, options, error, message):
    with pytest.raises(error, match=message):
        getattr(vorn.CEP([2]), method)(u64([0, 1, 2, 3]), [[0, 1], [2, 3]], **options)


def test_keys_past_the_lock_stay_alive():
    """Keys read from a stream are copied before the search: dropping them changes nothing."""
    timestamps, conditions = CLICKS
    cep = vorn.CEP([3, 3])
    expected = cep.match(timestamps, conditions, keys=NAMES, gaps_in="time")
    table = pa.table({"k": pa.array(NAMES)})
    assert cep.match(timestamps, conditions, keys=table, gaps_in="time").tolist() == \
        expected.tolist()
