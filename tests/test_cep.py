"""CEP: pattern construction, the Arrow batch entry and the sparse search behind it."""

import copy
import pickle
import random

import numpy as np
import pyarrow as pa
import pytest

import vorn
from arrow_records import HandBuilt, export
from helpers import U64, assert_report, reference_matches, uint64s


def u64_column(values):
    return export(values, pa.uint64())


def run(gaps, timestamps, conditions):
    """Exports the batch and matches it; the exports live until the call has returned."""
    columns = [u64_column(timestamps)] + [u64_column(rows) for rows in conditions]
    return vorn.CEP(gaps).do_arrow_batch([c.array for c in columns], [c.schema for c in columns])


def check_layout(result, num_conditions):
    assert isinstance(result, np.ndarray)
    assert result.dtype == np.uint64
    assert result.ndim == 2
    assert result.shape[0] == num_conditions
    assert result.flags["C_CONTIGUOUS"]
    matches = result.shape[1]
    # NumPy normalises the strides of an empty array to 0, so they only say something when M > 0.
    if matches:
        assert result.strides == (8 * matches, 8)


# Each row: gaps, timestamps, condition lists, expected array (one row per condition).
WORKED_EXAMPLES = [
    pytest.param([15], [0, 10, 20, 30, 40], [[0, 2], [1, 3]], [[0, 2], [1, 3]],
                 id="cursor-moves-past-stale-row"),
    pytest.param([10, 10], [0, 1, 9, 18], [[0], [1, 2], [3]], [[0, 0], [1, 2], [3, 3]],
                 id="window-spans-all-candidates"),
    pytest.param([2], [0, 0, 0, 0, 0], [[0], [4]], [[], []], id="position-beyond-gap"),
    pytest.param([5], [0, 1000], [[0], [1]], [[], []], id="timestamp-beyond-window"),
    pytest.param([5], [0, 1], [[0, 0], [1]], [[0, 0], [1, 1]], id="start-listed-twice"),
    pytest.param([10], [5, 1], [[0], [1]], [[], []], id="cursor-runs-off-the-end"),
    pytest.param([0], [3, 3], [[0], [1]], [[], []], id="gap-0-next-row"),
    pytest.param([0], [3, 3], [[1], [1]], [[1], [1]], id="gap-0-same-row"),
    # With every timestamp equal, each window holds whole lists: the tuple search alone decides.
    pytest.param([5], [0] * 17, [[10], [9, 10, 15, 16]], [[10, 10], [10, 15]],
                 id="tuples-inclusive-bounds"),
    pytest.param([0], [0] * 9, [[7], [7, 7, 8]], [[7, 7], [7, 7]], id="tuples-duplicate-value"),
    pytest.param([10, 10], [0] * 6, [[0], [3, 1], [5, 4]],
                 [[0, 0, 0, 0], [3, 3, 1, 1], [5, 4, 5, 4]], id="tuples-order-by-list-position"),
    pytest.param([2, 2], [0] * 5, [[0], [1], [4]], [[], [], []], id="tuples-gaps-do-not-add-up"),
]


@pytest.mark.parametrize("gaps, timestamps, conditions, expected", WORKED_EXAMPLES)
def test_worked_examples(gaps, timestamps, conditions, expected):
    result = run(gaps, timestamps, conditions)
    check_layout(result, len(gaps) + 1)
    assert result.tolist() == expected


@pytest.mark.parametrize("gaps, timestamps, conditions, expected", [
    # lower + gap wraps to 4: the window is empty although the row is 2 after the start.
    pytest.param([10], [U64 - 5, U64 - 3], [[0], [1]], [[], []], id="first-window-wraps"),
    # The same rows with an upper bound of exactly 2**64 - 1 (no wrap, inclusive).
    pytest.param([10], [U64 - 11, U64 - 1], [[0], [1]], [[0], [1]], id="upper-is-max"),
    # The window of condition 2 wraps: the last candidate of condition 1 plus its gap.
    pytest.param([4, 10], [U64 - 9, U64 - 6, U64 - 2], [[0], [1], [2]], [[], [], []],
                 id="second-window-wraps"),
    pytest.param([4, 10], [U64 - 16, U64 - 13, U64 - 5], [[0], [1], [2]], [[0], [1], [2]],
                 id="second-window-fits"),
])
def test_wrap_around(gaps, timestamps, conditions, expected):
    result = run(gaps, timestamps, conditions)
    check_layout(result, len(gaps) + 1)
    assert result.tolist() == expected
    assert result.tolist() == reference_matches(gaps, timestamps, conditions)


# ---- constructor conversions ----

@pytest.mark.parametrize("gaps", [[1, -1], [2**32], [1.0], "12", None, {1, 2}])
def test_constructor_refuses_non_uint32_gaps(gaps):
    with pytest.raises(TypeError):
        vorn.CEP(gaps)


def test_largest_gap_is_kept_unsigned():
    # Position 1 plus the gap 4294967295 must not be taken as 1 + (2**64 - 1), which would wrap.
    result = run([0, 4294967295], [0, 0, 0], [[1], [1], [2]])
    check_layout(result, 3)
    np.testing.assert_array_equal(result, [[1], [1], [2]])


