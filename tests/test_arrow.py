"""TDigest.add_arrow: Arrow columns by address, their conversion to double, the timing report on
standard output, and the refusal of every record that is not a plain primitive column."""

import contextlib
import ctypes
import io
import math
import re
import struct
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import vorn
from arrow_records import HandBuilt, export
from helpers import TESTS, assert_report, child_env, doubles, fed, quantile_bits

Q_GRID = [0.0, 0.001, 0.01] + [i / 40 for i in range(1, 40)] + [0.99, 0.999, 1.0]
REPORT = re.compile(r"add_arrow took (-?\d+(?:\.\d+)?(?:e[+-]\d+)?) s\n(\d+) values\n")


def quantiles(digest):
    return quantile_bits(digest.quantile, Q_GRID)


def ingest(capfd, digest, records):
    """add_arrow, returning the count from its report; the report must be the whole output."""
    capfd.readouterr()
    assert digest.add_arrow(records.array, records.schema) is None
    out, err = capfd.readouterr()
    match = REPORT.fullmatch(out)
    assert match, out
    assert err == ""
    return int(match.group(2))


# ---- values ----

def _column(type_, rng, n=300):
    if pa.types.is_integer(type_):
        dtype = np.dtype(type_.to_pandas_dtype())
        info = np.iinfo(dtype)
        values = rng.integers(info.min, info.max, size=n, dtype=dtype, endpoint=True)
        values[:3] = [info.min, info.max, 0]
        return values
    dtype = np.dtype(type_.to_pandas_dtype())
    values = (rng.standard_normal(n) * 1000).astype(dtype)
    values[:5] = [np.nan, np.inf, -np.inf, np.finfo(dtype).max, np.finfo(dtype).smallest_subnormal]
    return values


@pytest.mark.parametrize("type_", [
    pa.int8(), pa.int16(), pa.int32(), pa.int64(),
    pa.uint8(), pa.uint16(), pa.uint32(), pa.uint64(),
    pa.float16(), pa.float32(), pa.float64(),
], ids=str)
def test_every_type_feeds_like_add(capfd, type_):
    values = _column(type_, np.random.default_rng(len(str(type_))))
    column = export(pa.array(values, type=type_))
    digest = vorn.TDigest(50, 64)
    assert ingest(capfd, digest, column) == len(values)
    # int() first: a 64-bit integer is then rounded to double exactly once.
    twin = fed((float(int(v)) if values.dtype.kind in "iu" else float(v) for v in values), 50, 64)
    assert quantiles(digest) == quantiles(twin)


@pytest.mark.parametrize("format_, data, expected", [
    (b"L", struct.pack("<Q", 0xFFFFFFFFFFFFFFFF), 18446744073709551616.0),
    (b"L", struct.pack("<Q", 0x8000000000000000), 9223372036854775808.0),
    (b"L", struct.pack("<Q", 0x8000000000000401), 9223372036854777856.0),
    (b"L", struct.pack("<Q", 2**53 + 1), 9007199254740992.0),
    (b"l", struct.pack("<q", 2**53 + 1), 9007199254740992.0),
    (b"l", struct.pack("<q", -(2**63)), -9223372036854775808.0),
    (b"c", b"\x80", -128.0),
    (b"c", b"\xff", -1.0),
    (b"C", b"\xff", 255.0),
    (b"s", b"\x00\x80", -32768.0),
    (b"S", b"\x00\x80", 32768.0),
    (b"i", struct.pack("<I", 0x80000000), -2147483648.0),
    (b"I", struct.pack("<I", 0xFFFFFFFF), 4294967295.0),
    (b"e", struct.pack("<H", 0x3C00), 1.0),
    (b"e", struct.pack("<H", 0xC000), -2.0),
    (b"e", struct.pack("<H", 0x0001), 2.0**-24),
    (b"e", struct.pack("<H", 0x03FF), 1023 * 2.0**-24),
    (b"e", struct.pack("<H", 0x0400), 2.0**-14),
    (b"e", struct.pack("<H", 0x7BFF), 65504.0),
    (b"e", struct.pack("<H", 0x8000), -0.0),
    (b"f", struct.pack("<f", 0.1), 0.100000001490116119384765625),
    (b"f", struct.pack("<I", 0x00000001), 2.0**-149),
    (b"g", struct.pack("<d", -0.1), -0.1),
    # Formats with trailing characters are decoded by their first one.
    (b"gx", struct.pack("<d", 3.5), 3.5),
])
def test_exact_conversion_of_one_element(capfd, format_, data, expected):
    digest = vorn.TDigest(100, 10)
    assert ingest(capfd, digest, HandBuilt(data=data, format=format_, length=1)) == 1
    got = digest.quantile(0.5)
    assert got == expected and math.copysign(1, got) == math.copysign(1, expected)


