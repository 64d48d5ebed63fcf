"""Approximate quantiles of Dask collections with vorn digests, and event sequences of Dask
DataFrames with `vorn.CEP`. ::

    import vorn.dask

    vorn.dask.quantiles(array, [0.5, 0.99]).compute()         # Dask Array: a NumPy array
    vorn.dask.quantiles(frame["latency"], qs).compute()       # Dask Series: a Series indexed by q
    vorn.dask.quantiles(frame[["a", "b"]], qs).compute()      # Dask DataFrame: one column each
    vorn.dask.groupby_quantiles(frame, "endpoint", "latency", qs).compute()  # a row per key
    vorn.dask.digest(array).compute()                         # the merged TDigest itself
    columns = dict(timestamps="ts", conditions=["view", "buy"], keys="user")
    vorn.dask.count(frame, pattern, **columns).compute()      # what pattern.count gives
    vorn.dask.funnel(frame, pattern, per="key", **columns).compute()  # pattern.funnel's array
    vorn.dask.depths(frame, pattern, **columns).compute()     # (first rows, depths)

Every partition becomes one digest on the worker that holds it (`TDigest.update`; for a
DataFrame an `NTDigest` fed with `update_many`; for a groupby one digest per key), which travels
as bytes. With `weights=` each value counts as often as its weight says (`update(values,
weights)`): a Dask Array of the data's shape, a Dask Series of as many partitions as the data, or
for a DataFrame the name of one of its columns. The digests merge in a tree, `split_every` at a
time, and the last task answers with `quantiles`. Nulls, NaN and infinities are skipped, as
`update` skips them; so are the masked entries of a masked array. No merge task takes more than
`split_every` inputs.

The merge order is fixed, so an answer is bit for bit what the same per-partition digests give
when merged locally in that order (t-digest merges depend on their order):

- partitions are taken in order: the blocks of an array in C order of its block grid, each block
  flattened in C order; the partitions of a frame in order, rows in order;
- each level of the tree cuts its inputs into consecutive groups of `split_every`; the first
  digest of a group absorbs the others with one `TDigest.merge(*others)` (a bank: one
  `NTDigest.merge(other)` per other, in order; a groupby: per key, the digests of that key in
  input order), and a group of one passes on unchanged; levels repeat until one digest is left.

A partition that fails raises on the client with the original exception type; a `TypeError` or
`ValueError` (a refused column type, for instance) has its message prefixed with the partition
and the column.

`count`, `funnel` and `depths` match a `CEP` pattern with gaps in time among the rows of each
key: the frame is shuffled on the key (unless its index is the key, with known divisions), each
partition is sorted by timestamp (rows of one timestamp in the frame's row order) and matched on
its own, and the partitions' answers combine into what the one-process call gives on the whole
frame sorted stably by timestamp.

Dask is an optional dependency of vorn (`pip install "vorn[dask]"`); `import vorn` never imports
this module.
"""
import operator
import pickle
from collections.abc import Callable, Hashable, Sequence
from typing import Any, Literal, TypeAlias, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

import vorn

try:
    import dask.array as da
    import dask.dataframe as dd
    import pandas as pd
    import pyarrow as pa
    from dask.delayed import Delayed, delayed
except ImportError as error:
    raise ImportError(f"vorn.dask needs Dask with its array and dataframe parts ({error}); "
                      'install them with: pip install "vorn[dask]"') from error

from vorn._partitions import BUFFER_SIZE as BUFFER_SIZE
from vorn._partitions import COMPRESSION as COMPRESSION
from vorn._partitions import (
    bank_digests,
    check_column_type,
    check_settings,
    checked_qs,
    column_digest,
    group_digests,
    merge_banks,
    merge_digests,
    named,
    tree,
)

__all__ = ["digest", "quantiles", "groupby_quantiles", "count", "funnel", "depths"]

SPLIT_EVERY = 8

# The collections `quantiles` takes; it answers with a collection of the same kind.
_Collection = TypeVar("_Collection", da.Array, dd.Series, dd.DataFrame)
# What a merged digest holds: one TDigest, or an NTDigest with a digest per column.
_Kind: TypeAlias = Literal["digest", "bank"]
# A groupby's digests: (keys, the bytes of one TDigest per key).
_Groups: TypeAlias = tuple[list[Hashable], list[bytes]]


