"""Digests as values: bytes, pickle and copies, merging from Python, vectorised quantiles, the
cdf and the statistics that never fold."""

import copy
import json
import math
import pickle
import struct
import subprocess
import sys
from functools import partial

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vorn
from helpers import (
    GOLDEN,
    bits,
    child_env,
    compressed,
    fed,
    fed_bank,
    golden_states,
    patched,
    quantile_bits,
    state_bytes,
)

LARGEST = 1.7976931348623157e308
QS = [0.0, 1e-9, 0.001, 0.1, 0.25, 0.5, 0.75, 0.9, 0.999, 1.0]


def normal(n, seed):
    return np.random.default_rng(seed).standard_normal(n)


# ---- bytes, pickle and copies ----

def merged_twice():
    digest = fed(normal(300, 1), 50, 40)
    digest.merge(fed(normal(90, 2), 100, 7), digest)
    digest.add(0.5)  # pending again
    return digest


STATES = {
    "empty": lambda: vorn.TDigest(100, 10),
    "pending only": lambda: fed([3.5, -1.0, 2.0, -0.0], 100, 10),
    "full buffer": lambda: fed(normal(10, 3), 100, 10),
    "folded and pending": lambda: fed(normal(1005, 4), 40, 50),
    "folded by a query": lambda: (lambda d: (d.quantile(0.5), d)[1])(fed(normal(33, 5), 100, 50)),
    "after merges": merged_twice,
    "buffer 0": lambda: vorn.TDigest(100, 0),
    "buffer 0 after a value": lambda: fed([4.0], 100, 0),
}

RESTORERS = {
    "from_bytes": lambda d: vorn.TDigest.from_bytes(d.to_bytes()),
    "from_bytes(bytearray)": lambda d: vorn.TDigest.from_bytes(bytearray(d.to_bytes())),
    "from_bytes(memoryview)": lambda d: vorn.TDigest.from_bytes(memoryview(d.to_bytes())),
    "pickle": lambda d: pickle.loads(pickle.dumps(d)),
    "pickle protocol 2": lambda d: pickle.loads(pickle.dumps(d, protocol=2)),
    "copy": copy.copy,
    "deepcopy": lambda d: copy.deepcopy([d, d])[1],
}


def continue_with(digest):
    """One later sequence of calls, every answer on the way as bits, then the final bytes."""
    answers = []
    for v in normal(130, 10):
        digest.add(v)
    answers += quantile_bits(digest.quantile, [0.3])
    digest.update(normal(45, 11))
    digest.merge(fed(normal(60, 12), 50, 7))
    for v in normal(33, 13):
        digest.add(v)
    answers += [bits(x) for x in digest.quantiles(QS)]
    answers += [bits(digest.cdf(0.1)), bits(digest.mean), digest.count]
    return answers, digest.to_bytes()


@pytest.mark.parametrize("restore", RESTORERS.values(), ids=RESTORERS.keys())
@pytest.mark.parametrize("state", STATES.values(), ids=STATES.keys())
def test_restored_digest_answers_every_later_call_alike(state, restore):
    original = state()
    before = original.to_bytes()
    restored = restore(original)
    assert original.to_bytes() == before, "encoding changed the digest"
    assert restored.to_bytes() == before
    assert restored is not original
    assert continue_with(restored) == continue_with(original)


def test_bytes_are_small_and_describe_the_state():
    digest = fed(normal(1000, 6), 100, 300)  # 900 folded, 100 pending
    data = digest.to_bytes()
    centroids = digest.centroids()  # folds: read the bytes first
    header = struct.unpack_from("<4sIIIQQddd", data)
    magic, version, compression, buffer_size, count, pending, lo, hi, total = header
    assert (magic, version, compression, buffer_size) == (b"VTDG", 1, 100, 300)
    assert (pending, total) == (100, 900.0)
    assert len(data) == 56 + 16 * count + 8 * pending
    assert lo <= hi and count > 0
    assert len(centroids) < count + 100


