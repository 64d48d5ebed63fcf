"""NTDigest: a bank of digests fed side by side, checked against lone TDigests."""

import json
import math
import re
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import vorn
from arrow_records import HandBuilt, export
from helpers import TESTS, assert_report, child_env, doubles, make_columns, run_limited

COMPRESSION = 25
BUFFER = 40  # smaller than most columns, so ingestion folds along the way
QS = [0.0, 0.001, 0.1, 0.25, 0.5, 0.75, 0.9, 0.999, 1.0]


def bank_quantiles(bank, count):
    return [[bank.quantile(i, q) for q in QS] for i in range(count)]


def lone_quantiles(column):
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    record = export(column)
    digest.add_arrow(record.array, record.schema)
    return [digest.quantile(q) for q in QS]


def same(a, b):
    """Exact equality of quantile tables; NaN (nothing to answer) equals NaN."""
    return np.array_equal(np.array(a, dtype=float), np.array(b, dtype=float), equal_nan=True)


def batch(bank, records):
    bank.batch_add_arrow([r.array for r in records], [r.schema for r in records])


def test_empty_bank():
    bank = vorn.NTDigest(0, 100, 500)
    bank.batch_add_arrow([], [])
    with pytest.raises(IndexError):
        bank.quantile(0, 0.5)


@pytest.mark.memory_limit
def test_a_bank_larger_than_the_memory_the_process_can_get_is_refused_before_it_is_built():
    # About 21 GiB of digests: less than some machines have, more than an 8 GiB address space.
    answer = run_limited("""
        try:
            vorn.NTDigest(3_000_000, 100, 500)
            print(json.dumps(None))
        except ValueError as error:
            print(json.dumps(str(error)))
    """, 8)
    assert answer is not None
    assert answer.startswith("a bank of 3000000 digests needs 2")
    assert "GiB of memory this process can still get" in answer
    assert answer.endswith(" (compression 100, buffer size 500)")


@pytest.mark.parametrize("size", [0, 1, 3, 10, 64])
def test_batch_equals_lone_digests(size):
    columns = make_columns(size, size)
    bank = vorn.NTDigest(size, COMPRESSION, BUFFER)
    records = [export(c) for c in columns]
    batch(bank, records)
    assert same(bank_quantiles(bank, size), [lone_quantiles(c) for c in columns])


def test_same_records_at_every_position():
    column = make_columns(7, 1, max_length=300)[0]
    record = export(column)
    bank = vorn.NTDigest(10, COMPRESSION, BUFFER)
    batch(bank, [record] * 10)
    assert same(bank_quantiles(bank, 10), [lone_quantiles(column)] * 10)


THREADED = """
import json
import sys
import vorn
from arrow_records import export
from helpers import make_columns
from test_bank import COMPRESSION, BUFFER, batch, bank_quantiles

size = int(sys.argv[1])
records = [export(c) for c in make_columns(size, size)]
bank = vorn.NTDigest(size, COMPRESSION, BUFFER)
batch(bank, records)
print(json.dumps(bank_quantiles(bank, size)))  # floats as repr, NaN included
"""


