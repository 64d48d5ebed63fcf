"""The module surface and the buffered t-digest, checked against worked examples and against an
independent Python model of the merging t-digest (same doubles, same libm, so bit for bit)."""

import math
import random
import sys
from fractions import Fraction

import numpy as np
import pyarrow as pa
import pytest

import vorn
from helpers import assert_report, bits, compressed, digest_state, fed, quantile_bits

LARGEST = 1.7976931348623157e308
# Both ends, the centroid edges of small digests, and a dense interior grid.
Q_GRID = sorted({0.0, 1e-9, 0.0005, 0.0015, 0.999, 0.9995, 1.0} | {i / 200 for i in range(201)})


def lerp(a, b, t):
    return a + (b - a) * t


def quantile_of(centroids, total, lo, hi, q):
    """Interpolated quantile over a centroid list [(mean, weight), ...] sorted by mean."""
    if q < 0 or q > 1 or not centroids:
        return math.nan
    index = q * total
    if index <= 1:
        return lo
    if index >= total - 1:
        return hi
    weight_sum = 0.0
    for ci, (mean, weight) in enumerate(centroids):  # noqa: B007  (used after the break)
        weight_sum += weight
        if index <= weight_sum:
            break
    else:
        raise AssertionError("walked off the centroid list")
    half = weight * 0.5
    diff = index + half - weight_sum
    if weight == 1 and abs(diff) < 0.5:
        return mean
    if diff > 0:
        if ci + 1 < len(centroids):
            n_mean, n_weight = centroids[ci + 1]
            return lerp(mean, n_mean, diff / (half + n_weight * 0.5))
        assert weight_sum == total and weight > 2
        return lerp(mean, hi, diff / half)
    if ci > 0:
        p_mean, p_weight = centroids[ci - 1]
        span = half + p_weight * 0.5
        return lerp(p_mean, mean, (diff + span) / span)
    assert weight > 2
    return lerp(lo, mean, index / half)


class ModelDigest:
    """Merging t-digest with an input buffer, written from the documented algorithm."""

    def __init__(self, compression, buffer_size):
        self.compression = compression
        # A buffer of room 0 grows to room for one value on the first append.
        self.room = max(buffer_size, 1)
        self.pending = []
        self.centroids = []
        self.total = 0.0
        self.lo = LARGEST
        self.hi = -LARGEST

    def add(self, value):
        if not math.isfinite(value):
            return
        if len(self.pending) == self.room:
            self.fold()
        self.pending.append(value)

    def fold(self):
        if not self.pending:
            return
        values = sorted(self.pending)
        self.pending = []
        self.total += len(values)
        if self.lo > values[0]:
            self.lo = values[0]
        if values[-1] > self.hi:
            self.hi = values[-1]

        merged = []
        i = j = 0
        live = self.centroids
        while j < len(live) and i < len(values):
            # A value equal to a centroid's mean goes before that centroid.
            if values[i] > live[j][0]:
                merged.append(live[j])
                j += 1
            else:
                merged.append((values[i], 1.0))
                i += 1
        merged += live[j:]
        merged += [(v, 1.0) for v in values[i:]]
        self.centroids = compressed(merged, self.compression, self.total)

    def quantile(self, q):
        self.fold()
        return quantile_of(self.centroids, self.total, self.lo, self.hi, q)


# ---- module surface ----

def test_module_holds_exactly_the_three_classes_then_the_memory_functions():
    # A submodule's name joins them once it is imported (vorn.dask, by its tests).
    public = [name for name in vorn.__dict__
              if not name.startswith("_") and f"vorn.{name}" not in sys.modules]
    assert public == ["TDigest", "NTDigest", "CEP", "release_memory", "set_memory_cap"]
    assert vorn.__doc__ is None
    for cls in (vorn.TDigest, vorn.NTDigest, vorn.CEP):
        assert isinstance(cls, type) and cls.__doc__ is None
        assert cls.__module__ == "vorn"


