"""quintorb_import on each input kind, and on bad input."""

import bz2
import collections
import gzip
import itertools
import lzma
import os
import signal
import subprocess
import sys
import time

import h5py
import meshio
import numpy as np
import pytest

import synthetic

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)

from quintorb_importer import cli, geometry, readers, store as writer  # noqa: E402

WAIT = 30  # seconds: the bound of every wait on an importer process


def run(store, *args):
    return cli.main(["--store", str(store), *map(str, args)])


def mesh_group(store, model, mesh=None):
    f = h5py.File(os.path.join(store, model + ".h5"), "r")
    analysis = next(iter(f["analyses"].values()))
    meshes = analysis["meshes"]
    return f, analysis, meshes[mesh] if mesh else next(iter(meshes.values()))


def write_pvd(directory, entries, name="series.pvd"):
    """A .pvd of (timestep, part, file) entries, as written."""
    lines = "".join(f'    <DataSet timestep="{t}" part="{p}" file="{f}"/>\n' for t, p, f in entries)
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write('<?xml version="1.0"?>\n<VTKFile type="Collection" version="0.1">\n'
                "  <Collection>\n" + lines + "  </Collection>\n</VTKFile>\n")
    return path


# ------------------------------------------------------------ geometry ----

# One cell of each kind in VTK's node order, positively oriented, and its volume.
CELLS = {
    "tetra": ([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], 1 / 6),
    "hexahedron": ([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0],
                    [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], 1.0),
    "wedge": ([[0, 0, 0], [0, 1, 0], [1, 0, 0], [0, 0, 1], [0, 1, 1], [1, 0, 1]], 0.5),
    "pyramid": ([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0.5, 0.5, 1]], 1 / 3),
}


def grid(kind, n=2):
    """The unit cube as an n^3 grid of hexahedra split into cells of a kind
    (pyramids around an added centre point per hexahedron)."""
    points = synthetic.cube_points(n)
    if kind == "tetra":
        return points, synthetic.cube_cells(n, "tetra")
    hexes = synthetic.cube_cells(n, "hexahedron")
    if kind == "hexahedron":
        return points, hexes
    if kind == "wedge":
        return points, np.concatenate([hexes[:, [0, 3, 1, 4, 7, 5]], hexes[:, [1, 3, 2, 5, 7, 6]]])
    centres = len(points) + np.arange(len(hexes))
    points = np.concatenate([points, points[hexes].mean(axis=1)])
    bases = [face[::-1] for face in geometry.FACES["hexahedron"][4]]
    return points, np.concatenate([np.column_stack([hexes[:, b], centres]) for b in bases])


def flux_volume(points, triangles):
    """The divergence theorem: the volume a closed, outward surface holds."""
    p = points[triangles]
    return np.einsum("ij,ij->", p[:, 0], np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])) / 6


@pytest.mark.parametrize("mirrored", [False, True], ids=["vtk-order", "mirrored"])
@pytest.mark.parametrize("kind", list(CELLS))
@pytest.mark.parametrize("shape", ["cell", "grid"])
def test_boundary_faces_out_of_its_cells(kind, shape, mirrored):
    if shape == "cell":
        points, volume = np.array(CELLS[kind][0], float), CELLS[kind][1]
        cells = np.arange(len(points))[None, :]
    else:
        (points, cells), volume = grid(kind), 1.0
    if mirrored:  # another node order: the cells are inverted
        points = points * [-1, 1, 1]
    triangles = geometry.boundary(points, [(kind, cells)])
    if shape == "cell":
        assert len(triangles) == {"tetra": 4, "hexahedron": 12, "wedge": 8, "pyramid": 6}[kind]
    else:
        assert len(triangles) == 12 * 2 * 2
    assert flux_volume(points, triangles) == pytest.approx(volume)
    # Convex: outward faces point away from the centre.
    p = points[triangles]
    normal = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    assert np.all(np.einsum("ij,ij->i", normal, p.mean(axis=1) - points.mean(axis=0)) > 0)


def mixed_cells(offset, shuffled):
    """Cells of every kind in one mesh, some faces used by one, two and
    three cells, vertex numbers from offset (past 2^21, faces of three
    corners no longer pack into one integer); numbered along the grid (as
    meshers do) or shuffled."""
    points, tetra = grid("tetra")
    _, hexes = grid("hexahedron")
    _, wedges = grid("wedge")
    _, pyramids = grid("pyramid")
    blocks = [("tetra", np.concatenate([tetra, tetra[:2], [[0, 1, 2, 30]]])),
              ("hexahedron", hexes[:3]), ("wedge", wedges[::3]), ("pyramid", pyramids[5:9])]
    rng = np.random.default_rng(1)
    return [(kind, (conn[rng.permutation(len(conn))] if shuffled else conn) + offset)
            for kind, conn in blocks]