def test_equal_states_give_equal_bytes():
    a, b = fed(normal(500, 7), 100, 50), fed(normal(500, 7), 100, 50)
    b.quantile(0.5)  # folds: a different state than a's
    assert a.to_bytes() != b.to_bytes()
    a.quantile(0.9)
    assert a.to_bytes() == b.to_bytes()


@pytest.mark.parametrize("name", ["empty", "pending_only", "folded", "merged", "buffer0", "bank",
                                  "weighted"])
def test_golden_files(name):
    built = golden_states()[name]
    stored = (GOLDEN / f"{name}.bin").read_bytes()
    assert state_bytes(built) == stored, f"the encoding of {name} changed"
    restored = type(built).__new__(type(built))
    restored.__setstate__(stored)
    if isinstance(built, vorn.NTDigest):
        assert [restored.digest(i).count for i in range(3)] == [5, 0, 195]
        for i in range(3):
            assert (quantile_bits(partial(restored.quantile, i), QS)
                    == quantile_bits(partial(built.quantile, i), QS))
        return
    assert quantile_bits(restored.quantile, QS) == quantile_bits(built.quantile, QS)
    assert restored.to_bytes() == built.to_bytes()


def test_golden_answers():
    """What the stored files say, independently of how the states are built."""
    def load(name):
        return vorn.TDigest.from_bytes((GOLDEN / f"{name}.bin").read_bytes())

    empty, pending, buffer0 = load("empty"), load("pending_only"), load("buffer0")
    assert (empty.count, empty.compression, empty.buffer_size) == (0, 100, 500)
    assert math.isnan(empty.quantile(0.5)) and math.isnan(empty.min)
    assert (buffer0.buffer_size, buffer0.compression) == (0, 50)
    assert (pending.count, pending.min, pending.max) == (6, -1.25, 1e300)
    # Nothing folded: no centroids, six pending values.
    assert struct.unpack_from("<QQ", pending.to_bytes(), 16) == (0, 6)
    assert pending.quantile(0.0) == -1.25 and pending.quantile(1.0) == 1e300
    folded = load("folded")
    assert (folded.count, folded.min, folded.max) == (700, -60.0, 65.875)
    assert abs(folded.quantile(0.5) - 3.0) < 1.0
    assert load("merged").count == 1000


# ---- malformed bytes ----

def valid_bytes():
    """Two centroids of weights 2 and 3, and one pending value."""
    return struct.pack("<4sIIIQQddd5d", b"VTDG", 1, 10, 5, 2, 1, 1.0, 5.0, 5.0,
                       1.5, 2.0, 4.0, 3.0, 9.0)


