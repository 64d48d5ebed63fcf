"""Weighted values: update(values, weights) on TDigest and NTDigest, update_many with weight
columns, what is skipped and what is refused, counts, bytes, and the accuracy against the values
repeated as often as their weights say."""

import doctest
import math
import pickle
import struct
import zlib

import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import vorn
from helpers import GOLDEN, Q_GRID, bank_state, digest_state, quantile_bits

COMPRESSION = 25
BUFFER = 40
TWO_53 = 2.0**53


def normal(n, seed):
    return np.random.default_rng(seed).standard_normal(n)


def digest(values=None, weights=None, compression=COMPRESSION, buffer_size=BUFFER):
    d = vorn.TDigest(compression, buffer_size)
    if values is not None:
        d.update(values, weights)
    return d


# ---- weight 1 is no weight ----

# The weights as each producer gives them: all 1, in chunks that cut the column elsewhere than
# the values' chunks.
ONES = {
    "NumPy float64": lambda n: np.ones(n),
    "NumPy int8": lambda n: np.ones(n, dtype=np.int8),
    "list": lambda n: [1] * n,
    "pyarrow chunks": lambda n: pa.chunked_array([[1.0] * 7, [], [1.0] * (n - 7)]),
    "polars": lambda n: pl.Series([1] * n, dtype=pl.UInt16),
    "pandas": lambda n: pd.Series(np.ones(n, dtype=np.float32)),
}


@pytest.mark.parametrize("buffer_size", [0, 1, 7, BUFFER, 1000])
@pytest.mark.parametrize("producer", ONES.values(), ids=ONES.keys())
def test_every_weight_one_gives_the_unweighted_digest_bit_for_bit(producer, buffer_size):
    values = normal(300, 1)
    values[::17] = np.nan
    column = pa.chunked_array([values[:100], values[100:]])
    weighted, plain = digest(buffer_size=buffer_size), digest(buffer_size=buffer_size)
    for d in (weighted, plain):
        d.add(0.5)
    weighted.update(column, producer(len(values)))
    plain.update(column)
    assert weighted.to_bytes() == plain.to_bytes()
    assert digest_state(weighted) == digest_state(plain)


def test_a_weight_counts_its_value_that_many_times():
    values, weights = [3.0, 1.0, 2.0], [5, 1, 2]
    weighted = digest(values, weights, 100, 500)
    repeated = digest(np.repeat(values, weights), None, 100, 500)
    assert weighted.count == repeated.count == 8
    assert (weighted.min, weighted.max) == (1.0, 3.0)
    # One centroid per value, of its weight, where the repeated values make singletons.
    assert weighted.centroids().tolist() == [[1.0, 1.0], [2.0, 2.0], [3.0, 5.0]]
    assert weighted.mean == repeated.mean == 20 / 8
    assert weighted.quantile(0.0) == 1.0 and weighted.quantile(1.0) == 3.0
    assert weighted.quantile(0.75) == repeated.quantile(0.75) == 3.0
    assert weighted.cdf(0.5) == 0 and weighted.cdf(3.0) == 1


# ---- accuracy against np.repeat ----

def weighted_ranks(values, weights, estimates):
    """For each estimate x, the fraction of the weight strictly below x and at or below x, over
    the values repeated weights times (computed without repeating them)."""
    order = np.argsort(values, kind="stable")
    v, w = values[order], weights[order].astype(np.float64)
    cumulative = np.concatenate([[0.0], np.cumsum(w)])
    below = cumulative[np.searchsorted(v, estimates, side="left")] / cumulative[-1]
    at_or_below = cumulative[np.searchsorted(v, estimates, side="right")] / cumulative[-1]
    return below, at_or_below


DISTRIBUTIONS = {
    "normal": lambda rng, n: rng.standard_normal(n),
    "lognormal": lambda rng, n: rng.lognormal(0, 2, n),
    "uniform": lambda rng, n: rng.uniform(-1e3, 1e3, n),
    "sorted": lambda rng, n: np.sort(rng.exponential(1, n)),
}