@pytest.mark.parametrize("order", ["numbered", "shuffled", "shuffled, two threads"])
@pytest.mark.parametrize("offset", [0, 2 ** 22], ids=["packed", "rows"])
@pytest.mark.parametrize("corners", [3, 4])
def test_single_faces_are_those_of_one_cell(monkeypatch, corners, offset, order):
    if "threads" in order:
        monkeypatch.setattr(geometry, "TWO_THREADS", 2)
    parts = [(conn, face) for kind, conn in mixed_cells(offset, order != "numbered")
             for face in geometry.FACES[kind][corners]]
    uses = collections.Counter(frozenset(row) for conn, face in parts
                               for row in conn[:, face].tolist())
    expected = [[r for r, row in enumerate(conn[:, face].tolist()) if uses[frozenset(row)] == 1]
                for conn, face in parts]
    assert [rows.tolist() for rows in geometry.single_faces(parts)] == expected
    assert any(expected) and min(uses.values()) == 1 and max(uses.values()) >= 3


# ------------------------------------------------------ meshes and series ----


@pytest.mark.parametrize("kind,n", [("tetra", 1), ("tetra", 3), ("hexahedron", 2)])
def test_cube_series_boundary_box_and_fields(tmp_path, kind, n):
    pvd = synthetic.write_pvd(tmp_path, n=n, kind=kind)
    assert run(tmp_path / "store", "--name", "cube", pvd) == 0
    f, analysis, mesh = mesh_group(tmp_path / "store", "cube")
    assert f.attrs["layout_version"] == 1
    np.testing.assert_array_equal(analysis["steps"][...], [0.0, 0.5, 1.0])
    boundary = mesh["boundary"][...]
    assert boundary.shape == (12 * n * n, 3)
    points = mesh["coordinates"][...]
    assert flux_volume(points, boundary) == pytest.approx(1.0)
    np.testing.assert_array_equal(mesh["box"][2], [1, 1, 1, 2, 2, 2])
    np.testing.assert_array_equal(mesh["vertex_ids"][...], np.arange(1, (n + 1) ** 3 + 1))
    step = mesh["steps/2"]
    np.testing.assert_allclose(step["coordinates"][...], points + 1.0)
    np.testing.assert_allclose(step["PointData/Temperature"][:, 0],
                               synthetic.scalar(points + 1.0))
    pressure = step["PointData/Pressure"]
    assert pressure.attrs["from_cells"] == 1 and pressure.attrs["kind"] == "Scalar"
    np.testing.assert_array_equal(pressure[...], 7.0)
    assert step["PointData/Velocity"].attrs["components"] == 3


def test_cell_values_are_averaged_per_vertex(tmp_path):
    # Two tetrahedra sharing the face 1-2-3, with cell values 1 and 3.
    points = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], float)
    cells = [("tetra", np.array([[0, 1, 2, 3], [4, 1, 2, 3]]))]
    path = str(tmp_path / "pair.vtk")
    meshio.Mesh(points, cells, cell_data={"c": [np.array([1.0, 3.0])]}).write(path)
    assert run(tmp_path / "store", path) == 0
    f, _, mesh = mesh_group(tmp_path / "store", "pair")
    np.testing.assert_array_equal(mesh["steps/0/PointData/c"][:, 0], [1, 2, 2, 2, 3])
    assert mesh["boundary"].shape == (6, 3)
    assert f.attrs["name"] == "pair"


def _surfaces_of(points, cells, kind):
    """The boundary faces of the cells, as a mesher writes them beside them."""
    faces = geometry.boundary(points, [(kind, cells)])
    if kind == "hexahedron":  # back to quadrilaterals: each split in two
        half = len(faces) // 2
        return "quad", np.column_stack([faces[:half], faces[half:, 2]])
    return "triangle", faces


