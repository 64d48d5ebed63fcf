"""vorn.dask on a real LocalCluster of two worker processes: the quantiles equal the same
per-partition digests merged locally in the documented order, bit for bit; their rank error
stays within a single digest's bound; a partition that fails raises on the client. Sequences
(count, funnel, depths) equal the one-process call on the whole frame sorted by timestamp."""

import datetime

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from dask.delayed import Delayed
from distributed import Client, LocalCluster

import vorn
import vorn.dask
from helpers import (
    CLUSTER_QS,
    SMALL_DIGESTS,
    bits_of,
    local_digest,
    merge_banks,
    merge_digests,
    rank_errors,
    single_digest_bound,
    tree_merged,
    with_gaps,
)

QS = np.array(CLUSTER_QS)
SMALL = SMALL_DIGESTS


@pytest.fixture(scope="module")
def client():
    # A worker that dies fails its task at once (KilledWorker) instead of being retried on
    # restarted workers: a crash in a task is a fault to see, not to wait out. The scheduler's
    # HTTP server takes any free port: another cluster on this machine may hold the default.
    with (dask.config.set({"distributed.scheduler.allowed-failures": 0}),
          LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                       dashboard_address=":0") as cluster,
          Client(cluster) as client):
        yield client


# ---- arrays ----

def array_cases():
    rng = np.random.default_rng(5)
    grid = with_gaps(rng.lognormal(size=(60, 50)), rng)
    return {
        # Uneven blocks, two of them empty.
        "2-D, uneven, empty blocks": da.from_array(grid, chunks=((17, 0, 30, 13), (20, 30))),
        # Blocks that are transposed views: flattened in C order of the block as it is.
        "transposed": da.from_array(grid, chunks=(11, 13)).T,
        "int32": da.from_array(rng.integers(-50, 5000, 7001).astype(np.int32),
                               chunks=((1000, 1, 2999, 3001),)),
        # Masked entries count as nulls.
        "masked": da.ma.masked_greater(da.from_array(grid, chunks=(25, 25)), 2.0),
    }


ARRAYS = array_cases()


def local_blocks(array):
    """The values of every block, in C order of the block grid, each flattened in C order."""
    for index in np.ndindex(*array.numblocks):
        block = array.blocks[index].compute(scheduler="sync")
        yield block.compressed() if np.ma.isMaskedArray(block) else block.ravel()


@pytest.mark.parametrize("split_every", [2, 3, 8])
@pytest.mark.parametrize("name", list(ARRAYS))
def test_array_equals_the_local_tree_merge(client, name, split_every):
    array = ARRAYS[name]
    expected = tree_merged([local_digest(block, **SMALL) for block in local_blocks(array)],
                           split_every, merge_digests)

    merged = vorn.dask.digest(array, split_every=split_every, **SMALL).compute()
    answer = vorn.dask.quantiles(array, QS, split_every=split_every, **SMALL).compute()

    assert merged.to_bytes() == expected.to_bytes()
    assert answer.shape == QS.shape
    np.testing.assert_array_equal(bits_of(answer), bits_of(expected.quantiles(QS)))


def test_merge_order_shows_in_the_bits(client):
    # The check above would catch another order: merged in reverse, the same digests differ.
    array = ARRAYS["2-D, uneven, empty blocks"]
    digests = [local_digest(block, **SMALL) for block in local_blocks(array)]
    merged = vorn.dask.digest(array, split_every=3, **SMALL).compute()
    assert merged.to_bytes() != tree_merged(digests[::-1], 3, merge_digests).to_bytes()


def test_quantiles_take_the_shape_of_qs(client):
    array = ARRAYS["int32"]
    grid = np.array([[0.1, 0.5], [0.9, 2.0]])
    answer = vorn.dask.quantiles(array, grid).compute()
    scalar = vorn.dask.quantiles(array, 0.5).compute()
    assert answer.shape == (2, 2) and np.isnan(answer[1, 1])  # q = 2 is outside [0, 1]
    assert scalar.shape == () and scalar == answer[0, 1]
    median = np.median(array.compute())
    assert abs(answer[0, 1] - median) <= 0.01 * median


