"""TDigest.update, NTDigest.update and NTDigest.update_many: columns straight from NumPy, pyarrow,
polars, pandas, DuckDB, nanoarrow and plain sequences, each compared bit for bit with add() of
the values kept; and a producer that fails, whose own exception every method taking columns
(the matcher's too) raises as it is."""

import gc
import json
import subprocess
import sys
import threading
import weakref
import zlib

import duckdb
import nanoarrow as na
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import vorn
from helpers import Q_GRID, TESTS, bank_state, child_env, digest_state, fed, kept, quantile_bits

COMPRESSION = 25
BUFFER = 40  # far below the column length, so a column folds many times along the way
LENGTH = 300
FIRST = 0.5  # pending in every digest before the column, so the column continues a buffer

# ---- the columns: every element type, in every shape Arrow allows ----

NUMERIC = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16",
           "float32", "float64"]
# Taken as their integer storage, in their own unit; drawn within ranges every producer can hold.
TEMPORAL = {
    "timestamp[us]": (pa.timestamp("us"), pa.int64(), 10**15),
    "timestamp[ns, tz=UTC]": (pa.timestamp("ns", tz="UTC"), pa.int64(), 10**18),
    "date32": (pa.date32(), pa.int32(), 2_000_000),
    "time64[ns]": (pa.time64("ns"), pa.int64(), 86_400 * 10**9 - 1),
    "duration[ms]": (pa.duration("ms"), pa.int64(), 10**12),
}
SHAPES = ["plain", "nulls", "offset", "chunks", "empty"]
FLOATS = {"float16", "float32", "float64"}


def arrow_types(type_name):
    """(the column's type, its storage type, the largest magnitude to draw or None)."""
    if type_name in TEMPORAL:
        return TEMPORAL[type_name]
    arrow_type = getattr(pa, type_name)()
    return arrow_type, arrow_type, None


def column_data(type_name, shape):
    """(data, start, stop): a pyarrow ChunkedArray of the type in the shape, and the part of it
    that the producer is to hand over (a slice, so an offset, in the "offset" and "chunks"
    shapes). Integers cover their whole range, floats carry NaN and infinities."""
    rng = np.random.default_rng(zlib.crc32(f"{type_name} {shape}".encode()))
    arrow_type, storage, largest = arrow_types(type_name)
    dtype = storage.to_pandas_dtype()
    if type_name in FLOATS:
        values = (rng.standard_normal(LENGTH) * 1000).astype(dtype)
        values[rng.random(LENGTH) < 0.05] = rng.choice([np.nan, np.inf, -np.inf])
    else:
        info = np.iinfo(dtype)
        low, high = (info.min, info.max) if largest is None else (0, largest)
        values = rng.integers(low, high, LENGTH, dtype=dtype, endpoint=True)
        values[:2] = [low, high]
    mask = rng.random(LENGTH) < 0.1 if shape != "plain" else None
    array = pa.array(values, type=storage, mask=mask).cast(arrow_type)
    if shape == "empty":
        return pa.chunked_array([array[:0]]), 0, 0
    if shape == "chunks":  # empty chunks among them; the slice starts and ends inside chunks
        chunks = [array[:100], array[:0], array[100:101], array[101:], array[:0]]
        return pa.chunked_array(chunks), 50, 250
    if shape == "offset":
        return pa.chunked_array([array]), 17, 267
    return pa.chunked_array([array]), 0, LENGTH


def expected_values(type_name, data, start, stop):
    storage = arrow_types(type_name)[1]
    return kept(data.slice(start, stop - start).cast(storage).to_pylist())


def whole(data):
    return data.combine_chunks()


def to_numpy(data):
    """Nulls become NaN (floats) or NaT (timestamps, durations), which update skips too."""
    return whole(data).to_numpy(zero_copy_only=False)


NULLABLE = {"int8": "Int8", "int16": "Int16", "int32": "Int32", "int64": "Int64",
            "uint8": "UInt8", "uint16": "UInt16", "uint32": "UInt32", "uint64": "UInt64",
            "float32": "Float32", "float64": "Float64"}
NULLABLE_BY_TYPE = {getattr(pa, name)(): dtype for name, dtype in NULLABLE.items()}