@pytest.mark.parametrize("kind,n,triangles", [("tetra", 0, 4), ("hexahedron", (3, 2, 2), 64)])
def test_surface_cells_beside_volume_cells_are_left_out(tmp_path, capsys, kind, n, triangles):
    if n == 0:
        points, cells = np.array(CELLS["tetra"][0], float), np.array([[0, 1, 2, 3]])
    else:
        points = np.array(list(itertools.product(*(range(k + 1) for k in n[::-1]))),
                          float)[:, ::-1]
        c = lambda i, j, k: i + (n[0] + 1) * (j + (n[1] + 1) * k)  # noqa: E731
        cells = np.array([[c(i, j, k), c(i + 1, j, k), c(i + 1, j + 1, k), c(i, j + 1, k),
                           c(i, j, k + 1), c(i + 1, j, k + 1), c(i + 1, j + 1, k + 1),
                           c(i, j + 1, k + 1)]
                          for k in range(n[2]) for j in range(n[1]) for i in range(n[0])])
    surface, faces = _surfaces_of(points, cells, kind)
    path = str(tmp_path / "meshed.vtu")
    meshio.Mesh(points, [(kind, cells), (surface, faces)],
                cell_data={"region": [np.ones(len(cells)), np.full(len(faces), 5.0)]}).write(path)
    assert run(tmp_path / "store", path) == 0
    assert f"{len(faces)} {surface} cells beside the volume cells left out" in \
        capsys.readouterr().err
    _, _, mesh = mesh_group(tmp_path / "store", "meshed")
    assert list(mesh["connectivity"]) == [kind]
    boundary = mesh["boundary"][...]
    assert len(boundary) == triangles
    assert flux_volume(points, boundary) == pytest.approx(np.prod(n) if n else 1 / 6)
    np.testing.assert_array_equal(mesh["steps/0/PointData/region"][...], 1.0)


def test_xdmf_time_series(tmp_path, monkeypatch):
    # The writer puts its HDF5 file beside the working directory's path.
    monkeypatch.chdir(tmp_path)
    mesh = synthetic.cube_mesh(1)
    path = "series.xdmf"
    with meshio.xdmf.TimeSeriesWriter(path) as writer:
        writer.write_points_cells(mesh.points, mesh.cells)
        for t in (0.25, 0.75):
            writer.write_data(t, point_data={"T": synthetic.scalar(mesh.points) * t})
    assert run(tmp_path / "store", "--name", "x", path) == 0
    _, analysis, mesh_h5 = mesh_group(tmp_path / "store", "x")
    np.testing.assert_array_equal(analysis["steps"][...], [0.25, 0.75])
    np.testing.assert_allclose(mesh_h5["steps/1/PointData/T"][:, 0],
                               synthetic.scalar(mesh.points) * 0.75)


def test_parts_of_one_time_are_one_step_with_a_mesh_each(tmp_path):
    entries = []
    for t, shift in ((0.0, 0.0), (2.5, 1.0)):
        for part, n in ((0, 1), (1, 2)):
            name = f"block{part}_{t}.vtu"
            synthetic.cube_mesh(n, shift=shift + 5 * part).write(str(tmp_path / name))
            entries.append((t, part, name))
    assert run(tmp_path / "store", "--name", "blocks", write_pvd(tmp_path, entries)) == 0
    f, analysis, _ = mesh_group(tmp_path / "store", "blocks")
    np.testing.assert_array_equal(analysis["steps"][...], [0.0, 2.5])
    assert sorted(analysis["meshes"]) == ["Mesh_0", "Mesh_1"]
    ids = []
    for part, n in ((0, 1), (1, 2)):
        mesh = analysis["meshes"][f"Mesh_{part}"]
        assert mesh.attrs["mesh_number"] == part + 1
        assert mesh["boundary"].shape == (12 * n * n, 3)
        np.testing.assert_array_equal(mesh["box"][1], [1 + 5 * part] * 3 + [2 + 5 * part] * 3)
        ids.append(mesh["vertex_ids"][...])
    np.testing.assert_array_equal(np.concatenate(ids), np.arange(1, 8 + 27 + 1))


@pytest.mark.parametrize("paths,numbers", [
    (["run1/particles.vtk"], [None]),
    (["run1/dump_1000.vtk"], [1000]),
    (["post/dump.4500.liggghts", "post/dump.900.liggghts"], [4500, 900]),
    (["cavity_20/internal.vtu", "cavity_100/internal.vtu"], [20, 100]),
    (["run2/out_0.5.vtk", "run2/out_1.25.vtk"], [0.5, 1.25]),
    (["a/s_1000.vtk", "a/s_2000.vtk", "a/s_1500.vtk"], [1000, 2000, 1500]),
])
def test_step_number_from_the_part_of_the_paths_that_differs(paths, numbers):
    assert readers.path_numbers(paths) == numbers


# ----------------------------------------------------------- particles ----

BIG = 2 ** 53  # the first integer past which doubles skip some