MALFORMED = [
    ("empty", lambda b: b"", "truncated: 0 bytes"),
    ("short header", lambda b: b[:55], "truncated: 55 bytes"),
    ("wrong magic", lambda b: b"XTDG" + b[4:], "wrong magic"),
    ("a bank's magic", lambda b: b"VTDB" + b[4:], "wrong magic: not the bytes of a vorn TDigest"),
    ("newer version", patched("<I", 4, 3), "format version 3 is not supported"),
    ("compression below 10", patched("<I", 8, 9), "compression 9 is below the minimum of 10"),
    ("one byte short", lambda b: b[:-1], "do not take the 39 bytes"),
    ("one byte more", lambda b: b + b"\0", "do not take the 41 bytes"),
    ("centroid count", patched("<Q", 16, 3), "3 centroids and 1 pending values"),
    ("centroid count wraps", patched("<Q", 16, 2**60 + 2), "do not take"),
    ("pending count", patched("<Q", 24, 2**62), "do not take"),
    ("more pending than the buffer", patched("<I", 12, 0), "do not fit a buffer of 0"),
    ("weight 0", patched("<d", 64, 0.0), "centroid 0: weight 0 is not a whole number"),
    ("fractional weight", patched("<d", 80, 2.5), "centroid 1: weight 2.5"),
    ("negative weight", patched("<d", 64, -2.0), "centroid 0: weight -2"),
    ("NaN weight", patched("<d", 64, math.nan), "centroid 0: weight nan"),
    ("weights beyond 2^53", patched("<d", 64, 2.0**53), "add up to more than 2^53"),
    ("total disagrees", patched("<d", 48, 6.0), "add up to 5, not to the total weight 6"),
    ("NaN mean", patched("<d", 56, math.nan), "centroid 0: mean nan is not finite"),
    ("infinite mean", patched("<d", 72, math.inf), "centroid 1: mean inf is not finite"),
    ("means out of order", patched("<d", 72, 1.0), "mean 1 is below the mean 1.5 before it"),
    ("minimum above the first mean", patched("<d", 32, 1.6), "minimum 1.6 is above"),
    ("maximum below the last mean", patched("<d", 40, 3.9), "maximum 3.9 is below"),
    ("NaN minimum", patched("<d", 32, math.nan), "is not finite"),
    ("NaN pending value", patched("<d", 88, math.nan), "pending value 0 (nan) is not finite"),
    ("infinite pending value", patched("<d", 88, -math.inf), "pending value 0 (-inf)"),
    ("empty with a minimum",
     lambda b: struct.pack("<4sIIIQQddd", b"VTDG", 1, 10, 5, 0, 0, 1.0, 5.0, 0.0),
     "must have the starting minimum and maximum"),
]


@pytest.mark.parametrize("make, fragment", [(m, f) for _, m, f in MALFORMED],
                         ids=[name for name, _, _ in MALFORMED])
def test_malformed_bytes_are_refused_by_name(capfd, make, fragment):
    vorn.TDigest.from_bytes(valid_bytes())  # the base is valid
    capfd.readouterr()
    with pytest.raises(ValueError) as info:
        vorn.TDigest.from_bytes(make(valid_bytes()))
    assert str(info.value).startswith("data: ")
    assert fragment in str(info.value)
    assert capfd.readouterr() == ("", "")


def test_malformed_pickles_and_non_bytes():
    digest = vorn.TDigest.__new__(vorn.TDigest)
    with pytest.raises(ValueError, match="^state: wrong magic"):
        digest.__setstate__(b"\0" * 64)
    with pytest.raises(ValueError, match="^state: digest 0: compression 3 is below"):
        data = bytearray(fed_bank([[1.0]], 10, 4).__getstate__())
        data[40] = 3  # digest 0's compression, after the bank's header and the digest's length
        vorn.NTDigest.__new__(vorn.NTDigest).__setstate__(bytes(data))
    with pytest.raises(ValueError, match="^state: digest 0: compression 11 differs from the bank"):
        data = bytearray(fed_bank([[1.0]], 10, 4).__getstate__())
        data[40] = 11
        vorn.NTDigest.__new__(vorn.NTDigest).__setstate__(bytes(data))
    for bad in ("VTDG", 12, [1, 2], None):
        with pytest.raises(TypeError, match="data: expected a bytes-like object"):
            vorn.TDigest.from_bytes(bad)


# ---- pickling across processes ----

CHILD = """
import json, pickle, sys
from helpers import bits
digest, bank, matcher = pickle.loads(sys.stdin.buffer.read())
answer = {
    "digest": [bits(digest.quantile(q)) for q in (0.1, 0.5, 0.9)],
    "bank": [[bits(bank.quantile(i, q)) for q in (0.1, 0.5)] for i in range(len(bank))],
    "gaps": pickle.loads(pickle.dumps(matcher)).__getstate__()[0],
}
sys.stdout.write(json.dumps(answer))
"""


