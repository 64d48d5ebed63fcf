"""Approximate quantiles on Spark with vorn digests. ::

    import vorn.spark

    vorn.spark.quantiles(df, "latency", [0.5, 0.99])             # list of floats, as approxQuantile
    vorn.spark.quantiles(df, ["latency", "size"], [0.5, 0.99])   # DataFrame indexed by q
    vorn.spark.groupby_quantiles(df, "endpoint", "latency", qs)  # Spark DataFrame, a row per key
    vorn.spark.digest(df, "latency")                             # the merged TDigest itself

Every partition becomes one digest in its task (`mapInArrow`: a `TDigest` fed with `update` of
each Arrow record batch of the column; for several columns an `NTDigest` fed with
`update_many` of each batch; for a groupby, the partition is sorted by key once and feeds one
digest per key), which travels as bytes. The driver collects the partitions' digests and merges
them at once (`quantiles`, `digest`); a groupby merges each key's digests in a final
aggregation (`groupBy(by).applyInArrow`), lazily, like any Spark DataFrame. Nulls, NaN and
infinities are skipped, as `update` skips them.

The merge order is fixed, so an answer is bit for bit what the same per-partition digests give
when merged locally in that order (t-digest merges depend on their order): the digests in the
order of their partitions, the first absorbing the others with one `TDigest.merge(*others)` (a
bank: one `NTDigest.merge(other)` per other, in order; a groupby: per key, the digests of that
key). Within a partition, rows are taken in the order Spark gives them, which is fixed unless a
shuffle (a `repartition`, a join) came before.

Threads: each partition's task runs its OpenMP team (the columns of a bank, the keys of a
groupby) on as many threads as Spark gives the task (`spark.task.cpus`, default 1). Spark starts
its Python workers with OMP_NUM_THREADS set to that and reuses them, so the team size is set for
each task.

A column of a type vorn refuses (string, decimal, ...) raises `TypeError` on the driver before
anything runs, naming the column; a partition that fails on the executors raises Spark's own
`PythonException`, which carries the original exception's type and message.

Spark is an optional dependency of vorn (`pip install "vorn[spark]"`); `import vorn` never
imports this module.
"""

import functools
import pickle
from collections.abc import Iterator
from typing import overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

import vorn

try:
    import pandas as pd
    import pyarrow as pa
    import pyarrow.compute as pc
    import threadpoolctl  # noqa: F401  (the threads of a task, see _partitions.team_of)
    from pyspark import TaskContext
    from pyspark.sql import DataFrame
    from pyspark.sql.pandas.types import to_arrow_type
    from pyspark.sql.types import (
        ArrayType,
        BinaryType,
        DoubleType,
        IntegerType,
        StructField,
        StructType,
    )
except ImportError as error:
    raise ImportError(f"vorn.spark needs PySpark with its Arrow support ({error}); "
                      'install them with: pip install "vorn[spark]"') from error

from vorn._partitions import BUFFER_SIZE as BUFFER_SIZE
from vorn._partitions import COMPRESSION as COMPRESSION
from vorn._partitions import (
    arrow_groups,
    check_column_type,
    check_settings,
    checked_qs,
    group_digests,
    merge_banks,
    merge_digests,
    named,
    team_of,
)

__all__ = ["digest", "quantiles", "groupby_quantiles"]

# The columns of the per-partition digests, beside a groupby's key.
_PARTITION = "__vorn_partition"
_DIGEST = "__vorn_digest"
_DIGESTS = StructType([StructField(_PARTITION, IntegerType(), False),
                       StructField(_DIGEST, BinaryType(), False)])


@overload
def digest(df: DataFrame, col: str, *, compression: int = ...,
           buffer_size: int = ...) -> vorn.TDigest: ...
@overload
def digest(df: DataFrame, col: list[str], *, compression: int = ...,
           buffer_size: int = ...) -> vorn.NTDigest: ...
def digest(df: DataFrame, col: str | list[str], *, compression: int = COMPRESSION,
           buffer_size: int = BUFFER_SIZE) -> vorn.TDigest | vorn.NTDigest:
    """The merged digest of a Spark DataFrame's column, or of several columns.

    Parameters
    ----------
    df : pyspark.sql.DataFrame
        The rows.
    col : str or list of str
        A column name, or a list of them.
    compression, buffer_size : int
        The settings of every digest, as `vorn.TDigest` takes them.

    Returns
    -------
    vorn.TDigest or vorn.NTDigest
        The merged digest of the column `col` (a `vorn.TDigest`), or of the columns of a list (a
        `vorn.NTDigest` whose digest i holds column i).

    Raises
    ------
    TypeError
        A column of a type vorn refuses, before anything runs, naming the column.
    ValueError
        Settings out of range, at once.

    Examples
    --------
    >>> import vorn.spark
    >>> df = spark.range(1_000)
    >>> vorn.spark.digest(df, "id").count
    1000
    """
    merged = _merged(df, col, compression, buffer_size)
    if isinstance(col, str):
        return vorn.TDigest.from_bytes(merged)
    bank: vorn.NTDigest = pickle.loads(merged)
    return bank