def write_particle_polydata(path, ids, xyz, radius, cells_first=False):
    """Legacy VTK POLYDATA as VTK's writer makes it (cell data first, when asked)."""
    n = len(ids)
    cell_data = f"CELL_DATA {n}\nSCALARS type int 1\nLOOKUP_TABLE default\n" + \
        " ".join(["1"] * n) + "\n"
    point_data = (f"POINT_DATA {n}\nVECTORS v float\n" +
                  "".join(f"{i * 0.5} 0 -1\n" for i in ids) +
                  "FIELD FieldData 2\n" + f"id 1 {n} vtktypeint64\n" +
                  " ".join(str(i) for i in ids) + "\n" +
                  f"radius 1 {n} double\n" + " ".join(repr(r) for r in radius) + "\n")
    with open(path, "w") as f:
        f.write("# vtk DataFile Version 2.0\nparticles\nASCII\nDATASET POLYDATA\n"
                f"POINTS {n} double\n" + "".join(f"{p[0]!r} {p[1]!r} {p[2]!r}\n" for p in xyz) +
                f"VERTICES {n} {2 * n}\n" + "".join(f"1 {i}\n" for i in range(n)) +
                (cell_data + point_data if cells_first else point_data + cell_data))
    return path


def _particles(big):
    ids, xyz, radius = synthetic.particles(2)
    return (ids + BIG + 1 if big else ids), xyz, radius  # odd: no double holds them


@pytest.mark.parametrize("source", [
    "dump", "dump-big-ids", "dump.gz", "dump.bz2", "dump.xz", "dump-bom",
    "polydata", "polydata-cells-first", "polydata-big-ids"])
def test_particles_sorted_by_id(tmp_path, source):
    ids, xyz, radius = _particles("big" in source)
    if source.startswith("dump"):
        opener = {"dump.gz": gzip.open, "dump.bz2": bz2.open,
                  "dump.xz": lzma.open}.get(source, open)
        path = synthetic.write_dump(str(tmp_path / ("run." + source)),
                                    (0, 1000, (2000, ids, xyz, radius)), opener, "bom" in source)
        step = 2
    else:
        path = write_particle_polydata(str(tmp_path / "run_2.vtk"), ids, xyz, radius,
                                       cells_first="cells-first" in source)
        step = 0
    assert run(tmp_path / "store", "--name", "p", path) == 0
    _, analysis, mesh = mesh_group(tmp_path / "store", "p")
    assert mesh.attrs["element_type"] == "Sphere" and mesh.attrs["particles"] == 1
    order = np.argsort(ids)
    group = mesh[f"steps/{step}"]
    np.testing.assert_array_equal(group["vertex_ids"][...], ids[order])
    np.testing.assert_allclose(group["coordinates"][...], xyz[order])
    np.testing.assert_allclose(group["radius"][...], radius[order])
    np.testing.assert_allclose(group["PointData/v"][:, 0], ids[order] * 0.5)
    np.testing.assert_allclose(mesh["box"][step], np.concatenate([xyz.min(0), xyz.max(0)]))
    if source.startswith("dump"):
        np.testing.assert_array_equal(analysis["steps"][...], [0, 1000, 2000])


def test_a_dump_step_without_particles_is_a_step(tmp_path):
    empty = (0, np.empty(0, int), np.empty((0, 3)), np.empty(0))
    path = synthetic.write_dump(str(tmp_path / "inserted.dump"),
                                (empty, (500, *synthetic.particles(1))))
    assert run(tmp_path / "store", path) == 0
    _, analysis, mesh = mesh_group(tmp_path / "store", "inserted")
    np.testing.assert_array_equal(analysis["steps"][...], [0, 500])
    assert mesh["steps/0/vertex_ids"].shape == (0,)
    assert mesh["steps/0/coordinates"].shape == (0, 3)
    assert mesh["steps/0/PointData/v"].shape == (0, 3)
    np.testing.assert_array_equal(mesh["box"][0], [np.inf] * 3 + [-np.inf] * 3)


def write_layout(path, steps, sep=" ", lead="", tail="", newline="\n", between="",
                 number=repr):
    """A dump of known particles, steps of (timestep, ids, table of the
    other columns), its lines laid out as asked."""
    with open(path, "w", newline="") as f:
        for value, ids, table in steps:
            f.write(newline.join(["ITEM: TIMESTEP", str(value), "ITEM: NUMBER OF ATOMS",
                                  str(len(ids)), "ITEM: BOX BOUNDS pp pp pp", "0 1", "0 1",
                                  "0 1", "ITEM: ATOMS id x y z vx vy vz radius "]) + newline)
            for i, row in zip(ids, table):
                f.write(lead + sep.join([str(i)] + [number(float(v)) for v in row]) + tail +
                        newline)
            f.write(between)
    return path