def numpy_holds(type_name, shape):
    """NumPy has no nulls but NaN and NaT, and pyarrow turns dates and times into objects."""
    return (type_name in NUMERIC and (shape in ("plain", "empty") or type_name in FLOATS)) or \
        type_name.startswith(("timestamp", "duration"))


# name -> (make(data, start, stop), holds(type_name, shape)); each producer slices natively.
PRODUCERS = {
    "numpy": (lambda d, a, b: to_numpy(d)[a:b], numpy_holds),
    "list": (lambda d, a, b: whole(d).to_pylist()[a:b],
             lambda t, s: t in NUMERIC and s in ("plain", "empty")),
    "pyarrow Array": (lambda d, a, b: whole(d).slice(a, b - a), lambda t, s: True),
    "pyarrow ChunkedArray": (lambda d, a, b: d.slice(a, b - a), lambda t, s: True),
    "polars Series": (lambda d, a, b: pl.from_arrow(d)[a:b], lambda t, s: True),
    "pandas Series (NumPy)": (lambda d, a, b: pd.Series(to_numpy(d)).iloc[a:b], numpy_holds),
    "pandas Series (nullable)": (
        lambda d, a, b: pd.Series(whole(d).to_pylist(), dtype=NULLABLE_BY_TYPE[d.type]).iloc[a:b],
        lambda t, s: t in NULLABLE),
    "pandas Series (Arrow)": (
        lambda d, a, b: pd.Series(pd.arrays.ArrowExtensionArray(d)).iloc[a:b],
        lambda t, s: True),
    # DuckDB has no float16, and reads durations as intervals.
    "DuckDB result": (
        lambda d, a, b: duckdb.from_arrow(pa.table({"v": d})).limit(b - a, offset=a),
        lambda t, s: t not in ("float16", "duration[ms]")),
    "nanoarrow array": (lambda d, a, b: na.c_array(whole(d).slice(a, b - a)), lambda t, s: True),
    "nanoarrow stream": (lambda d, a, b: na.c_array_stream(d.slice(a, b - a)), lambda t, s: True),
}

CASES = [(producer, type_name, shape)
         for producer, (_, holds) in PRODUCERS.items()
         for type_name in NUMERIC + list(TEMPORAL)
         for shape in SHAPES if holds(type_name, shape)]


def reference(values):
    return fed([FIRST] + values, COMPRESSION, BUFFER)


@pytest.mark.parametrize("producer, type_name, shape", CASES)
def test_update_equals_add_of_the_kept_values(capfd, producer, type_name, shape):
    data, start, stop = column_data(type_name, shape)
    values = expected_values(type_name, data, start, stop)
    assert values or shape == "empty"
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    digest.add(FIRST)
    assert digest.update(PRODUCERS[producer][0](data, start, stop)) is None
    assert digest_state(digest) == digest_state(reference(values))
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("make", [
    lambda v: v[::3],  # strided
    lambda v: v[::-1],  # reversed: a negative stride
    lambda v: v.astype(v.dtype.newbyteorder(">")),  # not in the machine's byte order
    lambda v: np.broadcast_to(v[7], 500),  # a stride of zero
    lambda v: np.asfortranarray(np.stack([v, -v], axis=1))[:, 1],  # a column of a matrix
    lambda v: tuple(v.tolist()),
    lambda v: pa.array(v).to_numpy(),  # read-only, over Arrow memory
], ids=["strided", "reversed", "big-endian", "zero stride", "matrix column", "tuple",
        "read-only"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16, np.int16, np.uint64])
def test_update_reads_numpy_arrays_in_place(dtype, make):
    rng = np.random.default_rng(5)
    values = (rng.standard_normal(LENGTH) * 100).astype(dtype)
    column = make(values)
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    digest.add(FIRST)
    digest.update(column)
    assert digest_state(digest) == digest_state(reference(kept(np.asarray(column).tolist())))


def test_numpy_datetimes_skip_nat():
    stamps = np.array(["2026-01-01T00:00:00", "NaT", "1969-12-31T23:59:59", "NaT"],
                      dtype="datetime64[s]")
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    digest.update(stamps)
    assert digest_state(digest) == digest_state(fed([1767225600.0, -1.0], COMPRESSION, BUFFER))


