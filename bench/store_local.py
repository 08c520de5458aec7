#!/usr/bin/python3
"""The baselines of the quintorb_qm rows: what reading a model file locally
with h5py and numpy costs, for the content of one reply.

    store_local.py boundary FILE ANALYSIS MESH [--rounds N]
    store_local.py values FILE ANALYSIS MESH RESULT --steps S --ids N [--rounds N]

boundary: the mesh's boundary triangles, vertex IDs and coordinates read, the
vertices the triangles use picked out (np.unique) and the triangles' corners
turned into vertex IDs, as the reply holds them.
values: N random vertex IDs (1 .. the vertex count, numbered without gaps),
the step's values of RESULT read and taken by offset (ID - first ID); the
rounds go through the steps in turn.

Prints the median seconds of the rounds, after one round that is not counted
(the file into the page cache).
"""

import argparse
import statistics
import sys
import time

import h5py
import numpy as np


def boundary(group):
    triangles = group["boundary"][...]
    ids = group["vertex_ids"][...]
    coordinates = group["coordinates"][...]
    used = np.unique(triangles)
    return ids[used], coordinates[used], ids[triangles]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("kind", choices=("boundary", "values"))
    parser.add_argument("file")
    parser.add_argument("analysis")
    parser.add_argument("mesh")
    parser.add_argument("result", nargs="?")
    parser.add_argument("--steps", type=int, default=1)
    parser.add_argument("--ids", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    with h5py.File(args.file, "r") as f:
        mesh = f["analyses"][args.analysis]["meshes"][args.mesh]
        if args.kind == "boundary":
            def call(_):
                boundary(mesh)
        else:
            if args.result is None:
                parser.error("values needs RESULT")
            vertex_ids = mesh["vertex_ids"]
            first, count = int(vertex_ids[0]), len(vertex_ids)
            ids = np.random.default_rng(7).integers(first, first + count, args.ids)

            def call(round_):
                values = mesh["steps"][str(round_ % args.steps)]["PointData"][args.result][...]
                return values[ids - first]

        times = []
        for round_ in range(args.rounds + 1):
            start = time.perf_counter()
            call(round_)
            times.append(time.perf_counter() - start)
    print(f"{statistics.median(times[1:]):.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