def test_pickles_cross_a_process_boundary():
    digest = fed(normal(2000, 20), 100, 300)
    bank = fed_bank([normal(50, 21), [], normal(700, 22)], 60, 64)
    matcher = vorn.CEP([20, 30])
    payload = pickle.dumps((digest, bank, matcher))
    child = subprocess.run([sys.executable, "-c", CHILD], input=payload, capture_output=True,
                           env=child_env(), check=True, timeout=120)
    answer = json.loads(child.stdout)
    assert answer["digest"] == quantile_bits(digest.quantile, (0.1, 0.5, 0.9))
    assert answer["bank"] == [quantile_bits(partial(bank.quantile, i), (0.1, 0.5))
                              for i in range(3)]
    assert answer["gaps"] == [20, 30]


# ---- merging ----

def merge_model(digests, compression):
    """The native merge written out: every centroid list in order of mean (the data has no
    ties but a list with itself), one compression pass over the combined weight."""
    pairs = sorted((float(m), float(w)) for d in digests for m, w in d.centroids())
    total = sum(w for _, w in pairs)
    return [[bits(m), w] for m, w in compressed(pairs, compression, total)]


def test_merge_is_the_native_merge_and_leaves_the_others_alone():
    digest = fed(normal(700, 30), 60, 64)
    others = [fed(normal(300, 31), 200, 50), vorn.TDigest(100, 10), fed(normal(5, 32), 100, 10)]
    before = [o.to_bytes() for o in others]
    folded = [copy.copy(d) for d in [digest, *others]]
    for d in folded:
        d.centroids()  # folds the copies only
    expected = merge_model(folded + [folded[0]], 60)

    digest.merge(*others, digest)

    assert [[bits(m), w] for m, w in digest.centroids()] == expected
    assert [o.to_bytes() for o in others] == before
    assert digest.count == 2 * 700 + 300 + 5
    assert digest.min == min(d.min for d in others + [folded[0]] if d.count)


def test_merge_refuses_what_is_not_a_digest():
    digest = fed(normal(20, 33), 100, 10)
    before = digest.to_bytes()
    for bad in (vorn.NTDigest(1, 100, 10), 3.0, None):
        with pytest.raises(TypeError, match=r"others\[1\]: expected a TDigest, got "):
            digest.merge(fed([1.0]), bad)
    with pytest.raises(TypeError, match="never initialised"):
        digest.merge(vorn.TDigest.__new__(vorn.TDigest))
    assert digest.to_bytes() == before


@pytest.mark.parametrize("size", [0, 2])
def test_a_restored_bank_keeps_its_settings(size):
    bank = vorn.NTDigest(size, 70, 0)
    if size:
        bank.update(1, [3.0])  # a buffer of 0 grows to 1 in that digest alone
    restored = pickle.loads(pickle.dumps(bank))
    assert repr(restored) == repr(bank) == f"NTDigest(size={size}, compression=70, buffer_size=0)"
    assert restored.__getstate__() == bank.__getstate__()


def test_bank_merge_digest_and_len():
    columns = [normal(n, 40 + n) for n in (0, 3, 400)]
    bank = fed_bank(columns, 50, 16)
    other = fed_bank([normal(n, 50 + n) for n in (7, 0, 90)], 80, 8)
    other_before = other.__getstate__()
    expected = [bank.digest(i) for i in range(3)]
    for i, d in enumerate(expected):
        d.merge(other.digest(i))
        d.merge(d)

    bank.merge(other)
    bank.merge(bank)

    assert len(bank) == 3
    assert [bank.digest(i).to_bytes() for i in range(3)] == [d.to_bytes() for d in expected]
    assert other.__getstate__() == other_before
    # A copy is independent of its bank.
    copied = bank.digest(2)
    copied.add(1e9)
    assert bank.digest(2).max < 1e9
    smaller = vorn.NTDigest(2, 50, 16)
    with pytest.raises(ValueError, match="other: a bank of 2 digests cannot merge into a bank"):
        bank.merge(smaller)
    with pytest.raises(TypeError, match="other: expected an NTDigest, got vorn.TDigest"):
        bank.merge(copied)
    for index in (-1, 3):
        with pytest.raises(IndexError, match=f"index {index} is out of range for a bank of 3"):
            bank.digest(index)