def test_pandas_float_column_with_nan_is_taken():
    """NaN in a plain pandas float column becomes a null on its way through Arrow."""
    series = pd.Series([1.5, np.nan, -2.0, np.nan, 4.0])
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    digest.update(series)
    digest.update(pa.array(series))  # pyarrow's own conversion: NaN as null
    assert digest_state(digest) == digest_state(fed([1.5, -2.0, 4.0] * 2, COMPRESSION, BUFFER))


def test_null_typed_and_all_null_columns_add_nothing():
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    digest.add(FIRST)
    for column in (pa.array([None, None]), pa.array([None, None], pa.float64()),
                   pl.Series([None, None], dtype=pl.Int32),
                   pa.chunked_array([], pa.float64())):
        digest.update(column)
    assert digest_state(digest) == digest_state(reference([]))


def test_lists_skip_none():
    """None in a list is a null, skipped as in every other column; the numbers around it are
    read as they are (ints of any size, NumPy scalars, NaN skipped)."""
    values = [1.5, None, -2, np.float32(0.25), None, 2**70, float("nan"), 7]
    numbers = [1.5, -2.0, 0.25, float(2**70), 7.0]
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    digest.add(FIRST)
    digest.update(values)
    digest.update([None, None])
    assert digest_state(digest) == digest_state(reference(numbers))
    bank, twin = vorn.NTDigest(2, COMPRESSION, BUFFER), vorn.NTDigest(2, COMPRESSION, BUFFER)
    bank.update(1, values)
    bank.update_many([[None], values])
    twin.update(1, numbers)
    twin.update_many([[], numbers])
    assert bank_state(bank, 2) == bank_state(twin, 2)
    assert bank.digest(1).count == 2 * len(numbers)


def test_one_column_tables_are_the_column():
    values = np.random.default_rng(9).standard_normal(LENGTH)
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    digest.add(FIRST)
    for column in (pa.table({"x": values}), pl.DataFrame({"x": values}),
                   pd.DataFrame({"x": values}), duckdb.sql("SELECT 7.5::DOUBLE AS x")):
        digest.update(column)
    assert digest_state(digest) == digest_state(reference(list(values) * 3 + [7.5]))


# ---- refusals: a clear exception, nothing printed, the digest as it was ----

