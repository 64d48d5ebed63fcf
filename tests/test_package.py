"""vorn as an installed package: the extension is the package's own __init__ and keeps the
name vorn; its stub, py.typed and vorn.dask sit beside it; vorn.dask loads only when imported;
mypy finds the types wherever vorn is installed, with no search path of ours."""

import importlib.machinery
import importlib.metadata
import os
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import pytest

import vorn
from helpers import TESTS, child_env

SOURCES = TESTS.parent / "src" / "vorn"
EXTENSION = Path(vorn.__file__)
BESIDE_THE_EXTENSION = ("__init__.pyi", "py.typed", "_partitions.py", "dask.py", "ray.py",
                        "spark.py")


def test_the_extension_is_the_package_under_its_own_name():
    init_names = {"__init__" + suffix for suffix in importlib.machinery.EXTENSION_SUFFIXES}
    assert EXTENSION.name in init_names
    assert vorn.__name__ == "vorn" and vorn.__path__ == [str(EXTENSION.parent)]
    classes = (vorn.TDigest, vorn.NTDigest, vorn.CEP, vorn.CEP.Stream)
    assert {cls.__module__ for cls in classes} == {"vorn"}


def test_the_wheel_installs_the_package_and_nothing_else():
    installed = {file.as_posix() for file in importlib.metadata.files("vorn")
                 if not file.parts[0].endswith(".dist-info") and "__pycache__" not in file.parts}
    assert installed == {f"vorn/{name}" for name in (EXTENSION.name, *BESIDE_THE_EXTENSION)}
    for name in BESIDE_THE_EXTENSION:
        assert (EXTENSION.parent / name).read_bytes() == (SOURCES / name).read_bytes()


def test_version_is_the_projects():
    with open(TESTS.parent / "pyproject.toml", "rb") as f:
        assert vorn.__version__ == tomllib.load(f)["project"]["version"]


def run_child(program):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(program)], env=child_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_import_vorn_imports_no_engine():
    assert run_child("""
        import sys
        import vorn
        vorn.TDigest(100, 10).quantile(0.5)
        print(sorted(name for name in sys.modules if name.partition(".")[0] in
                     ("dask", "distributed", "ray", "pyspark", "vorn")))
    """) == "['vorn']\n"


@pytest.mark.parametrize("module, engine, message", [
    ("dask", "dask", "vorn.dask needs Dask with its array and dataframe parts (No module named "
                     "'dask'); install them with: pip install \"vorn[dask]\""),
    ("ray", "ray", "vorn.ray needs Ray with Ray Data (No module named 'ray'); install them "
                   "with: pip install \"vorn[ray]\""),
    ("spark", "pyspark", "vorn.spark needs PySpark with its Arrow support (No module named "
                         "'pyspark'); install them with: pip install \"vorn[spark]\""),
])
def test_a_submodule_without_its_engine_says_how_to_install_it(module, engine, message):
    assert run_child(f"""
        import importlib.abc
        import sys

        class NotInstalled(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name.partition(".")[0] == {engine!r}:
                    raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
                return None

        sys.meta_path.insert(0, NotInstalled())
        import vorn
        try:
            import vorn.{module}
        except ImportError as error:
            print(type(error).__name__, error.__cause__.name, error, sep="\\n")
        print(sorted(name for name in sys.modules if name.partition(".")[0] == "vorn"))
    """).splitlines() == ["ImportError", engine, message, "['vorn']"]


