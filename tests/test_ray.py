"""vorn.ray on a real Ray instance (two CPUs): the answers equal the same per-block digests
merged locally in the documented order, bit for bit; their rank error stays within a single
digest's bound; a block that fails raises on the driver; a task's team has its CPUs."""

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
import ray
import ray.data
import threadpoolctl

import vorn.ray
from helpers import (
    CLUSTER_QS,
    SMALL_DIGESTS,
    bits_of,
    by_bytes,
    local_bank,
    local_digest,
    merge_banks,
    merge_digests,
    rank_errors,
    single_digest_bound,
    tree_merged,
    with_gaps,
)
from vorn._partitions import team_of

QS = np.array(CLUSTER_QS)
SMALL = SMALL_DIGESTS


# ---- object refs of arrays ----

def block_arrays():
    """Uneven blocks of several kinds, one of them empty, with NaN, infinities and nulls."""
    rng = np.random.default_rng(5)
    nulls = pa.array(rng.normal(size=900), mask=rng.random(900) < 0.1)
    return [with_gaps(rng.lognormal(size=3000), rng), np.empty(0),
            rng.integers(-50, 5000, 1701).astype(np.int32),
            pa.chunked_array([nulls[:400], nulls[400:]]),
            pd.Series(rng.normal(2.0, 1.0, 2500)).astype("Float64"),
            with_gaps(rng.normal(size=(40, 30)), rng)[:, 3].copy(), rng.lognormal(size=1200)]


BLOCKS = block_arrays()


@pytest.mark.parametrize("split_every", [2, 3, 32])
def test_refs_equal_the_local_tree_merge(ray_cluster, split_every):
    refs = [ray.put(block) for block in BLOCKS]
    expected = tree_merged([local_digest(block, **SMALL) for block in BLOCKS], split_every,
                           merge_digests)

    merged = vorn.ray.digest(refs, split_every=split_every, **SMALL)
    answer = vorn.ray.quantiles(refs, QS, split_every=split_every, **SMALL)

    assert merged.to_bytes() == expected.to_bytes()
    np.testing.assert_array_equal(bits_of(answer), bits_of(expected.quantiles(QS)))


def test_merge_order_shows_in_the_bits(ray_cluster):
    # The check above would catch another order: in a tree, the same digests merged in reverse
    # differ.
    digests = [local_digest(block, **SMALL) for block in BLOCKS]
    merged = vorn.ray.digest([ray.put(block) for block in BLOCKS], split_every=3, **SMALL)
    assert merged.to_bytes() != tree_merged(digests[::-1], 3, merge_digests).to_bytes()


def test_quantiles_take_the_shape_of_qs(ray_cluster):
    refs = [ray.put(block) for block in BLOCKS[:3]]
    grid = np.array([[0.1, 0.5], [0.9, 2.0]])
    answer = vorn.ray.quantiles(refs, grid)
    assert answer.shape == (2, 2) and np.isnan(answer[1, 1])  # q = 2 is outside [0, 1]
    assert vorn.ray.quantiles(refs, 0.5) == answer[0, 1]
    assert np.isnan(vorn.ray.quantiles([], [0.5])).all()


def test_rank_error_within_the_single_digest_bound(ray_cluster):
    # A single digest of all the values meets the bound; the merged digests of 16 uneven
    # blocks, in a tree of two levels, must meet it too.
    rng = np.random.default_rng(11)
    values = rng.lognormal(size=400_000)
    cuts = np.sort(rng.choice(400_000, 15, replace=False))
    qs = np.arange(1, 1000) / 1000
    bound = single_digest_bound(qs, vorn.ray.COMPRESSION)
    ordered = np.sort(values)

    single = local_digest(values, vorn.ray.COMPRESSION, vorn.ray.BUFFER_SIZE)
    merged = vorn.ray.quantiles([ray.put(block) for block in np.split(values, cuts)], qs,
                                split_every=8)

    assert np.all(rank_errors(ordered, qs, single.quantiles(qs)) <= bound)
    errors = rank_errors(ordered, qs, merged)
    assert np.all(errors <= bound), qs[errors > bound]