REFUSED = {
    "bool": (lambda: pa.array([True, False]), TypeError,
             "values: expected a numeric column, got an Arrow column of type bool"),
    "numpy bool": (lambda: np.array([True, False]), TypeError,
                   "values: expected a numeric column, got a NumPy array of dtype bool"),
    "dictionary": (lambda: pa.array(["a", "b", "a"]).dictionary_encode(), TypeError,
                   "values: expected a numeric column, got an Arrow column of type "
                   "dictionary<values=string, indices=int32>"),
    "polars categorical": (lambda: pl.Series(["a", "b"], dtype=pl.Categorical), TypeError,
                           "got an Arrow column of type dictionary<values=string_view, "
                           "indices=uint32>"),
    "pandas categorical": (lambda: pd.Series([1.0, 2.0], dtype="category"), TypeError,
                           "got an Arrow column of type dictionary<values=float64"),
    "string": (lambda: pa.array(["1.5"]), TypeError, "got an Arrow column of type string"),
    "polars string": (lambda: pl.Series(["1.5"]), TypeError,
                      "got an Arrow column of type string_view"),
    "decimal": (lambda: pa.array([1], pa.decimal128(5, 2)), TypeError,
                "got an Arrow column of type decimal128(5, 2)"),
    "decimal256": (lambda: pa.array([1], pa.decimal256(40, 3)), TypeError,
                   "got an Arrow column of type decimal256(40, 3)"),
    "DuckDB decimal": (lambda: duckdb.sql("SELECT 1.5::DECIMAL(5,2) AS d"), TypeError,
                       "got an Arrow column of type decimal128(5, 2)"),
    "DuckDB interval": (lambda: duckdb.sql("SELECT INTERVAL 3 DAY AS i"), TypeError,
                        "got an Arrow column of type month_day_nano_interval"),
    "list": (lambda: pa.array([[1.0, 2.0]]), TypeError, "got an Arrow column of type list"),
    "nested struct": (lambda: pa.array([{"a": {"b": 1.0}}]), TypeError,
                      "values: expected a numeric column, got an Arrow column of type struct"),
    "two columns": (lambda: pa.table({"a": [1.0], "b": [2.0]}), TypeError,
                    "values: expected one column, got a table of 2 columns"),
    "DuckDB two columns": (lambda: duckdb.sql("SELECT 1.0 AS a, 2.0 AS b"), TypeError,
                           "values: expected one column, got a table of 2 columns"),
    "2-D": (lambda: np.zeros((2, 3)), TypeError,
            "values: expected a one-dimensional column, got a NumPy array of 2 dimensions"),
    "list of lists": (lambda: [[1.0, 2.0], [3.0, 4.0]], TypeError,
                      "values: expected a one-dimensional column, got a list of 2 dimensions"),
    "ragged": (lambda: [[1.0], [2.0, 3.0]], TypeError,
               "values: expected a one-dimensional column, got a list that NumPy cannot make "
               "an array of"),
    "scalar": (lambda: 3.5, TypeError, "values: expected a one-dimensional column, got a float"),
    "numpy scalar": (lambda: np.float64(3.5), TypeError, "got a numpy.float64"),
    "None": (lambda: None, TypeError, "got a NoneType"),
    "generator": (lambda: (v for v in [1.0, 2.0]), TypeError, "got a generator"),
    "str": (lambda: "1.5", TypeError, "values: expected a numeric column, got a str"),
    "bytes": (lambda: b"\x00" * 8, TypeError, "values: expected a numeric column, got a bytes"),
    "list of a string and None": (lambda: [1.0, "a", None], TypeError,
                                  "values: expected numbers or None, got a str at row 1"),
    "list of a bool and None": (lambda: [1.0, None, True], TypeError,
                                "values: expected numbers or None, got a bool at row 2"),
    "complex": (lambda: np.array([1 + 2j]), TypeError, "got a NumPy array of dtype complex128"),
    "masked": (lambda: np.ma.array([1.0, 2.0], mask=[False, True]), TypeError,
               "values: masked arrays are not supported"),
}


def pending_digest():
    """A digest with folded and pending values: a refusal must neither add nor fold."""
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    digest.update(np.arange(50.0))
    return digest


@pytest.mark.parametrize("kind", sorted(REFUSED))
def test_refused_columns_leave_the_digest_unchanged(capfd, kind):
    make, error, message = REFUSED[kind]
    digest, untouched = pending_digest(), pending_digest()
    with pytest.raises(error) as excinfo:
        digest.update(make())
    assert message in str(excinfo.value)
    assert capfd.readouterr() == ("", "")
    for d in (digest, untouched):
        d.update(np.arange(100.0, 130.0))
    assert digest_state(digest) == digest_state(untouched)