# The weights of a collection's values: a Dask Array or Series aligned with the data, or the name
# of a DataFrame's weight column.
_Weights: TypeAlias = "da.Array | dd.Series | Hashable | None"


def digest(data: da.Array | dd.Series | dd.DataFrame, *, weights: _Weights = None,
           compression: int = COMPRESSION, buffer_size: int = BUFFER_SIZE,
           split_every: int = SPLIT_EVERY) -> Delayed:
    """The merged digest of a Dask collection, lazily.

    Parameters
    ----------
    data : dask.array.Array, dask.dataframe.Series or dask.dataframe.DataFrame
        The values: every value of an Array (any shape and chunking) or a Series; each column of
        a DataFrame separately.
    weights : dask.array.Array, dask.dataframe.Series or hashable, optional
        None, or the weight of every value, as `quantiles` takes them.
    compression, buffer_size : int
        The settings of every digest, as `vorn.TDigest` takes them.
    split_every : int
        How many digests one merge task takes (at least 2).

    Returns
    -------
    dask.delayed.Delayed
        A delayed object whose `compute()` gives a `vorn.TDigest` of every value of an Array or
        Series, or, for a DataFrame, a `vorn.NTDigest` whose digest i holds column i; its count
        is the number of values kept, or the sum of their weights.

    Raises
    ------
    ValueError
        Settings out of range or weights not aligned with the data, when the graph is built; a
        refused value or weight raises on `compute()`, as for `quantiles`.
    KeyError
        An unknown weight column.

    Examples
    --------
    >>> import dask.array as da, vorn.dask
    >>> x = da.arange(1_000, chunks=100)
    >>> digest = vorn.dask.digest(x).compute()
    >>> digest.count, digest.min, digest.max
    (1000, 0.0, 999.0)
    >>> vorn.dask.digest(x, weights=da.full(1_000, 2, chunks=250)).compute().count
    2000
    """
    merged, kind, _ = _merged(data, weights, compression, buffer_size, split_every)
    return _task(_decode, merged, kind)


def quantiles(data: _Collection, qs: ArrayLike, *, weights: _Weights = None,
              compression: int = COMPRESSION, buffer_size: int = BUFFER_SIZE,
              split_every: int = SPLIT_EVERY) -> _Collection:
    """Approximate quantiles of a Dask Array, Series or DataFrame, lazily (call `.compute()`).

    Parameters
    ----------
    data : dask.array.Array, dask.dataframe.Series or dask.dataframe.DataFrame
        A Dask Array (any shape and chunking: every value counts), a Dask Series (a column of a
        DataFrame) or a Dask DataFrame (each column separately, one `NTDigest` per partition).
    qs : float or array_like
        The quantiles wanted, in [0, 1] (outside: NaN). For an array, a number or an array-like
        whose shape the result takes, as `TDigest.quantiles`; for a Series or DataFrame, a number
        or a one-dimensional sequence, which becomes the result's index.
    weights : dask.array.Array, dask.dataframe.Series or hashable, optional
        None (every value counts once), or how often each value counts, as `TDigest.update`
        takes weights: for an array, a Dask Array of its shape; for a Series, a Dask Series of
        as many partitions, each as long as the data's; for a DataFrame, the name of its weight
        column (which then has no quantiles of its own) or such a Series. A negative, NaN,
        infinite or null weight of a kept value raises on `compute()`.
    compression, buffer_size : int
        The settings of every digest, as `vorn.TDigest` takes them.
    split_every : int
        How many digests one merge task takes (at least 2).

    Returns
    -------
    dask.array.Array, dask.dataframe.Series or dask.dataframe.DataFrame
        A Dask Array of float64 of the shape of qs (for an array); a Dask Series indexed by q,
        named as the input (for a Series); a Dask DataFrame indexed by q with a column per input
        column (for a DataFrame, as `pandas.DataFrame.quantile` of a list). Nulls and NaN are
        skipped; the quantiles of no values are NaN.

    Raises
    ------
    ValueError
        A NaN q, settings out of range or weights not aligned with the data, at once.
    KeyError
        An unknown weight column, at once.
    TypeError
        A column of a type vorn refuses, when computed; the message names the partition and the
        column.

    Examples
    --------
    >>> import dask.array as da, vorn.dask
    >>> x = da.arange(1_000, chunks=100)
    >>> vorn.dask.quantiles(x, [0.0, 1.0]).compute()
    array([  0., 999.])
    """
    is_frame = isinstance(data, (dd.Series, dd.DataFrame))
    checked = checked_qs(qs, one_dimensional=is_frame)
    merged, _, columns = _merged(data, weights, compression, buffer_size, split_every)
    if isinstance(data, da.Array):
        array: da.Array = da.from_delayed(_task(_array_answer, merged, checked),
                                          shape=checked.shape, dtype=np.float64)
        return array
    index = pd.Index(checked)
    if isinstance(data, dd.Series):
        meta = pd.Series(np.empty(0), index=index[:0], name=data.name)
        series: dd.Series = dd.from_delayed([_task(_series_answer, merged, checked, data.name)],
                                            meta=meta, verify_meta=False)
        return series
    assert columns is not None  # the columns of a DataFrame
    meta = pd.DataFrame(np.empty((0, len(columns))), index=index[:0], columns=columns)
    frame: dd.DataFrame = dd.from_delayed([_task(_frame_answer, merged, checked, columns)],
                                          meta=meta, verify_meta=False)
    return frame


