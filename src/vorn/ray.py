"""Approximate quantiles on Ray with vorn digests. ::

    import vorn.ray

    vorn.ray.quantiles(refs, [0.5, 0.99])                  # object refs of arrays: NumPy array
    vorn.ray.quantiles(ds, [0.5, 0.99], on="latency")      # a Dataset's column: NumPy array
    vorn.ray.quantiles(ds, qs, on=["latency", "size"])     # columns: DataFrame indexed by q
    vorn.ray.groupby_quantiles(ds, "endpoint", "latency", qs)  # DataFrame, a row per key
    vorn.ray.digest(ds, on="latency")                      # the merged TDigest itself

Every block becomes one digest in a task of its own (for a list of object refs, a `ray.remote`
task per ref, fed with `TDigest.update`; for a Dataset, `map_batches` over whole blocks as Arrow
tables: a `TDigest` for one column, an `NTDigest` fed with `update_many` for several, one
digest per key for a groupby), and travels as bytes. The digests merge `split_every` at a time
(default 32: fewer, wider merges are more accurate), and the answer is read with `quantiles`.
Nulls, NaN and infinities are skipped, as `update` skips them.

The merge order is fixed, so an answer is bit for bit what the same per-block digests give when
merged locally in that order (t-digest merges depend on their order):

- object refs: the digests in list order, merged in a tree of `ray.remote` tasks: each level
  cuts its inputs into consecutive groups of `split_every`; the first digest of a group absorbs
  the others with one `TDigest.merge(*others)`, and a group of one passes on unchanged;
- a Dataset: Ray Data hands out its blocks in an order of its own (unless its `preserve_order`
  is set), so the digests of its blocks (those of no rows left out) are sorted by their bytes
  and merged in the same tree, on the driver (a bank: one `NTDigest.merge(other)` per other, in
  order; a groupby: per key, the digests of that key): the answer depends on the blocks'
  contents only.

Threads: each block's task runs its OpenMP team (the columns of a bank, the keys of a groupby)
on as many threads as it has CPUs, `num_cpus` (default 1, as for any Ray task). Ray starts its
workers with OMP_NUM_THREADS=1 and reuses them, so the team size is set for each task.

A block that fails raises on the driver with the original exception type: a task's, chained
from Ray's error (which carries the remote traceback); a Dataset block whose column vorn refuses
reports its error in place of its digest, since Ray Data keeps only the text of an exception.
A `TypeError` or `ValueError` (a refused column type, for instance) has its message prefixed
with the block and the column.

Ray is an optional dependency of vorn (`pip install "vorn[ray]"`); `import vorn` never imports
this module.
"""

import contextlib
import functools
import numbers
import pickle
from collections.abc import Callable, Iterator, Sequence
from typing import Any, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

import vorn

try:
    import pandas as pd
    import pyarrow as pa
    import pyarrow.compute as pc
    import ray
    import threadpoolctl  # noqa: F401  (the threads of a task, see _partitions.team_of)
    from ray.data import Dataset
    from ray.exceptions import RayError, RayTaskError, UserCodeException
except ImportError as error:
    raise ImportError(f"vorn.ray needs Ray with Ray Data ({error}); "
                      'install them with: pip install "vorn[ray]"') from error

from vorn._partitions import BUFFER_SIZE as BUFFER_SIZE
from vorn._partitions import COMPRESSION as COMPRESSION
from vorn._partitions import (
    arrow_groups,
    bank_digests,
    check_column_type,
    check_settings,
    checked_qs,
    column_digest,
    group_digests,
    merge_banks,
    merge_digests,
    team_of,
    tree,
)

__all__ = ["digest", "quantiles", "groupby_quantiles"]

SPLIT_EVERY = 32

_Refs = Sequence["ray.ObjectRef[Any]"]
_On = str | list[str] | None


@overload
def digest(data: _Refs, on: None = None, *, compression: int = ..., buffer_size: int = ...,
           split_every: int = ..., num_cpus: float = ...) -> vorn.TDigest: ...
@overload
def digest(data: Dataset, on: str, *, compression: int = ..., buffer_size: int = ...,
           split_every: int = ..., num_cpus: float = ...) -> vorn.TDigest: ...
@overload
def digest(data: Dataset, on: list[str] | None = None, *, compression: int = ...,
           buffer_size: int = ..., split_every: int = ...,
           num_cpus: float = ...) -> vorn.NTDigest: ...