# ---- quantiles ----

@pytest.mark.parametrize("qs", [
    [0.5, -0.1, 0.0, -0.0, 1e-300, 1.0, 1.5, 0.999],
    np.linspace(0, 1, 1001),
    np.random.default_rng(0).random(500),  # no order: each q finds its centroid afresh
    np.array([0.25, 0.75], dtype=np.float32),
    pa.array([0.1, 0.9]),
    (0.5,),
    [],
    np.array([[0.1, 0.2], [0.9, 1.0]]),
    [0, 1],
])
def test_quantiles_equal_quantile_bit_for_bit(qs):
    values = normal(5000, 60)
    digest, reference = fed(values, 100, 700), fed(values, 100, 700)
    result = digest.quantiles(qs)
    flat = np.asarray(qs, dtype=np.float64)
    reference.centroids()  # the one fold, even for no q at all
    assert isinstance(result, np.ndarray) and result.dtype == np.float64
    assert result.shape == flat.shape
    assert [bits(x) for x in result.ravel()] == quantile_bits(reference.quantile, flat.ravel())
    assert digest.to_bytes() == reference.to_bytes(), "not one fold, as quantile's"


def test_nan_q_is_refused_by_position_without_folding(capfd):
    digest = fed(normal(30, 61), 100, 50)
    before = digest.to_bytes()
    with pytest.raises(ValueError, match=r"^qs\[2\] is NaN: expected q in \[0, 1\]$"):
        digest.quantiles([0.1, 0.5, math.nan])
    with pytest.raises(ValueError, match=r"^qs\[0\] is NaN"):
        fed_bank([[1.0, 2.0]]).quantiles([math.nan])
    assert digest.to_bytes() == before
    assert capfd.readouterr() == ("", "")
    with pytest.raises(TypeError, match="qs: expected a number or an array-like of numbers"):
        digest.quantiles(["median"])


def misaligned(values):
    """A float64 array at an odd address, as an array unpickled out of a larger message is."""
    array = np.frombuffer(bytearray(8 * len(values) + 1), dtype=np.float64, count=len(values),
                          offset=1)
    array[:] = values
    assert not array.flags.aligned
    return array


def test_misaligned_arrays_answer_as_aligned_ones():
    # The kernels load doubles directly; the sanitized run fails on a misaligned load.
    digest = fed(normal(3000, 62), 100, 200)
    bank = fed_bank([normal(300, 63), normal(40, 64)], 100, 64)
    qs, xs = [0.0, 0.1, 0.5, 0.99, 1.0], [-1.0, 0.0, 0.5, 2.0]
    assert digest.quantiles(misaligned(qs)).tobytes() == digest.quantiles(qs).tobytes()
    assert digest.cdf(misaligned(xs)).tobytes() == digest.cdf(xs).tobytes()
    assert bank.quantiles(misaligned(qs)).tobytes() == bank.quantiles(qs).tobytes()


def test_bank_quantiles_shape_and_values():
    bank = fed_bank([normal(n, 70 + n) for n in (100, 0, 5, 2000)], 100, 64)
    result = bank.quantiles(QS)
    assert result.shape == (4, len(QS))
    for i in range(4):
        assert [bits(x) for x in result[i]] == quantile_bits(partial(bank.quantile, i), QS)
    assert bank.quantiles(np.zeros((2, 3))).shape == (4, 2, 3)
    assert vorn.NTDigest(0, 100, 10).quantiles([0.5]).shape == (0, 1)


# ---- cdf ----

