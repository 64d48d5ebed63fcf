"""The documentation's examples run and say what they show: every `pycon` block of the guides in
docs/ (one doctest per page, blocks in page order sharing their names), and the examples in the
docstrings of vorn and its submodules, against the installed vorn and real producers."""

import doctest
import importlib
import inspect
import re
import textwrap
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parent.parent / "docs"
README = DOCS.parent / "README.md"
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
# A fenced block of console Python, possibly indented inside a list item.
PYCON_BLOCK = re.compile(r"^( *)```pycon\n(.*?)^\1```$", re.MULTILINE | re.DOTALL)
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
PAGES = sorted(page for page in DOCS.glob("*.md") if PYCON_BLOCK.search(page.read_text()))
MODULES = ["vorn", "vorn.dask", "vorn.ray", "vorn.spark"]
# Their examples start a Ray cluster or a JVM: shown, not run (tests/test_ray.py and
# tests/test_spark.py run the same calls).
SHOWN_ONLY = {"vorn.ray", "vorn.spark"}
# The original classes carry no docstring and their original methods only the signature pybind11
# gives them: the reference describes them.
UNDOCUMENTED = {"TDigest", "NTDigest", "CEP", "TDigest.add", "TDigest.add_arrow",
                "TDigest.quantile", "NTDigest.add_arrow", "NTDigest.batch_add_arrow",
                "NTDigest.quantile", "CEP.do_arrow_batch"}


def run(test: doctest.DocTest) -> doctest.TestResults:
    report: list[str] = []
    results = doctest.DocTestRunner(optionflags=FLAGS).run(test, out=report.append)
    assert results.failed == 0, "".join(report)
    return results


def public_objects(module):
    """(qualified name, object) of every public function, class, method and property of a
    module: its `__all__`, or for vorn its classes, nested classes included."""
    names = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
    pending = [(name, getattr(module, name)) for name in names]
    while pending:
        name, value = pending.pop(0)
        yield name, value
        if inspect.isclass(value):
            # Through getattr: a static method's docstring is its function's.
            pending += [(f"{name}.{member}", getattr(value, member)) for member in vars(value)
                        if not member.startswith("_")]


def examples(page: Path) -> str:
    """The page's `pycon` blocks, dedented, every other line blanked: line numbers stay the
    page's own."""
    text = page.read_text()
    kept = ["" for _ in text.splitlines()]
    for block in PYCON_BLOCK.finditer(text):
        first = text.count("\n", 0, block.start(2))
        for offset, line in enumerate(textwrap.dedent(block.group(2)).splitlines()):
            kept[first + offset] = line
    return "\n".join(kept) + "\n"


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_guide_examples(page):
    test = doctest.DocTestParser().get_doctest(examples(page), {}, page.name, str(page), 0)
    assert run(test).attempted > 0


def test_every_guide_with_examples_is_run():
    # A page whose examples are not in `pycon` blocks (or whose fence is malformed) would be
    # skipped quietly.
    for page in DOCS.glob("*.md"):
        if page not in PAGES:
            assert ">>>" not in page.read_text(), page.name


def test_readme_examples_run():
    # The first screen's blocks, in order, in one namespace: each runs as it stands.
    blocks = PYTHON_BLOCK.findall(README.read_text())
    assert blocks
    namespace: dict[str, object] = {}
    for block in blocks:
        exec(compile(block, str(README), "exec"), namespace)


@pytest.mark.parametrize("name", MODULES)
def test_docstrings(name):
    module = importlib.import_module(name)
    attempted = 0
    for qualified, value in public_objects(module):
        if qualified in UNDOCUMENTED:
            continue
        docstring = inspect.cleandoc(value.__doc__ or "")
        # A method's docstring after pybind11's signature line; a class's or property's alone.
        assert docstring.count("\n") >= 1 or isinstance(value, property), qualified
        if callable(value) and not inspect.isclass(value):
            assert "Examples\n--------\n>>>" in docstring, f"{qualified}: no example"
        test = doctest.DocTestParser().get_doctest(docstring, {}, qualified, name, 0)
        if name not in SHOWN_ONLY:
            attempted += run(test).attempted
    assert attempted > 0 or name in SHOWN_ONLY
