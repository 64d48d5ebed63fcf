"""Sphinx configuration of vorn's documentation site.

The reference is read from the installed package (`import vorn`), so build it in an environment
where this checkout is installed: `bash scripts/docs.sh`.
"""

import sys
from pathlib import Path

import vorn

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "vorn"
release = vorn.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "myst_parser",
    "public_names",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
myst_heading_anchors = 3

html_theme = "furo"
html_title = f"vorn {release}"

# Every reference inside vorn must resolve (the build runs with -n -W); those to other
# libraries cannot, as there is no network to fetch their inventories from.
nitpicky = True
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|pandas|pyarrow|dask|distributed|ray|pyspark)(\..*)?"),
    (r"py:.*", r"(NDArray|ArrayLike|Delayed|Hashable|Sequence|Any)(\[.*)?"),
    (r"py:class", r"(collections\.abc|typing)\..*"),
    # Private aliases in signatures (the kinds of collection a function takes).
    (r"py:class", r"vorn\.\w+\._\w+"),
]

# `name` in a docstring is code, as it reads in help().
default_role = "literal"

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
napoleon_google_docstring = False
napoleon_numpy_docstring = True
# Parameter types as written ("array_like", '{"all", "first"}'), not as references to resolve.
napoleon_use_param = False