def test_rank_error_within_the_single_digest_bound(client):
    # A single digest of all the values meets the bound; the merged digests of 16 uneven
    # partitions must meet it too.
    rng = np.random.default_rng(11)
    values = rng.lognormal(size=400_000)
    chunks = np.diff(np.concatenate([[0], np.sort(rng.choice(400_000, 15, replace=False)),
                                     [400_000]]))
    array = da.from_array(values, chunks=(tuple(chunks),))
    qs = np.arange(1, 1000) / 1000
    compression = vorn.dask.COMPRESSION
    bound = single_digest_bound(qs, compression)
    ordered = np.sort(values)

    single = local_digest(values, compression, vorn.dask.BUFFER_SIZE)
    distributed = vorn.dask.quantiles(array, qs).compute()

    assert np.all(rank_errors(ordered, qs, single.quantiles(qs)) <= bound)
    errors = rank_errors(ordered, qs, distributed)
    assert np.all(errors <= bound), qs[errors > bound]


# ---- frames ----

def partitioned(pieces, meta=None):
    """A Dask frame whose partitions are the pandas pieces, in order."""
    meta = pieces[0].iloc[:0] if meta is None else meta
    return dd.from_delayed([dask.delayed(piece) for piece in pieces], meta=meta,
                           verify_meta=False)


def frame_pieces():
    """Uneven pieces, one of them empty, with NaN, infinities and nulls."""
    rng = np.random.default_rng(23)
    pieces = []
    for size in (1500, 0, 3, 2200, 700, 1100, 40, 900, 1300):
        a = rng.normal(3.0, 2.0, size)
        a = with_gaps(a, rng) if size > 100 else a
        b = pd.array(rng.integers(0, 10**6, size), dtype="Int64")
        b[rng.random(size) < 0.1] = pd.NA
        c = rng.lognormal(size=size).astype(np.float32)
        keys = pd.array(rng.choice([f"k{i}" for i in range(40)], size), dtype="string")
        keys[rng.random(size) < 0.05] = pd.NA  # rows with a null key belong to no group
        pieces.append(pd.DataFrame({"key": keys, "a": a, "b": b, "c": c}))
    return pieces


PIECES = frame_pieces()
# How many values of each column a digest keeps: the finite ones.
PIECES_KEPT = {column: sum(int(np.isfinite(piece[column].astype("float64")).sum())
                           for piece in PIECES) for column in "abc"}


@pytest.mark.parametrize("split_every", [2, 4, 8])
@pytest.mark.parametrize("column", ["a", "b", "c"])
def test_series_equals_the_local_tree_merge(client, column, split_every):
    frame = partitioned(PIECES)
    expected = tree_merged([local_digest(piece[column], **SMALL) for piece in PIECES],
                           split_every, merge_digests)

    answer = vorn.dask.quantiles(frame[column], QS, split_every=split_every, **SMALL).compute()
    merged = vorn.dask.digest(frame[column], split_every=split_every, **SMALL).compute()

    assert isinstance(answer, pd.Series) and answer.name == column
    assert answer.index.tolist() == QS.tolist()
    np.testing.assert_array_equal(bits_of(answer), bits_of(expected.quantiles(QS)))
    assert merged.to_bytes() == expected.to_bytes()
    assert merged.count == PIECES_KEPT[column]



@pytest.mark.parametrize("split_every", [2, 8])
def test_dataframe_equals_the_local_tree_merge(client, split_every):
    columns = ["a", "b", "c"]
    frame = partitioned(PIECES)[columns]
    banks = []
    for piece in PIECES:
        bank = vorn.NTDigest(len(columns), SMALL["compression"], SMALL["buffer_size"])
        bank.update_many([piece[column] for column in columns])
        banks.append(bank)
    expected = tree_merged(banks, split_every, merge_banks)

    answer = vorn.dask.quantiles(frame, QS, split_every=split_every, **SMALL).compute()

    assert answer.columns.tolist() == columns and answer.index.tolist() == QS.tolist()
    np.testing.assert_array_equal(bits_of(answer.to_numpy()), bits_of(expected.quantiles(QS).T))
    merged = vorn.dask.digest(frame, split_every=split_every, **SMALL).compute()
    assert [merged.digest(i).count for i in range(3)] == [PIECES_KEPT[c] for c in columns]


