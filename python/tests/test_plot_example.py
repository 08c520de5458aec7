"""examples/plot_boundary.py draws the demo's boundary mesh to a PNG."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "plot_boundary.py"


def test_plot_example_writes_a_png(tmp_path: pathlib.Path) -> None:
    out = tmp_path / "boundary.png"
    # The log lines on stderr carry reply bytes that need not be UTF-8.
    done = subprocess.run([sys.executable, str(EXAMPLE), str(out)], capture_output=True,
                          timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-2000:].decode("utf-8", "replace")
    data = out.read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) > 20000