@pytest.mark.parametrize("method, text", [
    (vorn.TDigest.__init__, "__init__(self: vorn.TDigest, arg0: int, arg1: int) -> None\n"),
    (vorn.TDigest.add, "add(self: vorn.TDigest, arg0: float) -> None\n"),
    (vorn.TDigest.add_arrow, "add_arrow(self: vorn.TDigest, arg0: int, arg1: int) -> None\n"),
    (vorn.TDigest.quantile, "quantile(self: vorn.TDigest, arg0: float) -> float\n"),
    (vorn.NTDigest.__init__,
     "__init__(self: vorn.NTDigest, arg0: int, arg1: int, arg2: int) -> None\n"),
    (vorn.NTDigest.add_arrow,
     "add_arrow(self: vorn.NTDigest, arg0: int, arg1: int, arg2: int) -> None\n"),
    (vorn.NTDigest.batch_add_arrow,
     "batch_add_arrow(self: vorn.NTDigest, arg0: List[int], arg1: List[int]) -> None\n"),
    (vorn.NTDigest.quantile,
     "quantile(self: vorn.NTDigest, arg0: int, arg1: float) -> float\n"),
    (vorn.CEP.do_arrow_batch,
     "do_arrow_batch(self: vorn.CEP, arg0: List[int], arg1: List[int])"
     " -> numpy.ndarray[numpy.uint64]\n"),
])
def test_signature_texts(method, text):
    assert method.__doc__ == text


@pytest.mark.parametrize("args, kwargs", [
    ((100.0, 500), {}),
    ((100, 500.0), {}),
    ((-1, 500), {}),
    ((100, -1), {}),
    ((4294967296, 500), {}),
    ((100, 4294967296), {}),
    (("100", 500), {}),
    ((None, 500), {}),
    ((np.float64(100), 500), {}),
    ((100,), {}),
    ((100, 500, 1), {}),
    ((), {"compression": 100, "buffer_size": 500}),
    ((100,), {"arg1": 500}),
])
def test_constructor_refuses_arguments_that_do_not_convert(args, kwargs):
    with pytest.raises(TypeError) as info:
        vorn.TDigest(*args, **kwargs)
    assert "incompatible constructor arguments" in str(info.value)
    assert "vorn.TDigest(arg0: int, arg1: int)" in str(info.value)


def test_constructor_accepts_numpy_integer_scalars():
    digest = vorn.TDigest(np.uint32(100), np.int64(3))
    for v in (1.0, 2.0, 3.0, 4.0):
        digest.add(v)
    assert digest.quantile(0.5) == fed([1.0, 2.0, 3.0, 4.0], 100, 3).quantile(0.5)


@pytest.mark.parametrize("value, stored", [
    (3, 3.0),
    (True, 1.0),
    (np.int64(-7), -7.0),
    (np.float32(0.1), float(np.float32(0.1))),
    (Fraction(1, 4), 0.25),
])
def test_add_converts_to_double(value, stored):
    digest = vorn.TDigest(100, 10)
    assert digest.add(value) is None
    assert bits(digest.quantile(0.5)) == bits(stored)


@pytest.mark.parametrize("value", ["3", b"3", None, [1.0], 2**1100])
def test_add_refuses_non_numbers_and_leaves_the_digest_alone(value):
    digest = vorn.TDigest(100, 10)
    with pytest.raises(TypeError):
        digest.add(value)
    assert math.isnan(digest.quantile(0.5))


@pytest.mark.parametrize("call", [
    lambda d: d.quantile("0.5"),
    lambda d: d.quantile(None),
    lambda d: d.quantile(),
    lambda d: d.quantile(0.5, 0.5),
    lambda d: d.add(),
    lambda d: d.add(value=1.0),
])
def test_methods_refuse_bad_arguments(call):
    with pytest.raises(TypeError):
        call(fed([1.0, 2.0]))