def test_refused_column_of_the_bank_leaves_every_digest_unchanged(capfd):
    bank, untouched = vorn.NTDigest(3, COMPRESSION, BUFFER), vorn.NTDigest(3, COMPRESSION, BUFFER)
    for b in (bank, untouched):
        b.update_many([np.arange(50.0) * (i + 1) for i in range(3)])
    for call, error, message in [
        (lambda: bank.update(1, pa.array(["x"])), TypeError,
         "values: expected a numeric column, got an Arrow column of type string"),
        (lambda: bank.update(3, [1.0]), IndexError,
         "index 3 is out of range for a bank of 3 digests"),
        (lambda: bank.update(-1, [1.0]), IndexError,
         "index -1 is out of range for a bank of 3 digests"),
        (lambda: bank.update_many([[1.0], [2.0]]), ValueError,
         "columns: expected 3 columns, one per digest of the bank, got 2"),
        (lambda: bank.update_many([[1.0]] * 4), ValueError,
         "columns: expected 3 columns, one per digest of the bank, got 4"),
        (lambda: bank.update_many(pa.table({"a": [1.0], "b": [2.0]})), ValueError,
         "columns: expected 3 columns, one per digest of the bank, got 2"),
        (lambda: bank.update_many([[1.0], [2.0], [True]]), TypeError,
         "columns[2]: expected a numeric column, got a list of dtype bool"),
        (lambda: bank.update_many(pa.table({"a": [1.0], "b": ["x"], "c": [2]})), TypeError,
         'columns["b"]: expected a numeric column, got an Arrow column of type string'),
        (lambda: bank.update_many(pl.DataFrame({"a": [1.0], "b": [True], "c": [2]})), TypeError,
         'columns["b"]: expected a numeric column, got an Arrow column of type bool'),
        (lambda: bank.update_many(pa.array([1.0, 2.0, 3.0])), TypeError,
         "columns: expected a table (a struct of columns) or a sequence of columns, got an "
         "Arrow column of type float64"),
        (lambda: bank.update_many(np.zeros((3, 3))), TypeError,
         "columns: expected a table or a sequence of columns, got a NumPy array"),
        (lambda: bank.update_many({"a": [1.0], "b": [2.0], "c": [3.0]}), TypeError,
         "columns: expected a table or a sequence of columns, got a dict"),
        (lambda: bank.update_many("abc"), TypeError,
         "columns: expected a table or a sequence of columns, got a str"),
        (lambda: bank.update_many(3.5), TypeError,
         "columns: expected a table or a sequence of columns, got a float"),
    ]:
        with pytest.raises(error) as excinfo:
            call()
        assert message in str(excinfo.value)
        assert capfd.readouterr() == ("", "")
    for b in (bank, untouched):
        b.update_many([np.arange(100.0, 130.0)] * 3)
    assert bank_state(bank, 3) == bank_state(untouched, 3)


# ---- a producer that fails: its own exception, every object as it was ----

class ProducerError(RuntimeError):
    """An error of the producer's own code."""


def failing_reader(raised, columns):
    """A pyarrow RecordBatchReader over a generator that yields one batch of `columns` (name to
    Arrow type), then raises `raised`: Python code behind Arrow's C stream, which turns what it
    raises into the text of an Arrow error."""
    schema = pa.schema(list(columns.items()))

    def batches():
        yield pa.record_batch([pa.array([0, 1, 2]).cast(kind) for kind in columns.values()],
                              schema=schema)
        raise raised

    return pa.RecordBatchReader.from_batches(schema, batches())


def fed_stream():
    stream = vorn.CEP([2]).stream(keys=True)
    rows = np.arange(3, dtype=np.uint64)
    stream.feed(rows, [rows, rows], keys=[1, 1, 2])
    return stream


U64 = {"x": pa.uint64()}
ROWS = np.arange(3, dtype=np.uint64)
# Per method: the call given a failing producer's reader, and what it must leave as it was.
TAKERS = {
    "TDigest.update": lambda: (pending_digest(), lambda d, r: d.update(r),
                               {"x": pa.float64()}, lambda d: d.to_bytes()),
    "NTDigest.update_many": lambda: (fed_bank([np.arange(5.0)] * 2),
                                     lambda b, r: b.update_many(r),
                                     {"a": pa.float64(), "b": pa.int32()},
                                     lambda b: b.__getstate__()),
    "CEP.match timestamps": lambda: (vorn.CEP([2]), lambda c, r: c.match(r, [ROWS, ROWS]), U64,
                                     repr),
    "CEP.match conditions": lambda: (vorn.CEP([2]), lambda c, r: c.match(ROWS, [ROWS, r]), U64,
                                     repr),
    "CEP.count keys": lambda: (vorn.CEP([2]), lambda c, r: c.count(ROWS, [ROWS, ROWS], keys=r),
                               {"x": pa.int64()}, repr),
    "CEP.Stream.feed keys": lambda: (fed_stream(),
                                     lambda s, r: s.feed(ROWS, [ROWS, ROWS], keys=r),
                                     {"x": pa.string()}, lambda s: s.to_bytes()),
}


def fed_bank(columns):
    bank = vorn.NTDigest(len(columns), COMPRESSION, BUFFER)
    bank.update_many(columns)
    return bank