def test_tuple_of_gaps_is_accepted_like_a_list():
    timestamps, conditions = [0, 3, 9, 12], [[0, 1], [1, 2], [2, 3]]
    result = run((5, 7), timestamps, conditions)
    check_layout(result, 3)
    np.testing.assert_array_equal(result, [[0, 1], [1, 1], [2, 2]])
    np.testing.assert_array_equal(result, run([5, 7], timestamps, conditions))


def test_single_condition_pattern_matches_every_entry():
    result = run([], [0, 1, 2], [[2, 0, 2]])
    check_layout(result, 1)
    np.testing.assert_array_equal(result, [[2, 0, 2]])


def test_unpickled_matcher_matches_as_the_original():
    timestamps = export(pa.array(np.arange(10, dtype=np.uint64)))
    views, carts, buys = (export(pa.array(r, pa.uint64())) for r in ([0, 4], [2, 6], [9]))
    records = [timestamps, views, carts, buys]
    original = vorn.CEP([20, 30])
    for matcher in (original, pickle.loads(pickle.dumps(original)), copy.deepcopy(original)):
        matches = matcher.do_arrow_batch([r.array for r in records], [r.schema for r in records])
        assert matches.tolist() == [[0, 0, 4], [2, 6, 6], [9, 9, 9]]


# ---- refusals ----

@pytest.fixture
def ts_rows():
    """A valid three-row timestamp column and two condition columns for CEP([5])."""
    return u64_column([0, 1, 2]), u64_column([0]), u64_column([1])


def test_timestamp_format_must_be_uint64(capfd):
    timestamps = HandBuilt(data=uint64s([0, 1]), format=b"l")
    first, second = u64_column([0]), u64_column([1])
    with pytest.raises(ValueError) as excinfo:
        vorn.CEP([5]).do_arrow_batch([timestamps.array, first.array, second.array],
                                     [timestamps.schema, first.schema, second.schema])
    assert_report(capfd, excinfo, "format[0] == 'L'", "format must be uint64_t")


def test_timestamp_format_only_first_character_counts():
    timestamps = HandBuilt(data=uint64s([0, 1]), format=b"Lxyz")
    first, second = u64_column([0]), u64_column([1])
    result = vorn.CEP([5]).do_arrow_batch([timestamps.array, first.array, second.array],
                                          [timestamps.schema, first.schema, second.schema])
    np.testing.assert_array_equal(result, [[0], [1]])


@pytest.mark.parametrize("format, condition, message", [
    (None, "format != nullptr", "format must not be null"),
    (b"l", "format[0] == 'L'", "format must be uint64_t"),
])
def test_timestamp_format_checked_before_intake(capfd, format, condition, message):
    timestamps = HandBuilt(data=uint64s([0, 1]), format=format)
    first, second = u64_column([0]), u64_column([1])
    with pytest.raises(ValueError) as excinfo:
        vorn.CEP([5]).do_arrow_batch([timestamps.array, first.array, second.array],
                                     [timestamps.schema, first.schema, second.schema])
    assert_report(capfd, excinfo, condition, message)


@pytest.mark.parametrize("released, format", [
    ("timestamps", None), ("timestamps", b"l"), ("timestamps", b"L"), ("condition", b"L"),
])
def test_released_records_are_refused_before_any_field_is_read(capfd, released, format):
    # A released schema's format may point at freed memory: whatever it holds, the release is
    # what gets reported, for the timestamps as for a condition column.
    timestamps = HandBuilt(data=uint64s([0, 1]), format=format,
                           schema_released=released == "timestamps")
    first = HandBuilt(data=uint64s([0]), format=b"L", schema_released=released == "condition")
    second = u64_column([1])
    with pytest.raises(ValueError) as excinfo:
        vorn.CEP([5]).do_arrow_batch([timestamps.array, first.array, second.array],
                                     [timestamps.schema, first.schema, second.schema])
    assert_report(capfd, excinfo, "arrowSchema->release != nullptr", "arrowSchema was released.")


NULLS = ("arrowArray->null_count == 0", "vorn kernels cannot handle nulls yet.")
EMPTY = ("arrowArray->length > 0", "Array length needs to be non-negative.")
OFFSET = ("arrowArray->offset == 0", "Offsets are not supported during arrow conversion yet.")
ARRAY_RELEASED = ("arrowArray->release != nullptr", "arrowArray was released.")


