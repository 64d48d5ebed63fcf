"""What vorn.dask, vorn.ray and vorn.spark share: the checks of their arguments, the digest of
one partition (a column, a bank of columns, a digest per key), the merges of those digests and
the thread team of a task. Nothing here imports an engine."""

import contextlib
import numbers
import pickle
from collections.abc import Callable, Iterator, Sequence
from typing import Any, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

import vorn

# At 300 the merged digest is at least as accurate as dask.array.percentile's crick digests
# (compression 100) merged in one task; bench/dask_cluster.py measures both.
COMPRESSION = 300
BUFFER_SIZE = 500

_Part = TypeVar("_Part")


# ---- the arguments ----

def check_settings(compression: int, buffer_size: int, split_every: int | None = None) -> None:
    """Raises TypeError or ValueError, naming the setting, for a setting out of range."""
    settings = [("compression", compression, 0), ("buffer_size", buffer_size, 0)]
    if split_every is not None:
        settings.append(("split_every", split_every, 2))
    for name, value, lowest in settings:
        if not isinstance(value, numbers.Integral) or isinstance(value, bool):
            raise TypeError(f"{name}: expected an integer, got {type(value).__name__}")
        if not lowest <= value < 2**32:
            raise ValueError(f"{name}: expected an integer from {lowest} to 2**32 - 1, "
                             f"got {value}")


def checked_qs(qs: ArrayLike, one_dimensional: bool) -> NDArray[np.float64]:
    array = np.asarray(qs, dtype=np.float64)
    if one_dimensional:
        array = np.atleast_1d(array)
        if array.ndim != 1:
            raise ValueError("qs: expected a number or a one-dimensional sequence, got shape "
                             f"{array.shape}")
    vorn.TDigest(10, 0).quantiles(array)  # the engine's check: a NaN q raises, naming its place
    return array


def check_column_type(values: Any, where: str, weights: Any = None) -> None:
    """The engine's check of a column's type (and its weights') on no rows (NumPy or Arrow arrays
    of length 0), so that a refusal names the column rather than a slice of it."""
    with named(where):
        vorn.TDigest(10, 0).update(values, weights)


# ---- the digest of one partition ----

@contextlib.contextmanager
def named(where: str) -> Iterator[None]:
    """Prefixes the message of a TypeError or ValueError with `where`, keeping its type."""
    try:
        yield
    except (TypeError, ValueError) as error:
        try:
            renamed = type(error)(f"{where}: {error}")
        except Exception:  # a type built from other arguments keeps its message, with a note
            error.add_note(where)
            raise error from None
        raise renamed from error


def column_digest(values: Any, where: str, compression: int, buffer_size: int,
                  weights: Any = None) -> bytes:
    """The bytes of one TDigest fed with `values` and their `weights` (anything `TDigest.update`
    takes)."""
    digest = vorn.TDigest(compression, buffer_size)
    with named(where):
        digest.update(values, weights)
    return digest.to_bytes()


def bank_digests(columns: Any, count: int, where: str, compression: int, buffer_size: int,
                 weights: Any = None) -> bytes:
    """The bytes of one NTDigest of `count` digests fed with `update_many(columns, weights=)`."""
    bank = vorn.NTDigest(count, compression, buffer_size)
    with named(where):
        bank.update_many(columns, weights=weights)
    return pickle.dumps(bank)


def group_digests(codes: NDArray[np.integer[Any]], count: int, values: Any, compression: int,
                  buffer_size: int, weights: Any = None) -> list[bytes]:
    """The bytes of one digest per group: group g holds the values whose code is g, in row order,
    with their weights (None: each weighs 1); rows whose code is -1 belong to no group. `values`
    and `weights` are NumPy or Arrow arrays (both take() and slice without copying) of types the
    engine's check has accepted."""
    # Sorted by group once, rows in order within a group (stable; a 16-bit code sorts in linear
    # time), then one slice per group: the rows of code -1 come first and are left out.
    small = np.int16 if count < 2**15 else np.int64
    order = np.argsort(codes.astype(small), kind="stable")
    bounds = np.cumsum(np.bincount(codes + 1, minlength=count + 1))
    slices = [slice(bounds[g], bounds[g + 1]) for g in range(count)]
    rows = values.take(order)
    weight_rows = None if weights is None else weights.take(order)
    bank = vorn.NTDigest(count, compression, buffer_size)
    bank.update_many([rows[s] for s in slices],
                     weights=None if weight_rows is None else [weight_rows[s] for s in slices])
    return [bank.digest(g).to_bytes() for g in range(count)]


# ---- merging ----

def merge_digests(*parts: bytes) -> bytes:
    """The first digest absorbs the others with one `TDigest.merge(*others)`."""
    digests = [vorn.TDigest.from_bytes(part) for part in parts]
    digests[0].merge(*digests[1:])
    return digests[0].to_bytes()


def merge_banks(*parts: bytes) -> bytes:
    """The first bank absorbs the others, one `NTDigest.merge(other)` each, in order."""
    banks: list[vorn.NTDigest] = [pickle.loads(part) for part in parts]
    for other in banks[1:]:
        banks[0].merge(other)
    return pickle.dumps(banks[0])


def tree(parts: Sequence[_Part], merge: Callable[[list[_Part]], _Part],
         split_every: int) -> _Part:
    """Merges `parts` level by level: each level cuts its inputs into consecutive groups of
    split_every and merges each group (`merge(group)`); a group of one passes on unchanged."""
    level = list(parts)  # never empty: every collection has a partition, or a block
    while len(level) > 1:
        groups = [level[i:i + split_every] for i in range(0, len(level), split_every)]
        level = [group[0] if len(group) == 1 else merge(group) for group in groups]
    return level[0]


# ---- threads ----

@contextlib.contextmanager
def team_of(cpus: float) -> Iterator[None]:
    """Runs the block with an OpenMP team of as many threads as the engine allots CPUs to the
    task (at least one). Engines start their workers with OMP_NUM_THREADS=1 and reuse them
    across tasks, so the size read when vorn was first loaded says nothing about this task;
    the team size is this thread's own setting, put back afterwards. Results do not depend
    on it."""
    with _openmp().limit(limits=max(1, int(cpus)), user_api="openmp"):
        yield


_controller: Any = None


def _openmp() -> Any:
    """threadpoolctl's view of the OpenMP runtimes loaded (vorn's among them), made once per
    process: finding them walks every loaded library."""
    global _controller
    if _controller is None:
        import threadpoolctl

        _controller = threadpoolctl.ThreadpoolController()
    return _controller


# ---- groups of Arrow rows ----

def arrow_groups(keys: Any, keep_nulls: bool) -> tuple[Any, NDArray[np.int32]]:
    """(the distinct keys of an Arrow array or chunked array in order of first appearance, the
    code of every row): row i belongs to group codes[i], or to none when it is -1. A null key,
    and a NaN one, is a group of its own when keep_nulls (as in Spark), else in none (as in
    pandas)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not keep_nulls and pa.types.is_floating(keys.type):
        keys = pc.if_else(pc.is_nan(keys), pa.scalar(None, keys.type), keys)
    distinct = pc.unique(keys)
    if not keep_nulls:
        distinct = distinct.drop_null()
    codes = pc.index_in(keys, value_set=distinct, skip_nulls=not keep_nulls)
    return distinct, codes.fill_null(-1).to_numpy()
