import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
# The shared checks live outside the test modules; rewrite them too so a failure shows values.
pytest.register_assert_rewrite("helpers")