def groupby_quantiles(frame: dd.DataFrame, by: Hashable, column: Hashable, qs: ArrayLike, *,
                      weights: Hashable | None = None, compression: int = COMPRESSION,
                      buffer_size: int = BUFFER_SIZE,
                      split_every: int = SPLIT_EVERY) -> dd.DataFrame:
    """Approximate quantiles of `column` for every value of the key column `by`, in one pass
    over a Dask DataFrame, lazily (call `.compute()`).

    Each partition sorts its rows by key once and feeds one digest per key (an `NTDigest`
    with a digest per key, `update_many` of the key's values in row order); the digests of a
    key merge across partitions in the tree. Rows whose key is null are left out, as
    `groupby` leaves them out; nulls and NaN among the values are skipped.

    Parameters
    ----------
    frame : dask.dataframe.DataFrame
        The rows.
    by : hashable
        The key column.
    column : hashable
        The column of values.
    qs : float or sequence of float
        A number or a one-dimensional sequence of quantiles in [0, 1].
    weights : hashable, optional
        None, or the name of the frame's column of weights for `column`'s values.
    compression, buffer_size, split_every : int
        As for `quantiles`.

    Returns
    -------
    dask.dataframe.DataFrame
        A row per key (index named `by`, sorted) and a column per q: what
        `pandas_frame.groupby(by)[column].quantile(qs).unstack()` gives, approximately;
        `.compute().stack()` gives pandas' Series with a (key, q) MultiIndex.

    Raises
    ------
    TypeError
        `frame` is not a Dask DataFrame.
    ValueError
        A NaN q, or settings out of range, at once; a refused value or weight raises on
        `compute()`.
    KeyError
        An unknown column, at once.

    Examples
    --------
    >>> import dask.dataframe as dd, pandas as pd, vorn.dask
    >>> rows = pd.DataFrame({"key": ["a", "b"] * 50, "x": range(100)})
    >>> frame = dd.from_pandas(rows, npartitions=2)
    >>> vorn.dask.groupby_quantiles(frame, "key", "x", [0.0, 1.0]).compute()
         0.0   1.0
    key
    a    0.0  98.0
    b    1.0  99.0
    """
    if not isinstance(frame, dd.DataFrame):
        raise TypeError(f"frame: expected a Dask DataFrame, got {type(frame).__name__}")
    checked = checked_qs(qs, one_dimensional=True)
    check_settings(compression, buffer_size, split_every)
    # Only the columns used travel (and get read, from files that store columns apart).
    used = [by, column] + ([] if weights is None else [weights])
    _check_columns(frame, used)
    frame = frame[list(dict.fromkeys(used))]
    parts = frame.to_delayed()
    digests = [
        _task(_group_digests, part, by, column, weights,
              _where(i, len(parts), f"column {column!r}"), compression, buffer_size)
        for i, part in enumerate(parts)]
    merged = tree(digests, lambda group: _task(_merge_groups, *group), split_every)
    key_dtype = frame.dtypes[by]
    meta = pd.DataFrame(np.empty((0, len(checked))),
                        index=pd.Index([], dtype=key_dtype, name=by), columns=pd.Index(checked))
    answer: dd.DataFrame = dd.from_delayed([_task(_group_answer, merged, checked, by, key_dtype)],
                                           meta=meta, verify_meta=False)
    return answer