def test_quantile_always_returns_a_float():
    digest = fed([1.0, 2.0, 3.0])
    for q in (2, 0, 1, True, np.float32(0.5)):
        assert type(digest.quantile(q)) is float
    assert math.isnan(digest.quantile(2))
    assert digest.quantile(0) == 1.0 and digest.quantile(True) == 3.0


def test_self_must_be_a_tdigest():
    with pytest.raises(TypeError):
        vorn.TDigest.add(vorn.CEP([15]), 1.0)
    with pytest.raises(TypeError):
        vorn.TDigest.quantile(vorn.NTDigest(1, 100, 10), 0.5)


@pytest.mark.parametrize("cls, call", [
    (vorn.TDigest, lambda d: d.update([1.0])),
    (vorn.TDigest, lambda d: d.quantile(0.5)),
    (vorn.TDigest, lambda d: d.add(1.0)),
    (vorn.TDigest, repr),
    (vorn.NTDigest, lambda b: b.update(0, [1.0])),
    (vorn.NTDigest, lambda b: b.update_many([])),
    (vorn.NTDigest, lambda b: b.quantile(0, 0.5)),
    (vorn.NTDigest, lambda b: b.batch_add_arrow([], [])),
    (vorn.NTDigest, repr),
    (vorn.CEP, lambda c: c.do_arrow_batch([], [])),
    (vorn.CEP, lambda c: c.count([0], [[0], [0]])),
    (vorn.CEP, lambda c: c.match([0], [[0], [0]])),
])
def test_objects_never_initialised_are_refused(cls, call):
    with pytest.raises(TypeError, match="never initialised: call its constructor"):
        call(cls.__new__(cls))


def test_instances_have_no_attribute_dictionary():
    digest = vorn.TDigest(100, 10)
    assert not hasattr(digest, "__dict__")
    with pytest.raises(AttributeError):
        digest.label = "latency"


def test_subclass_from_python():
    class Latency(vorn.TDigest):
        def __init__(self):
            super().__init__(10, 1000)
            self.unit = "ms"

        def median(self):
            return self.quantile(0.5)

    digest = Latency()
    for v in range(1, 1001):
        vorn.TDigest.add(digest, v)
    assert isinstance(digest, vorn.TDigest)
    assert digest.unit == "ms"
    assert digest.median() == 500.5


def test_repr_reads_without_folding():
    digest = vorn.TDigest(5, 4)
    assert repr(digest) == "TDigest(compression=10, buffer_size=4, count=0, min=nan, max=nan)"
    digest.update([3.0, math.nan, -2.5, 7.0])
    assert repr(digest) == "TDigest(compression=10, buffer_size=4, count=3, min=-2.5, max=7.0)"
    digest.update(pa.array([0.1, None, 1e300, 5.0]))
    assert repr(digest) == "TDigest(compression=10, buffer_size=4, count=6, min=-2.5, max=1e+300)"
    # Had repr folded the pending values, later folds would come elsewhere.
    untouched = fed([3.0, -2.5, 7.0, 0.1, 1e300, 5.0], 5, 4)
    for d in (digest, untouched):
        d.update(np.arange(10.0))
    assert digest_state(digest) == digest_state(untouched)
    assert repr(vorn.NTDigest(3, 100, 500)) == "NTDigest(size=3, compression=100, buffer_size=500)"
    assert repr(vorn.NTDigest(0, 0, 0)) == "NTDigest(size=0, compression=10, buffer_size=0)"


# ---- worked examples ----

# The documented centroid lists for 1..1000 at compression 10: all in one fold, or in two folds
# of 500.
ONE_BATCH = [(48, 95), (220, 249), (499, 309), (778.5, 250), (951.5, 96), (1000, 1)]
TWO_BATCHES = [(24, 47), (109.5, 124), (311, 279), (601, 301), (854.5, 206), (973, 31), (994.5, 12)]
# The quantiles they imply at 0.0015, 0.5, 0.99 and 0.999: 0.0015 interpolates from min to the
# first centroid; 0.999 is past total - 1, so max.
ONE_BATCH_QUANTILES = [lerp(1, 48, 1.5 / 47.5), 500.5, lerp(951.5, 1000, 39 / 48.5), 1000]
TWO_BATCHES_QUANTILES = [lerp(1, 24, 1.5 / 23.5), lerp(311, 601, 189.5 / 290),
                         lerp(973, 994.5, 17.5 / 21.5), 1000]