@pytest.mark.parametrize("size", [3, 10])  # 3 leaves a thread of 4 idle; 10 splits 3,3,2,2
def test_thread_count_does_not_change_results(size):
    expected = [lone_quantiles(c) for c in make_columns(size, size)]
    for threads in (1, 2, 4):
        done = subprocess.run([sys.executable, "-c", THREADED, str(size)], env=child_env(threads),
                              cwd=TESTS, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert same(json.loads(done.stdout.strip().splitlines()[-1]), expected), threads


@pytest.mark.parametrize("arrays, schemas, condition, message", [
    (3, 2, "arrowArrayPtrs.size() == arrowSchemaPtrs.size()",
     "arrowArrayPtrs and arrowSchemaPtrs must be the same size"),
    (1, 2, "arrowArrayPtrs.size() == arrowSchemaPtrs.size()",
     "arrowArrayPtrs and arrowSchemaPtrs must be the same size"),
    (2, 2, "arrowArrayPtrs.size() == tdigests_.size()",
     "arrowArrayPtrs and tdigests_ must be the same size"),
    (4, 4, "arrowArrayPtrs.size() == tdigests_.size()",
     "arrowArrayPtrs and tdigests_ must be the same size"),
])
def test_batch_sizes_are_checked(capfd, arrays, schemas, condition, message):
    record = export([1.0, 2.0, 3.0])
    bank = vorn.NTDigest(3, COMPRESSION, BUFFER)
    with pytest.raises(ValueError) as excinfo:
        bank.batch_add_arrow([record.array] * arrays, [record.schema] * schemas)
    assert_report(capfd, excinfo, condition, message)
    assert all(math.isnan(bank.quantile(i, 0.5)) for i in range(3))


BAD_RECORDS = {
    "length-0": (lambda: HandBuilt(data=b"", length=0),
                 ("arrowArray->length > 0", "Array length needs to be non-negative.")),
    "nulls": (lambda: export([1.0, None, 2.0], pa.float64()),
              ("arrowArray->null_count == 0", "vorn kernels cannot handle nulls yet.")),
    "array-released": (lambda: HandBuilt(data=doubles([1.0, 2.0]), array_released=True),
                       ("arrowArray->release != nullptr", "arrowArray was released.")),
    "schema-released": (lambda: HandBuilt(data=doubles([1.0, 2.0]), schema_released=True),
                        ("arrowSchema->release != nullptr", "arrowSchema was released.")),
    "boolean": (lambda: export([True, False, True], pa.bool_()), None),
}


@pytest.mark.parametrize("position", [2, 4])
@pytest.mark.parametrize("kind", sorted(BAD_RECORDS))
def test_refused_batch_changes_no_digest(capfd, kind, position):
    make_bad, report = BAD_RECORDS[kind]
    first = [export(c) for c in make_columns(100, 5, max_length=30)]
    good = [export(c) for c in make_columns(101, 5, max_length=30)]
    bad = list(good)
    bad[position] = make_bad()

    bank = vorn.NTDigest(5, 10, BUFFER)
    reference = vorn.NTDigest(5, 10, BUFFER)
    # Leave values pending in every buffer: a refused batch must neither add nor fold.
    batch(bank, first)
    batch(reference, first)
    capfd.readouterr()
    with pytest.raises(ValueError) as excinfo:
        batch(bank, bad)
    if report:
        assert_report(capfd, excinfo, *report)
    else:  # a refusal worded by vorn itself
        assert_report(capfd, excinfo)
    batch(bank, good)
    batch(reference, good)
    assert same(bank_quantiles(bank, 5), bank_quantiles(reference, 5))

    # The comparison above can see a premature fold: folding the first batch early changes answers.
    folded = vorn.NTDigest(5, 10, BUFFER)
    batch(folded, first)
    bank_quantiles(folded, 5)
    batch(folded, good)
    assert not same(bank_quantiles(folded, 5), bank_quantiles(reference, 5))


@pytest.mark.parametrize("index", [3, 7, 2**32 - 1, 2**32, -1, -(2**40)])
def test_digest_index_out_of_range(index):
    column = make_columns(5, 1, max_length=30)[0]
    record = export(column)
    bank = vorn.NTDigest(3, COMPRESSION, BUFFER)
    reference = vorn.NTDigest(3, COMPRESSION, BUFFER)
    for target in (bank, reference):
        target.add_arrow(1, record.array, record.schema)
    for call in (lambda: bank.add_arrow(index, record.array, record.schema),
                 lambda: bank.quantile(index, 0.5)):
        with pytest.raises(IndexError) as excinfo:
            call()
        words = str(excinfo.value).split()
        assert str(index) in words and "3" in words, excinfo.value
    for target in (bank, reference):
        target.add_arrow(1, record.array, record.schema)
    assert same(bank_quantiles(bank, 3), bank_quantiles(reference, 3))
    assert not math.isnan(bank.quantile(1, 0.5))


def test_impossible_bank_fails_with_an_exception():
    with pytest.raises(ValueError):
        vorn.NTDigest(-1, 100, 500)


# The size of a bank too large for the machine can go past 2**64 bytes; it must still be stated
# as a number larger than the memory (not as the result of an overflowing conversion).
@pytest.mark.parametrize("num_digests, compression, buffer_size", [
    (-1, 100, 4294967295),
    (2**31 - 1, 4294967295, 0),
    (-2**31, 10, 10),
])
def test_refused_bank_states_a_need_beyond_the_memory(num_digests, compression, buffer_size):
    with pytest.raises(ValueError) as refused:
        vorn.NTDigest(num_digests, compression, buffer_size)
    need, memory = re.search(r"needs (\d+\.\d) GiB, more than the (\d+\.\d) GiB",
                             str(refused.value)).groups()
    assert float(need) > float(memory), str(refused.value)


def test_digest_count_beyond_int32_is_refused():
    with pytest.raises(TypeError):
        vorn.NTDigest(2147483648, 100, 500)


def test_quantile_without_an_answer_is_nan(capfd):
    record = export([1.0, 2.0, 3.0])
    bank = vorn.NTDigest(2, COMPRESSION, BUFFER)
    bank.add_arrow(0, record.array, record.schema)
    for q in (-0.1, 1.5, -math.inf, math.inf, math.nextafter(1.0, 2.0), math.nextafter(0.0, -1.0)):
        result = bank.quantile(0, q)
        assert isinstance(result, float) and math.isnan(result), q
    for q in QS:
        assert math.isnan(bank.quantile(1, q)), q
    assert bank.quantile(0, 0.5) == 2.0
    with pytest.raises(ValueError) as excinfo:
        bank.quantile(0, math.nan)
    assert_report(capfd, excinfo, "ci< td.size()", "tdigest fail")


def test_add_arrow_twice_adds_twice():
    column = pa.array(np.random.default_rng(3).standard_normal(70))
    record = export(column)
    bank = vorn.NTDigest(2, COMPRESSION, BUFFER)
    bank.add_arrow(0, record.array, record.schema)
    bank.add_arrow(0, record.array, record.schema)
    assert same([bank.quantile(0, q) for q in QS],
                lone_quantiles(pa.concat_arrays([column, column])))
    assert all(math.isnan(bank.quantile(1, q)) for q in QS)