# ---- Datasets ----

def frame_pieces():
    """Uneven blocks, one of them empty, with NaN, infinities, nulls and null keys."""
    rng = np.random.default_rng(23)
    pieces = []
    for size in (1500, 0, 3, 2200, 700, 1100, 40, 900):
        a = rng.normal(3.0, 2.0, size)
        a = with_gaps(a, rng) if size > 100 else a
        b = pa.array(rng.integers(0, 10**6, size), mask=rng.random(size) < 0.1)
        keys = pa.array(rng.choice([f"k{i}" for i in range(30)], size),
                        mask=rng.random(size) < 0.05)
        pieces.append(pa.table({"key": keys, "a": a, "b": b,
                                "c": rng.lognormal(size=size).astype(np.float32)}))
    return pieces


PIECES = frame_pieces()
# The blocks that give a digest: those with rows.
FILLED = [piece for piece in PIECES if piece.num_rows]


def dataset():
    return ray.data.from_arrow(PIECES)


@pytest.mark.parametrize("split_every", [2, 32])
@pytest.mark.parametrize("column", ["a", "b", "c"])
def test_column_equals_the_local_merge_by_bytes(ray_cluster, column, split_every):
    expected = tree_merged(by_bytes([local_digest(piece[column], **SMALL) for piece in FILLED]),
                           split_every, merge_digests)

    answer = vorn.ray.quantiles(dataset(), QS, on=column, split_every=split_every, **SMALL)

    np.testing.assert_array_equal(bits_of(answer), bits_of(expected.quantiles(QS)))
    assert vorn.ray.digest(dataset(), column, **SMALL).count == sum(
        int(np.isfinite(piece[column].to_numpy(zero_copy_only=False).astype(float)).sum())
        for piece in PIECES)


@pytest.mark.parametrize("on", [["a", "b", "c"], ["c", "a"], None])
def test_columns_equal_the_local_merge_by_bytes(ray_cluster, on):
    columns = on or ["a", "b", "c"]
    expected = tree_merged(by_bytes([local_bank(piece.select(columns), **SMALL)
                                     for piece in FILLED]), 3, merge_banks)
    data = dataset() if on else dataset().drop_columns(["key"])

    answer = vorn.ray.quantiles(data, QS, on=on, split_every=3, **SMALL)

    assert answer.columns.tolist() == columns and answer.index.tolist() == QS.tolist()
    np.testing.assert_array_equal(bits_of(answer.to_numpy()), bits_of(expected.quantiles(QS).T))


def group_digests(piece, by, column):
    """One digest per key of one block: the key's values in row order; null keys left out."""
    frame = piece.to_pandas()
    values = piece.column(column)
    return {key: local_digest(values.take(pa.array(rows)), **SMALL)
            for key, rows in frame.groupby(by, sort=False, dropna=True).indices.items()}


@pytest.mark.parametrize("split_every", [2, 32])
def test_groupby_equals_the_local_merge_by_bytes(ray_cluster, split_every):
    per_block = [group_digests(piece, "key", "b") for piece in PIECES]
    everything = pd.concat([piece.to_pandas() for piece in PIECES])
    keys = everything.groupby("key")["b"].size().index.tolist()
    expected = {key: tree_merged(by_bytes([block[key] for block in per_block if key in block]),
                                 split_every, merge_digests) for key in keys}

    answer = vorn.ray.groupby_quantiles(dataset(), "key", "b", QS, split_every=split_every,
                                        num_cpus=2, **SMALL)

    assert answer.index.name == "key" and answer.index.tolist() == keys
    assert answer.columns.tolist() == QS.tolist()
    rows = np.array([expected[key].quantiles(QS) for key in keys])
    np.testing.assert_array_equal(bits_of(answer.to_numpy()), bits_of(rows))