@pytest.mark.parametrize("compression", [100, 300])
@pytest.mark.parametrize("name", DISTRIBUTIONS)
def test_whole_weights_answer_within_the_rank_error_of_the_repeated_values(name, compression):
    rng = np.random.default_rng(zlib.crc32(name.encode()))  # str hashes change per process
    n = 50_000
    values = DISTRIBUTIONS[name](rng, n)
    # Six orders of magnitude: most weights small, a few huge, so a handful of rows hold most
    # of the weight.
    weights = np.floor(10.0 ** rng.uniform(0, 6, n)).astype(np.int64)
    d = digest(values, weights, compression, 500)
    assert d.count == int(weights.sum())
    qs = np.linspace(0.001, 0.999, 199)
    below, at_or_below = weighted_ranks(values, weights, d.quantiles(qs))
    # The estimate x has rank q when q lies between the weight below x and the weight at or
    # below it: the error is how far q lies outside that range.
    error = np.maximum(below - qs, 0) + np.maximum(qs - at_or_below, 0)
    bound = np.pi * np.sqrt(qs * (1 - qs)) / compression
    assert np.all(error <= bound + 1e-12), (error / bound).max()


@pytest.mark.parametrize("name", ["normal", "lognormal", "few distinct"])
def test_whole_weights_are_as_accurate_as_the_repeated_values(name):
    rng = np.random.default_rng(7)
    n = 3000
    values = (rng.integers(0, 40, n).astype(np.float64) if name == "few distinct"
              else DISTRIBUTIONS[name](rng, n))
    weights = rng.integers(1, 60, n)
    qs = np.linspace(0.001, 0.999, 199)
    errors = []
    for d in (digest(values, weights, 100, 500), digest(np.repeat(values, weights), None, 100,
                                                        500)):
        below, at_or_below = weighted_ranks(values, weights, d.quantiles(qs))
        errors.append(np.maximum(below - qs, 0) + np.maximum(qs - at_or_below, 0))
    weighted, repeated = errors
    assert weighted.mean() <= 2 * repeated.mean() + 1e-4, (weighted.mean(), repeated.mean())
    assert weighted.max() <= np.pi / 100


# ---- what is skipped ----

def test_skipped_values_take_their_weights_along_and_zero_weights_are_skipped():
    values = pa.array([1.0, None, np.nan, np.inf, 2.0, 3.0, -np.inf, 4.0])
    # The weights of skipped values would be refused on a kept one.
    weights = pa.array([2.0, -1.0, None, np.nan, 0.0, 0.5, np.inf, 1.0])
    d = digest(values, weights)
    expected = digest([1.0, 3.0, 4.0], [2.0, 0.5, 1.0])
    assert d.to_bytes() == expected.to_bytes()
    assert d.count == 3.5


def test_count_is_an_int_while_it_is_whole():
    d = digest([1.0, 2.0], [2, 3])
    assert d.count == 5 and isinstance(d.count, int)
    d.update([4.0], [0.25])
    assert d.count == 5.25 and isinstance(d.count, float)
    assert repr(d) == "TDigest(compression=25, buffer_size=40, count=5.25, min=1.0, max=4.0)"
    d.quantile(0.5)  # folds: the count stays
    assert d.count == 5.25
    assert isinstance(digest([1.0]).count, int)


# ---- refusals: ValueError naming the row, nothing changed ----

REFUSED_WEIGHTS = [
    ([1.0, -2.0, 3.0], "weights: row 1 holds -2: a weight must be a finite number >= 0"),
    ([1.0, 1.0, np.nan], "weights: row 2 holds nan"),
    ([np.inf, 1.0, 1.0], "weights: row 0 holds inf"),
    (pa.array([1.0, None, 1.0]), "weights: row 1 is null"),
    (pa.chunked_array([[1.0], [1.0, -0.5]]), "weights: row 2 holds -0.5"),
    ([1.0, 1.0], "weights: expected 3 weights, one per value, got 2"),
    ([1.0, 1.0, 1.0, 1.0], "weights: expected 3 weights, one per value, got 4"),
    ([1.0, 1.0, TWO_53], "weights: row 2 takes the digest's count to 9.0072e+15, past 2^53"),
]


