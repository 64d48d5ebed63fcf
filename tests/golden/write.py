"""Writes the golden byte files tests/golden/<name>.bin from helpers.golden_states().

Run once per format version, from the repository root, with vorn installed (the files of the
older versions must come out unchanged):
    .venv/bin/python tests/golden/write.py
test_values.py and test_stream.py then compare every file with the bytes of the same state built
afresh, so the encoding cannot change by accident. A file of an older version (stream_v1.bin) is
not written again: it stays as that version wrote it, and must still load.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from helpers import GOLDEN, golden_states, state_bytes  # noqa: E402

for name, value in golden_states().items():
    (GOLDEN / f"{name}.bin").write_bytes(state_bytes(value))
    print(f"{name}.bin")