# ---- the graph ----

def _task(function: Callable[..., object], *args: object) -> Delayed:
    """The task function(*args); pure, so the same function and arguments give the same key."""
    task: Delayed = delayed(function, pure=True)(*args)
    return task


def _merged(data: da.Array | dd.Series | dd.DataFrame, weights: _Weights, compression: int,
            buffer_size: int, split_every: int) -> tuple[Delayed, _Kind, pd.Index | None]:
    """(Delayed bytes of the merged digest, its kind, the columns it answers for, for a
    DataFrame) for an Array, Series or DataFrame with its weights."""
    check_settings(compression, buffer_size, split_every)
    kind: _Kind
    columns = None
    weight_parts: list[Delayed] | None = None
    if isinstance(data, da.Array):
        parts, kind, name = list(data.to_delayed().ravel()), "digest", "the array"
        if weights is not None:
            if not isinstance(weights, da.Array) or weights.shape != data.shape:
                raise ValueError("weights: expected a Dask Array of the data's shape "
                                 f"{data.shape}, got {_described(weights)}")
            weight_parts = list(weights.rechunk(data.chunks).to_delayed().ravel())
    elif isinstance(data, dd.Series):
        parts, kind, name = data.to_delayed(), "digest", f"column {data.name!r}"
        weight_parts = _weight_parts(weights, data.npartitions)
    elif isinstance(data, dd.DataFrame):
        columns = data.columns
        if weights is not None and not isinstance(weights, (dd.Series, da.Array)):
            _check_columns(data, [weights])
            columns = columns.drop(weights)
            values: dd.DataFrame = data[list(columns)]
            data, weights = values, data[weights]
        parts, kind, name = data.to_delayed(), "bank", f"columns {list(columns)!r}"
        weight_parts = _weight_parts(weights, data.npartitions)
    else:
        raise TypeError("data: expected a Dask Array, Series or DataFrame, got "
                        f"{type(data).__name__}")
    build: Callable[..., bytes] = _column_digest if kind == "digest" else _frame_digests
    digests = [_task(build, part, None if weight_parts is None else weight_parts[i],
                     _where(i, len(parts), name), compression, buffer_size)
               for i, part in enumerate(parts)]
    merge: Callable[..., bytes] = merge_digests if kind == "digest" else merge_banks
    return tree(digests, lambda group: _task(merge, *group), split_every), kind, columns


def _described(value: object) -> str:
    return f"a {type(value).__name__}" + (f" of shape {value.shape}"
                                           if isinstance(value, da.Array) else "")


def _weight_parts(weights: _Weights, partitions: int) -> list[Delayed] | None:
    """The partitions of a Dask Series of weights, as many as the data has."""
    if weights is None:
        return None
    if not isinstance(weights, dd.Series) or weights.npartitions != partitions:
        raise ValueError(f"weights: expected a Dask Series of {partitions} partitions, got "
                         + (f"one of {weights.npartitions}" if isinstance(weights, dd.Series)
                            else _described(weights)))
    parts: list[Delayed] = weights.to_delayed()
    return parts


def _check_columns(frame: dd.DataFrame, names: list[Hashable]) -> None:
    for name in names:
        if name not in frame.columns:
            raise KeyError(f"{name!r} is not a column of the frame (columns: "
                           f"{list(frame.columns)!r})")


def _where(index: int, count: int, name: str) -> str:
    return f"partition {index} of {count} ({name})"


# ---- the tasks (they run on the workers) ----


def _column(series: pd.Series) -> NDArray[Any] | pa.Array:
    """A pandas column as update takes it: NumPy numbers as they are (NaN is skipped as a null
    is), anything else through Arrow, which keeps nulls. Both take(), and slice without
    copying."""
    numeric = isinstance(series.dtype, np.dtype) and series.dtype.kind in "iuf"
    return series.to_numpy() if numeric else pa.array(series)