@pytest.mark.parametrize("weights, message", REFUSED_WEIGHTS)
def test_refused_weights_leave_every_digest_as_it_was(capfd, weights, message):
    values = [5.0, 6.0, 7.0]
    d = digest(normal(55, 2))  # folded and pending values
    before = d.to_bytes()
    with pytest.raises(ValueError) as refused:
        d.update(values, weights)
    assert message in str(refused.value)
    assert d.to_bytes() == before
    bank = vorn.NTDigest(3, COMPRESSION, BUFFER)
    bank.update_many([normal(55, 3), normal(7, 4), []])
    before = bank.__getstate__()
    with pytest.raises(ValueError) as refused:
        bank.update(1, values, weights)
    assert message in str(refused.value)
    with pytest.raises(ValueError) as refused:
        bank.update_many([[1.0], values, [2.0]], weights=[[1.0], weights, [1.0]])
    assert message.replace("weights:", "weights[1]:") in str(refused.value)
    assert bank.__getstate__() == before
    assert capfd.readouterr() == ("", "")


def test_refused_weight_types_and_counts():
    d = digest([1.0])
    for weights, error, message in [
        ([True, False], TypeError, "weights: expected a numeric column, got a list of dtype bool"),
        (pa.array(["1"]), TypeError, "weights: expected a numeric column, got an Arrow column"),
        (np.ones((1, 1)), TypeError, "weights: expected a one-dimensional column"),
    ]:
        with pytest.raises(error, match=message):
            d.update([1.0], weights)
    bank = vorn.NTDigest(2, COMPRESSION, BUFFER)
    with pytest.raises(ValueError, match="weights: expected 2 weight columns, one per column, "
                                         "got 1"):
        bank.update_many([[1.0], [2.0]], weights=[[1.0]])
    assert d.count == 1 and bank.digest(0).count == 0


# ---- the bank ----

def test_bank_weights_equal_lone_digests():
    rng = np.random.default_rng(5)
    table = pa.table({"a": rng.standard_normal(900), "b": rng.lognormal(size=900)})
    weights = pa.table({"wa": rng.integers(0, 5, 900), "wb": rng.uniform(0, 3, 900)})
    for columns, weight_columns in [
        (table, weights),
        (pl.from_arrow(table), [weights.column(0), weights.column(1).to_numpy()]),
        (duckdb.from_arrow(table), pd.DataFrame(weights.to_pydict())),
    ]:
        bank = vorn.NTDigest(2, COMPRESSION, BUFFER)
        bank.update_many(columns, weights=weight_columns)
        lone = [digest(table.column(i), weights.column(i)) for i in range(2)]
        assert bank_state(bank, 2) == [quantile_bits(d.quantile, Q_GRID) for d in lone]
        single = vorn.NTDigest(2, COMPRESSION, BUFFER)
        single.update(1, table.column(1), weights.column(1))
        assert single.digest(1).to_bytes() == digest(table.column(1), weights.column(1)).to_bytes()


# ---- bytes ----

def test_weighted_states_travel_as_version_2_and_unweighted_ones_as_version_1():
    plain = digest(normal(45, 6))
    assert struct.unpack_from("<I", plain.to_bytes(), 4)[0] == 1
    whole = digest(normal(45, 6), np.arange(45) % 3 + 1)
    pending_weighted = digest([1.0, 2.0], [2.0, 3.0])
    fractional = digest(normal(80, 7), np.full(80, 0.5))
    fractional.quantile(0.5)  # only folded centroids, of fractional weights
    # Pending weights: 16 bytes per pending value, value then weight.
    data = pending_weighted.to_bytes()
    assert struct.unpack_from("<QQ", data, 16) == (0, 2) and len(data) == 56 + 16 * 2
    assert struct.unpack_from("<4d", data, 56) == (1.0, 2.0, 2.0, 3.0)
    for d, version in [(whole, 2), (pending_weighted, 2), (fractional, 2)]:
        data = d.to_bytes()
        assert struct.unpack_from("<I", data, 4)[0] == version
        for restored in (vorn.TDigest.from_bytes(data), pickle.loads(pickle.dumps(d))):
            assert restored.to_bytes() == data
            original = vorn.TDigest.from_bytes(data)  # d itself, which the loop must not fold
            for x in (restored, original):
                x.update([9.0, 10.0], [0.5, 4])
            assert restored.to_bytes() == original.to_bytes()
            assert digest_state(restored) == digest_state(original)
        assert digest_state(vorn.TDigest.from_bytes(data)) == digest_state(d)