@pytest.mark.parametrize("format_, data", [
    (b"e", struct.pack("<H", 0x7C00)),
    (b"e", struct.pack("<H", 0xFC00)),
    (b"e", struct.pack("<H", 0x7E00)),
    (b"f", struct.pack("<I", 0x7FC00000)),
    (b"g", struct.pack("<d", -math.inf)),
])
def test_non_finite_elements_are_skipped(capfd, format_, data):
    digest = vorn.TDigest(100, 10)
    assert ingest(capfd, digest, HandBuilt(data=data, format=format_, length=1)) == 1
    assert math.isnan(digest.quantile(0.5))


def test_report_and_pending_values(capfd):
    digest = vorn.TDigest(100, 10)
    assert ingest(capfd, digest, export([1.0, 2.0, 3.0])) == 3
    assert digest.quantile(0.5) == 2.0


def test_report_follows_the_interpreters_stdout(capfd):
    digest = vorn.TDigest(100, 10)
    column = export([1.0, 2.0])
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        digest.add_arrow(column.array, column.schema)
    assert REPORT.fullmatch(captured.getvalue()).group(2) == "2"
    assert capfd.readouterr() == ("", "")


def test_no_report_when_stdout_is_none(capfd, monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    digest = vorn.TDigest(100, 10)
    column = export([1.0, 2.0, 3.0])
    digest.add_arrow(column.array, column.schema)
    monkeypatch.undo()
    assert capfd.readouterr() == ("", "")
    assert digest.quantile(0.5) == 2.0


CLOSED_STDOUT = """
import sys
import vorn
from arrow_records import export

with open(sys.argv[1], "w") as user_file:  # takes descriptor 1, which is free
    column = export([1.0, 2.0, 3.0])
    digest = vorn.TDigest(100, 10)
    digest.add_arrow(column.array, column.schema)
    user_file.write("user data\\n")
assert digest.quantile(0.5) == 2.0
"""


def test_report_never_lands_in_a_file_that_took_descriptor_one(tmp_path):
    target = tmp_path / "user.csv"
    done = subprocess.run(["bash", "-c", '"$0" -c "$1" "$2" >&-', sys.executable, CLOSED_STDOUT,
                           str(target)], env=child_env(), cwd=TESTS, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert target.read_text() == "user data\n"


def test_a_thousand_values_into_a_buffer_of_five_hundred(capfd):
    # The 501st value folds the first 500: the documented two-batch digest, not the one-batch one.
    digest = vorn.TDigest(10, 500)
    assert ingest(capfd, digest, export(np.arange(1, 1001, dtype=np.float64))) == 1000
    assert digest.quantile(0.5) == 500.5
    assert digest.quantile(0.0015) == 1 + (24 - 1) * (1.5 / 23.5)
    assert quantiles(digest) == quantiles(fed(range(1, 1001), 10, 500))


def test_same_records_twice_add_every_value_twice(capfd):
    values = np.random.default_rng(2).standard_normal(90)
    column = export(values)
    digest = vorn.TDigest(30, 40)
    assert ingest(capfd, digest, column) == 90
    assert ingest(capfd, digest, column) == 90
    assert quantiles(digest) == quantiles(fed(list(values) * 2, 30, 40))


@pytest.mark.parametrize("extra", [[], [2.5], [2.5, -1.0, 7.0]])
def test_column_as_long_as_the_buffer(capfd, extra):
    values = [9.0, 3.0, 4.0, 1.0, 8.0, 2.0, 6.0, 5.0]
    digest = vorn.TDigest(10, len(values))
    assert ingest(capfd, digest, export(values)) == len(values)
    for v in extra:
        digest.add(v)
    assert quantiles(digest) == quantiles(fed(values + extra, 10, len(values)))


@pytest.mark.parametrize("format_, pack", [(b"g", "<d"), (b"L", "<Q"), (b"s", "<h"), (b"f", "<f")])
@pytest.mark.parametrize("data_offset", [1, 3])
def test_unaligned_value_buffer(capfd, format_, pack, data_offset):
    values = [7, 1, 300, 2, 5]
    records = HandBuilt(data=b"".join(struct.pack(pack, v) for v in values), format=format_,
                        length=len(values), data_offset=data_offset)
    digest = vorn.TDigest(100, 3)
    assert ingest(capfd, digest, records) == len(values)
    assert quantiles(digest) == quantiles(fed(map(float, values), 100, 3))


@pytest.mark.parametrize("validity", [0, 1, 0xDEADBEEF, "values"])
def test_validity_bitmap_pointer_is_never_read(capfd, validity):
    data = ctypes.create_string_buffer(doubles([4.0, 1.0, 3.0]))
    validity = ctypes.addressof(data) if validity == "values" else validity
    records = HandBuilt(length=3, buffers=[validity, ctypes.addressof(data)])
    digest = vorn.TDigest(100, 10)
    assert ingest(capfd, digest, records) == 3
    assert quantiles(digest) == quantiles(fed([4.0, 1.0, 3.0], 100, 10))


# ---- refusals ----

PRIMED = [3.0, 1.0, 2.0, 5.0, 4.0, 7.0, 6.0]  # with a buffer of 4: one fold, three pending


def refuse(capfd, array, schema):
    """A refused add_arrow, reported in two lines and leaving the digest as it was. Returns the
    condition and the message of the report."""
    digest = fed(PRIMED, 20, 4)
    capfd.readouterr()
    with pytest.raises(ValueError) as info:
        digest.add_arrow(array, schema)
    condition = assert_report(capfd, info)
    # Unchanged, pending values included: the same further input gives the same digest.
    twin = fed(PRIMED, 20, 4)
    for d in (digest, twin):
        for v in (0.5, 9.0, 4.5):
            d.add(v)
    assert quantiles(digest) == quantiles(twin)
    return condition, str(info.value)


DOCUMENTED = {
    "schema": ("arrowSchema->release != nullptr", "arrowSchema was released."),
    "array": ("arrowArray->release != nullptr", "arrowArray was released."),
    "offset": ("arrowArray->offset == 0", "Offsets are not supported during arrow conversion yet."),
    "length": ("arrowArray->length > 0", "Array length needs to be non-negative."),
    "format": ("format != nullptr", "format must not be null"),
    "nulls": ("arrowArray->null_count == 0", "vorn kernels cannot handle nulls yet."),
    "buffers": ("arrowArray->n_buffers == 2", "Primitive types expect two buffers as input."),
}
ONE_TWO = doubles([1.0, 2.0])


def assert_own_check(condition, message, word=""):
    """A refusal by one of vorn's own checks beyond the documented ones."""
    assert condition not in {c for c, _ in DOCUMENTED.values()}
    assert word in message.lower()


@pytest.mark.parametrize("check, records", [
    ("schema", lambda: HandBuilt(data=ONE_TWO, schema_released=True, array_released=True)),
    ("schema", lambda: HandBuilt(data=ONE_TWO, schema_released=True, offset=1, format=None)),
    ("array", lambda: HandBuilt(data=ONE_TWO, array_released=True, offset=1)),
    ("offset", lambda: export(pa.array([1.0, 2.0, 3.0]).slice(1))),
    ("offset", lambda: HandBuilt(data=b"", offset=1, length=0)),
    ("offset", lambda: HandBuilt(data=ONE_TWO, offset=-1)),
    ("length", lambda: HandBuilt(data=b"", length=0)),
    ("length", lambda: HandBuilt(data=ONE_TWO, length=-1)),
    ("length", lambda: HandBuilt(data=b"", length=0, format=None, null_count=3)),
    ("format", lambda: HandBuilt(data=ONE_TWO, format=None, null_count=3)),
    ("nulls", lambda: export(pa.array([1.0, None, 3.0]))),
    ("nulls", lambda: HandBuilt(data=ONE_TWO, null_count=-1)),
    ("nulls", lambda: HandBuilt(data=ONE_TWO, null_count=1, n_buffers=3)),
    ("buffers", lambda: HandBuilt(data=ONE_TWO, n_buffers=3)),
    ("buffers", lambda: HandBuilt(data=ONE_TWO, n_buffers=1)),
], ids=lambda x: x if isinstance(x, str) else "")
def test_documented_refusals(capfd, check, records):
    records = records()
    assert refuse(capfd, records.array, records.schema) == DOCUMENTED[check]


@pytest.mark.parametrize("format_", ["u", "tsn:", "+l", "z", "n"])
def test_unknown_formats_are_named_in_the_refusal(capfd, format_):
    records = HandBuilt(data=ONE_TWO, format=format_.encode())
    condition, message = refuse(capfd, records.array, records.schema)
    assert_own_check(condition, message)
    assert re.search(rf"(?<!\w){re.escape(format_)}(?!\w)", message), message


@pytest.mark.parametrize("records", [
    lambda: export([True, False, True]),
    lambda: HandBuilt(data=b"\x05", format=b"b", length=3),
], ids=["pyarrow", "hand-built"])
def test_boolean_column_is_refused(capfd, records):
    records = records()
    condition, message = refuse(capfd, records.array, records.schema)
    assert_own_check(condition, message, "boolean")


@pytest.mark.parametrize("records", [
    lambda: export(pa.array(["a", "b", "a"]).dictionary_encode()),
    lambda: export(pa.array([1.5, 2.5, 1.5]).dictionary_encode()),
    lambda: HandBuilt(data=struct.pack("<3i", 0, 1, 0), format=b"i", length=3, dictionary=True),
], ids=["strings", "doubles", "hand-built"])
def test_dictionary_encoded_column_is_refused(capfd, records):
    # Its value buffer holds indices into the dictionary, not values.
    records = records()
    condition, message = refuse(capfd, records.array, records.schema)
    assert_own_check(condition, message, "dictionary")


@pytest.mark.parametrize("which", ["array", "schema", "both"])
def test_address_zero_is_refused(capfd, which):
    records = HandBuilt(data=ONE_TWO)
    array = 0 if which in ("array", "both") else records.array
    schema = 0 if which in ("schema", "both") else records.schema
    condition, message = refuse(capfd, array, schema)
    assert_own_check(condition, message)


@pytest.mark.parametrize("records", [
    lambda: HandBuilt(data=ONE_TWO, buffers=None, length=2),
    lambda: HandBuilt(data=None, length=2),
    lambda: HandBuilt(buffers=[0, 0], length=2),
], ids=["no buffers", "no value buffer", "both null"])
def test_missing_value_buffer_is_refused(capfd, records):
    records = records()
    condition, message = refuse(capfd, records.array, records.schema)
    assert_own_check(condition, message)


@pytest.mark.parametrize("args", [(-1, 0), (2**64, 0), (1.5, 0), ("0", 0), (None, 0), (0,)])
def test_addresses_that_do_not_convert(capfd, args):
    digest = fed(PRIMED, 20, 4)
    with pytest.raises(TypeError):
        digest.add_arrow(*args)
    assert capfd.readouterr() == ("", "")


def test_ingestion_goes_on_after_a_refusal(capfd):
    digest = vorn.TDigest(100, 10)
    bad = HandBuilt(data=ONE_TWO, null_count=1)
    with pytest.raises(ValueError):
        digest.add_arrow(bad.array, bad.schema)
    assert ingest(capfd, digest, export([4.0, 6.0, 8.0])) == 3
    assert digest.quantile(0.5) == 6.0