@pytest.mark.parametrize("raised", [ProducerError("the source went away"), KeyboardInterrupt()],
                         ids=["own error", "Ctrl-C"])
@pytest.mark.parametrize("taker", sorted(TAKERS))
def test_a_failing_producer_raises_its_own_exception(taker, raised):
    target, call, columns, state = TAKERS[taker]()
    before = state(target)
    with pytest.raises(type(raised)) as excinfo:
        call(target, failing_reader(raised, columns))
    assert excinfo.value is raised
    assert state(target) == before


# ---- the bank ----

# One column from NumPy values and the same values as a pyarrow array with nulls, per producer.
MIXED = [
    lambda values, arrow: arrow,
    lambda values, arrow: pa.chunked_array([arrow[:40], arrow[:0], arrow[40:]]).slice(3),
    lambda values, arrow: pl.from_arrow(arrow)[5:],
    lambda values, arrow: values[::2],
    lambda values, arrow: values.astype(np.float32).tolist(),
    lambda values, arrow: pd.Series(values),
    lambda values, arrow: na.c_array(arrow[1:]),
    lambda values, arrow: duckdb.from_arrow(pa.table({"v": arrow})),
]


def mixed_columns(seed, count):
    """Columns of every producer and shape, of lengths around the buffer and far beyond it."""
    rng = np.random.default_rng(seed)
    columns = []
    for i in range(count):
        values = rng.standard_normal(int(rng.integers(0, 2000))) * (i + 1)
        arrow = pa.array(values, mask=rng.random(len(values)) < 0.1)
        columns.append(MIXED[i % len(MIXED)](values, arrow))
    return columns


def serial_state(columns):
    """The state each column gives to a digest of its own, through TDigest.update."""
    states = []
    for column in columns:
        digest = vorn.TDigest(COMPRESSION, BUFFER)
        digest.update(column)
        states.append(quantile_bits(digest.quantile, Q_GRID))
    return states


THREADED = """
import json
import sys
import vorn
from helpers import bank_state
from test_update import BUFFER, COMPRESSION, mixed_columns

size = int(sys.argv[1])
bank = vorn.NTDigest(size, COMPRESSION, BUFFER)
bank.update_many(mixed_columns(size, size))
print(json.dumps(bank_state(bank, size)))
"""


@pytest.mark.parametrize("size", [3, 10])  # 3 leaves a thread of 4 idle; 10 splits 3,3,2,2
def test_update_many_equals_serial_updates_whatever_the_team(size):
    expected = serial_state(mixed_columns(size, size))
    for threads in (1, 2, 4):
        done = subprocess.run([sys.executable, "-c", THREADED, str(size)], env=child_env(threads),
                              cwd=TESTS, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout.strip().splitlines()[-1]) == expected, threads


def sample_table():
    """Three columns of other types, in uneven chunks, with nulls, NaN and an empty chunk."""
    rng = np.random.default_rng(21)
    n = 1500
    floats = pa.array(rng.standard_normal(n), mask=rng.random(n) < 0.1)
    ints = pa.array(rng.integers(-10**6, 10**6, n), pa.int32())
    stamps = pa.array(rng.integers(0, 10**15, n), pa.int64()).cast(pa.timestamp("us"))
    table = pa.table({"f": floats, "i": ints, "t": stamps})
    return pa.Table.from_batches(table.slice(0, 700).to_batches() + table.slice(700, 0)
                                 .to_batches() + table.slice(700).to_batches())


