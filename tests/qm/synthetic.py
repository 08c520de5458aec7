"""Synthetic simulation output with known answers, written with meshio or as
plain text: a cube of tetrahedra or hexahedra, particle dumps and POLYDATA.

Run as a program it writes the inputs and imports them into a store, with
the real runs of a fixtures directory when one is given:
    synthetic.py IMPORTER STORE_DIR [FIXTURES_DIR]
"""

import itertools
import os
import subprocess
import sys

import numpy as np


def cube_points(n):
    """(n+1)^3 grid points of the unit cube, x fastest."""
    g = np.linspace(0.0, 1.0, n + 1)
    z, y, x = np.meshgrid(g, g, g, indexing="ij")
    return np.column_stack([x.ravel(), y.ravel(), z.ravel()])


def _corner(n, i, j, k):
    return i + (n + 1) * (j + (n + 1) * k)


def cube_cells(n, kind):
    """Cells of the n^3 cube: 'hexahedron', or 'tetra' as six tetrahedra per
    cube along its main diagonal (neighbours then split their shared face
    along the same diagonal, so the boundary has 12 n^2 triangles)."""
    cells = []
    for k, j, i in itertools.product(range(n), repeat=3):
        c = {b: _corner(n, i + b[0], j + b[1], k + b[2])
             for b in itertools.product((0, 1), repeat=3)}
        if kind == "hexahedron":
            cells.append([c[0, 0, 0], c[1, 0, 0], c[1, 1, 0], c[0, 1, 0],
                          c[0, 0, 1], c[1, 0, 1], c[1, 1, 1], c[0, 1, 1]])
            continue
        for perm in itertools.permutations(range(3)):
            walk = [0, 0, 0]
            tet = [c[tuple(walk)]]
            for axis in perm:
                walk[axis] = 1
                tet.append(c[tuple(walk)])
            cells.append(tet)
    return np.array(cells, dtype=np.int64)


def scalar(points):
    """The analytic scalar field of every synthetic mesh."""
    return points[:, 0] + 2 * points[:, 1] + 3 * points[:, 2]


def cube_mesh(n, kind="tetra", shift=0.0):
    import meshio

    points = cube_points(n) + shift
    cells = cube_cells(n, kind)
    return meshio.Mesh(points, [(kind, cells)],
                       point_data={"Temperature": scalar(points), "Velocity": points.copy()},
                       cell_data={"Pressure": [np.full(len(cells), 7.0)]})


def write_pvd(directory, n=2, steps=(0.0, 0.5, 1.0), kind="tetra"):
    """A .pvd collection of .vtu files whose vertices move by the step value."""
    entries = []
    for s, t in enumerate(steps):
        name = f"cube_{s}.vtu"
        cube_mesh(n, kind, shift=t).write(os.path.join(directory, name))
        entries.append(f'    <DataSet timestep="{t}" part="0" file="{name}"/>\n')
    path = os.path.join(directory, "cube.pvd")
    with open(path, "w") as f:
        f.write('<?xml version="1.0"?>\n<VTKFile type="Collection" version="0.1">\n'
                "  <Collection>\n" + "".join(entries) + "  </Collection>\n</VTKFile>\n")
    return path


def particles(step):
    """Particles of a dump step: count and order change between steps."""
    count = 3 + step
    ids = np.arange(count, 0, -1) * 10  # written in descending order
    x = ids / 100.0
    return ids, np.column_stack([x, x * 2, x * 3 + step]), ids / 1000.0


def write_dump(path, steps=(0, 1000, 2000), opener=open, bom=False):
    """A LIGGGHTS dump: a step is a timestep (the particles of the s-th step)
    or (timestep, ids, xyz, radius)."""
    with opener(path, "wt") as f:
        f.write("\ufeff" if bom else "")
        for s, step in enumerate(steps):
            value, ids, xyz, radius = step if isinstance(step, tuple) else (step, *particles(s))
            f.write(f"ITEM: TIMESTEP\n{value}\nITEM: NUMBER OF ATOMS\n{len(ids)}\n"
                    "ITEM: BOX BOUNDS ff ff ff\n0 1\n0 1\n0 1\n"
                    "ITEM: ATOMS id type x y z vx vy vz radius\n")
            for i, p, r in zip(ids, xyz, radius):
                f.write(f"{i} 1 {p[0]!r} {p[1]!r} {p[2]!r} {i * 0.5} 0 -1 {r!r}\n")
    return path


def write_polydata(path, step=0):
    ids, xyz, radius = particles(step)
    n = len(ids)
    with open(path, "w") as f:
        f.write("# vtk DataFile Version 2.0\nparticles\nASCII\nDATASET POLYDATA\n"
                f"POINTS {n} float\n")
        f.write("".join(f"{p[0]!r} {p[1]!r} {p[2]!r}\n" for p in xyz))
        f.write(f"VERTICES {n} {2 * n}\n" + "".join(f"1 {i}\n" for i in range(n)))
        f.write(f"POINT_DATA {n}\nVECTORS v float\n" +
                "".join(f"{i * 0.5} 0 -1\n" for i in ids))
        f.write("FIELD FieldData 2\n")
        f.write(f"id 1 {n} int\n" + " ".join(str(i) for i in ids) + "\n")
        f.write(f"radius 1 {n} float\n" + " ".join(repr(r) for r in radius) + "\n")
    return path


def make_store(importer, store, work):
    """The store the server tests query: 'cube' (tetrahedra moving by the
    step value, steps 0, 0.5, 1), 'grains' (dump particles, steps 0, 1000,
    2000), 'twins' (two steps that read the same with six digits)."""
    os.makedirs(work, exist_ok=True)
    # A store of an earlier run is made again.
    run = [sys.executable, importer, "--store", store, "--replace"]
    subprocess.run(run + ["--name", "cube", write_pvd(work)], check=True)
    subprocess.run(run + ["--name", "grains", "--analysis", "DEM",
                          write_dump(os.path.join(work, "grains.dump"))], check=True)
    subprocess.run(run + ["--name", "twins", "--analysis", "DEM",
                          write_dump(os.path.join(work, "twins.dump"),
                                     steps=(0.1000001, 0.1000002))], check=True)


def import_fixtures(importer, store, fixtures):
    """The real runs of tests/fixtures: 'settling' (LIGGGHTS text dumps),
    'settling_vtk' (its VTK dumps), 'cavity' (OpenFOAM through foamToVTK)."""
    import glob

    run = [sys.executable, importer, "--store", store, "--replace"]
    liggghts = os.path.join(fixtures, "liggghts")
    for name, kind in (("settling", "dump"), ("settling_vtk", "vtk")):
        files = glob.glob(os.path.join(liggghts, "settle_[0-9]*." + kind))
        if files:
            subprocess.run(run + ["--name", name, "--analysis", "DEM"] + files, check=True)
    cavity = glob.glob(os.path.join(fixtures, "cavity", "cavity_*", "internal.vtu"))
    if cavity:
        subprocess.run(run + ["--name", "cavity"] + cavity, check=True)


if __name__ == "__main__":
    make_store(sys.argv[1], sys.argv[2], sys.argv[2] + ".inputs")
    if len(sys.argv) > 3:
        import_fixtures(sys.argv[1], sys.argv[2], sys.argv[3])