def test_reference_model_reproduces_the_documented_centroids():
    """Anchors the model before it is used as the yardstick for vorn."""
    one_batch = ModelDigest(10, 1000)
    two_batches = ModelDigest(10, 500)
    for v in range(1, 1001):
        one_batch.add(float(v))
        two_batches.add(float(v))
    one_batch.fold()
    two_batches.fold()
    assert [tuple(c) for c in one_batch.centroids] == ONE_BATCH
    assert [tuple(c) for c in two_batches.centroids] == TWO_BATCHES


@pytest.mark.parametrize("buffer_size, centroids, expected", [
    (1000, ONE_BATCH, ONE_BATCH_QUANTILES),
    (5000, ONE_BATCH, ONE_BATCH_QUANTILES),
    (500, TWO_BATCHES, TWO_BATCHES_QUANTILES),
])
def test_one_to_thousand_at_compression_ten(buffer_size, centroids, expected):
    digest = fed(range(1, 1001), 10, buffer_size)
    qs = [0.0015, 0.5, 0.99, 0.999]
    assert [quantile_of(centroids, 1000, 1, 1000, q) for q in qs] == expected
    assert [digest.quantile(q) for q in qs] == expected
    assert expected[1] == 500.5 and expected[2] == 990.5


@pytest.mark.parametrize("compression", [True, 0, 1, 9, 10])
def test_compression_below_ten_is_raised_to_ten(compression):
    digest = fed(range(1, 1001), compression, 1000)
    assert digest.quantile(0.0015) == lerp(1, 48, 1.5 / 47.5) == 1 + 47 * 1.5 / 47.5
    assert digest.quantile(0.99) == 990.5


@pytest.mark.parametrize("q, expected", [
    (0.0, 1), (0.05, 1), (0.1, 1), (0.15, 2), (0.2, 2.5), (0.25, 3), (0.5, 5.5), (0.95, 10),
    (1.0, 10),
])
def test_one_to_ten_at_compression_hundred(q, expected):
    assert fed(range(1, 11), 100, 10).quantile(q) == expected


@pytest.mark.parametrize("values, expected", [
    ([7.25], {q: 7.25 for q in Q_GRID}),
    ([-3.0, 8.0], {**{q: -3.0 for q in Q_GRID if q <= 0.5}, **{q: 8.0 for q in Q_GRID if q > 0.5}}),
    ([8.0, -3.0], {**{q: -3.0 for q in Q_GRID if q <= 0.5}, **{q: 8.0 for q in Q_GRID if q > 0.5}}),
    ([5.0] * 10, {q: 5.0 for q in Q_GRID}),
])
def test_small_digests(values, expected):
    digest = fed(values)
    assert {q: digest.quantile(q) for q in Q_GRID} == expected


@pytest.mark.parametrize("values", [[], [1.0, 2.0, 3.0]])
@pytest.mark.parametrize("q", [-0.1, 1.1, 2, -math.inf, math.inf, -1e-300, 1 + 2**-52])
def test_q_outside_the_unit_interval_is_nan(values, q):
    assert math.isnan(fed(values).quantile(q))


def test_empty_digest_is_nan_everywhere():
    digest = vorn.TDigest(100, 10)
    assert all(math.isnan(digest.quantile(q)) for q in Q_GRID)
    # An empty digest answers before the walk that a NaN q would break.
    assert math.isnan(digest.quantile(math.nan))


def test_nan_q_is_a_failed_check(capfd):
    digest = fed([1.0, 2.0, 3.0, 4.0])
    capfd.readouterr()
    with pytest.raises(ValueError) as info:
        digest.quantile(math.nan)
    assert_report(capfd, info, "ci< td.size()", "tdigest fail")
    # The digest is still whole and usable.
    digest.add(5.0)
    assert digest.quantile(0.5) == fed([1.0, 2.0, 3.0, 4.0, 5.0]).quantile(0.5)


