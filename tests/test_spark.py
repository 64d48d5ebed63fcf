"""vorn.spark on a real SparkSession (local[2], two CPUs per task): the answers equal the same
per-partition digests merged locally in partition order, bit for bit; their rank error stays
within a single digest's bound; a partition that fails raises on the driver; a task's team has
its CPUs."""

import decimal
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
import threadpoolctl
from pyspark import TaskContext, cloudpickle
from pyspark.errors import PythonException
from pyspark.sql import functions as F
from pyspark.sql.types import (
    DoubleType,
    FloatType,
    LongType,
    StringType,
    StructField,
    StructType,
)

import vorn.spark
from helpers import (
    CLUSTER_QS,
    SMALL_DIGESTS,
    bits_of,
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

pytestmark = pytest.mark.jvm
# The workers cannot import this module: its functions travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

QS = CLUSTER_QS
SMALL = SMALL_DIGESTS
SCHEMA = StructType([StructField("key", StringType()), StructField("a", DoubleType()),
                     StructField("b", LongType()), StructField("c", FloatType())])


def partition_pieces():
    """Uneven partitions, one of them empty, with NaN, infinities, nulls and null keys."""
    rng = np.random.default_rng(23)
    pieces = []
    for size in (1500, 0, 3, 2200, 700, 40):
        a = rng.normal(3.0, 2.0, size)
        a = with_gaps(a, rng) if size > 100 else a
        b = pd.array(rng.integers(0, 10**6, size), dtype="Int64")
        b[rng.random(size) < 0.1] = pd.NA
        keys = pd.array(rng.choice([f"k{i}" for i in range(30)], size), dtype="object")
        keys[rng.random(size) < 0.05] = None
        c = rng.lognormal(size=size).astype(np.float32)
        pieces.append(pd.DataFrame({"key": keys, "a": a, "b": b, "c": c}))
    return pieces


PIECES = partition_pieces()


def rows_of(piece):
    """A piece's rows as Spark takes them: NaN stays NaN, a missing value is None."""
    return list(zip([key if isinstance(key, str) else None for key in piece["key"]],
                    piece["a"].tolist(), [None if v is pd.NA else int(v) for v in piece["b"]],
                    piece["c"].tolist()))


def partitioned(spark):
    """A DataFrame whose partition i holds the rows of PIECES[i], in order."""
    rows = [rows_of(piece) for piece in PIECES]
    rdd = spark.sparkContext.parallelize(rows, len(rows)).flatMap(lambda piece: piece)
    return spark.createDataFrame(rdd, SCHEMA)


def column_of(piece, name):
    """A piece's column as the Arrow array Spark hands a partition."""
    return pa.array(piece[name], type=pa.float32() if name == "c" else None, from_pandas=False)


def merged_in_order(digests, merge):
    return tree_merged(digests, max(len(digests), 2), merge)


def test_columns_equal_the_local_merge_in_partition_order(spark):
    frame = partitioned(spark)
    columns = ["a", "b", "c"]
    expected = {name: merged_in_order([local_digest(column_of(piece, name), **SMALL)
                                       for piece in PIECES], merge_digests)
                for name in columns}
    banks = merged_in_order([local_bank([column_of(piece, name) for name in ["c", "a"]],
                                        **SMALL) for piece in PIECES], merge_banks)

    for name in columns:
        answer = vorn.spark.quantiles(frame, name, QS, **SMALL)
        assert isinstance(answer, list)
        np.testing.assert_array_equal(bits_of(answer), bits_of(expected[name].quantiles(QS)))
    several = vorn.spark.quantiles(frame, ["c", "a"], QS, **SMALL)
    merged = vorn.spark.digest(frame, "a", **SMALL)

    assert several.columns.tolist() == ["c", "a"] and several.index.tolist() == QS
    np.testing.assert_array_equal(bits_of(several.to_numpy()), bits_of(banks.quantiles(QS).T))
    assert merged.to_bytes() == expected["a"].to_bytes()
    # Merged in a chain of two at a time (as Spark's treeReduce does), the same digests differ:
    # the checks above would see another shape of merge.
    assert merged.to_bytes() != tree_merged(
        [local_digest(column_of(piece, "a"), **SMALL) for piece in PIECES], 2,
        merge_digests).to_bytes()


def test_groupby_equals_the_local_merge_in_partition_order(spark):
    per_partition = []
    for piece in PIECES:
        values = column_of(piece, "a")
        groups = piece.groupby("key", sort=False, dropna=False).indices
        per_partition.append({key if isinstance(key, str) else None:
                              local_digest(values.take(pa.array(rows)), **SMALL)
                              for key, rows in groups.items()})
    keys = {key for partition in per_partition for key in partition}
    expected = {key: merged_in_order([partition[key] for partition in per_partition
                                      if key in partition], merge_digests) for key in keys}

    answer = vorn.spark.groupby_quantiles(partitioned(spark), "key", "a", QS, **SMALL)

    assert answer.columns == ["key", "quantiles"]
    rows = answer.collect()
    assert None in keys and sorted(row.key for row in rows if row.key is not None) == \
        sorted(key for key in keys if key is not None) and len(rows) == len(keys)
    for row in rows:
        np.testing.assert_array_equal(bits_of(row.quantiles),
                                      bits_of(expected[row.key].quantiles(QS)))


def test_rank_error_within_the_single_digest_bound(spark):
    # A single digest of all the values meets the bound; the merged digests of 8 partitions
    # must meet it too.
    frame = spark.range(0, 400_000, numPartitions=8).select(
        F.exp(F.randn(seed=7)).alias("x")).cache()
    values = frame.toArrow().column("x").to_numpy()
    qs = np.arange(1, 1000) / 1000
    bound = single_digest_bound(qs, vorn.spark.COMPRESSION)
    ordered = np.sort(values)

    single = local_digest(values, vorn.spark.COMPRESSION, vorn.spark.BUFFER_SIZE)
    merged = np.array(vorn.spark.quantiles(frame, "x", qs))

    assert np.all(rank_errors(ordered, qs, single.quantiles(qs)) <= bound)
    errors = rank_errors(ordered, qs, merged)
    assert np.all(errors <= bound), qs[errors > bound]
    frame.unpersist()


def openmp_team_in_task(batches):
    """A row per partition: its task's CPUs, the OpenMP team size inside vorn's setting."""
    for _ in batches:
        pass
    cpus = TaskContext.get().cpus()
    with team_of(cpus):
        info = threadpoolctl.ThreadpoolController().select(user_api="openmp").info()
    yield pa.RecordBatch.from_pydict({"cpus": pa.array([cpus], pa.int64()),
                                      "team": pa.array([info[0]["num_threads"]], pa.int64())})


def test_a_task_runs_its_team_on_its_cpus(spark):
    rows = spark.range(0, 10, numPartitions=3).mapInArrow(openmp_team_in_task,
                                                          "cpus long, team long").collect()
    assert [(row.cpus, row.team) for row in rows] == [(2, 2)] * 3


# ---- errors ----

def fails_in_partition_1(batches):
    if TaskContext.get().partitionId() == 1:
        raise ValueError("partition 1 could not be read")
    yield from batches


def test_a_failing_partition_raises_on_the_driver(spark):
    frame = partitioned(spark).mapInArrow(fails_in_partition_1, SCHEMA)
    for call in (lambda: vorn.spark.quantiles(frame, "a", QS),
                 lambda: vorn.spark.groupby_quantiles(frame, "key", "a", QS).collect()):
        with pytest.raises(PythonException, match="ValueError: partition 1 could not be read"):
            call()


@pytest.mark.parametrize("call, error, message", [
    (lambda df: vorn.spark.quantiles(df, "key", QS), TypeError,
     "column 'key': values: expected a numeric column, got .*string"),
    (lambda df: vorn.spark.quantiles(df, ["a", "price"], QS), TypeError,
     "column 'price': values: expected a numeric column, got .*decimal"),
    (lambda df: vorn.spark.groupby_quantiles(df, "a", "key", QS), TypeError, "column 'key'"),
    (lambda df: vorn.spark.quantiles(df, "nope", QS), KeyError, "no column 'nope'"),
    (lambda df: vorn.spark.groupby_quantiles(df, "nope", "a", QS), KeyError, "no column"),
    (lambda df: vorn.spark.quantiles(df, "a", [0.5, np.nan]), ValueError, r"qs\[1\] is NaN"),
    (lambda df: vorn.spark.quantiles(df, "a", [[0.5]]), ValueError, "one-dimensional"),
    (lambda df: vorn.spark.digest(df, "a", compression=-1), ValueError, "compression"),
    (lambda df: vorn.spark.quantiles(df.toArrow(), "a", QS), TypeError,
     "df: expected a Spark DataFrame"),
])
def test_bad_arguments_raise_before_anything_runs(spark, call, error, message):
    frame = spark.createDataFrame([("x", 1.0, decimal.Decimal("2.50"))],
                                  "key string, a double, price decimal(10,2)")
    with pytest.raises(error, match=message):
        call(frame)