def test_cdf_of_a_few_values():
    digest = fed([1.0, 2.0, 3.0, 4.0], 100, 10)
    assert digest.cdf(0.5) == 0.0
    assert [digest.cdf(x) for x in (1.0, 2.0, 2.5, 3.0)] == [0.25, 0.5, 0.5, 0.75]
    assert digest.cdf(4.0) == 1.0 and digest.cdf(math.inf) == 1.0
    assert math.isnan(digest.cdf(math.nan))
    assert math.isnan(vorn.TDigest(100, 10).cdf(0.0))
    assert isinstance(digest.cdf(np.float32(2)), float)
    result = digest.cdf([[0.0, 2.0], [3.0, 9.0]])
    assert result.shape == (2, 2) and result.tolist() == [[0.0, 0.5], [0.75, 1.0]]


def test_cdf_inverts_quantile_on_smooth_data():
    digest = fed(np.random.default_rng(80).lognormal(size=100_000), 100, 500)
    qs = np.linspace(0, 1, 4001)
    xs = digest.quantiles(qs)
    assert np.all(digest.cdf(xs) >= qs - 1e-12)
    assert np.all(digest.cdf(np.nextafter(xs, -np.inf)) <= qs + 1e-12)
    # Mean rank error of the estimate against the data's own ranks stays small.
    data = np.sort(np.random.default_rng(80).lognormal(size=100_000))
    probes = data[::997]
    ranks = np.searchsorted(data, probes, side="right") / len(data)
    assert np.mean(np.abs(digest.cdf(probes) - ranks)) < 1e-3


finite = st.floats(-1e12, 1e12, allow_nan=False, allow_subnormal=False)


@settings(max_examples=150, deadline=None)
@given(values=st.lists(finite, min_size=1, max_size=400),
       compression=st.sampled_from([10, 25, 100, 1000]),
       buffer_size=st.sampled_from([0, 1, 7, 100]),
       probes=st.lists(finite, min_size=1, max_size=30))
def test_cdf_is_monotone_bounded_and_consistent(values, compression, buffer_size, probes):
    digest = fed(values, compression, buffer_size)
    lo, hi = min(values), max(values)
    xs = np.sort(np.array(probes + values + [lo, hi, np.nextafter(lo, -np.inf)]))
    cdf = digest.cdf(xs)
    assert np.all(np.diff(cdf) >= 0)
    assert np.all(cdf[xs < lo] == 0) and np.all(cdf[xs >= hi] == 1)
    assert np.all((cdf > 0) | (xs < lo))
    # cdf(quantile(q)) >= q, exactly but for the rounding of the interpolation between two
    # centroids whose means lie a few ulps apart: that can move it within their segment.
    centroids = digest.centroids()
    slack = (2 * centroids[:, 1].max() + 2) / len(values) + 1e-9
    qs = np.linspace(0, 1, 101)
    assert np.all(digest.cdf(digest.quantiles(qs)) >= qs - slack)


# ---- statistics ----

def test_statistics_never_fold():
    digest = vorn.TDigest(5, 0)
    assert (digest.count, digest.compression, digest.buffer_size) == (0, 10, 0)
    assert math.isnan(digest.min) and math.isnan(digest.max) and math.isnan(digest.mean)
    digest = vorn.TDigest(100, 50)
    for v in (4.0, math.nan, -2.0, 8.0, math.inf, -math.inf):
        digest.add(v)
    before = digest.to_bytes()
    assert (digest.count, digest.min, digest.max) == (3, -2.0, 8.0)
    assert digest.to_bytes() == before
    assert digest.mean == pytest.approx(10 / 3)  # folds, as quantile does
    assert digest.to_bytes() != before
    with pytest.raises(AttributeError):
        digest.count = 5


def test_centroids():
    digest = fed(normal(10_000, 90), 100, 500)
    centroids = digest.centroids()
    assert centroids.dtype == np.float64 and centroids.shape[1] == 2
    assert 30 < len(centroids) < 100
    assert np.all(np.diff(centroids[:, 0]) >= 0)
    assert centroids[:, 1].sum() == digest.count == 10_000
    assert digest.min <= centroids[0, 0] and centroids[-1, 0] <= digest.max
    assert vorn.TDigest(100, 10).centroids().shape == (0, 2)