def test_buffer_size_zero_folds_every_value_singly():
    values = [float(v) for v in random.Random(5).sample(range(400), 300)]
    zero = fed(values, 20, 0)
    model = ModelDigest(20, 1)
    for v in values:
        model.add(v)
    # A single-value fold differs from a batch: a digest that buffered would not match.
    assert quantile_bits(zero.quantile, Q_GRID) == quantile_bits(model.quantile, Q_GRID)
    assert [zero.quantile(q) for q in Q_GRID] != [fed(values, 20, 1000).quantile(q) for q in Q_GRID]


def test_non_finite_values_are_ignored():
    rng = random.Random(11)
    values = [rng.uniform(-50, 50) for _ in range(120)]
    noisy = []
    for v in values:
        while rng.random() < 0.3:
            noisy.append(rng.choice([math.nan, math.inf, -math.inf, -math.nan]))
        noisy.append(v)
    noisy += [math.nan, math.inf]
    # Buffer 7 puts fold boundaries among the skipped values.
    clean, dirty = fed(values, 25, 7), fed(noisy, 25, 7)
    assert quantile_bits(dirty.quantile, Q_GRID) == quantile_bits(clean.quantile, Q_GRID)


def test_a_digest_fed_only_non_finite_values_stays_empty():
    digest = fed([math.nan, math.inf, -math.inf] * 5, 100, 4)
    assert all(math.isnan(digest.quantile(q)) for q in (0.0, 0.5, 1.0))


@pytest.mark.memory_limit
@pytest.mark.parametrize("compression, buffer_size", [(4294967295, 500), (10, 4294967295)])
def test_impossible_reservation_raises_instead_of_crashing(compression, buffer_size):
    # 2 x 4294967295 centroids of 16 bytes, or 4294967295 doubles: more than this machine has.
    with pytest.raises((MemoryError, ValueError)):
        vorn.TDigest(compression, buffer_size)


# ---- against the model, bit for bit ----

def _uniform(rng, n):
    return [rng.uniform(-1e3, 1e3) for _ in range(n)]


def _lognormal(rng, n):
    return [rng.lognormvariate(0, 2) for _ in range(n)]


def _ties(rng, n):
    # Repeated small integers: new values equal to existing centroid means.
    return [float(rng.randint(0, 30)) for _ in range(n)]


def _sorted_desc(rng, n):
    return sorted(_uniform(rng, n), reverse=True)


@pytest.mark.parametrize("make", [_uniform, _lognormal, _ties, _sorted_desc])
@pytest.mark.parametrize("compression, buffer_size, n", [
    (10, 5000, 3000),
    (100, 5000, 3000),
    (100, 100, 3000),   # thirty folds
    (37, 1, 600),
    (200, 333, 2500),
])
def test_matches_the_model(make, compression, buffer_size, n):
    values = make(random.Random(f"{make.__name__}/{compression}/{buffer_size}"), n)
    digest = vorn.TDigest(compression, buffer_size)
    model = ModelDigest(compression, buffer_size)
    for v in values:
        digest.add(v)
        model.add(v)
    assert quantile_bits(digest.quantile, Q_GRID) == quantile_bits(model.quantile, Q_GRID)


def test_matches_the_model_with_queries_between_adds():
    # Every query folds a partly filled buffer, so batches no longer line up with buffer_size.
    rng = random.Random(3)
    digest, model = vorn.TDigest(50, 64), ModelDigest(50, 64)
    for _ in range(40):
        for v in _lognormal(rng, rng.randint(1, 150)):
            digest.add(v)
            model.add(v)
        q = rng.random()
        assert bits(digest.quantile(q)) == bits(model.quantile(q))
    assert quantile_bits(digest.quantile, Q_GRID) == quantile_bits(model.quantile, Q_GRID)
