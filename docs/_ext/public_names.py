"""Fails the build (a warning, an error under -W) when a public name of the installed vorn is
missing from the reference: every class of `vorn` with its public methods and properties, nested
classes included, and every name in `__all__` of each public submodule."""

import importlib
import inspect
import pkgutil
from collections.abc import Iterator
from types import ModuleType

from sphinx.application import Sphinx
from sphinx.environment import BuildEnvironment
from sphinx.util import logging

import vorn

logger = logging.getLogger(__name__)


def public_names() -> Iterator[str]:
    """The dotted name of every public object of vorn and its public submodules."""
    yield from _module_names(vorn)
    for submodule in pkgutil.iter_modules(vorn.__path__):
        if not submodule.name.startswith("_"):
            yield from _module_names(importlib.import_module(f"vorn.{submodule.name}"))


def _module_names(module: ModuleType) -> Iterator[str]:
    yield module.__name__
    names = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
    for name in names:
        yield from _object_names(f"{module.__name__}.{name}", getattr(module, name))


def _object_names(qualified: str, value: object) -> Iterator[str]:
    yield qualified
    if inspect.isclass(value):
        for name, member in vars(value).items():
            if not name.startswith("_"):
                yield from _object_names(f"{qualified}.{name}", member)


def check_reference(app: Sphinx, env: BuildEnvironment) -> None:
    documented = set(env.get_domain("py").objects)
    for name in public_names():
        if name not in documented:
            logger.warning("public name missing from the API reference: %s", name)


def setup(app: Sphinx) -> dict[str, object]:
    app.connect("env-check-consistency", check_reference)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
