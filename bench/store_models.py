#!/usr/bin/python3
"""The store rows' data for quintorb_bench: imports measured, and the models
the quintorb_qm rows query.

    store_models.py CACHE_DIR [--quick] [--models-only]

Inputs (tetrahedral cubes written by tests/qm/synthetic.py, a triangulated
surface, a particle dump) and the imported query models are kept in CACHE_DIR,
named by their sizes, and made only when missing. Each run measures the
importer's boundary search on the cubes beside a baseline (the importer's
time and memory have rows of their own: bench/importer.py).

Standard output, one record a line, fields separated by tabs:
    row    WHAT  FIGURE  BASELINE  RATIO        a table row without a goal
    store  DIR                                  the store of the query models
    model  KEY  NAME  ANALYSIS  MESH  STEP  VERTICES  STEPS
Progress goes to standard error.
"""

import argparse
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
IMPORTER = os.path.join(SOURCE, "tools", "quintorb_import")
sys.path.insert(0, os.path.join(SOURCE, "tests", "qm"))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import synthetic  # noqa: E402  (the tests' cube writer)
from quintorb_importer import geometry  # noqa: E402

# Full run and --quick: cube sizes of the import rows (6 n^3 cells), the
# triangulated surface (m x m squares), two counts of spheres, and the
# stepped cube.
SIZES = {
    False: dict(import_cubes=(50, 100), surface=1000, spheres=(1_000_000, 5_000_000),
                stepped=(100, 20)),
    True: dict(import_cubes=(6, 10), surface=60, spheres=(20_000, 100_000), stepped=(10, 3)),
}


def progress(text):
    print(f"store_models: {text}", file=sys.stderr, flush=True)


def record(*fields):
    print("\t".join(str(f) for f in fields), flush=True)


def duration(seconds):
    return f"{seconds * 1e3:.1f} ms" if seconds < 1 else f"{seconds:.3f} s"


def made(path, write):
    """`path`, written by write(temporary path) when missing."""
    if not os.path.exists(path):
        progress(f"writing {path}")
        base, ext = os.path.splitext(path)
        part = base + ".part" + ext
        write(part)
        os.replace(part, path)
    return path


def run_import(store, name, inputs, extra=()):
    """Seconds and peak resident bytes of one quintorb_import process."""
    command = ["/usr/bin/python3", IMPORTER, "--store", store, "--name", name, *extra, *inputs]
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"store_models: {' '.join(command)} failed ({child.returncode})")
    return seconds, usage.ru_maxrss * 1024


def import_rows(cache, n):
    import meshio

    cube = made(os.path.join(cache, "inputs", f"cube-n{n}.vtu"),
                lambda p: synthetic.cube_mesh(n).write(p))
    cells = 6 * n**3
    label = f"{cells / 1e6:g} M" if cells >= 100_000 else f"{cells}"
    mesh = meshio.read(cube)
    blocks = [(b.type, np.asarray(b.data, dtype=np.int64)) for b in mesh.cells]

    start = time.monotonic()
    faces = geometry.boundary(mesh.points, blocks)
    found = time.monotonic() - start
    if len(faces) != 12 * n * n:
        raise SystemExit(f"store_models: {len(faces)} boundary triangles, {12 * n * n} expected")
    references = np.concatenate([c.ravel() for _, c in blocks])
    start = time.monotonic()
    np.sort(references)
    one_sort = time.monotonic() - start
    record("row", f"import: boundary search, {label} cells, vs one sort of the cells' "
           f"{len(references) / 1e6:g} M vertex references", duration(found),
           duration(one_sort), f"{found / one_sort:.3f}")


def write_surface(path, m):
    """A triangulated m x m square: (m+1)^2 vertices, 2 m^2 triangles."""
    import meshio

    g = np.linspace(0.0, 1.0, m + 1)
    y, x = np.meshgrid(g, g, indexing="ij")
    points = np.column_stack([x.ravel(), y.ravel(), np.sin(3 * x.ravel()) * np.cos(2 * y.ravel())])
    corner = (np.arange(m)[:, None] * (m + 1) + np.arange(m)[None, :]).ravel()
    a, b, c, d = corner, corner + 1, corner + m + 2, corner + m + 1
    triangles = np.concatenate([np.column_stack([a, b, c]), np.column_stack([a, c, d])])
    meshio.Mesh(points, [("triangle", triangles)],
                point_data={"Temperature": synthetic.scalar(points)}).write(path)