LAYOUTS = {
    "spaces and tabs": dict(sep=" \t  ", lead="  "),
    "comments after the numbers": dict(tail="  # checked"),
    "CR LF": dict(newline="\r\n"),
    "CR": dict(newline="\r"),
    "blank lines between steps": dict(between="\n  \n"),
    "exponents": dict(number=lambda v: f"{v:.16E}"),
    "IDs past 2^53": dict(big=True),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_dump_layouts_are_read_as_written(tmp_path, monkeypatch, layout):
    options = dict(LAYOUTS[layout])
    big = options.pop("big", False)
    rng = np.random.default_rng(5)
    steps = []
    for value, count in ((0, 6), (50, 0), (100, 9), (150, 1)):
        ids = rng.permutation(count) * 7 + 1 + (BIG + 1 if big else 0)
        steps.append((value, ids, rng.normal(size=(count, 7)) * 10.0 ** rng.integers(-9, 9)))
    path = write_layout(str(tmp_path / "run.dump"), steps, **options)
    # Whether the atom blocks were read in bulk, or again line by line.
    bulk = []
    line_by_line = readers._dump_steps
    monkeypatch.setattr(readers, "_dump_steps",
                        lambda path, f, fast, skip=0: bulk.append(fast) or
                        line_by_line(path, f, fast, skip))
    assert run(tmp_path / "store", "--name", "p", path) == 0
    # Doubles cannot tell IDs past 2^53 apart: those are read again.
    assert bulk == ([True, False] if big else [True])
    _, analysis, mesh = mesh_group(tmp_path / "store", "p")
    np.testing.assert_array_equal(analysis["steps"][...], [0, 50, 100, 150])
    for k, (_, ids, table) in enumerate(steps):
        order = np.argsort(ids)
        group = mesh[f"steps/{k}"]
        np.testing.assert_array_equal(group["vertex_ids"][...], ids[order])
        np.testing.assert_array_equal(group["coordinates"][...], table[order, :3])
        np.testing.assert_array_equal(group["PointData/v"][...], table[order, 3:6])
        np.testing.assert_array_equal(group["radius"][...], table[order, 6])


def _lines_edited(edit):
    def make(tmp_path):
        path = synthetic.write_dump(str(tmp_path / "edited.dump"))
        lines = open(path).read().split("\n")
        edit(lines)
        open(path, "w").write("\n".join(lines))
        return path
    return make


# Steps of write_dump: headers at lines 1, 13 and 26, atom lines 10-12, 22-25
# and 35-39. Each fault as the line by line reader has always named it.
@pytest.mark.parametrize("edit,message", [
    (lambda lines: lines.insert(10, ""),
     "edited.dump: lines 10-12: 9 values a line expected, table is 9 wide"),
    (lambda lines: lines.insert(22, "# restart"),
     "edited.dump: lines 22-25: 9 values a line expected, table is 9 wide"),
    (lambda lines: lines.__setitem__(23, lines[23].rsplit(" ", 1)[0]),
     "edited.dump: lines 22-25: atom lines unreadable (the number of columns changed from 9 "
     "to 8 at row 3;"),
    (lambda lines: lines.__setitem__(36, lines[36].replace(" 1 ", " one ", 1)),
     "edited.dump: lines 35-39: atom lines unreadable (could not convert string 'one' to "
     "float64 at row 2, column 2."),
    (lambda lines: lines.__delitem__(slice(23, None)),
     "edited.dump: end of file: truncated: 4 atom lines from line 22 expected"),
    (lambda lines: lines.insert(12, lines[11]),
     "edited.dump: line 13: 'ITEM: TIMESTEP' expected, found '10 1 0.1"),
    (lambda lines: lines.__setitem__(23, lines[23].rsplit(" ", 1)[0] + " nan"),
     "edited.dump: line 24, column radius: radius not a finite number"),
    (lambda lines: lines.__setitem__(36, lines[35]),
     "edited.dump: array 'id': particle IDs must be positive and unique"),
], ids=["blank line", "comment line", "short row", "word", "cut", "one row more", "nan radius",
        "same ID twice"])
def test_faults_in_atom_lines_are_named_by_line(tmp_path, capsys, edit, message):
    path = _lines_edited(edit)(tmp_path)
    assert run(tmp_path / "store", path) == 1
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1
    assert not (tmp_path / "store").exists()


# ----------------------------------------------------- refused input ----


def _truncated_dump(tmp_path):
    path = synthetic.write_dump(str(tmp_path / "cut.dump"))
    text = open(path).read()
    open(path, "w").write(text[: text.rindex("\n", 0, len(text) - 1) - 30])
    return path, "cut.dump: end of file: truncated"


def _edited(path, old, new):
    text = open(path).read().replace(old, new, 1)
    open(path, "w").write(text)
    return path


def _edited_polydata(tmp_path, name, old, new):
    return _edited(synthetic.write_polydata(str(tmp_path / name)), old, new)


def _short_field(tmp_path):
    return (_edited_polydata(tmp_path, "short.vtk", "radius 1 3 float", "radius 1 2 float"),
            "short.vtk: line 21: array 'radius' has 2 tuples for 3 points")


def _unknown_cells(tmp_path):
    path = str(tmp_path / "lines.vtu")
    meshio.Mesh(np.eye(3), [("line", np.array([[0, 1], [1, 2]]))]).write(path)
    return path, "lines.vtu: cells 'line': unknown cell type"


def _missing_entry(tmp_path):
    path = synthetic.write_pvd(tmp_path, n=1)
    os.unlink(tmp_path / "cube_1.vtu")
    return path, "cube.pvd: DataSet 2 (timestep 0.5): file 'cube_1.vtu' does not exist"


def _bad_number(tmp_path):
    path = _edited_dump(tmp_path, "bad.dump", "\n10 1 ", "\n10 one ")
    return path, "bad.dump: lines 10-12: atom lines unreadable"


def _edited_dump(tmp_path, name, old, new):
    return _edited(synthetic.write_dump(str(tmp_path / name)), old, new)


def _repeated_timestep(tmp_path):
    return (_edited_dump(tmp_path, "again.dump", "TIMESTEP\n2000", "TIMESTEP\n1000"),
            "again.dump: line 26: step 1000 repeated (first in ")


def _nan_timestep(tmp_path):
    return (_edited_dump(tmp_path, "nan.dump", "TIMESTEP\n1000", "TIMESTEP\nnan"),
            "nan.dump: line 14: timestep is not a number: 'nan'")


def _nan_coordinate(tmp_path):
    return (_edited_dump(tmp_path, "holes.dump", "\n20 1 0.2 ", "\n20 1 nan "),
            "holes.dump: line 11, columns x y z: coordinate not a finite number")


def _nan_point(tmp_path):
    points = np.array(CELLS["tetra"][0], float)
    points[2, 1] = np.nan
    path = str(tmp_path / "nan.vtu")
    meshio.Mesh(points, [("tetra", np.array([[0, 1, 2, 3]]))]).write(path)
    return path, "nan.vtu: points, row 2: coordinate not a finite number"


def _two_steps(tmp_path, second_cells, name):
    points = np.array(CELLS["tetra"][0] + [[1, 1, 1]], float)
    first = np.array([[0, 1, 2, 3], [4, 1, 2, 3]])
    for k, cells in enumerate((first, second_cells)):
        meshio.Mesh(points, [("tetra", cells)]).write(str(tmp_path / f"{name}_{k}.vtu"))
    return write_pvd(tmp_path, [(1, 0, f"{name}_0.vtu"), (2, 0, f"{name}_1.vtu")], name + ".pvd")


def _changed_cells(tmp_path):
    return (_two_steps(tmp_path, np.array([[0, 1, 2, 3]]), "changing"),
            "changing_1.vtu: step 2: cells differ from the first step's")


def _bad_index_later(tmp_path):
    return (_two_steps(tmp_path, np.array([[0, 1, 2, 3], [9, 1, 2, 3]]), "broken"),
            "broken_1.vtu: cells 'tetra': vertex index out of range 0..4")


def _repeated_part(tmp_path):
    synthetic.cube_mesh(1).write(str(tmp_path / "c.vtu"))
    return (write_pvd(tmp_path, [(0, 0, "c.vtu"), (1, 0, "c.vtu"), (1, 0, "c.vtu")]),
            "series.pvd: DataSet 3: timestep 1 part 0 repeated (DataSet 2)")


def _timestep_text(tmp_path):
    synthetic.cube_mesh(1).write(str(tmp_path / "c.vtu"))
    return (write_pvd(tmp_path, [("abc", 0, "c.vtu")]),
            "series.pvd: DataSet 1: timestep 'abc' is not a number")


def _points_word(tmp_path):
    return (_edited_polydata(tmp_path, "words.vtk", "POINTS 3 float", "POINTS three float"),
            "words.vtk: line 5: the number of points expected, found 'three'")


def _same_names(tmp_path):
    path = str(tmp_path / "same.vtu")
    meshio.Mesh(np.array(CELLS["tetra"][0], float), [("tetra", np.array([[0, 1, 2, 3]]))],
                point_data={"p": np.zeros(4), "p_cells": np.ones(4)},
                cell_data={"p": [np.ones(1)]}).write(path)
    return path, "same.vtu: cell array 'p': stored as 'p_cells'"


def _vtu(tmp_path, text, name):
    path = str(tmp_path / name)
    open(path, "w").write(text)
    return path


def _empty_vtu(tmp_path):
    return _vtu(tmp_path, "", "empty.vtu"), "empty.vtu: empty file"


def _garbage_vtu(tmp_path):
    return _vtu(tmp_path, "no mesh here\n", "garbage.vtu"), "garbage.vtu: line 1: not complete XML"


def _cut_vtu(tmp_path):
    synthetic.cube_mesh(1).write(str(tmp_path / "whole.vtu"))
    text = open(tmp_path / "whole.vtu").read()
    return _vtu(tmp_path, text[:len(text) // 2], "cut.vtu"), "cut.vtu: line "


@pytest.mark.parametrize("make", [
    _truncated_dump, _short_field, _unknown_cells, _missing_entry, _bad_number,
    _repeated_timestep, _nan_timestep, _nan_coordinate, _nan_point, _changed_cells,
    _bad_index_later, _repeated_part, _timestep_text, _points_word, _same_names,
    _empty_vtu, _garbage_vtu, _cut_vtu])
def test_bad_input_is_refused_and_nothing_is_left(tmp_path, capsys, make):
    path, message = make(tmp_path)
    store = tmp_path / "store"
    assert run(store, path) == 1
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1
    assert not store.exists()


@pytest.mark.parametrize("option,name", [
    ("--analysis", "DEM/run"), ("--mesh", "m/x"), ("--name", "two\nlines"),
    ("--name", "x" * 300), ("--mesh", "tab\there"), ("--name", " padded"), ("--name", ".hidden")])
def test_names_the_store_cannot_hold_are_refused(tmp_path, capsys, option, name):
    path = synthetic.write_dump(str(tmp_path / "run.dump"))
    with pytest.raises(SystemExit) as stop:
        run(tmp_path / "store", option, name, path)
    assert stop.value.code == 2
    assert f"{option} {name!r}: " in capsys.readouterr().err
    assert not (tmp_path / "store").exists()


def test_a_store_path_too_long_is_one_message(tmp_path, capsys):
    path = synthetic.write_dump(str(tmp_path / "run.dump"))
    assert run(tmp_path / ("s" * 300), path) == 1
    assert "File name too long" in capsys.readouterr().err


def test_a_model_is_replaced_only_when_asked(tmp_path, capsys):
    first = synthetic.write_dump(str(tmp_path / "a.dump"), steps=(0,))
    second = synthetic.write_dump(str(tmp_path / "b.dump"), steps=(0, 5))
    store = tmp_path / "store"
    assert run(store, "--name", "m", first) == 0
    assert run(store, "--name", "m", second) == 1
    assert "model 'm' exists; --replace replaces it" in capsys.readouterr().err
    assert len(mesh_group(store, "m")[1]["steps"]) == 1
    assert run(store, "--name", "m", "--replace", second) == 0
    assert len(mesh_group(store, "m")[1]["steps"]) == 2
    assert sorted(os.listdir(store)) == ["m.h5"]


def test_temporary_files_of_dead_imports_are_removed(tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    dead = subprocess.Popen(["true"])
    dead.wait(timeout=WAIT)
    stale = store / f".m.abcd1234.{writer.HOST}-{dead.pid}.h5.part"
    alive = store / f".m.abcd1234.{writer.HOST}-{os.getppid()}.h5.part"
    stale.write_bytes(b"")
    alive.write_bytes(b"")
    assert run(store, "--name", "m", synthetic.write_dump(str(tmp_path / "a.dump"))) == 0
    assert sorted(os.listdir(store)) == sorted(["m.h5", alive.name])


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_stopped_import_leaves_nothing(tmp_path, signum):
    # The import waits after its first steps, with its temporary file open.
    written = tmp_path / "written"
    code = f"""
import sys, time
sys.path.insert(0, {TOOLS!r})
from quintorb_importer import cli, readers
read = readers.read_dump
def slow(path):
    yield from read(path)
    open({str(written)!r}, "w").close()
    time.sleep({WAIT})
readers.read_dump = slow
sys.exit(cli.main(sys.argv[1:]))
"""
    store = tmp_path / "store"
    dump = synthetic.write_dump(str(tmp_path / "run.dump"))
    process = subprocess.Popen([sys.executable, "-c", code, "--store", str(store), dump],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + WAIT
        while not written.exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert written.exists(), process.communicate(timeout=WAIT)
        assert [n for n in os.listdir(store) if n.endswith(".h5.part")]
        process.send_signal(signum)
        _, err = process.communicate(timeout=WAIT)
    finally:
        process.kill()
        process.wait(timeout=WAIT)
    assert process.returncode == 128 + signum
    assert err == f"quintorb_import: {signal.Signals(signum).name}: stopped; nothing written\n"
    assert not store.exists()


# ------------------------------------------------------ static meshes ----


def test_a_grid_spans_the_particles_of_every_step(tmp_path):
    path = synthetic.write_dump(str(tmp_path / "run.dump"))
    store = tmp_path / "store"
    assert run(store, "--name", "g", "--grid", "2,3,4", "--particle-density", "2500", path) == 0
    f, analysis, _ = mesh_group(store, "g")
    with f:
        assert f.attrs["particle_density"] == 2500.0
        grid = analysis["meshes"]["Grid"]
        particles = analysis["meshes"]["Particles"]
        steps = particles["steps"]
        largest = max(int(steps[k]["vertex_ids"][-1]) for k in steps)
        # The centres widened by the largest radius of their step.
        spheres = [(steps[k]["coordinates"][:] - steps[k]["radius"][:].max(),
                    steps[k]["coordinates"][:] + steps[k]["radius"][:].max()) for k in steps]
        low = np.min([lo.min(axis=0) for lo, _ in spheres], axis=0)
        high = np.max([hi.max(axis=0) for _, hi in spheres], axis=0)
        coords = grid["coordinates"][:]
        assert coords.shape == (3 * 4 * 5, 3)
        np.testing.assert_allclose(coords.min(axis=0), low)
        np.testing.assert_allclose(coords.max(axis=0), high)
        np.testing.assert_array_equal(grid["vertex_ids"][:],
                                      np.arange(largest + 1, largest + 61))
        assert grid.attrs["element_type"] == "Hexahedra"
        assert grid["connectivity"]["hexahedron"].shape == (24, 8)
        assert len(grid["steps"]) == len(steps) and grid["box"].shape == (len(steps), 6)
        # Every hexahedron positively oriented: its boundary is the box's.
        assert len(grid["boundary"]) == 2 * 2 * (2 * 3 + 3 * 4 + 2 * 4)


def test_a_grid_box_and_a_static_mesh_file(tmp_path):
    path = synthetic.write_dump(str(tmp_path / "run.dump"))
    store = tmp_path / "store"
    assert run(store, "--name", "b", "--grid", "1,1,1", "--grid-box=-1,-2,-3,1,2,3",
               "--static-name", "Box", path) == 0
    f, analysis, _ = mesh_group(store, "b")
    with f:
        coords = analysis["meshes"]["Box"]["coordinates"][:]
        np.testing.assert_array_equal(coords.min(axis=0), [-1, -2, -3])
        np.testing.assert_array_equal(coords.max(axis=0), [1, 2, 3])
        assert "particle_density" not in f.attrs
    cfd = synthetic.cube_mesh(2, "tetra")
    points = cfd.points
    vtu = str(tmp_path / "cfd.vtu")
    meshio.write(vtu, cfd)
    assert run(store, "--name", "s", "--static-mesh", vtu, path) == 0
    f, analysis, _ = mesh_group(store, "s")
    with f:
        mesh = analysis["meshes"]["Grid"]
        np.testing.assert_array_equal(mesh["coordinates"][:], points)
        assert mesh.attrs["element_type"] == "Tetrahedra"


@pytest.mark.parametrize("args,text", [
    (["--grid", "2,2"], "3 numbers"), (["--grid", "0,1,1"], "at least one cell"),
    (["--grid", "a,1,1"], "not a number"), (["--grid-box=0,0,0,1,1,1"], "goes with --grid"),
    (["--grid", "1,1,1", "--grid-box=0,0,0,1,0,1"], "each minimum below its maximum"),
    (["--particle-density", "-5"], "not a positive number"),
    (["--grid", "1,1,1", "--static-mesh", "x.vtu"], "not allowed with"),
])
def test_bad_static_mesh_options_are_refused(tmp_path, capsys, args, text):
    path = synthetic.write_dump(str(tmp_path / "run.dump"))
    with pytest.raises(SystemExit) as stop:
        run(tmp_path / "store", *args, path)
    assert stop.value.code == 2
    assert text in capsys.readouterr().err