def _column_digest(values: NDArray[Any] | pd.Series, weights: NDArray[Any] | pd.Series | None,
                   where: str, compression: int, buffer_size: int) -> bytes:
    """One Series partition, or one array block flattened in C order, as a digest's bytes."""
    if isinstance(values, np.ma.MaskedArray):
        kept = ~np.ma.getmaskarray(values).reshape(-1)
        values = values.data.reshape(-1)[kept]
        if weights is not None:  # a masked weight is a null one
            weights = np.ma.filled(np.ma.asarray(weights, dtype=np.float64),
                                   np.nan).reshape(-1)[kept]
    elif isinstance(values, np.ndarray):
        values = values.reshape(-1)
    if isinstance(weights, np.ndarray):
        weights = np.ma.filled(weights, np.nan).reshape(-1)
    elif isinstance(weights, pd.Series):
        weights = _column(weights)
    return column_digest(values, where, compression, buffer_size, weights)


def _frame_digests(frame: pd.DataFrame, weights: pd.Series | None, where: str, compression: int,
                   buffer_size: int) -> bytes:
    """One DataFrame partition as the bytes of an NTDigest, digest i for column i."""
    columns = None if weights is None else [_column(weights)] * len(frame.columns)
    # Without a RangeIndex the frame's Arrow stream would carry its index as a column.
    return bank_digests(frame.reset_index(drop=True), len(frame.columns), where, compression,
                        buffer_size, columns)


def _group_digests(frame: pd.DataFrame, by: Hashable, column: Hashable, weights: Hashable | None,
                   where: str, compression: int, buffer_size: int) -> _Groups:
    """One DataFrame partition as (keys, the bytes of one digest per key)."""
    codes, keys = pd.factorize(frame[by])  # a null key gets -1
    with named(where):
        values = _column(frame[column])
        weight_values = None if weights is None else _column(frame[weights])
    check_column_type(values[:0], where, None if weight_values is None else weight_values[:0])
    return list(keys), group_digests(codes, len(keys), values, compression, buffer_size,
                                     weight_values)


def _merge_groups(*parts: _Groups) -> _Groups:
    """Per key, the digests of that key in input order, merged as merge_digests does; keys in
    order of first appearance."""
    by_key: dict[Hashable, list[bytes]] = {}
    for keys, digests in parts:
        for key, data in zip(keys, digests):
            by_key.setdefault(key, []).append(data)
    return list(by_key), [group[0] if len(group) == 1 else merge_digests(*group)
                          for group in by_key.values()]


def _decode(data: bytes, kind: _Kind) -> vorn.TDigest | vorn.NTDigest:
    return vorn.TDigest.from_bytes(data) if kind == "digest" else pickle.loads(data)


def _array_answer(data: bytes, qs: NDArray[np.float64]) -> NDArray[np.float64]:
    return vorn.TDigest.from_bytes(data).quantiles(qs)


def _series_answer(data: bytes, qs: NDArray[np.float64], name: Hashable) -> pd.Series:
    return pd.Series(vorn.TDigest.from_bytes(data).quantiles(qs), index=pd.Index(qs), name=name)


def _frame_answer(data: bytes, qs: NDArray[np.float64], columns: pd.Index) -> pd.DataFrame:
    return pd.DataFrame(pickle.loads(data).quantiles(qs).T, index=pd.Index(qs), columns=columns)


def _group_answer(part: _Groups, qs: NDArray[np.float64], by: Hashable,
                  key_dtype: object) -> pd.DataFrame:
    keys, digests = part
    rows = np.array([vorn.TDigest.from_bytes(data).quantiles(qs) for data in digests])
    return pd.DataFrame(rows.reshape(len(digests), len(qs)),
                        index=pd.Index(keys, dtype=key_dtype, name=by),
                        columns=pd.Index(qs)).sort_index()


# ---- sequences ----