def write_spheres(path, count):
    """One step of a LIGGGHTS text dump of `count` particles."""
    rng = np.random.default_rng(7)
    ids = rng.permutation(count) + 1
    table = np.column_stack([ids, np.ones(count), rng.random((count, 3)),
                             0.001 + 0.001 * rng.random(count)])
    with open(path, "w") as f:
        f.write(f"ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n{count}\n"
                "ITEM: BOX BOUNDS ff ff ff\n0 1\n0 1\n0 1\nITEM: ATOMS id type x y z radius\n")
        np.savetxt(f, table, fmt=["%d", "%d", "%.9g", "%.9g", "%.9g", "%.9g"])


def write_stepped(path, n, steps):
    """The cube of synthetic.py as an XDMF time series: the mesh once, a
    Temperature of known values per step."""
    import meshio

    mesh = synthetic.cube_mesh(n)
    # The writer puts its HDF5 file in the working directory, named after
    # the XDMF file; the XDMF file names it without a directory.
    here = os.getcwd()
    os.chdir(os.path.dirname(os.path.abspath(path)))
    try:
        with meshio.xdmf.TimeSeriesWriter(os.path.basename(path)) as writer:
            writer.write_points_cells(mesh.points, mesh.cells)
            for k in range(steps):
                writer.write_data(float(k),
                                  point_data={"Temperature": synthetic.scalar(mesh.points) + k})
    finally:
        os.chdir(here)


def query_models(cache, sizes):
    # Models made by another version of the importer are made again.
    digest = hashlib.sha1()
    for path in [IMPORTER] + sorted(glob.glob(os.path.join(SOURCE, "tools", "quintorb_importer",
                                                           "*.py"))):
        with open(path, "rb") as f:
            digest.update(f.read())
    version = digest.hexdigest()[:12]
    store = os.path.join(cache, "store-" + version)
    for old in glob.glob(os.path.join(cache, "store*")):
        if old != store:
            shutil.rmtree(old)
    inputs = os.path.join(cache, "inputs")
    m = sizes["surface"]
    spheres, more_spheres = sizes["spheres"]
    n, steps = sizes["stepped"]
    models = [
        # key, model name, analysis, mesh, step, vertices, steps, input, importer options
        # A single file's step is the number its name ends with.
        ("surface", f"surface-m{m}", "Time analysis", "Mesh", m, (m + 1) ** 2, 1,
         lambda: made(os.path.join(inputs, f"surface-m{m}.vtu"), lambda p: write_surface(p, m)),
         ()),
        *[(key, f"spheres-{count}", "DEM", "Particles", 0, count, 1,
           lambda count=count: made(os.path.join(inputs, f"spheres-{count}.dump"),
                                    lambda p: write_spheres(p, count)),
           ("--analysis", "DEM"))
          for key, count in (("spheres", spheres), ("more spheres", more_spheres))],
        ("stepped", f"cube-n{n}-steps{steps}", "Time analysis", "Mesh", 0, (n + 1) ** 3, steps,
         lambda: made(os.path.join(inputs, f"cube-n{n}-steps{steps}.xdmf"),
                      lambda p: write_stepped(p, n, steps)),
         ()),
    ]
    for key, name, analysis, mesh, step, vertices, count, source, extra in models:
        if not os.path.exists(os.path.join(store, name + ".h5")):
            path = source()
            progress(f"importing {name}")
            run_import(store, name, [path], extra)
        record("model", key, name, analysis, mesh, step, vertices, count)
    record("store", store)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cache")
    parser.add_argument("--quick", action="store_true", help="small sizes: a smoke run")
    parser.add_argument("--models-only", action="store_true",
                        help="no import rows: the query models only")
    args = parser.parse_args()
    sizes = SIZES[args.quick]
    os.makedirs(os.path.join(args.cache, "inputs"), exist_ok=True)
    for n in () if args.models_only else sizes["import_cubes"]:
        import_rows(args.cache, n)
    query_models(args.cache, sizes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
