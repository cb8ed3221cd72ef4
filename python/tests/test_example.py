"""examples/python/plot_window.py runs and draws its signal."""
import os
import subprocess
import sys

import numpy as np

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python", "plot_window.py")


def test_example_plots_the_window(tmp_path):
    png = tmp_path / "window.png"
    out = subprocess.run([sys.executable, EXAMPLE, str(png), "--entries", "1000"], capture_output=True,
                         text=True, timeout=60, check=True).stdout
    assert "1000 entries" in out
    import matplotlib.image as mpimg

    img = mpimg.imread(png)
    assert img.shape[:2] == (400, 800)
    # The curves: pixels of the first line colour (matplotlib's C0 blue)
    # across most of the plot's width, not only an empty frame.
    rgb = img[..., :3]
    blue = (np.abs(rgb - np.array([0x1f, 0x77, 0xb4]) / 255).sum(axis=2) < 0.15)
    cols = np.nonzero(blue.any(axis=0))[0]
    assert blue.sum() > 1000 and cols.max() - cols.min() > 500
