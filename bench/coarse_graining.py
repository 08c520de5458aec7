"""make bench's coarse-graining rows: one step of 1 M particles onto a 64^3
grid (Gaussian, w = 2 diameters, cut off at 3 w) by the server's code
(build/bench/quintorb_cg_bench, 1 and 2 threads, 0.25 M and 4 M for the cost
per particle) and by numpy + scipy.spatial.cKDTree as a user would write it.
--quick: 0.1 M particles, a 32^3 grid."""

from __future__ import annotations

import json
import math
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.spatial import cKDTree

DIAMETER = 1.0


def packing(n: int, seed: int = 1) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """n spheres of diameter 1 on a jittered lattice (volume fraction about
    0.35), with random velocities."""
    rng = np.random.default_rng(seed)
    side = int(np.ceil(n ** (1 / 3)))
    g = np.arange(side) * 1.15
    xyz = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)[:n]
    xyz = xyz + rng.uniform(-0.07, 0.07, xyz.shape)
    return xyz, np.full(n, DIAMETER / 2), rng.normal(0, 0.1, (n, 3))


def grid(xyz: np.ndarray, g: int) -> np.ndarray:
    low, high = xyz.min(axis=0), xyz.max(axis=0)
    axes = [np.linspace(low[a], high[a], g) for a in range(3)]
    z, y, x = np.meshgrid(axes[2], axes[1], axes[0], indexing="ij")
    return np.column_stack([x.ravel(), y.ravel(), z.ravel()])


def baseline(xyz, radius, points, w, cutoff):
    """Volume fraction and density as a user writes them: a k-d tree of the
    particles, the neighbours of each vertex within the cut-off, weights
    summed with bincount."""
    c = cutoff
    inside = (math.erf(c / np.sqrt(2)) - np.sqrt(2 / np.pi) * c * np.exp(-c * c / 2))
    scale = 1 / ((2 * np.pi) ** 1.5 * w ** 3 * inside)
    volume = 4 / 3 * np.pi * radius ** 3
    tree = cKDTree(xyz)
    fraction = np.zeros(len(points))
    for start in range(0, len(points), 4096):
        chunk = points[start:start + 4096]
        lists = tree.query_ball_point(chunk, c * w)
        counts = np.array([len(x) for x in lists])
        which = np.repeat(np.arange(len(chunk)), counts)
        neighbours = np.concatenate(lists).astype(np.int64)
        d2 = np.sum((xyz[neighbours] - chunk[which]) ** 2, axis=1)
        fraction[start:start + len(chunk)] = np.bincount(
            which, weights=volume[neighbours] * scale * np.exp(-d2 / (2 * w * w)),
            minlength=len(chunk))
    return fraction, fraction * 2500


def ours(program, path, g, w, cutoff, threads, repeats):
    done = subprocess.run([program, path, str(g), str(w), str(cutoff), str(threads),
                           str(repeats)], capture_output=True, text=True, check=True,
                          timeout=3600)
    return json.loads(done.stdout)


def main() -> int:
    build = pathlib.Path(sys.argv[1])
    quick = "--quick" in sys.argv[2:]
    program = str(build / "bench" / "quintorb_cg_bench")
    w, cutoff = 2 * DIAMETER, 3.0
    g = 32 if quick else 64
    sizes = [25_000, 100_000] if quick else [250_000, 1_000_000, 4_000_000]
    main_size = sizes[-1] if quick else 1_000_000
    print(f"\nCoarse-graining, one step, Gaussian w = 2 diameters, cut-off 3 w, {g}^3 grid")
    print(f"{'particles':>10} {'threads':>7} {'s/step':>8} {'us/particle':>12} {'peak MiB':>9}")
    rows = {}
    with tempfile.TemporaryDirectory() as work:
        for n in sizes:
            xyz, radius, velocity = packing(n)
            path = f"{work}/p{n}.bin"
            with open(path, "wb") as f:
                f.write(np.uint64(n).tobytes())
                for a in (xyz, radius, velocity):
                    f.write(np.ascontiguousarray(a, dtype=np.float64).tobytes())
            for threads in ((1, 2) if n == main_size else (2,)):
                r = ours(program, path, g, w, cutoff, threads, 1 if n > main_size else 2)
                rows[(n, threads)] = r
                print(f"{n:>10} {threads:>7} {r['seconds']:>8.3f} "
                      f"{1e6 * r['seconds'] / n:>12.3f} {r['peak_mib']:>9.0f}")
            if n == main_size:
                points = grid(xyz, g)
                # The baseline on a slab of the grid, scaled by the vertex
                # count: its cost is per vertex.
                slab = points[len(points) // 2: len(points) // 2 + (8192 if quick else 16384)]
                start = time.perf_counter()
                baseline(xyz, radius, slab, w, cutoff)
                per_step = (time.perf_counter() - start) * len(points) / len(slab)
                peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
                print(f"{n:>10} {'numpy':>7} {per_step:>8.3f} {1e6 * per_step / n:>12.3f} "
                      f"{peak:>9.0f}  (numpy + cKDTree, timed on {len(slab)} vertices)")
                one, two = rows[(n, 1)]["seconds"], rows[(n, 2)]["seconds"]
                print(f"  {per_step / two:.1f}x the baseline per step; {one / two:.2f}x from 1 "
                      "to 2 threads")
    return 0


if __name__ == "__main__":
    sys.exit(main())