def digest(data: _Refs | Dataset, on: _On = None, *, compression: int = COMPRESSION,
           buffer_size: int = BUFFER_SIZE, split_every: int = SPLIT_EVERY,
           num_cpus: float = 1) -> vorn.TDigest | vorn.NTDigest:
    """The merged digest of a list of object refs of arrays, or of a Ray Dataset's columns.

    Parameters
    ----------
    data : list of ray.ObjectRef, or ray.data.Dataset
        Object refs, each of an array `TDigest.update` takes (NumPy, Arrow, pandas, polars;
        every value counts), or a Dataset.
    on : str, list of str or None
        The Dataset's column (a name), or columns (a list; None: every column). None for object
        refs.
    compression, buffer_size : int
        The settings of every digest, as `vorn.TDigest` takes them.
    split_every : int
        How many digests one merge takes (at least 2).
    num_cpus : float
        The CPUs Ray gives each block's task, and the threads its work runs on.

    Returns
    -------
    vorn.TDigest or vorn.NTDigest
        A `vorn.TDigest` of every value of the object refs or of the column `on`; for several
        columns (a list, or every column when `on` is None), a `vorn.NTDigest` whose digest i
        holds column i.

    Raises
    ------
    ValueError
        Settings out of range, at once.
    TypeError
        A block whose column vorn refuses; the message names the block and the column.

    Examples
    --------
    >>> import numpy as np, ray, vorn.ray
    >>> refs = [ray.put(np.arange(500.0)), ray.put(np.arange(500.0, 1000.0))]
    >>> vorn.ray.digest(refs).count
    1000
    """
    merged, columns = _merged(data, on, compression, buffer_size, split_every, num_cpus)
    if columns is None:
        return vorn.TDigest.from_bytes(merged)
    return _bank(merged)


@overload
def quantiles(data: _Refs, qs: ArrayLike, on: None = None, *, compression: int = ...,
              buffer_size: int = ..., split_every: int = ...,
              num_cpus: float = ...) -> NDArray[np.float64]: ...
@overload
def quantiles(data: Dataset, qs: ArrayLike, on: str, *, compression: int = ...,
              buffer_size: int = ..., split_every: int = ...,
              num_cpus: float = ...) -> NDArray[np.float64]: ...
@overload
def quantiles(data: Dataset, qs: ArrayLike, on: list[str] | None = None, *,
              compression: int = ..., buffer_size: int = ..., split_every: int = ...,
              num_cpus: float = ...) -> pd.DataFrame: ...
def quantiles(data: _Refs | Dataset, qs: ArrayLike, on: _On = None, *,
              compression: int = COMPRESSION, buffer_size: int = BUFFER_SIZE,
              split_every: int = SPLIT_EVERY,
              num_cpus: float = 1) -> NDArray[np.float64] | pd.DataFrame:
    """Approximate quantiles of a list of object refs of arrays, or of a Ray Dataset's columns.

    Parameters
    ----------
    data : list of ray.ObjectRef, or ray.data.Dataset
        Object refs, each of an array `TDigest.update` takes (NumPy, Arrow, pandas, polars;
        every value counts), or a Dataset.
    qs : float or array_like
        The quantiles wanted, in [0, 1] (outside: NaN). For one column, a number or an
        array-like whose shape the result takes, as `TDigest.quantiles`; for several, a number
        or a one-dimensional sequence, which becomes the result's index.
    on : str, list of str or None
        The Dataset's column (a name), or columns (a list; None: every column).
    compression, buffer_size, split_every, num_cpus
        As for `digest`.

    Returns
    -------
    numpy.ndarray or pandas.DataFrame
        A float64 array of the shape of qs (object refs, or one column); a DataFrame indexed by
        q with a column per column (several columns, as `pandas.DataFrame.quantile` of a list).
        Nulls and NaN are skipped; the quantiles of no values are NaN.

    Raises
    ------
    ValueError
        A NaN q, or settings out of range, at once.
    TypeError
        A block whose column vorn refuses; the message names the block and the column.

    Examples
    --------
    >>> import ray, vorn.ray
    >>> ds = ray.data.range(1_000)  # one column, "id"
    >>> vorn.ray.quantiles(ds, [0.0, 1.0], on="id")
    array([  0., 999.])
    """
    several = isinstance(data, Dataset) and not isinstance(on, str)
    checked = checked_qs(qs, one_dimensional=several)
    merged, columns = _merged(data, on, compression, buffer_size, split_every, num_cpus)
    if columns is None:
        return vorn.TDigest.from_bytes(merged).quantiles(checked)
    return pd.DataFrame(_bank(merged).quantiles(checked).T, index=pd.Index(checked),
                        columns=columns)


