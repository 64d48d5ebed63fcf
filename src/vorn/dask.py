"""Approximate quantiles of Dask collections with vorn digests. ::

    import vorn.dask

    vorn.dask.quantiles(array, [0.5, 0.99]).compute()         # Dask Array: a NumPy array
    vorn.dask.quantiles(frame["latency"], qs).compute()       # Dask Series: a Series indexed by q
    vorn.dask.quantiles(frame[["a", "b"]], qs).compute()      # Dask DataFrame: one column each
    vorn.dask.groupby_quantiles(frame, "endpoint", "latency", qs).compute()  # a row per key
    vorn.dask.digest(array).compute()                         # the merged TDigest itself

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

Dask is an optional dependency of vorn (`pip install "vorn[dask]"`); `import vorn` never imports
this module.
"""
import pickle
from collections.abc import Callable, Hashable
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

__all__ = ["digest", "quantiles", "groupby_quantiles"]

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
