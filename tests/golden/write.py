"""Writes the golden byte files tests/golden/<name>.bin from helpers.golden_states().

Run once per format version, from the repository root, with vorn installed (the files of the
older versions must come out unchanged):
    .venv/bin/python tests/golden/write.py
test_values.py then compares every file with the bytes of the same state built afresh, so the
encoding cannot change by accident.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from helpers import GOLDEN, golden_states, state_bytes  # noqa: E402

for name, value in golden_states().items():
    (GOLDEN / f"{name}.bin").write_bytes(state_bytes(value))
    print(f"{name}.bin")