@overload
def quantiles(df: DataFrame, col: str, qs: ArrayLike, *, compression: int = ...,
              buffer_size: int = ...) -> list[float]: ...
@overload
def quantiles(df: DataFrame, col: list[str], qs: ArrayLike, *, compression: int = ...,
              buffer_size: int = ...) -> pd.DataFrame: ...
def quantiles(df: DataFrame, col: str | list[str], qs: ArrayLike, *,
              compression: int = COMPRESSION,
              buffer_size: int = BUFFER_SIZE) -> list[float] | pd.DataFrame:
    """Approximate quantiles of a Spark DataFrame's column, or of each of several columns.

    Parameters
    ----------
    df : pyspark.sql.DataFrame
        The rows.
    col : str or list of str
        A column name, or a list of them.
    qs : float or sequence of float
        A number or a one-dimensional sequence of quantiles in [0, 1] (outside: NaN).
    compression, buffer_size : int
        As for `digest`.

    Returns
    -------
    list of float or pandas.DataFrame
        A float per q (one column, as `DataFrame.approxQuantile`); a DataFrame indexed by q with
        a column per column (a list, as `pandas.DataFrame.quantile` of a list). Nulls and NaN are
        skipped; the quantiles of no values are NaN.

    Raises
    ------
    ValueError
        A NaN q, or settings out of range, at once.
    TypeError
        A column of a type vorn refuses, before anything runs, naming the column.

    Examples
    --------
    >>> import vorn.spark
    >>> vorn.spark.quantiles(spark.range(1_000), "id", [0.0, 1.0])
    [0.0, 999.0]
    """
    checked = checked_qs(qs, one_dimensional=True)
    if isinstance(col, str):
        answer: list[float] = digest(df, col, compression=compression,
                                     buffer_size=buffer_size).quantiles(checked).tolist()
        return answer
    bank = digest(df, col, compression=compression, buffer_size=buffer_size)
    return pd.DataFrame(bank.quantiles(checked).T, index=pd.Index(checked), columns=col)


def groupby_quantiles(df: DataFrame, by: str, col: str, qs: ArrayLike, *,
                      compression: int = COMPRESSION,
                      buffer_size: int = BUFFER_SIZE) -> DataFrame:
    """Approximate quantiles of the column `col` for every value of the key column `by`, in one
    pass over a Spark DataFrame, lazily (a Spark DataFrame).

    Each partition sorts its rows by key once and feeds one digest per key (an `NTDigest` with a
    digest per key, `update_many` of the key's values in row order) and gives a row per key with
    the digest's bytes; `groupBy(by)` merges the digests of each key in the order of their
    partitions. As in Spark's `groupBy`, null keys form a group, and so do NaN keys; nulls and
    NaN among the values are skipped.

    Parameters
    ----------
    df : pyspark.sql.DataFrame
        The rows.
    by : str
        The key column.
    col : str
        The column of values.
    qs : float or sequence of float
        A number or a one-dimensional sequence of quantiles in [0, 1].
    compression, buffer_size : int
        As for `digest`.

    Returns
    -------
    pyspark.sql.DataFrame
        The column `by` and a column `quantiles` (array<double>, one entry per q), a row per
        key, in no particular order, as
        `df.groupBy(by).agg(percentile_approx(col, qs).alias("quantiles"))` gives.

    Raises
    ------
    ValueError
        A NaN q, or settings out of range, at once.
    TypeError
        A column of a type vorn refuses, before anything runs, naming the column.

    Examples
    --------
    >>> import vorn.spark
    >>> df = spark.createDataFrame([(i % 2, float(i)) for i in range(100)], "key int, x double")
    >>> rows = vorn.spark.groupby_quantiles(df, "key", "x", [0.0, 1.0]).collect()
    >>> sorted((row.key, row.quantiles) for row in rows)
    [(0, [0.0, 98.0]), (1, [1.0, 99.0])]
    """
    _check_frame(df)
    checked = checked_qs(qs, one_dimensional=True)
    check_settings(compression, buffer_size)
    _check_columns(df, [col])
    if not isinstance(by, str) or by not in df.columns:
        raise KeyError(f"by: no column {by!r} in {df.columns!r}")
    key = df.schema[by]
    digests = df.select(*dict.fromkeys([by, col])).mapInArrow(
        functools.partial(_partition_groups, by=by, col=col, compression=compression,
                          buffer_size=buffer_size),
        StructType([key, *_DIGESTS.fields]))

    answers = ArrayType(DoubleType(), False)
    answers_in_arrow = to_arrow_type(answers)

    # A function with type hints, from which Spark tells an Arrow grouped map (a partial has none).
    def key_quantiles(table: pa.Table) -> pa.Table:
        return _key_quantiles(table, by, checked, answers_in_arrow)

    return digests.groupBy(by).applyInArrow(
        key_quantiles, StructType([key, StructField("quantiles", answers, False)]))