# ---- states that always load ----

def test_merges_stop_before_a_count_that_the_bytes_cannot_hold():
    digest = vorn.TDigest(100, 10)
    digest.update(np.arange(1000.0))
    bank = fed_bank([np.arange(1000.0)], 100, 10)
    for _ in range(43):  # 1000 * 2^43 values: just below 2^53
        digest.merge(digest)
        bank.merge(bank)
    before, bank_before = digest.to_bytes(), bank.__getstate__()
    with pytest.raises(ValueError, match=r"would count 1\.759\d*e\+16, past 2\^53"):
        digest.merge(digest)
    with pytest.raises(ValueError, match=r"past 2\^53"):
        bank.merge(bank)
    assert digest.to_bytes() == before and bank.__getstate__() == bank_before
    assert digest.count == 1000 * 2**43
    for value in (digest, bank):
        restored = pickle.loads(pickle.dumps(value))
        assert restored.__getstate__() == value.__getstate__()


def header_only(compression, buffer_size):
    return struct.pack("<4sIIIQQddd", b"VTDG", 1, compression, buffer_size, 0, 0, LARGEST,
                       -LARGEST, 0.0)


@pytest.mark.memory_limit
@pytest.mark.parametrize("compression, buffer_size", [(2**31, 1), (100, 2**32 - 1)])
def test_settings_that_the_constructor_refuses_are_refused_in_bytes(capfd, compression,
                                                                    buffer_size):
    # 2^32 centroids of 16 bytes, or 2^32 doubles: more than this machine has.
    with pytest.raises(ValueError) as refused:
        vorn.TDigest(compression, buffer_size)
    words = f"a digest of compression {compression} and buffer size {buffer_size} needs"
    assert words in str(refused.value)
    assert capfd.readouterr().err.startswith("Assertion failed: ")
    with pytest.raises(ValueError, match=rf"\(compression {compression}, buffer size "
                                         rf"{buffer_size}\)$"):
        vorn.NTDigest(1, compression, buffer_size)
    assert capfd.readouterr().err.startswith("Assertion failed: bytesNeeded <= bytesAvailable\n")
    with pytest.raises(ValueError, match=f"^data: compression {compression} and buffer size "
                                         f"{buffer_size}: a digest of these settings needs"):
        vorn.TDigest.from_bytes(header_only(compression, buffer_size))
    bank = struct.pack("<4sIIIQQ", b"VTDB", 1, compression, buffer_size, 1, 56)
    with pytest.raises(ValueError, match="^state: a bank of 1 digests of compression"):
        vorn.NTDigest.__new__(vorn.NTDigest).__setstate__(
            bank + header_only(compression, buffer_size))
    assert vorn.TDigest.from_bytes(header_only(2**16, 2**16)).compression == 2**16


@pytest.mark.parametrize("make", [lambda: fed([1.0, 2.0]), lambda: fed_bank([[1.0]])])
def test_setstate_refuses_a_live_object(make):
    live = make()
    before = live.__getstate__()
    with pytest.raises(TypeError, match="__setstate__ restores a vorn.*made by __new__"):
        live.__setstate__(vorn.TDigest(10, 5).to_bytes() if isinstance(live, vorn.TDigest)
                          else vorn.NTDigest(2, 10, 5).__getstate__())
    assert live.__getstate__() == before
    fresh = type(live).__new__(type(live))
    fresh.__setstate__(before)
    assert fresh.__getstate__() == before


# ---- digests from stored centroids ----

def from_centroids_of(d):
    return vorn.TDigest.from_centroids(*d.centroids().T, d.compression, d.buffer_size, min=d.min,
                                       max=d.max)