def test_groupby_leaves_out_null_and_nan_keys(ray_cluster):
    data = ray.data.from_arrow([pa.table({"k": [1.0, np.nan, None, 1.0, 2.0],
                                          "x": [1.0, 100.0, 200.0, 3.0, 5.0]})])
    answer = vorn.ray.groupby_quantiles(data, "k", "x", [0.0, 1.0])
    assert answer.index.tolist() == [1.0, 2.0]
    assert answer.to_numpy().tolist() == [[1.0, 3.0], [5.0, 5.0]]


# ---- threads ----

@ray.remote
def openmp_team_in_task():
    """(The task's CPUs, the OpenMP team size inside vorn.ray's setting for it)."""
    cpus = vorn.ray._task_cpus()
    with team_of(cpus):
        info = threadpoolctl.ThreadpoolController().select(user_api="openmp").info()
    return cpus, sorted({entry["num_threads"] for entry in info})


def test_a_task_runs_its_team_on_its_cpus(ray_cluster):
    # Tasks of one and of two CPUs, in turns, on worker processes that Ray reuses.
    tasks = [openmp_team_in_task.options(num_cpus=cpus).remote() for cpus in [1, 2] * 4]
    assert ray.get(tasks) == [(1.0, [1]), (2.0, [2])] * 4


def test_the_team_size_changes_no_result(ray_cluster):
    one = vorn.ray.digest(dataset(), ["a", "b", "c"], num_cpus=1, **SMALL)
    two = vorn.ray.digest(dataset(), ["a", "b", "c"], num_cpus=2, **SMALL)
    assert [one.digest(i).to_bytes() for i in range(3)] == \
        [two.digest(i).to_bytes() for i in range(3)]


# ---- errors ----

def with_text_block():
    """Column x holds text, as a file of the wrong type would."""
    return ray.data.from_arrow([pa.table({"k": ["a"], "x": ["1.0"], "y": [2.0]}),
                                pa.table({"k": ["a", "b"], "x": ["1.5", "oops"],
                                          "y": [3.0, 4.0]})])


@pytest.mark.parametrize("call", [
    lambda: vorn.ray.quantiles([ray.put(np.ones(3)), ray.put(np.array(["1.5", "oops"]))], QS),
    lambda: vorn.ray.quantiles(with_text_block(), QS, on="x"),
    lambda: vorn.ray.quantiles(with_text_block(), QS, on=["y", "x"]),
    lambda: vorn.ray.groupby_quantiles(with_text_block(), "k", "x", QS),
], ids=["refs", "column", "columns", "groupby"])
def test_a_refused_block_raises_on_the_driver(ray_cluster, call):
    with pytest.raises(TypeError, match=r"^(block 1 of 2|a block of the dataset \(.*'x'.*\)): "
                                        r".*expected a numeric column, got .*str"):
        call()


@pytest.mark.parametrize("call, error, message", [
    (lambda: vorn.ray.quantiles([], [0.5, np.nan]), ValueError, r"qs\[1\] is NaN"),
    (lambda: vorn.ray.quantiles([], QS, split_every=1), ValueError, "split_every"),
    (lambda: vorn.ray.quantiles([], QS, compression=-1), ValueError, "compression"),
    (lambda: vorn.ray.digest([], buffer_size=2.5), TypeError, "buffer_size"),
    (lambda: vorn.ray.digest([], num_cpus=0), ValueError, "num_cpus"),
    (lambda: vorn.ray.quantiles(np.ones(3), QS), TypeError, "data: expected a Ray Dataset"),
    (lambda: vorn.ray.quantiles([], QS, on="x"), TypeError, "on: names a Dataset's columns"),
    (lambda: vorn.ray.groupby_quantiles([], "k", "x", QS), TypeError,
     "data: expected a Ray Dataset"),
])
def test_bad_arguments_raise_before_anything_runs(call, error, message):
    # No Ray: the call itself raises.
    with pytest.raises(error, match=message):
        call()