def count(frame: dd.DataFrame, pattern: vorn.CEP, *, timestamps: Hashable,
          conditions: Sequence[Hashable], keys: Hashable,
          gaps_in: Literal["time"] = "time") -> Delayed:
    """The number of matches of `pattern` among the rows of a Dask DataFrame, each match within
    one key, lazily: `.compute()` gives what `pattern.count` gives on the whole frame in one
    process, its rows sorted stably by timestamp.

    The frame is shuffled on `keys` (unless its index is `keys` with known divisions: then each
    key is in one partition already), each partition is sorted by timestamp, rows of one
    timestamp in the frame's row order, and matched on its own; the partitions' counts add up.

    Parameters
    ----------
    frame : dask.dataframe.DataFrame
        The events, in any order.
    pattern : vorn.CEP
        The pattern, `CEP(gaps)` or `CEP.within(gaps)` (time spans travel with it).
    timestamps : hashable
        The column of timestamps: integers, or `datetime64` (with the pattern's spans counted in
        its unit, as `CEP.within` counts them).
    conditions : sequence of hashable
        The names of the boolean columns, one per condition of the pattern, in its order.
    keys : hashable
        The column (or the index's name) of the keys: a match's rows share one key.
    gaps_in : {"time"}
        Gaps in time only: a gap in rows would count the rows of other keys, which the shuffle
        moves apart, so any other value raises ValueError.

    Returns
    -------
    dask.delayed.Delayed
        Computes to an int.

    Raises
    ------
    TypeError
        `frame` is not a Dask DataFrame, `pattern` not a `vorn.CEP`, or a column of a type the
        pattern refuses (as its one-process call raises), at once.
    ValueError
        Another `gaps_in`, or as many conditions as the pattern does not take, at once.
    KeyError
        An unknown column, at once.

    Examples
    --------
    >>> import dask.dataframe as dd, pandas as pd, vorn, vorn.dask
    >>> events = pd.DataFrame({"ts": [0, 1, 2, 3, 4, 5], "user": [1, 2, 1, 2, 1, 1],
    ...                        "view": [True, True, False, False, True, False],
    ...                        "buy": [False, False, True, True, False, True]})
    >>> frame = dd.from_pandas(events, npartitions=2)
    >>> vorn.dask.count(frame, vorn.CEP([2]), timestamps="ts", conditions=["view", "buy"],
    ...                 keys="user").compute()
    3
    """
    parts, _ = _matched(frame, pattern, timestamps, conditions, keys, gaps_in, "count")
    return _task(_total, *parts)


def funnel(frame: dd.DataFrame, pattern: vorn.CEP, *, timestamps: Hashable,
           conditions: Sequence[Hashable], keys: Hashable, gaps_in: Literal["time"] = "time",
           per: Literal["start", "key"] = "start") -> Delayed:
    """How far the start events (or the keys, with `per="key"`) of a Dask DataFrame get through
    `pattern`, lazily: `.compute()` gives the int64 array `pattern.funnel` gives on the whole
    frame in one process, its rows sorted stably by timestamp.

    Runs as `count` does; the partitions' funnels add up (with `per="key"` too: each key is in
    one partition).

    Parameters
    ----------
    frame, pattern, timestamps, conditions, keys, gaps_in
        As for `count`.
    per : {"start", "key"}
        Entry j counts the rows of condition 0 (`"start"`) or the keys (`"key"`) that start a
        match of the pattern cut after condition j, as `CEP.funnel` counts them.

    Returns
    -------
    dask.delayed.Delayed
        Computes to an int64 array with an entry per condition.

    Raises
    ------
    TypeError, ValueError, KeyError
        As for `count`; another `per` raises ValueError at once.

    Examples
    --------
    >>> import dask.dataframe as dd, pandas as pd, vorn, vorn.dask
    >>> events = pd.DataFrame({"ts": [0, 1, 2, 3, 4, 5], "user": [1, 2, 1, 2, 1, 1],
    ...                        "view": [True, True, False, False, True, False],
    ...                        "buy": [False, False, True, True, False, True]})
    >>> frame = dd.from_pandas(events, npartitions=2)
    >>> vorn.dask.funnel(frame, vorn.CEP([1]), timestamps="ts", conditions=["view", "buy"],
    ...                  keys="user").compute()
    array([3, 1])
    >>> vorn.dask.funnel(frame, vorn.CEP([1]), timestamps="ts", conditions=["view", "buy"],
    ...                  keys="user", per="key").compute()
    array([2, 1])
    """
    parts, _ = _matched(frame, pattern, timestamps, conditions, keys, gaps_in, "funnel", per)
    return _task(_total, *parts)