def groupby_quantiles(data: Dataset, by: str, on: str, qs: ArrayLike, *,
                      compression: int = COMPRESSION, buffer_size: int = BUFFER_SIZE,
                      split_every: int = SPLIT_EVERY, num_cpus: float = 1) -> pd.DataFrame:
    """Approximate quantiles of the column `on` for every value of the key column `by`, in one
    pass over a Ray Dataset.

    Each block sorts its rows by key once and feeds one digest per key (an `NTDigest` with a
    digest per key, `update_many` of the key's values in row order); the digests of a key merge
    on the driver. Rows whose key is null or NaN are left out, as pandas' `groupby` leaves them
    out; nulls and NaN among the values are skipped.

    Parameters
    ----------
    data : ray.data.Dataset
        The rows.
    by : str
        The key column.
    on : str
        The column of values.
    qs : float or sequence of float
        A number or a one-dimensional sequence of quantiles in [0, 1].
    compression, buffer_size, split_every, num_cpus
        As for `digest`.

    Returns
    -------
    pandas.DataFrame
        A row per key (index named `by`, sorted) and a column per q: what
        `pandas_frame.groupby(by)[on].quantile(qs).unstack()` gives, approximately.

    Raises
    ------
    ValueError
        A NaN q, or settings out of range, at once.

    Examples
    --------
    >>> import ray, vorn.ray
    >>> ds = ray.data.from_items([{"key": i % 2, "x": float(i)} for i in range(100)])
    >>> vorn.ray.groupby_quantiles(ds, "key", "x", [0.0, 1.0])
         0.0   1.0
    key
    0    0.0  98.0
    1    1.0  99.0
    """
    if not isinstance(data, Dataset):
        raise TypeError(f"data: expected a Ray Dataset, got {type(data).__name__}")
    _check_names(by=by, on=on)
    checked = checked_qs(qs, one_dimensional=True)
    _check_task_settings(compression, buffer_size, split_every, num_cpus)
    where = f"a block of the dataset (column {on!r})"
    blocks = data.select_columns(list(dict.fromkeys([by, on]))).map_batches(
        functools.partial(_group_block, by=by, on=on, where=where, compression=compression,
                          buffer_size=buffer_size),
        batch_size=None, batch_format="pyarrow", num_cpus=num_cpus)
    table = _collected(blocks, pa.schema([("key", pa.null()), ("digest", pa.binary())]))
    # Per key, its digests in the order of their bytes: a run of rows each.
    table = table.sort_by([("key", "ascending"), ("digest", "ascending")])
    keys, digests = table.column("key"), table.column("digest").to_pylist()
    changed = pc.not_equal(keys.slice(1), keys.slice(0, len(keys) - 1)).to_numpy()
    starts = np.flatnonzero(np.concatenate([[len(keys) > 0], changed]))
    ends = np.append(starts[1:], len(keys))
    rows = [vorn.TDigest.from_bytes(tree(digests[start:end], _merged_locally(merge_digests),
                                         split_every)).quantiles(checked)
            for start, end in zip(starts, ends)]
    index = pd.Index(keys.take(pa.array(starts)).to_pandas(), name=by)
    return pd.DataFrame(np.reshape(rows, (len(starts), len(checked))), index=index,
                        columns=pd.Index(checked))


# ---- the driver ----

def _merged(data: _Refs | Dataset, on: _On, compression: int, buffer_size: int,
            split_every: int, num_cpus: float) -> tuple[bytes, list[str] | None]:
    """(The merged digest's bytes, or the merged bank's pickle; the bank's column names, None
    for one digest)."""
    _check_task_settings(compression, buffer_size, split_every, num_cpus)
    if isinstance(data, Dataset):
        return _merged_dataset(data, on, compression, buffer_size, split_every, num_cpus)
    if isinstance(data, (str, bytes)) or not isinstance(data, Sequence) \
            or not all(isinstance(ref, ray.ObjectRef) for ref in data):
        raise TypeError("data: expected a Ray Dataset or a list of object refs, got "
                        f"{type(data).__name__}")
    if on is not None:
        raise TypeError("on: names a Dataset's columns; object refs hold arrays")
    if not data:
        return vorn.TDigest(compression, buffer_size).to_bytes(), None
    block = _remote_block.options(num_cpus=num_cpus)
    digests = [block.remote(ref, f"block {i} of {len(data)}", compression, buffer_size)
               for i, ref in enumerate(data)]
    merged = tree(digests, lambda group: _remote_merge.remote(*group), split_every)
    with _surfaced():
        result: bytes = ray.get(merged)
    return result, None


def _merged_dataset(data: Dataset, on: _On, compression: int, buffer_size: int,
                    split_every: int, num_cpus: float) -> tuple[bytes, list[str] | None]:
    columns = [on] if isinstance(on, str) else list(data.columns() if on is None else on)
    _check_names(on=columns)
    where = f"a block of the dataset (column {on!r})" if isinstance(on, str) else \
        f"a block of the dataset (columns {columns!r})"
    blocks = data.select_columns(columns).map_batches(
        functools.partial(_dataset_block, columns=columns, bank=not isinstance(on, str),
                          where=where, compression=compression, buffer_size=buffer_size),
        batch_size=None, batch_format="pyarrow", num_cpus=num_cpus)
    digests = sorted(_collected(blocks, pa.schema([("digest", pa.binary())]))
                     .column("digest").to_pylist())
    if isinstance(on, str):
        if not digests:
            return vorn.TDigest(compression, buffer_size).to_bytes(), None
        return tree(digests, _merged_locally(merge_digests), split_every), None
    if not digests:
        return pickle.dumps(vorn.NTDigest(len(columns), compression, buffer_size)), columns
    return tree(digests, _merged_locally(merge_banks), split_every), columns