@pytest.mark.parametrize("make", [
    lambda: fed(normal(5000, 100), 100, 500),
    lambda: fed(normal(7, 101), 100, 500),
    lambda: merged_twice(),
    lambda: (lambda d: (d.update(normal(3000, 102), np.random.default_rng(0).random(3000) * 9),
                        d)[1])(vorn.TDigest(60, 64)),
    lambda: vorn.TDigest(30, 7),
], ids=["folded", "few values", "merged", "fractional weights", "empty"])
def test_from_centroids_answers_as_the_folded_digest(make):
    digest = make()
    restored = from_centroids_of(digest)  # centroids() folds digest first
    assert restored.to_bytes() == digest.to_bytes()
    qs = np.linspace(0, 1, 1001)
    assert [bits(x) for x in restored.quantiles(qs)] == [bits(x) for x in digest.quantiles(qs)]
    assert restored.cdf(0.3) == digest.cdf(0.3) or math.isnan(digest.cdf(0.3))
    assert continue_with(restored) == continue_with(digest)


def test_from_centroids_without_extremes_and_folded_to_fit():
    d = vorn.TDigest.from_centroids([1.0, 2.0, 4.0], [2, 1, 3], 100, 50)
    assert (d.min, d.max, d.count) == (1.0, 4.0, 6)
    assert d.centroids().tolist() == [[1.0, 2.0], [2.0, 1.0], [4.0, 3.0]]
    assert isinstance(vorn.TDigest.from_centroids([1.0], [0.5], 10, 5).count, float)
    # 1000 singletons, more than twice compression 10: folded once, as one batch of the values.
    folded = vorn.TDigest.from_centroids(np.arange(1.0, 1001.0), np.ones(1000), 10, 5000)
    batch = fed(np.arange(1.0, 1001.0), 10, 5000)
    batch.centroids()
    assert folded.to_bytes() == batch.to_bytes()
    assert len(folded.centroids()) <= 20
    # Exactly twice the compression is kept as it is.
    kept = vorn.TDigest.from_centroids(np.arange(20.0), np.ones(20), 10, 5)
    assert len(kept.centroids()) == 20


@pytest.mark.parametrize("means, weights, extremes, error, message", [
    ([1.0, 2.0], [1.0], {}, ValueError, "weights: expected 2 weights, one per mean, got 1"),
    ([1.0, math.nan], [1.0, 1.0], {}, ValueError, "centroid 1: mean nan is not finite"),
    ([2.0, 1.0], [1.0, 1.0], {}, ValueError, "centroid 1: mean 1 is below the mean 2 before it"),
    ([1.0, 2.0], [1.0, 0.0], {}, ValueError, "centroid 1: weight 0 is not a finite number above"),
    ([1.0, 2.0], [-1.0, 1.0], {}, ValueError, "centroid 0: weight -1"),
    ([1.0, 2.0], [1.0, math.inf], {}, ValueError, "centroid 1: weight inf"),
    ([1.0, 2.0], [2.0**52, 2.0**52 + 2], {}, ValueError, "past 2^53"),
    ([1.0, 2.0], [1.0, 1.0], {"min": 1.5}, ValueError, "minimum 1.5 is above the first mean 1"),
    ([1.0, 2.0], [1.0, 1.0], {"max": math.inf}, ValueError, "is not finite"),
    ([], [], {"min": 0.0}, ValueError, "a digest without centroids has no minimum or maximum"),
    ([[1.0]], [[1.0]], {}, TypeError, "means: expected a one-dimensional sequence"),
    (["a"], [1.0], {}, TypeError, "means: expected a number or an array-like of numbers"),
])
def test_from_centroids_refuses_what_bytes_would_refuse(means, weights, extremes, error, message):
    with pytest.raises(error) as refused:
        vorn.TDigest.from_centroids(means, weights, 100, 10, **extremes)
    assert message in str(refused.value)


@pytest.mark.memory_limit
def test_from_centroids_refuses_settings_that_the_constructor_refuses():
    with pytest.raises(ValueError, match="compression 4294967295 and buffer size 1: a digest"):
        vorn.TDigest.from_centroids([1.0], [1.0], 2**32 - 1, 1)
