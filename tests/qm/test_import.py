"""quintorb_import on each input kind, and on bad input."""

import os

import h5py
import meshio
import numpy as np
import pytest

import synthetic

HERE = os.path.dirname(os.path.abspath(__file__))
IMPORTER = os.path.join(HERE, "..", "..", "tools", "quintorb_import")


importer = synthetic.load_importer(IMPORTER)


def run(store, *args):
    return importer.main(["--store", str(store), *map(str, args)])


def mesh_group(store, model):
    f = h5py.File(os.path.join(store, model + ".h5"), "r")
    analysis = next(iter(f["analyses"].values()))
    return f, analysis, next(iter(analysis["meshes"].values()))


@pytest.mark.parametrize("kind,n", [("tetra", 1), ("tetra", 3), ("hexahedron", 2)])
def test_cube_series_boundary_box_and_fields(tmp_path, kind, n):
    pvd = synthetic.write_pvd(tmp_path, n=n, kind=kind)
    assert run(tmp_path / "store", "--name", "cube", pvd) == 0
    f, analysis, mesh = mesh_group(tmp_path / "store", "cube")
    assert f.attrs["layout_version"] == 1
    np.testing.assert_array_equal(analysis["steps"][...], [0.0, 0.5, 1.0])
    boundary = mesh["boundary"][...]
    assert boundary.shape == (12 * n * n, 3)
    # Every boundary triangle lies in one face of the cube.
    points = mesh["coordinates"][...]
    corners = points[boundary]
    on_face = [(np.ptp(corners[:, :, a], axis=1) == 0) & np.isin(corners[:, 0, a], (0.0, 1.0))
               for a in range(3)]
    assert np.all(on_face[0] | on_face[1] | on_face[2])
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


@pytest.mark.parametrize("source", ["dump", "polydata"])
def test_particles_sorted_by_id(tmp_path, source):
    if source == "dump":
        path = synthetic.write_dump(str(tmp_path / "run.dump"))
        step = 2
    else:
        path = synthetic.write_polydata(str(tmp_path / "run_2.vtk"), step=2)
        step = 0
    assert run(tmp_path / "store", "--name", "p", path) == 0
    _, analysis, mesh = mesh_group(tmp_path / "store", "p")
    assert mesh.attrs["element_type"] == "Sphere" and mesh.attrs["particles"] == 1
    ids, xyz, radius = synthetic.particles(2)
    order = np.argsort(ids)
    group = mesh[f"steps/{step}"]
    np.testing.assert_array_equal(group["vertex_ids"][...], ids[order])
    np.testing.assert_allclose(group["coordinates"][...], xyz[order])
    np.testing.assert_allclose(group["radius"][...], radius[order])
    np.testing.assert_allclose(group["PointData/v"][:, 0], ids[order] * 0.5)
    np.testing.assert_allclose(mesh["box"][step], np.concatenate([xyz.min(0), xyz.max(0)]))
    if source == "dump":
        np.testing.assert_array_equal(analysis["steps"][...], [0, 1000, 2000])


def _truncated_dump(tmp_path):
    path = synthetic.write_dump(str(tmp_path / "cut.dump"))
    text = open(path).read()
    open(path, "w").write(text[: text.rindex("\n", 0, len(text) - 1) - 30])
    return path, "cut.dump: end of file: truncated"


def _short_field(tmp_path):
    path = synthetic.write_polydata(str(tmp_path / "short.vtk"))
    text = open(path).read().replace("radius 1 3 float", "radius 1 2 float")
    open(path, "w").write(text)
    return path, "short.vtk: line 21: array 'radius' has 2 tuples for 3 points"


def _unknown_cells(tmp_path):
    path = str(tmp_path / "lines.vtu")
    meshio.Mesh(np.eye(3), [("line", np.array([[0, 1], [1, 2]]))]).write(path)
    return path, "lines.vtu: cells 'line': unknown cell type"


def _missing_entry(tmp_path):
    path = synthetic.write_pvd(tmp_path, n=1)
    os.unlink(tmp_path / "cube_1.vtu")
    return path, "cube.pvd: DataSet 2 (timestep 0.5): file 'cube_1.vtu' does not exist"


def _bad_number(tmp_path):
    path = synthetic.write_dump(str(tmp_path / "bad.dump"))
    lines = open(path).read().split("\n")
    lines[10] = lines[10].replace(" 1 ", " one ", 1)
    open(path, "w").write("\n".join(lines))
    return path, "bad.dump: lines 10-12: atom lines unreadable"


@pytest.mark.parametrize("make", [_truncated_dump, _short_field, _unknown_cells,
                                  _missing_entry, _bad_number])
def test_bad_input_is_refused_and_nothing_is_left(tmp_path, capsys, make):
    path, message = make(tmp_path)
    store = tmp_path / "store"
    assert run(store, path) == 1
    assert message in capsys.readouterr().err
    assert os.listdir(store) == []