TABLES = {
    "pyarrow Table": lambda t: t,
    "pyarrow RecordBatch, sliced": lambda t: t.combine_chunks().to_batches()[0].slice(11, 1200),
    "pyarrow RecordBatchReader": lambda t: pa.RecordBatchReader.from_batches(t.schema,
                                                                             t.to_batches()),
    "polars DataFrame, sliced": lambda t: pl.from_arrow(t)[11:1211],
    "pandas DataFrame (Arrow)": lambda t: t.to_pandas(types_mapper=pd.ArrowDtype),
    # However a frame is indexed, its index is never read as a column.
    "pandas DataFrame, indexed by strings": lambda t: t.to_pandas(types_mapper=pd.ArrowDtype)
    .set_axis([f"row{i}" for i in range(t.num_rows)]),
    "pandas DataFrame, a column made its index": lambda t: t.append_column(
        "user", pa.array(np.arange(t.num_rows) % 7)).to_pandas(types_mapper=pd.ArrowDtype)
    .set_index("user"),
    "pandas DataFrame, MultiIndex": lambda t: t.to_pandas(types_mapper=pd.ArrowDtype).set_index(
        pd.MultiIndex.from_arrays([np.arange(t.num_rows) % 3, np.arange(t.num_rows)])),
    "DuckDB relation": lambda t: duckdb.from_arrow(t).limit(1200, offset=11),
    "nanoarrow stream": lambda t: na.c_array_stream(t),
    "list of columns": lambda t: [t.column(i) for i in range(3)],
}


@pytest.mark.parametrize("kind", sorted(TABLES))
def test_update_many_takes_tables_column_by_column(capfd, kind):
    table = sample_table()
    given = TABLES[kind](table)
    sliced = "sliced" in kind or kind == "DuckDB relation"
    part = table.slice(11, 1200) if sliced else table
    bank = vorn.NTDigest(3, COMPRESSION, BUFFER)
    bank.update_many(given)
    expected = []
    for i in range(3):
        digest = fed(kept(part.column(i).cast(pa.float64() if i == 0 else pa.int64())
                          .to_pylist()), COMPRESSION, BUFFER)
        expected.append(quantile_bits(digest.quantile, Q_GRID))
    assert bank_state(bank, 3) == expected
    assert capfd.readouterr() == ("", "")


def test_bank_update_feeds_one_digest():
    columns = mixed_columns(4, 3)
    bank = vorn.NTDigest(3, COMPRESSION, BUFFER)
    bank.update(index=1, values=columns[1])
    bank.update(np.int64(2), columns[2])
    expected = serial_state(columns)
    assert bank_state(bank, 3) == [serial_state([[]])[0], expected[1], expected[2]]


def test_empty_bank_takes_no_columns():
    bank = vorn.NTDigest(0, COMPRESSION, BUFFER)
    bank.update_many([])
    bank.update_many(pa.table({}))
    with pytest.raises(IndexError):
        bank.update(0, [1.0])


# ---- lifetimes ----

class Handoff:
    """A producer that owns its column alone and gives it away when exported: afterwards nothing
    but what the consumer keeps holds the memory."""

    def __init__(self, column, exported=None):
        self.column = column
        self.exported = exported

    def __arrow_c_stream__(self, requested_schema=None):
        capsule = self.column.__arrow_c_stream__(requested_schema)
        if self.exported is None:
            self.column = None
        else:
            self.exported.set()
        return capsule


