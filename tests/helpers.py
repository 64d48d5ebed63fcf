"""Helpers shared by the Python tests: feeding digests, bytes of values, the report of a failed
check, child interpreters, generated columns, a plain model of the matcher with the check of
every answer against it, and the states kept as golden byte files."""

import datetime
import itertools
import json
import math
import os
import pickle
import re
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import strategies as st

import vorn
from arrow_records import export

TESTS = Path(__file__).parent
U64 = 2**64


# ---- digests ----

def fed(values, compression=100, buffer_size=1000):
    """A TDigest that has been given `values` one add() at a time."""
    digest = vorn.TDigest(compression, buffer_size)
    for v in values:
        digest.add(v)
    return digest


def quantile_bits(ask, qs):
    """The bits of ask(q) for every q, for answers that must agree bit for bit."""
    return [bits(ask(q)) for q in qs]


# A grid fine enough that digests with other centroids or other fold points answer differently.
Q_GRID = [i / 400 for i in range(401)] + [1e-9, 1e-4, 1 - 1e-4, 1 - 1e-9]


def digest_state(digest):
    """Everything a TDigest tells: its repr (settings, count, min and max, read without folding
    first), then the bits of its quantiles over Q_GRID."""
    return [repr(digest)] + quantile_bits(digest.quantile, Q_GRID)


def bank_state(bank, size):
    """The bits of every digest's quantiles over Q_GRID, digest by digest."""
    return [quantile_bits(lambda q, i=i: bank.quantile(i, q), Q_GRID) for i in range(size)]


def kept(values):
    """The values an ingestion method keeps, in order: nulls (None) and non-finite values go."""
    return [float(v) for v in values if v is not None and math.isfinite(v)]


def fed_bank(columns, compression=100, buffer_size=1000):
    """An NTDigest whose digest i has been given the values of columns[i] through add_arrow."""
    bank = vorn.NTDigest(len(columns), compression, buffer_size)
    for i, values in enumerate(columns):
        if len(values):
            exported = export(pa.array(values, pa.float64()))
            bank.add_arrow(i, exported.array, exported.schema)
    return bank


# ---- golden byte files ----

GOLDEN = TESTS / "golden"

# The quantiles the cluster tests ask for, the ends included.
CLUSTER_QS = [0.0, 0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1.0]
# Small digests fold and merge often, so that any other merge order gives other bits.
SMALL_DIGESTS = dict(compression=30, buffer_size=40)


def golden_states():
    """The states kept in tests/golden/<name>.bin, built afresh: name -> TDigest, NTDigest or
    CEP.Stream. Only add(), the documented folding points and the feeds decide them, so they
    never change. (stream_v1.bin holds "stream" in the first stream format: it is no longer
    written, and must still load.)"""
    values = [((i * 7919) % 1009) / 8 - 60 for i in range(700)]
    pending_only = fed([3.5, -1.25, 0.0, -0.0, 1e300, 7.0], 100, 500)
    folded = fed(values, 20, 64)
    folded.quantile(0.5)  # folds the last values
    merged = fed(values[:300], 30, 50)
    other = fed(values[300:], 50, 0)
    merged.merge(other, merged)
    buffer0 = vorn.TDigest(50, 0)
    bank = fed_bank([values[:5], [], values[5:200]], 40, 16)
    # Version 2: fractional centroid weights, and pending values with weights other than 1.
    weighted = vorn.TDigest(60, 8)
    weighted.update(values[:11], [1, 2.5, 0.25, 4, 1, 3, 1e6, 0.5, 2, 1, 7])
    return {
        "stream": golden_stream(),
        "stream_spans": golden_span_stream(),
        "empty": vorn.TDigest(100, 500),
        "pending_only": pending_only,
        "folded": folded,
        "merged": merged,
        "buffer0": buffer0,
        "bank": bank,
        "weighted": weighted,
    }


def golden_stream():
    """A keyed stream of the pattern [3, 5] after three batches, with string and integer keys."""
    stream = vorn.CEP([3, 5]).stream(keys=True)
    batches = [
        ([1, 2, 2, 4], [[0, 2], [1, 3], [3]], ["u", "v", "u", None]),
        ([6, 7], [[0], [0, 1], [1]], [7, -1]),
        ([9, 9, 12], [[1], [0, 2], [2]], ["v", "u", "u"]),
    ]
    for timestamps, conditions, keys in batches:
        stream.feed(np.array(timestamps, dtype=np.uint64),
                    [np.array(rows, dtype=np.uint64) for rows in conditions], keys)
    return stream