def group_digests(piece, by, column):
    """One digest per key of one piece: the key's values in row order; null keys left out."""
    values = piece[column].to_numpy()
    return {key: local_digest(values[rows], **SMALL)
            for key, rows in piece.groupby(by, sort=False, dropna=True).indices.items()}


def merge_keyed(first, others):
    """Per key, the digests of that key in input order; the first holder of a key absorbs them."""
    groups = {}
    for part in [first] + list(others):
        for key, digest in part.items():
            groups.setdefault(key, []).append(digest)
    for key, group in groups.items():
        if len(group) > 1:
            group[0].merge(*group[1:])
        first[key] = group[0]


@pytest.mark.parametrize("split_every", [2, 3, 8])
def test_groupby_equals_the_local_tree_merge(client, split_every):
    frame = partitioned(PIECES)
    expected = tree_merged([group_digests(piece, "key", "a") for piece in PIECES], split_every,
                           merge_keyed)

    answer = vorn.dask.groupby_quantiles(frame, "key", "a", QS, split_every=split_every,
                                         **SMALL).compute()

    everything = pd.concat(PIECES)
    assert answer.index.name == "key" and answer.columns.tolist() == QS.tolist()
    assert answer.index.tolist() == everything.groupby("key")["a"].size().index.tolist()
    assert answer.index.dtype == everything["key"].dtype
    rows = np.array([expected[key].quantiles(QS) for key in answer.index])
    np.testing.assert_array_equal(bits_of(answer.to_numpy()), bits_of(rows))


def test_groupby_many_keys(client):
    # One partition has more keys than a 16-bit code holds: it sorts its codes as int64.
    rng = np.random.default_rng(3)
    keys = [rng.permutation(40_000) % 36_000, rng.integers(0, 2_000, 40_000),
            rng.integers(30_000, 40_000, 40_000)]
    pieces = [pd.DataFrame({"endpoint": k, "latency": rng.lognormal(3.0, 1.0, len(k))})
              for k in keys]
    frame = partitioned(pieces)
    expected = tree_merged([group_digests(piece, "endpoint", "latency") for piece in pieces], 8,
                           merge_keyed)
    assert pieces[0]["endpoint"].nunique() > 2**15

    answer = vorn.dask.groupby_quantiles(frame, "endpoint", "latency", [0.5, 0.99],
                                         **SMALL).compute()

    assert answer.index.tolist() == sorted(expected)
    rows = np.array([expected[key].quantiles([0.5, 0.99]) for key in answer.index])
    np.testing.assert_array_equal(bits_of(answer.to_numpy()), bits_of(rows))


# ---- weights ----

def local_weighted(values, weights):
    digest = vorn.TDigest(SMALL["compression"], SMALL["buffer_size"])
    digest.update(values, weights)
    return digest


def weighted_pieces():
    """PIECES with a weight column w: whole and fractional weights, zeros, and nulls on the rows
    where b is null (skipped with b's null value, refused with a's value)."""
    rng = np.random.default_rng(29)
    pieces = []
    for piece in PIECES:
        w = pd.array(rng.integers(0, 1000, len(piece)) / 4, dtype="Float64")
        w[piece["b"].isna().to_numpy()] = pd.NA
        pieces.append(piece.assign(w=w))
    return pieces


def test_weighted_array_equals_the_local_tree_merge(client):
    array = ARRAYS["2-D, uneven, empty blocks"]
    weights = da.from_array(np.random.default_rng(31).integers(0, 10**6, array.shape),
                            chunks=(7, 50))  # rechunked to the data's blocks
    blocks = [(values, weight_block.ravel()) for values, weight_block in
              zip(local_blocks(array), local_blocks(weights.rechunk(array.chunks)))]
    expected = tree_merged([local_weighted(v, w) for v, w in blocks], 3, merge_digests)

    answer = vorn.dask.quantiles(array, QS, weights=weights, split_every=3, **SMALL).compute()
    merged = vorn.dask.digest(array, weights=weights, split_every=3, **SMALL).compute()

    assert merged.to_bytes() == expected.to_bytes()
    np.testing.assert_array_equal(bits_of(answer), bits_of(expected.quantiles(QS)))
    kept = np.isfinite(array.compute())
    assert merged.count == int(weights.compute()[kept].sum())