@pytest.mark.parametrize("bad_columns, expected", [
    pytest.param({2: dict(null_count=2)}, NULLS, id="nulls-in-condition"),
    pytest.param({1: dict(data=b"", length=0), 2: dict(null_count=2)}, EMPTY,
                 id="earlier-empty-wins"),
    pytest.param({1: dict(offset=1), 2: dict(null_count=2)}, OFFSET, id="earlier-offset-wins"),
    pytest.param({0: dict(array_released=True), 1: dict(null_count=2)}, ARRAY_RELEASED,
                 id="timestamps-first"),
    pytest.param({3: dict(null_count=2)}, NULLS, id="extra-column-checked"),
])
def test_intake_refusals_in_column_order(capfd, bad_columns, expected):
    values = [[0, 1, 2], [0], [1], [2]]
    columns = []
    for i, rows in enumerate(values):
        fields = dict(data=uint64s(rows), format=b"L")
        fields.update(bad_columns.get(i, {}))
        columns.append(HandBuilt(**fields))
    with pytest.raises(ValueError) as excinfo:
        vorn.CEP([5]).do_arrow_batch([c.array for c in columns], [c.schema for c in columns])
    assert_report(capfd, excinfo, *expected)


def test_extra_column_is_ignored_by_the_search():
    timestamps = [0, 10, 20, 30, 40]
    plain = run([15], timestamps, [[0, 2], [1, 3]])
    # The extra column must neither join the search nor displace a condition column.
    with_extra = run([15], timestamps, [[0, 2], [1, 3], [4, 0]])
    np.testing.assert_array_equal(with_extra, plain)
    check_layout(with_extra, 2)


def test_address_lists_must_have_equal_length(capfd, ts_rows):
    timestamps, first, second = ts_rows
    with pytest.raises(ValueError) as excinfo:
        vorn.CEP([5]).do_arrow_batch([timestamps.array, first.array, second.array],
                                     [timestamps.schema, first.schema])
    assert_report(capfd, excinfo)


@pytest.mark.parametrize("gaps, count", [([5], 2), ([5], 1), ([5, 5], 3), ([], 1)])
def test_one_column_per_condition_plus_timestamps(capfd, gaps, count):
    columns = [u64_column([0, 1, 2])] + [u64_column([0]) for _ in range(count - 1)]
    with pytest.raises(ValueError) as excinfo:
        vorn.CEP(gaps).do_arrow_batch([c.array for c in columns], [c.schema for c in columns])
    assert_report(capfd, excinfo)


def test_no_columns_at_all(capfd):
    with pytest.raises(ValueError) as excinfo:
        vorn.CEP([5]).do_arrow_batch([], [])
    assert_report(capfd, excinfo)


@pytest.mark.parametrize("position", [1, 2])
@pytest.mark.parametrize("values, type", [
    ([1], pa.int64()), ([1], pa.uint32()), ([1.0], pa.float64()), ([True], pa.bool_()),
])
def test_condition_columns_must_be_uint64(capfd, ts_rows, position, values, type):
    timestamps, first, second = ts_rows
    bad = export(values, type)
    columns = [timestamps, first, second]
    columns[position] = bad
    with pytest.raises(ValueError) as excinfo:
        vorn.CEP([5]).do_arrow_batch([c.array for c in columns], [c.schema for c in columns])
    assert_report(capfd, excinfo)


@pytest.mark.parametrize("position", [1, 2])
@pytest.mark.parametrize("row", [3, 2**40, U64 - 1])
def test_row_positions_must_index_the_timestamps(capfd, ts_rows, position, row):
    timestamps, first, second = ts_rows  # three rows: 0 to 2 are valid
    columns = [timestamps, first, second]
    columns[position] = u64_column([0, row])
    with pytest.raises(ValueError) as excinfo:
        vorn.CEP([5]).do_arrow_batch([c.array for c in columns], [c.schema for c in columns])
    assert_report(capfd, excinfo)


def test_last_row_is_a_valid_position():
    np.testing.assert_array_equal(run([5], [0, 1, 2], [[0], [2]]), [[0], [2]])


# ---- randomized comparison with a plain reference ----

def random_batch(rng):
    rows = rng.randint(1, 12)
    kind = rng.choice(["ascending", "unsorted", "near-max"])
    if kind == "near-max":
        timestamps = sorted(U64 - 1 - rng.randint(0, 30) for _ in range(rows))
    else:
        timestamps = [rng.randint(0, 30) for _ in range(rows)]
        if kind == "ascending":
            timestamps.sort()
    gaps = [rng.choice([0, 0, 1, 2, 3, 5, 8, 13, 2**32 - 1]) for _ in range(rng.randint(1, 3))]
    conditions = []
    for _ in range(len(gaps) + 1):
        # Duplicates are likely: up to 6 draws from at most 12 rows.
        listed = [rng.randrange(rows) for _ in range(rng.randint(1, 6))]
        if kind != "unsorted":
            listed.sort()
        conditions.append(listed)
    return timestamps, gaps, conditions


@pytest.mark.parametrize("seed", range(4))
def test_matches_reference_on_random_batches(seed):
    rng = random.Random(20240 + seed)
    found = 0
    for _ in range(100):
        timestamps, gaps, conditions = random_batch(rng)
        result = run(gaps, timestamps, conditions)
        check_layout(result, len(gaps) + 1)
        expected = reference_matches(gaps, timestamps, conditions)
        assert result.tolist() == expected, (timestamps, gaps, conditions)
        found += result.shape[1]
    # The batches must exercise matches, not only empty results.
    assert found > 0
