#!/usr/bin/python3
"""The Python row of `make bench`: a boundary mesh fetched into numpy arrays
(Model.boundary) against the bare C call qacGetBoundaryOfAMesh of the same
mesh, from the same session of the same run.

    python_boundary.py BUILD_DIR [--mib N] [--rounds N] [--quick]

The mesh comes from quintorb_bench_server (the benchmark Query Manager, which
builds it once and serves it from memory). The rounds alternate the two calls;
the row compares their medians. The library's log goes to
BUILD_DIR/bench/python_boundary.log.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

GOAL = 1.3
# Bytes per vertex of the benchmark's meshes: a 32-byte vertex record and two
# 28-byte triangle records, twice as many triangles as vertices.
BYTES_PER_VERTEX = 32 + 2 * 28


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="16 MiB, 2 rounds: a smoke run")
    args = parser.parse_args()
    if args.quick:
        args.mib, args.rounds = 16, 2
    if args.mib < 1 or args.rounds < 1:
        parser.error("--mib and --rounds must be positive")

    build = args.build.resolve()
    sys.path.insert(0, str(build / "python"))
    import hox_quintorb as hq
    from hox_quintorb import _core

    log = build / "bench" / "python_boundary.log"
    print(f"python_boundary: library log in {log}", flush=True)
    with open(log, "w") as f:
        os.dup2(f.fileno(), 2)

    server = subprocess.Popen(
        [str(build / "bench" / "quintorb_bench_server")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        port = int(server.stdout.readline())  # type: ignore[union-attr]
        vertices = (args.mib << 20) // BYTES_PER_VERTEX
        triangles = 2 * vertices
        model_id = f"bench-mesh:{vertices}:{triangles}"
        with hq.connect(f"127.0.0.1:{port}", "bench", "bench") as session:
            model = hq.Model(session, model_id)

            def c_call() -> int:
                return _core.boundary_byte_count(session.id, model_id, "boundary")

            # The first call has the server build the mesh.
            size = c_call()
            c_times, py_times = [], []
            for _ in range(args.rounds):
                start = time.perf_counter()
                c_call()
                c_times.append(time.perf_counter() - start)
                start = time.perf_counter()
                mesh = model.boundary("boundary")
                py_times.append(time.perf_counter() - start)
                last = vertices - 1
                if not (mesh.ids.shape == (vertices,) and mesh.triangles.shape == (triangles, 3)
                        and mesh.ids[last] == vertices and mesh.coords[last, 2] == -last):
                    raise RuntimeError("the mesh in numpy is not the mesh served")
                del mesh
    finally:
        server.stdin.close()  # type: ignore[union-attr]
        server.wait(30)

    c, py = statistics.median(c_times), statistics.median(py_times)
    ratio = py / c
    print(f"\nPython: boundary mesh of {size / 2**20:.0f} MiB ({vertices} vertices, "
          f"{triangles} triangles), median of {args.rounds} rounds")
    print(f"  {'into numpy (Model.boundary)':<36}{py:9.3f} s")
    print(f"  {'C call qacGetBoundaryOfAMesh':<36}{c:9.3f} s")
    print(f"  {'ratio':<36}{ratio:9.2f}   goal <= {GOAL}   {'met' if ratio <= GOAL else 'NO'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