def golden_span_stream():
    """A keyed stream of the time spans [3 s, 5 s] over nanosecond timestamps, after two batches."""
    stream = vorn.CEP.within([datetime.timedelta(seconds=3), np.timedelta64(5000, "ms")]).stream(
        keys=True, gaps_in="time")
    second = 10**9
    batches = [
        ([1, 2, 2, 4], [[0, 2], [1, 3], [3]], ["u", "v", "u", None]),
        ([6, 7, 9], [[0], [0, 1], [1, 2]], [7, -1, "u"]),
    ]
    for seconds, conditions, keys in batches:
        stream.feed((np.array(seconds, dtype=np.int64) * second).astype("datetime64[ns]"),
                    [np.array(rows, dtype=np.uint64) for rows in conditions], keys)
    return stream


def state_bytes(value):
    """What a golden file holds: the pickled state (TDigest.to_bytes for a digest)."""
    return value.__getstate__()


# ---- quantiles on engines: the documented merge orders, written out ----

def local_digest(values, compression, buffer_size):
    digest = vorn.TDigest(compression, buffer_size)
    digest.update(values)
    return digest


def local_bank(columns, compression, buffer_size):
    """A bank fed with update_many(columns): a list of columns, or a table."""
    count = columns.num_columns if isinstance(columns, pa.Table) else len(columns)
    bank = vorn.NTDigest(count, compression, buffer_size)
    bank.update_many(columns)
    return bank


def tree_merged(digests, split_every, merge):
    """Levels of consecutive groups of split_every; the first of a group absorbs the others
    (merge(first, others)); a group of one passes on."""
    while len(digests) > 1:
        level = []
        for start in range(0, len(digests), split_every):
            group = digests[start:start + split_every]
            if len(group) > 1:
                merge(group[0], group[1:])
            level.append(group[0])
        digests = level
    return digests[0]


def merge_digests(first, others):
    first.merge(*others)


def merge_banks(first, others):
    for other in others:
        first.merge(other)


def by_bytes(digests):
    """Digests (or banks) in the order of their bytes (a bank's: its pickle's)."""
    return sorted(digests, key=lambda digest: pickle.dumps(digest) if
                  isinstance(digest, vorn.NTDigest) else digest.to_bytes())