def version_2(pending=((9.0, 2.0),), centroids=((1.5, 2.5), (4.0, 3.0))):
    total = sum(w for _, w in centroids)
    data = struct.pack("<4sIIIQQddd", b"VTDG", 2, 10, 5, len(centroids), len(pending), 1.0, 5.0,
                       total)
    for pair in list(centroids) + list(pending):
        data += struct.pack("<2d", *pair)
    return data


@pytest.mark.parametrize("data, message", [
    (version_2(pending=((9.0, 0.0),)), "pending value 0: weight 0 is not a finite number above 0"),
    (version_2(pending=((9.0, -1.0),)), "pending value 0: weight -1 is not"),
    (version_2(pending=((9.0, math.nan),)), "pending value 0: weight nan"),
    (version_2(pending=((math.inf, 1.0),)), "pending value 0 (inf) is not finite"),
    (version_2(centroids=((1.5, 0.0), (4.0, 3.0))), "centroid 0: weight 0 is not a finite"),
    (version_2(centroids=((1.5, math.inf), (4.0, 3.0))), "centroid 0: weight inf"),
    (version_2(centroids=((1.5, 1e308), (4.0, 1e308))), "add up to more than a double holds"),
    (version_2(pending=((9.0, 1e308),), centroids=((1.5, 1e308),)),
     "the weights add up to more than a double holds"),
    (version_2(pending=((9.0, 1.0),), centroids=((1.5, 2.0), (4.0, 3.0))),
     "version 2 holds weighted states only"),
    (version_2()[:-1], "do not take the 47 bytes after the header (16 per centroid, 16 per"),
    (version_2()[:48] + struct.pack("<d", 5.0) + version_2()[56:],
     "the centroid weights add up to 5.5, not to the total weight 5"),
])
def test_malformed_version_2_is_refused_by_name(data, message):
    assert vorn.TDigest.from_bytes(version_2()).count == 7.5  # the base is valid
    with pytest.raises(ValueError, match="^data: ") as refused:
        vorn.TDigest.from_bytes(data)
    assert message in str(refused.value)


def test_weights_near_the_largest_double_answer_within_the_range():
    """Sums of weights near 1.8e308 overflow a walk that adds before it subtracts."""
    d = vorn.TDigest.from_bytes(version_2(pending=((5.0, 0.5),),
                                          centroids=((1.5, 2.5), (2.0, 1.7976931348623157e308))))
    answers = [d.quantile(q) for q in (0.1, 0.5, 0.75, 0.9, 0.99)]
    assert not np.isnan(answers).any()
    assert d.min <= min(answers) and answers == sorted(answers) and max(answers) <= d.max


def test_golden_version_2():
    restored = vorn.TDigest.from_bytes((GOLDEN / "weighted.bin").read_bytes())
    assert restored.count == 1000022.25  # the weights, folded or pending
    assert (restored.compression, restored.buffer_size) == (60, 8)
    assert restored.min == -60.0


# ---- documentation ----

@pytest.mark.parametrize("method", [vorn.TDigest.update, vorn.TDigest.from_centroids,
                                    vorn.NTDigest.update, vorn.NTDigest.update_many],
                         ids=["TDigest.update", "from_centroids", "NTDigest.update", "update_many"])
def test_docstrings_describe_and_their_examples_hold(method):
    doc = method.__doc__
    for part in ("Parameters", "weights", "Raises", "Examples"):
        assert part in doc
    example = doctest.DocTestParser().get_doctest(doc, {"vorn": vorn}, method.__name__, None, 0)
    assert len(example.examples) >= 3
    report = []
    result = doctest.DocTestRunner().run(example, out=report.append)
    assert result.failed == 0, "".join(report)