def _collected(blocks: Dataset, empty: pa.Schema) -> pa.Table:
    """Every row of a Dataset of digests, as one Arrow table (`empty` when it has none); a
    block that answered with its error raises it here."""
    with _surfaced():
        tables: list[pa.Table] = list(blocks.iter_batches(batch_size=None,
                                                          batch_format="pyarrow"))
    for table in tables:
        if table.column_names == ["error"]:
            raise pickle.loads(table.column("error")[0].as_py())
    return pa.concat_tables(tables) if tables else empty.empty_table()


def _merged_locally(merge: Callable[..., bytes]) -> Callable[[list[bytes]], bytes]:
    return lambda group: merge(*group)


def _bank(data: bytes) -> vorn.NTDigest:
    bank: vorn.NTDigest = pickle.loads(data)
    return bank


@contextlib.contextmanager
def _surfaced() -> Iterator[None]:
    """Raises a task's own exception on the driver, chained from Ray's error around it."""
    try:
        yield
    except RayTaskError as error:
        cause: BaseException | None = error
        while isinstance(cause, (RayError, UserCodeException)):
            inner = getattr(cause, "cause", None)
            cause = inner if isinstance(inner, BaseException) and inner is not cause \
                else cause.__cause__
        if cause is None:
            raise
        raise cause from error


def _check_task_settings(compression: int, buffer_size: int, split_every: int,
                         num_cpus: float) -> None:
    check_settings(compression, buffer_size, split_every)
    if not isinstance(num_cpus, numbers.Real) or isinstance(num_cpus, bool):
        raise TypeError(f"num_cpus: expected a number, got {type(num_cpus).__name__}")
    if not num_cpus > 0:
        raise ValueError(f"num_cpus: expected a positive number, got {num_cpus}")


def _check_names(**names: str | list[str]) -> None:
    for argument, value in names.items():
        listed = value if isinstance(value, list) else [value]
        if not listed or not all(isinstance(name, str) for name in listed):
            raise TypeError(f"{argument}: expected a column name or a list of them, got "
                            f"{value!r}")


# ---- the tasks (they run on the workers) ----

def _task_cpus() -> float:
    cpus: float = ray.get_runtime_context().get_assigned_resources().get("CPU", 1.0)
    return cpus


@ray.remote
def _remote_block(values: Any, where: str, compression: int, buffer_size: int) -> bytes:
    with team_of(_task_cpus()):
        return column_digest(values, where, compression, buffer_size)


@ray.remote
def _remote_merge(*parts: bytes) -> bytes:
    return merge_digests(*parts)


def _refusals_as_rows(block_function: Callable[..., pa.Table]) -> Callable[..., pa.Table]:
    """Ray Data keeps only the text of an exception raised in a block, not its type: a block
    that vorn refuses answers with the error, pickled, and the driver raises it (`_collected`)."""
    @functools.wraps(block_function)
    def reporting(*args: Any, **kwargs: Any) -> pa.Table:
        try:
            return block_function(*args, **kwargs)
        except (TypeError, ValueError) as error:
            return pa.table({"error": pa.array([pickle.dumps(error)], pa.binary())})
    return reporting


@_refusals_as_rows
def _dataset_block(block: pa.Table, columns: list[str], bank: bool, where: str,
                   compression: int, buffer_size: int) -> pa.Table:
    """One block as a row with its digest's bytes (a bank's pickle for several columns); a block
    of no rows as no row, since Ray Data may or may not hand such blocks out."""
    block = block.select(columns)
    if block.num_rows == 0:
        return pa.table({"digest": pa.array([], pa.binary())})
    with team_of(_task_cpus()):
        if bank:
            data = bank_digests(block, len(columns), where, compression, buffer_size)
        else:
            data = column_digest(block.column(0), where, compression, buffer_size)
    return pa.table({"digest": pa.array([data], pa.binary())})


@_refusals_as_rows
def _group_block(block: pa.Table, by: str, on: str, where: str, compression: int,
                 buffer_size: int) -> pa.Table:
    """One block as a row per key: the key and the bytes of its digest."""
    values = block.column(on)
    check_column_type(values.slice(0, 0), where)
    keys, codes = arrow_groups(block.column(by), keep_nulls=False)
    with team_of(_task_cpus()):
        digests = group_digests(codes, len(keys), values, compression, buffer_size)
    return pa.table({"key": keys, "digest": pa.array(digests, pa.binary())})