# A user's typed program: every annotation must agree with what vorn's types say.
TYPED_USE = """
import datetime

import dask.array as da
import dask.dataframe as dd
import numpy as np
import numpy.typing as npt

import vorn
import vorn.dask


def first_matches(timestamps: npt.NDArray[np.uint64], starts: npt.NDArray[np.int64],
                  ends: npt.NDArray[np.int64]) -> npt.NDArray[np.uint64]:
    return vorn.CEP([10]).match(timestamps, [starts, ends], per_start="first", gaps_in="time")


def stream_setting() -> str:
    return vorn.CEP([10]).stream(keys=True, gaps_in="time").gaps_in


def per_user(timestamps: npt.NDArray[np.datetime64], rows: list[npt.NDArray[np.intp]],
             users: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.int64], str | None]:
    spans = vorn.CEP.within([datetime.timedelta(minutes=5), np.timedelta64(10, "m")])
    stream = vorn.CEP.within([2**40, 0]).stream()
    return (spans.funnel(timestamps, rows, gaps_in="time", keys=users), stream.timestamp_unit)


def medians(values: npt.NDArray[np.float64]) -> tuple[float, npt.NDArray[np.float64]]:
    digest = vorn.TDigest(100, 500)
    digest.update(values)
    return digest.quantile(0.5), digest.quantiles([0.5, 0.99])


def weighted(values: npt.NDArray[np.float64], counts: list[int]) -> vorn.TDigest:
    digest = vorn.TDigest(100, 500)
    digest.update(values, counts)
    bank = vorn.NTDigest(2, 100, 500)
    bank.update(0, values, weights=values)
    bank.update_many([values, values], weights=[counts, values])
    means, weights = digest.centroids().T
    return vorn.TDigest.from_centroids(means, weights, 100, 500, max=digest.max)


def cluster_medians(array: da.Array, column: dd.Series, frame: dd.DataFrame
                    ) -> tuple[da.Array, dd.Series, dd.DataFrame, dd.DataFrame]:
    return (vorn.dask.quantiles(array, [0.5]), vorn.dask.quantiles(column, 0.5, split_every=4),
            vorn.dask.quantiles(frame, [0.5]),
            vorn.dask.groupby_quantiles(frame, "key", "value", [0.5], compression=200))
"""

MISTYPED_USE = """
import datetime

import dask.array as da
import numpy as np
import numpy.typing as npt

import vorn
import vorn.dask


def first_matches(timestamps: npt.NDArray[np.uint64], starts: npt.NDArray[np.int64],
                  ends: npt.NDArray[np.int64]) -> npt.NDArray[np.uint64]:
    return vorn.CEP([10]).match(timestamps, [starts, ends], per_start="frist")


def medians(array: da.Array) -> da.Array:
    return vorn.dask.quantiles(array, [0.5], split_every="8")


def mixed() -> vorn.CEP:
    return vorn.CEP.within([300, datetime.timedelta(minutes=5)])


def weighted(values: npt.NDArray[np.float64]) -> None:
    vorn.TDigest(100, 500).update(values, weights={1: 2.0})
"""


def strict_mypy(directory, name, program):
    (directory / name).write_text(program)
    env = {key: value for key, value in os.environ.items()
           if key not in ("MYPYPATH", "PYTHONPATH")}
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", name], cwd=directory,
                          env=env, capture_output=True, text=True, timeout=600)
    return done.returncode, done.stdout


def test_mypy_strict_checks_a_users_program_against_the_installed_package(tmp_path):
    # The second run reuses the first one's cache (in tmp_path) of Dask's and NumPy's types.
    assert strict_mypy(tmp_path, "typed.py", TYPED_USE) == (
        0, "Success: no issues found in 1 source file\n")
    code, report = strict_mypy(tmp_path, "mistyped.py", MISTYPED_USE)
    errors = [line for line in report.splitlines() if ": error: " in line]
    assert code == 1 and len(errors) == 4, report
    assert 'Argument "per_start" to "match" of "CEP" has incompatible type "Literal[\'frist\']"' \
        in errors[0]
    assert 'Argument "split_every" to "quantiles" has incompatible type "str"' in errors[1]
    # Integers and time spans are not mixed.
    assert 'List item 1 has incompatible type "timedelta"; expected "int"' in errors[2]
    assert 'Argument "weights" to "update" of "TDigest" has incompatible type "dict[int, float]"' \
        in errors[3]