def test_weighted_series_frame_and_groupby_equal_the_local_tree_merges(client):
    pieces = weighted_pieces()
    frame = partitioned(pieces)
    series = vorn.dask.quantiles(frame["b"], QS, weights=frame["w"], **SMALL).compute()
    expected = tree_merged([local_weighted(p["b"], p["w"]) for p in pieces], 8, merge_digests)
    np.testing.assert_array_equal(bits_of(series), bits_of(expected.quantiles(QS)))

    answer = vorn.dask.quantiles(frame[["b", "w"]], QS, weights="w", **SMALL).compute()
    assert answer.columns.tolist() == ["b"]
    # A bank merges one other bank at a time.
    expected = tree_merged([local_weighted(p["b"], p["w"]) for p in pieces], 8, merge_banks)
    np.testing.assert_array_equal(bits_of(answer["b"]), bits_of(expected.quantiles(QS)))

    groups = vorn.dask.groupby_quantiles(frame, "key", "b", [0.5, 0.9], weights="w",
                                         **SMALL).compute()
    for key in ("k0", "k7"):
        local = tree_merged([local_weighted(p.loc[p["key"] == key, "b"],
                                            p.loc[p["key"] == key, "w"]) for p in pieces],
                            8, merge_digests)
        np.testing.assert_array_equal(bits_of(groups.loc[key]), bits_of(local.quantiles([0.5,
                                                                                         0.9])))


def test_a_refused_weight_raises_on_the_client(client):
    frame = partitioned(weighted_pieces())
    # Column a has values where w is null: whichever partition fails first names itself.
    with pytest.raises(ValueError, match=r"^partition \d of 9 \(columns \['a'\]\): "
                                         r"weights\[0\]: row \d+ is null"):
        vorn.dask.quantiles(frame[["a", "w"]], QS, weights="w", **SMALL).compute()


# ---- errors ----

def with_text_partition():
    """Three partitions whose middle one holds text in column x, as a file of the wrong type
    would: the metadata says float64."""
    pieces = [pd.DataFrame({"k": ["a", "b"], "x": [1.0, 2.0], "y": [3.0, 4.0]}),
              pd.DataFrame({"k": ["a", "b"], "x": ["1.5", "oops"], "y": [5.0, 6.0]}),
              pd.DataFrame({"k": ["a"], "x": [7.0], "y": [8.0]})]
    return partitioned(pieces, meta=pieces[0].iloc[:0])


@pytest.mark.parametrize("compute", [
    lambda frame: vorn.dask.quantiles(frame["x"], QS),
    lambda frame: vorn.dask.quantiles(frame[["y", "x"]], QS),
    lambda frame: vorn.dask.groupby_quantiles(frame, "k", "x", QS),
], ids=["series", "dataframe", "groupby"])
def test_a_refused_partition_raises_on_the_client(client, compute):
    with pytest.raises(TypeError, match=r"^partition 1 of 3 \(.*'x'.*\): .*expected a numeric "
                                        r"column, got .*string"):
        compute(with_text_partition()).compute()


@pytest.mark.parametrize("call, error, message", [
    (lambda x: vorn.dask.quantiles(x, [0.5, np.nan]), ValueError, r"qs\[1\] is NaN"),
    (lambda x: vorn.dask.quantiles(x, QS, split_every=1), ValueError, "split_every"),
    (lambda x: vorn.dask.quantiles(x, QS, compression=-1), ValueError, "compression"),
    (lambda x: vorn.dask.digest(x, buffer_size=2.5), TypeError, "buffer_size"),
    (lambda x: vorn.dask.quantiles(x.compute(), QS), TypeError, "data: expected a Dask"),
    (lambda x: vorn.dask.quantiles(dd.from_dask_array(x), [[0.5]]), ValueError,
     "one-dimensional"),
    (lambda x: vorn.dask.groupby_quantiles(dd.from_dask_array(x, columns="x").to_frame(), "k",
                                           "x", [0.5]), KeyError, "'k'"),
    (lambda x: vorn.dask.groupby_quantiles(dd.from_dask_array(x), "k", "x", [0.5]), TypeError,
     "frame: expected a Dask DataFrame"),
    (lambda x: vorn.dask.quantiles(x, QS, weights=x[:5]), ValueError,
     r"weights: expected a Dask Array of the data's shape \(10,\), got a Array of shape"),
    (lambda x: vorn.dask.quantiles(dd.from_dask_array(x), QS, weights=dd.from_dask_array(
        x.rechunk(2))), ValueError, "weights: expected a Dask Series of 2 partitions, got one "
     "of 5"),
    (lambda x: vorn.dask.quantiles(dd.from_dask_array(x, columns="x").to_frame(), QS,
                                   weights="w"), KeyError, "'w' is not a column"),
    (lambda x: vorn.dask.groupby_quantiles(dd.from_dask_array(x, columns="x").to_frame()
                                           .assign(k=1), "k", "x", [0.5], weights="w"),
     KeyError, "'w' is not a column"),
])
def test_bad_arguments_raise_before_anything_runs(call, error, message):
    # No cluster: the call itself raises, as the graph is built.
    with pytest.raises(error, match=message):
        call(da.arange(10.0, chunks=5))