def depths(frame: dd.DataFrame, pattern: vorn.CEP, *, timestamps: Hashable,
           conditions: Sequence[Hashable], keys: Hashable,
           gaps_in: Literal["time"] = "time") -> Delayed:
    """How far each key of a Dask DataFrame gets through `pattern`, lazily: `.compute()` gives
    the two int64 arrays `pattern.depths` gives on the whole frame in one process, its rows
    sorted stably by timestamp.

    Rows are numbered in that order: row i is the i-th row of the frame sorted stably by
    timestamp (rows of one timestamp in the frame's row order: its partitions in order, each
    partition's rows in order). Each partition, after the shuffle that `count` does, gives its
    keys' depths and first rows; a second pass over the frame's partitions counts the rows before
    each of those first rows in that numbering, and the keys come in order of it.

    Parameters
    ----------
    frame, pattern, timestamps, conditions, keys, gaps_in
        As for `count`.

    Returns
    -------
    dask.delayed.Delayed
        Computes to (first rows, depths): int64 arrays with an entry per distinct key, in order of
        first appearance in the numbering above: the key's first row and its depth, as
        `CEP.depths` gives them.

    Raises
    ------
    TypeError, ValueError, KeyError
        As for `count`.

    Examples
    --------
    >>> import dask.dataframe as dd, pandas as pd, vorn, vorn.dask
    >>> events = pd.DataFrame({"ts": [5, 1, 2, 3, 4, 0], "user": [1, 2, 1, 2, 3, 1],
    ...                        "view": [True, True, False, False, False, True],
    ...                        "buy": [False, False, True, True, False, False]})
    >>> frame = dd.from_pandas(events, npartitions=2)
    >>> vorn.dask.depths(frame, vorn.CEP([2]), timestamps="ts", conditions=["view", "buy"],
    ...                  keys="user").compute()   # rows by timestamp: users 1, 2, 3
    (array([0, 1, 4]), array([2, 2, 0]))
    """
    parts, numbered = _matched(frame, pattern, timestamps, conditions, keys, gaps_in, "depths")
    firsts = _task(_concatenated, *parts)
    before = [_task(_rows_before, part, firsts) for part in numbered]
    return _task(_depths_answer, firsts, *before)


# The column that carries each row's number in the frame through the shuffle; the frame's own
# columns travel under fixed names ("ts", "key", "0", "1", ...), so none of theirs can take it.
_ROW = "row"
_Method: TypeAlias = Literal["count", "funnel", "depths"]
_Per: TypeAlias = Literal["start", "key"]
# A partition's first rows of its keys: (their timestamps, their rows' numbers, their depths).
_Firsts: TypeAlias = tuple[NDArray[Any], NDArray[np.int64], NDArray[np.int64]]


def _matched(frame: dd.DataFrame, pattern: vorn.CEP, timestamps: Hashable,
             conditions: Sequence[Hashable], keys: Hashable, gaps_in: str, method: _Method,
             per: _Per = "start") -> tuple[list[Delayed], list[Delayed]]:
    """(What each partition of the frame, its keys together, answers to `method`; the frame's
    partitions as matched: columns "ts", "key", "0", "1", ... and the row numbers.)"""
    if not isinstance(frame, dd.DataFrame):
        raise TypeError(f"frame: expected a Dask DataFrame, got {type(frame).__name__}")
    if not isinstance(pattern, vorn.CEP):
        raise TypeError(f"pattern: expected a vorn.CEP, got {type(pattern).__name__}")
    if gaps_in != "time":
        raise ValueError(f'gaps_in: expected "time" on a cluster, got {gaps_in!r} (a gap in rows '
                         "would count the rows of other keys, which the shuffle moves apart)")
    if per not in ("start", "key"):
        raise ValueError(f'per: expected "start" or "key", got {per!r}')
    if isinstance(conditions, (str, bytes)) or not isinstance(conditions, Sequence):
        raise TypeError("conditions: expected a list of column names, got "
                        f"{type(conditions).__name__}")
    # An unnamed index is no key column, even for keys=None.
    keyed_index = keys is not None and keys not in frame.columns and frame.index.name == keys
    _check_columns(frame, [timestamps, *conditions] + ([] if keyed_index else [keys]))
    columns = [timestamps, keys, *conditions]
    # Matched at once on no rows, the frame's metadata raises what a partition would raise.
    call = (method, pattern, per)
    meta = _numbered(frame._meta, 0, columns, keyed_index)
    _match(meta, call, f"the frame's columns (timestamps {timestamps!r}, conditions "
           f"{list(conditions)!r}, keys {keys!r})")

    parts = frame.to_delayed()
    starts = _task(_starts, *[_task(len, part) for part in parts])
    numbered = [_task(_numbered, part, _task(operator.getitem, starts, i), columns, keyed_index)
                for i, part in enumerate(parts)]
    if keyed_index and frame.known_divisions:
        grouped, where = numbered, f"index {keys!r}"
    else:
        shuffled = dd.from_delayed(numbered, meta=meta, verify_meta=False).shuffle(on="key")
        grouped, where = shuffled.to_delayed(), f"shuffled on {keys!r}"
    answers = [_task(_match, part, call, _where(i, len(grouped), where))
               for i, part in enumerate(grouped)]
    return answers, numbered