# ---- the driver ----

def _merged(df: DataFrame, col: str | list[str], compression: int, buffer_size: int) -> bytes:
    """The merged digest's bytes (one column) or the merged bank's pickle (a list)."""
    _check_frame(df)
    check_settings(compression, buffer_size)
    columns = [col] if isinstance(col, str) else col
    _check_columns(df, columns)
    bank = not isinstance(col, str)
    rows = df.select(*columns).mapInArrow(
        functools.partial(_partition_digest, columns=columns, bank=bank,
                          compression=compression, buffer_size=buffer_size),
        _DIGESTS).collect()
    digests = [bytes(row[_DIGEST]) for row in sorted(rows, key=lambda row: row[_PARTITION])]
    if bank:
        return merge_banks(*digests) if digests else pickle.dumps(
            vorn.NTDigest(len(columns), compression, buffer_size))
    return merge_digests(*digests) if digests else vorn.TDigest(compression,
                                                                  buffer_size).to_bytes()


def _check_frame(df: DataFrame) -> None:
    if not isinstance(df, DataFrame):
        raise TypeError(f"df: expected a Spark DataFrame, got {type(df).__name__}")


def _check_columns(df: DataFrame, columns: list[str]) -> None:
    """Every column exists and holds a type vorn takes: the engine's own check, on an empty
    Arrow array of the type Spark hands the partitions."""
    if not isinstance(columns, list) or not columns \
            or not all(isinstance(name, str) for name in columns):
        raise TypeError(f"col: expected a column name or a list of them, got {columns!r}")
    for name in columns:
        if name not in df.columns:
            raise KeyError(f"col: no column {name!r} in {df.columns!r}")
        try:
            arrow_type = to_arrow_type(df.schema[name].dataType)
        except Exception as error:  # a type Spark's Arrow transfer cannot carry
            raise TypeError(f"column {name!r}: expected a numeric column, got "
                            f"{df.schema[name].dataType.simpleString()}") from error
        check_column_type(pa.array([], arrow_type), f"column {name!r}")


# ---- the tasks (they run on the executors) ----

def _partition_digest(batches: Iterator[pa.RecordBatch], columns: list[str], bank: bool,
                      compression: int, buffer_size: int) -> Iterator[pa.RecordBatch]:
    """One partition as a row with its digest's bytes (a bank's pickle for several columns)."""
    context = TaskContext.get()
    assert context is not None  # Spark runs this function in a task
    where = f"partition {context.partitionId()} (column {columns[0]!r})" if not bank \
        else f"partition {context.partitionId()} (columns {columns!r})"
    with team_of(context.cpus()), named(where):
        if bank:
            digests = vorn.NTDigest(len(columns), compression, buffer_size)
            for batch in batches:
                digests.update_many(batch)
            data = pickle.dumps(digests)
        else:
            one = vorn.TDigest(compression, buffer_size)
            for batch in batches:
                one.update(batch.column(0))
            data = one.to_bytes()
    yield pa.RecordBatch.from_pydict({_PARTITION: pa.array([context.partitionId()], pa.int32()),
                                      _DIGEST: pa.array([data], pa.binary())})


def _partition_groups(batches: Iterator[pa.RecordBatch], by: str, col: str, compression: int,
                      buffer_size: int) -> Iterator[pa.RecordBatch]:
    """One partition as a row per key: the key, the partition and the bytes of its digest."""
    context = TaskContext.get()
    assert context is not None  # Spark runs this function in a task
    gathered = list(batches)
    table = pa.Table.from_batches(gathered) if gathered else None
    if table is None or table.num_rows == 0:
        return
    keys, codes = arrow_groups(table.column(by), keep_nulls=True)
    with team_of(context.cpus()):
        digests = group_digests(codes, len(keys), table.column(col), compression, buffer_size)
    yield pa.RecordBatch.from_pydict({
        by: keys, _PARTITION: pa.array(np.full(len(keys), context.partitionId(), np.int32)),
        _DIGEST: pa.array(digests, pa.binary())})


def _key_quantiles(table: pa.Table, by: str, qs: NDArray[np.float64],
                   answers: pa.DataType) -> pa.Table:
    """The rows of one key: its digests merged in the order of their partitions, answered."""
    ordered = table.take(pc.sort_indices(table.column(_PARTITION)))
    merged = merge_digests(*ordered.column(_DIGEST).to_pylist())
    answer = vorn.TDigest.from_bytes(merged).quantiles(qs)
    return pa.table({by: table.column(by).slice(0, 1),
                     "quantiles": pa.array([answer], answers)})