def with_gaps(values, rng):
    """Float values with NaN and infinities scattered in, which every digest skips."""
    values = values.astype(np.float64)
    flat = values.reshape(-1)
    flat[rng.choice(flat.size, flat.size // 20, replace=False)] = np.nan
    flat[rng.choice(flat.size, 3, replace=False)] = [np.inf, -np.inf, np.inf]
    return values


def rank_errors(sorted_values, qs, estimates):
    """|F(estimate) - q| against the values' empirical CDF F; on a run of equal values any q
    within the run counts as exact."""
    n = len(sorted_values)
    below = np.searchsorted(sorted_values, estimates, side="left") / n
    at_or_below = np.searchsorted(sorted_values, estimates, side="right") / n
    return np.maximum(0.0, np.maximum(below - qs, qs - at_or_below))


def single_digest_bound(qs, compression):
    """The arcsine scale with normaliser compression / 2pi lets a centroid at q hold up to
    2pi sqrt(q (1 - q)) / compression of the weight: a quantile read by interpolation between
    centroids stays within half of that of its rank."""
    return np.pi * np.sqrt(qs * (1 - qs)) / compression


def bits_of(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


# ---- bytes ----

def bits(x):
    """Bit-for-bit identity of a double, so -0.0 differs from 0.0 and NaN equals NaN. Hex text,
    so that it also travels through JSON from a child interpreter."""
    return struct.pack("<d", x).hex()


def doubles(values):
    """Little-endian float64 bytes of `values`, for a hand-built value buffer."""
    return struct.pack(f"<{len(values)}d", *values)


def uint64s(values):
    """Little-endian uint64 bytes of `values`, for a hand-built value buffer."""
    return struct.pack(f"<{len(values)}Q", *values)


# ---- reports ----

def assert_report(capfd, excinfo, condition=None, message=None):
    """A failed check raises ValueError(message), writes nothing to fd 1 and exactly two lines
    to fd 2: "Assertion failed: <condition>" and "Error message: <message>".

    Checks worded by vorn itself are called with neither `condition` nor `message`: any
    condition will do, and the message must be the one raised. Returns the reported condition.
    """
    assert excinfo.type is ValueError
    raised = str(excinfo.value)
    if message is not None:
        assert raised == message
    out, err = capfd.readouterr()
    assert out == ""
    # splitlines also breaks at \r, \v, \f and the like: a stray one in a quoted message fails.
    first, second = err.splitlines(keepends=True)
    assert first.startswith("Assertion failed: ") and first.endswith("\n"), err
    assert second == f"Error message: {raised}\n", err
    reported = first[len("Assertion failed: "):-1]
    if condition is not None:
        assert reported == condition, err
    return reported


# ---- child interpreters ----

def child_env(threads=None):
    """Environment for a child interpreter that imports vorn and the test helpers, with an
    OpenMP team of `threads` when given."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [str(TESTS), os.environ.get("PYTHONPATH", "")] if p)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    return env


def run_limited(code, limit_gib, env=None):
    """Runs `code` in a child interpreter whose address space is limited to `limit_gib` GiB (any
    number); returns what it printed, read as JSON."""
    program = textwrap.dedent(f"""
        import json, resource
        import numpy as np
        import vorn
        limit = int({limit_gib} * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    """) + textwrap.dedent(code)
    child = subprocess.run([sys.executable, "-c", program], env=env or child_env(),
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


def child_answer(code, env=None, timeout=120):
    """Runs `code` in a child interpreter that has imported json, numpy as np and vorn, with the
    helpers within reach; returns what it printed last, read as JSON."""
    program = "import json\nimport numpy as np\nimport vorn\n" + textwrap.dedent(code)
    child = subprocess.run([sys.executable, "-c", program], env=env or child_env(),
                           capture_output=True, text=True, timeout=timeout)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.strip().splitlines()[-1])


def resident_mib():
    """This process's anonymous resident memory in MiB (RssAnon): what a Dask worker's memory
    monitor counts, pages marked free but not yet taken back by the kernel included."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no RssAnon in /proc/self/status")


def dense_batch(n, seed=1):
    """n events, each of one of three conditions at random, timestamps equal to row positions:
    CEP([6, 6]) finds about 1.33 matches per event."""
    rng = np.random.default_rng(seed)
    kinds = rng.integers(0, 3, n)
    return (np.arange(n, dtype=np.uint64),
            [np.flatnonzero(kinds == k).astype(np.uint64) for k in range(3)])


# ---- columns ----

COLUMN_TYPES = [np.float64, np.float32, np.int32, np.uint64, np.int8, np.float16]


def make_columns(seed, count, max_length=120, min_length=1):
    """pyarrow arrays of mixed element types: integers over their whole range, floats with a
    few non-finite values among them."""
    rng = np.random.default_rng(seed)
    columns = []
    for _ in range(count):
        dtype = COLUMN_TYPES[rng.integers(len(COLUMN_TYPES))]
        length = int(rng.integers(min_length, max_length + 1))
        if np.issubdtype(dtype, np.integer):
            values = rng.integers(np.iinfo(dtype).min, np.iinfo(dtype).max, size=length,
                                  dtype=dtype, endpoint=True)
        else:
            values = (rng.standard_normal(length) * 1000).astype(dtype)
            values[rng.random(length) < 0.05] = rng.choice([np.nan, np.inf, -np.inf])
        columns.append(pa.array(values))
    return columns


# ---- matcher ----

def reference_starts(gaps, timestamps, conditions, saturate=False):
    """The sparse search spelled out plainly: the matches of each start event (entry of
    conditions[0]), as a list of tuples per start. A value plus a gap wraps modulo 2^64 (the
    sums of CEP(gaps)), or stops at 2^64 - 1 with `saturate` (those of CEP.within).

    Per start event, forward-only cursors narrow each later condition to a window of
    timestamps; the tuples are then every combination of window entries, in order of list
    positions, whose row positions keep the gaps. A cursor that runs off the end of its list
    ends the whole search, since it can never find anything again: later starts get nothing.
    """
    def reach(value, gap):
        return min(value + gap, U64 - 1) if saturate else (value + gap) % U64

    n = len(gaps) + 1
    starts = [[] for _ in conditions[0]]
    cursors = [0] * n
    for s, start in enumerate(conditions[0]):
        windows = [[start]] + [[] for _ in range(n - 1)]
        lower = timestamps[start]
        upper = reach(lower, gaps[0]) if gaps else lower
        for k in range(1, n):
            rows = conditions[k]
            while cursors[k] < len(rows) and timestamps[rows[cursors[k]]] < lower:
                cursors[k] += 1
            if cursors[k] == len(rows):
                return starts
            first = timestamps[rows[cursors[k]]]
            if all(windows[1:k]):
                for row in rows[cursors[k]:]:
                    if timestamps[row] > upper:
                        break
                    windows[k].append(row)
            lower = first
            if k < n - 1 and windows[k]:
                upper = reach(timestamps[windows[k][-1]], gaps[k])
        for tail in itertools.product(*windows[1:]):
            match = (start,) + tail
            if all(match[k] <= match[k + 1] <= reach(match[k], gaps[k]) for k in range(n - 1)):
                starts[s].append(match)
    return starts


def reference_matches(gaps, timestamps, conditions, saturate=False):
    """Every match of reference_starts in order, as one list of row positions per condition."""
    found = [[] for _ in range(len(gaps) + 1)]
    for tuples in reference_starts(gaps, timestamps, conditions, saturate):
        for match in tuples:
            for k, row in enumerate(match):
                found[k].append(row)
    return found


def reference_starts_in_time(gaps, timestamps, conditions):
    """Gaps in time spelled out plainly: per entry of conditions[0], every tuple of one entry per
    later list, in order of list positions, whose rows never decrease and whose timestamps never
    decrease and grow by at most the gap from each pick to the next (no wrapping)."""
    def extend(prefix):
        k = len(prefix)
        if k == len(conditions):
            yield tuple(prefix)
            return
        last = prefix[-1]
        for row in conditions[k]:
            if row >= last and 0 <= timestamps[row] - timestamps[last] <= gaps[k - 1]:
                yield from extend(prefix + [row])

    return [list(extend([start])) for start in conditions[0]]


def first_time_break(timestamps, conditions):
    """Where a search with gaps in rows and time refuses a batch: the first (condition, position)
    at which a list's timestamps decrease, or None. A pattern of one condition has no windows:
    its list may come in any order."""
    if len(conditions) < 2:
        return None
    for k, rows in enumerate(conditions):
        for i in range(1, len(rows)):
            if timestamps[rows[i]] < timestamps[rows[i - 1]]:
                return k, i
    return None


def reference_depths(gaps_in, gaps, timestamps, conditions, keys, saturate=False):
    """Per distinct key, in order of first appearance: its first row and its depth, 1 + the most
    conditions after the first that the reference's matches of one of its start events reach
    (0 for a key without a row of condition 0), from the cut patterns one by one (`saturate` as
    in starts_of)."""
    depth = {}
    for j in range(len(gaps) + 1):
        cut = starts_of(gaps_in, gaps[:j], timestamps, conditions[:j + 1], keys, saturate)
        for start, tuples in zip(conditions[0], cut):
            if tuples:
                depth[keys[start]] = j + 1
    first = {}
    for row, key in enumerate(keys):
        first.setdefault(key, row)
    return list(first.values()), [depth.get(key, 0) for key in first]


def mask_of(rows, length):
    """The boolean mask of `rows` (distinct) among `length` rows."""
    mask = np.zeros(length, dtype=bool)
    mask[np.asarray(rows, dtype=np.int64)] = True
    return mask


def same_key(starts, keys):
    """Per start, only its tuples whose rows all share one key."""
    return [[t for t in tuples if all(keys[row] == keys[t[0]] for row in t)] for tuples in starts]


def columns_of(starts, conditions, first_only=False):
    """The tuples of every start in order (or the first of each start that has some), as one list
    of row positions per condition."""
    found = [[] for _ in range(conditions)]
    for tuples in starts:
        for match in tuples[:1] if first_only else tuples:
            for k, row in enumerate(match):
                found[k].append(row)
    return found


# ---- the matcher's answers against the model ----

GAPS_IN = ["rows_and_time", "time"]


def u64(values):
    return np.asarray(values, dtype=np.uint64)


def starts_of(gaps_in, gaps, timestamps, conditions, keys=None, saturate=False):
    """The reference's tuples per start for `gaps_in`, only those of one key when keys are given.
    `saturate`: sums of a value and a gap stop at 2^64 - 1 (in time they always do)."""
    if gaps_in == "time":
        starts = reference_starts_in_time(gaps, timestamps, conditions)
    else:
        starts = reference_starts(gaps, timestamps, conditions, saturate)
    return starts if keys is None else same_key(starts, keys)


def arrow_batch(gaps, timestamps, conditions):
    """do_arrow_batch on the same data as uint64 Arrow columns (which it requires non-empty)."""
    columns = [export(pa.array(u64(timestamps)))]
    columns += [export(pa.array(u64(rows))) for rows in conditions]
    return vorn.CEP(gaps).do_arrow_batch([c.array for c in columns], [c.schema for c in columns])


def first_of_each_start(full):
    """The first match of each start event from a full result whose starts are distinct rows:
    the columns where the start row changes."""
    if full.shape[1] == 0:
        return full
    changes = np.flatnonzero(np.r_[True, full[0, 1:] != full[0, :-1]])
    return full[:, changes]


def check_refused_out_of_order(cep, gaps, ts, timestamps, conditions, keys, options, broken):
    """With gaps in rows and time a batch whose list is out of time order at `broken` is refused
    by every method of `cep` given the timestamps as `ts`, naming the list, the position and both
    timestamps; do_arrow_batch (where CEP(gaps) takes the gaps) still searches it as it is."""
    lists = [u64(rows) for rows in conditions]
    k, i = broken
    row, before = conditions[k][i], conditions[k][i - 1]
    message = (f"conditions[{k}]: row {i} holds position {row} at timestamp {timestamps[row]}, "
               f"before the timestamp {timestamps[before]} of position {before} in row {i - 1}")
    calls = [cep.match, cep.count, cep.funnel]
    if keys is not None:
        calls += [cep.depths, lambda *batch, **options: cep.funnel(*batch, per="key", **options)]
    for call in calls:
        with pytest.raises(ValueError, match=re.escape(message)):
            call(ts, lists, **options)
    if keys is None and all(len(rows) for rows in conditions) and max(gaps, default=0) < 2**32:
        assert arrow_batch(gaps, timestamps, conditions).tolist() == reference_matches(
            gaps, timestamps, conditions)


def check_matches(gaps, timestamps, conditions, gaps_in="rows_and_time", keys=None,
                  key_column=None, within=None, stamps=None):
    """match (all and first), count and funnel with `gaps_in` and `keys` against the reference
    and each other, and the same lists as masks; with keys, depths and the funnel of users too;
    do_arrow_batch alike where it applies; the keyed result against the unkeyed one filtered. vorn
    is given the keys as `key_column` when that is set (a producer's column holding `keys`), and
    the timestamps as `stamps` when that is set (a producer's column whose integer storage is
    `timestamps`). The pattern is CEP(gaps), or CEP.within(within) when that is set (integers or
    time spans whose values in the timestamps' unit are `gaps`). Returns the matches, or None for
    a batch refused as out of time order (with gaps in rows and time)."""
    def pattern(j):
        return vorn.CEP(gaps[:j]) if within is None else vorn.CEP.within(within[:j])

    n = len(gaps) + 1
    cep = pattern(n - 1)
    ts = u64(timestamps) if stamps is None else stamps
    lists = [u64(rows) for rows in conditions]
    options = {"gaps_in": gaps_in, "keys": keys if key_column is None else key_column}
    broken = first_time_break(timestamps, conditions) if gaps_in == "rows_and_time" else None
    if broken is not None:
        check_refused_out_of_order(cep, gaps, ts, timestamps, conditions, keys, options, broken)
        return None
    starts = starts_of(gaps_in, gaps, timestamps, conditions, keys, saturate=within is not None)

    full = cep.match(ts, lists, **options)
    assert full.dtype == np.uint64 and full.flags["C_CONTIGUOUS"]
    assert full.shape == (n, full.shape[1])
    assert full.tolist() == columns_of(starts, n)
    if (gaps_in == "rows_and_time" and keys is None and within is None
            and all(len(rows) for rows in conditions)):
        np.testing.assert_array_equal(full, arrow_batch(gaps, timestamps, conditions))
    assert cep.count(ts, lists, **options) == full.shape[1]

    firsts = cep.match(ts, lists, per_start="first", **options)
    assert firsts.shape == (n, sum(1 for t in starts if t))
    assert firsts.tolist() == columns_of(starts, n, first_only=True)

    funnel = cep.funnel(ts, lists, **options)
    assert funnel.dtype == np.int64 and funnel.tolist() == [
        sum(1 for t in starts_of(gaps_in, gaps[:j], timestamps, conditions[:j + 1], keys,
                                 saturate=within is not None) if t)
        for j in range(n)]
    assert funnel[0] == len(conditions[0]) and all(np.diff(funnel) <= 0)
    if len(set(conditions[0])) == len(conditions[0]):
        # Distinct start rows: the definitions through match itself.
        np.testing.assert_array_equal(firsts, first_of_each_start(full))
        for j in range(n):
            cut = pattern(j).match(ts, lists[:j + 1], **options)
            assert funnel[j] == len(set(cut[0].tolist()))

    if all(list(rows) == sorted(set(rows)) for rows in conditions):
        masks = [mask_of(rows, len(ts)) for rows in conditions]
        np.testing.assert_array_equal(cep.match(ts, masks, **options), full)
        assert cep.count(ts, masks, **options) == full.shape[1]
        assert cep.funnel(ts, masks, **options).tolist() == funnel.tolist()
        if keys is not None:
            by_rows, by_masks = cep.depths(ts, lists, **options), cep.depths(ts, masks, **options)
            assert [a.tolist() for a in by_rows] == [a.tolist() for a in by_masks]

    if keys is not None:
        unkeyed = cep.match(ts, lists, gaps_in=gaps_in)
        same = [all(keys[row] == keys[match[0]] for row in match) for match in unkeyed.T.tolist()]
        np.testing.assert_array_equal(full, unkeyed[:, np.array(same, dtype=bool)])
        first_rows, depths = reference_depths(gaps_in, gaps, timestamps, conditions, keys,
                                              saturate=within is not None)
        found_rows, found_depths = cep.depths(ts, lists, **options)
        assert found_rows.dtype == found_depths.dtype == np.int64
        assert (found_rows.tolist(), found_depths.tolist()) == (first_rows, depths)
        assert cep.funnel(ts, lists, per="key", **options).tolist() == [
            sum(1 for d in depths if d > j) for j in range(n)]
    return full


# ---- model of the merging t-digest ----

def compressed(pairs, compression, total):
    """One compression pass of the merging t-digest over (mean, weight) pairs in merge order,
    `total` their weight: each centroid absorbs the next pair while the arcsine scale function's
    limit allows. Returns the centroids as [mean, weight] lists."""
    s = max(compression, 10) / 6.283185307179586
    out, so_far, limit = [], 0.0, -1.0
    for mean, weight in pairs:
        nxt = so_far + weight
        if limit >= nxt:
            last = out[-1]
            last[1] = weight + last[1]
            last[0] = last[0] + (mean - last[0]) * weight / last[1]
        else:
            new = (math.sin((s * math.asin(2 * (so_far / total) - 1) + 1) / s) + 1) * 0.5 * total
            limit = total if limit >= new else new
            out.append([mean, weight])
        so_far = nxt
    return out


# ---- malformed bytes ----

def patched(fmt, offset, value):
    """A change for the tables of malformed bytes: `value` packed with `fmt` at `offset`."""
    def apply(data):
        data = bytearray(data)
        struct.pack_into(fmt, data, offset, value)
        return bytes(data)
    return apply


# ---- random matcher batches ----

GAP_CHOICES = [0, 0, 1, 2, 3, 5, 8, 13, 2**32 - 1]


@st.composite
def batches(draw):
    """Small batches: timestamps ascending, in any order or near 2^64; lists sorted or not."""
    rows = draw(st.integers(1, 14))
    kind = draw(st.sampled_from(["ascending", "unsorted", "near-max"]))
    small = st.integers(0, 40)
    timestamps = draw(st.lists(small, min_size=rows, max_size=rows))
    if kind == "near-max":
        timestamps = sorted(U64 - 1 - t for t in timestamps)
    elif kind == "ascending":
        timestamps.sort()
    gaps = draw(st.lists(st.sampled_from(GAP_CHOICES), max_size=3))
    conditions = []
    for _ in range(len(gaps) + 1):
        listed = draw(st.lists(st.integers(0, rows - 1), max_size=7))
        if draw(st.booleans()):
            listed.sort()
        conditions.append(listed)
    return gaps, timestamps, conditions