def _starts(*lengths: int) -> list[int]:
    """The number of each partition's first row."""
    starts: list[int] = np.concatenate([[0], np.cumsum(lengths, dtype=np.int64)]).tolist()
    return starts


def _numbered(part: pd.DataFrame, start: int, columns: list[Hashable],
              keyed_index: bool) -> pd.DataFrame:
    """The used columns of a partition under fixed names (timestamps "ts", keys "key", condition
    i "i") and its rows' numbers in the frame."""
    key = part.index if keyed_index else part[columns[1]]
    named_columns = {"ts": part[columns[0]], "key": key}
    named_columns.update({str(i): part[name] for i, name in enumerate(columns[2:])})
    numbered = pd.DataFrame({name: column.to_numpy() if isinstance(column, pd.Index)
                             else column.reset_index(drop=True)
                             for name, column in named_columns.items()})
    numbered[_ROW] = np.arange(start, start + len(part), dtype=np.int64)
    return numbered


def _match(part: pd.DataFrame, call: tuple[_Method, vorn.CEP, _Per], where: str) -> object:
    """The answer of one partition whose keys are all its own, its rows in order of timestamp,
    then of row number."""
    method, pattern, per = call
    rows = part.iloc[np.argsort(part[_ROW].to_numpy(), kind="stable")]
    rows = rows.sort_values("ts", kind="stable")
    conditions = [rows[column] for column in rows.columns[2:-1]]
    arguments = dict(gaps_in="time", keys=rows["key"])
    with named(where):
        if method == "count":
            return pattern.count(rows["ts"], conditions, **arguments)
        if method == "funnel":
            return pattern.funnel(rows["ts"], conditions, per=per, **arguments)
        first_rows, key_depths = pattern.depths(rows["ts"], conditions, **arguments)
    return (_instants(rows["ts"])[first_rows], rows[_ROW].to_numpy()[first_rows], key_depths)


def _instants(timestamps: pd.Series) -> NDArray[Any]:
    """Timestamps as NumPy numbers that compare as they do (datetimes as their int64 counts)."""
    values: NDArray[Any] = timestamps.to_numpy()
    return values.view(np.int64) if values.dtype.kind in "mM" else values


def _total(*parts: Any) -> Any:
    """The sum of the partitions' counts or funnels."""
    total = parts[0]
    for part in parts[1:]:
        total = total + part
    return total


def _concatenated(*parts: _Firsts) -> _Firsts:
    instants, rows, key_depths = zip(*parts)
    return np.concatenate(instants), np.concatenate(rows), np.concatenate(key_depths)


def _rows_before(part: pd.DataFrame, firsts: _Firsts) -> NDArray[np.int64]:
    """For each first row (t, r): how many rows of this partition of the frame come before it
    when the frame is sorted stably by timestamp, that is with a timestamp below t, or t and a
    number below r. The partition's rows are numbered in order from its first one's."""
    first_instants, first_numbers, _ = firsts
    instants = _instants(part["ts"])
    order = np.argsort(instants, kind="stable")
    ordered = instants[order]
    below = np.searchsorted(ordered, first_instants, side="left").astype(np.int64)
    upto = np.searchsorted(ordered, first_instants, side="right").astype(np.int64)
    start = int(part[_ROW].iat[0]) if len(part) else 0
    after = first_numbers >= start + len(part)
    inside = (first_numbers >= start) & ~after
    # A first row of this partition: its place in the stable order counts the ties before it.
    place = np.empty(len(part), dtype=np.int64)
    place[order] = np.arange(len(part))
    result: NDArray[np.int64] = np.where(after, upto, below)
    result[inside] = place[first_numbers[inside] - start]
    return result


def _depths_answer(firsts: _Firsts, *before: NDArray[np.int64]) -> tuple[NDArray[np.int64],
                                                                       NDArray[np.int64]]:
    """Each key's first row in the frame sorted stably by timestamp, and its depth, keys in order
    of that row."""
    first_rows = _total(*before)
    order = np.argsort(first_rows)
    return first_rows[order], firsts[2][order]