def fresh_column(seed, n):
    """A ChunkedArray that alone owns its memory, and the same values in a NumPy array."""
    values = np.random.default_rng(seed).standard_normal(n)
    column = pa.chunked_array([pa.array(values[: n // 2].copy()), pa.array(values[n // 2:].copy())])
    return column, values


def test_a_producer_that_drops_its_column_while_exporting():
    column, values = fresh_column(23, 200_000)
    watch = weakref.ref(column)
    producer = Handoff(column)
    del column
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    digest.update(producer)
    gc.collect()
    assert watch() is None, "the test kept the column alive itself"
    alone = vorn.TDigest(COMPRESSION, BUFFER)
    alone.update(values)
    assert digest_state(digest) == digest_state(alone)


def test_source_deleted_by_another_thread_while_update_runs():
    column, values = fresh_column(29, 4_000_000)
    watch = weakref.ref(column)
    exported = threading.Event()
    producer = Handoff(column, exported)
    del column
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    worker = threading.Thread(target=digest.update, args=(producer,))
    worker.start()
    assert exported.wait(timeout=60)
    producer.column = None  # the last reference outside the call
    gc.collect()
    assert watch() is None
    litter = np.full(4_000_000, 1e300)  # would land in the memory, were it freed
    worker.join(timeout=120)
    assert not worker.is_alive()
    del litter
    alone = vorn.TDigest(COMPRESSION, BUFFER)
    alone.update(values)
    assert digest_state(digest) == digest_state(alone)


class Inspecting:
    """A producer that reads the digest it is about to feed while it exports its column."""

    def __init__(self, digest, column):
        self.digest, self.column, self.seen = digest, column, None

    def __arrow_c_stream__(self, requested_schema=None):
        self.seen = repr(self.digest)
        return self.column.__arrow_c_stream__(requested_schema)


def test_a_producer_may_use_the_digest_it_feeds():
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    digest.add(FIRST)
    producer = Inspecting(digest, pa.chunked_array([[1.0, 2.0]]))
    # On a thread of its own: were the digest locked during the export, the call would hang.
    worker = threading.Thread(target=digest.update, args=(producer,), daemon=True)
    worker.start()
    worker.join(timeout=60)
    assert not worker.is_alive(), "update waits for itself"
    assert producer.seen == "TDigest(compression=25, buffer_size=40, count=1, min=0.5, max=0.5)"
    assert digest_state(digest) == digest_state(reference([1.0, 2.0]))


# ---- signatures and keywords ----

@pytest.mark.parametrize("method, signature", [
    (vorn.TDigest.update,
     "update(self: vorn.TDigest, values: object, weights: object = None) -> None\n\n"),
    (vorn.NTDigest.update,
     "update(self: vorn.NTDigest, index: int, values: object, weights: object = None) -> None\n\n"),
    (vorn.NTDigest.update_many,
     "update_many(self: vorn.NTDigest, columns: object, weights: object = None) -> None\n\n"),
])
def test_new_methods_are_documented(method, signature):
    assert method.__doc__.startswith(signature)
    assert len(method.__doc__) > len(signature) + 200


def test_keywords():
    digest = vorn.TDigest(COMPRESSION, BUFFER)
    digest.update(values=[1.0, 2.0])
    bank = vorn.NTDigest(2, COMPRESSION, BUFFER)
    bank.update(index=0, values=[1.0, 2.0])
    bank.update_many(columns=[[3.0], [4.0]])
    assert repr(digest).endswith("count=2, min=1.0, max=2.0)")
    assert [bank.quantile(i, 1.0) for i in range(2)] == [3.0, 4.0]


# ---- one column on two threads ----

ONE_COLUMN = """
import json
import sys
import numpy as np
import pyarrow as pa
import vorn

rng = np.random.default_rng(41)
values = rng.standard_normal(150_000)
values[rng.random(len(values)) < 0.01] = np.nan
column = pa.chunked_array([values[:70_000], values[70_000:70_000], values[70_000:]])
weights = np.where(np.arange(len(values)) // 5000 % 2 == 0, 1.0, rng.random(len(values)) * 4)
states = []
for buffer_size in (64, 500, 16384, 20000):
    for weighted in (False, True):
        w = weights if weighted else None
        digest = vorn.TDigest(100, buffer_size)
        digest.update(values[:buffer_size])  # a full buffer pending: the column folds it first
        digest.update(column, w)
        bank = vorn.NTDigest(3, 100, buffer_size)
        bank.update(1, column, w)
        one = vorn.NTDigest(1, 100, buffer_size)
        one.update_many([column], weights=None if w is None else [w])
        # Three columns, one of them short: fewer columns than a team of 4.
        three = vorn.NTDigest(3, 100, buffer_size)
        three.update_many([column, values[:1000], column],
                          weights=None if w is None else [w, weights[:1000], w])
        states.append([digest.to_bytes().hex(), bank.digest(1).to_bytes().hex(),
                       one.digest(0).to_bytes().hex(), three.digest(0).to_bytes().hex(),
                       three.digest(2).to_bytes().hex()])
print(json.dumps(states))
"""


def test_one_column_on_any_team_leaves_what_one_thread_leaves():
    runs = []
    for threads in (1, 2, 4):
        done = subprocess.run([sys.executable, "-c", ONE_COLUMN], env=child_env(threads),
                              cwd=TESTS, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        runs.append(json.loads(done.stdout))
    assert runs[1] == runs[0] and runs[2] == runs[0]
    for states in runs[0]:
        assert states[0] != states[1]  # the first digest had a buffer before the column
        assert states[1] == states[2] == states[3] == states[4]