# ---- sequences ----

def event_pieces():
    """Uneven pieces of an hour of clicks, one piece empty, rows out of time order, many rows
    sharing a timestamp across pieces, a few rows without a user (a key of its own)."""
    rng = np.random.default_rng(41)
    pieces = []
    for size in (700, 0, 5, 1200, 400, 900):
        seconds = rng.integers(0, 3600, size)
        users = pd.array(rng.choice([f"u{i}" for i in range(300)], size), dtype="string")
        users[rng.random(size) < 0.03] = pd.NA
        event = rng.choice(["view", "cart", "buy", "other"], size, p=[0.4, 0.25, 0.15, 0.2])
        # Users who never view: depth 0.
        idle = (event == "other") & (rng.random(size) < 0.1)
        users[idle] = rng.choice(["idle0", "idle1", "idle2"], int(idle.sum()))
        pieces.append(pd.DataFrame({
            "ts": pd.Timestamp("2026-01-01") + pd.to_timedelta(seconds, unit="s"),
            "seconds": seconds, "user": users,
            "view": event == "view", "cart": event == "cart",
            "buy": pd.array(event == "buy", dtype="boolean")}))
    return pieces


EVENTS = event_pieces()


def keyed_by_index(known_divisions):
    """The events indexed by user: sorted into partitions with known divisions, or indexed
    piece by piece (divisions unknown)."""
    if known_divisions:
        whole = pd.concat(EVENTS).assign(user=lambda f: f["user"].fillna("nobody"))
        return dd.from_pandas(whole.set_index("user"), npartitions=4, sort=True)
    return partitioned([piece.set_index("user") for piece in EVENTS])


FRAMES = {
    "key column": lambda: partitioned(EVENTS),
    "index, known divisions": lambda: keyed_by_index(True),
    "index, divisions unknown": lambda: keyed_by_index(False),
}
PATTERNS = {
    # Spans in minutes over datetime64[ns] timestamps, and plain seconds over integers.
    "spans": (vorn.CEP.within([datetime.timedelta(minutes=5), datetime.timedelta(minutes=20)]),
              "ts"),
    "integers": (vorn.CEP([120, 600]), "seconds"),
}
STEPS = ["view", "cart", "buy"]


def one_process(frame, method, pattern, timestamps, **options):
    """The call on the whole frame computed here, its rows sorted stably by timestamp."""
    whole = frame.compute().reset_index().sort_values(timestamps, kind="stable")
    return getattr(pattern, method)(whole[timestamps], [whole[step] for step in STEPS],
                                    gaps_in="time", keys=whole["user"], **options)


@pytest.mark.parametrize("pattern_case", list(PATTERNS))
@pytest.mark.parametrize("frame_case", list(FRAMES))
def test_sequences_equal_the_one_process_call(client, frame_case, pattern_case):
    frame = FRAMES[frame_case]()
    pattern, timestamps = PATTERNS[pattern_case]
    assert frame.known_divisions == (frame_case == "index, known divisions")
    columns = dict(timestamps=timestamps, conditions=STEPS, keys="user")

    lazy = [vorn.dask.count(frame, pattern, **columns),
            vorn.dask.funnel(frame, pattern, **columns),
            vorn.dask.funnel(frame, pattern, per="key", **columns),
            vorn.dask.depths(frame, pattern, **columns)]
    assert all(isinstance(answer, Delayed) for answer in lazy)
    count, per_start, per_key, (first_rows, depths) = dask.compute(*lazy)

    assert count == one_process(frame, "count", pattern, timestamps) > 0
    expected = one_process(frame, "funnel", pattern, timestamps)
    assert per_start.dtype == np.int64 and per_start.tolist() == expected.tolist()
    assert per_key.tolist() == one_process(frame, "funnel", pattern, timestamps,
                                           per="key").tolist()
    expected_rows, expected_depths = one_process(frame, "depths", pattern, timestamps)
    assert first_rows.dtype == depths.dtype == np.int64
    np.testing.assert_array_equal(first_rows, expected_rows)
    np.testing.assert_array_equal(depths, expected_depths)
    # Every depth occurs, and the first rows are not those of the frame's own order.
    assert set(depths.tolist()) == {0, 1, 2, 3}
    whole = frame.compute().reset_index()
    assert first_rows.tolist() != whole.drop_duplicates("user").index.tolist()


@pytest.mark.parametrize("call, error, message", [
    (lambda f, p: vorn.dask.count(f, p, timestamps="ts", conditions=STEPS, keys="user",
                                  gaps_in="rows_and_time"), ValueError, 'gaps_in: expected "time"'),
    (lambda f, p: vorn.dask.funnel(f, p, timestamps="ts", conditions=STEPS, keys="user",
                                   per="user"), ValueError, 'per: expected "start" or "key"'),
    (lambda f, p: vorn.dask.depths(f, p, timestamps="ts", conditions=["view", "pay"],
                                   keys="user"), KeyError, "'pay' is not a column"),
    (lambda f, p: vorn.dask.count(f, p, timestamps="ts", conditions=STEPS, keys="session"),
     KeyError, "'session' is not a column"),
    (lambda f, p: vorn.dask.count(f, p, timestamps="ts", conditions=STEPS, keys=None),
     KeyError, "None is not a column"),
    (lambda f, p: vorn.dask.count(f.compute(), p, timestamps="ts", conditions=STEPS,
                                  keys="user"), TypeError, "frame: expected a Dask DataFrame"),
    (lambda f, p: vorn.dask.count(f, [300, 1200], timestamps="ts", conditions=STEPS,
                                  keys="user"), TypeError, "pattern: expected a vorn.CEP"),
    (lambda f, p: vorn.dask.count(f, p, timestamps="ts", conditions="view", keys="user"),
     TypeError, "conditions: expected a list of column names"),
    # What the pattern itself refuses, found on the frame's metadata.
    (lambda f, p: vorn.dask.count(f, p, timestamps="ts", conditions=STEPS[:2], keys="user"),
     ValueError, r"^the frame's columns \(timestamps 'ts', conditions \['view', 'cart'\], keys "
                 r"'user'\): conditions: a pattern of 3 conditions needs 3"),
    (lambda f, p: vorn.dask.count(f, p, timestamps="seconds", conditions=STEPS, keys="user"),
     TypeError, r"^the frame's columns \(.*\): timestamps: .* no unit of time"),
    (lambda f, p: vorn.dask.count(f, p, timestamps="user", conditions=STEPS, keys="seconds"),
     TypeError, r"^the frame's columns \(.*\): timestamps: expected an integer column"),
])
def test_bad_sequence_arguments_raise_before_anything_runs(call, error, message):
    with pytest.raises(error, match=message):
        call(partitioned(EVENTS), PATTERNS["spans"][0])


def test_a_refused_partition_of_events_raises_on_the_client(client):
    pieces = [piece.copy() for piece in EVENTS]
    pieces[3].loc[17, "ts"] = pd.NaT
    frame = partitioned(pieces)
    with pytest.raises(ValueError, match=r"^partition \d of 6 \(shuffled on 'user'\): "
                                         r"timestamps: row \d+ is null"):
        vorn.dask.count(frame, PATTERNS["spans"][0], timestamps="ts", conditions=STEPS,
                        keys="user").compute()
