"""Real simulation output through quintorb_qm: the committed LIGGGHTS settling
run (text dumps) and OpenFOAM cavity (foamToVTK .vtu files) imported with
quintorb_import into a store of this test, served by the quintorb_qm program
on a port it chooses, and every answer compared with the files themselves as
numpy and meshio read them."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
from typing import Iterator

import meshio
import numpy as np
import pytest

import hox_quintorb as hq

from conftest import WAIT, quintorb_qm

BUILD = pathlib.Path(os.environ["QUINTORB_BUILD_DIR"])
FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"
DUMPS = sorted((FIXTURES / "liggghts").glob("settle_*.dump"), key=lambda p: int(p.stem[7:]))
CAVITY = sorted((FIXTURES / "cavity").glob("cavity_*/internal.vtu"),
                key=lambda p: int(p.parent.name[7:]))
USER, PASSWORD = "reader", "store-password"
CAVITY_ANALYSIS = "Time analysis"  # the importer's default name


def read_dump(path: pathlib.Path) -> tuple[float, np.ndarray]:
    """The step and the atom rows (id type x y z vx vy vz radius) of a
    one-step text dump, sorted by ID."""
    lines = path.read_text().splitlines()
    assert lines[0] == "ITEM: TIMESTEP" and lines[8].split()[:3] == ["ITEM:", "ATOMS", "id"]
    rows = np.loadtxt(lines[9:], ndmin=2)
    return float(lines[1]), rows[np.argsort(rows[:, 0])]


def cells_onto_vertices(mesh: meshio.Mesh, name: str) -> np.ndarray:
    """Each vertex's mean of the cell values of the cells that hold it."""
    cells = mesh.cells[0].data
    values = mesh.cell_data[name][0].reshape(len(cells), -1)
    total = np.zeros((len(mesh.points), values.shape[1]))
    count = np.zeros(len(mesh.points))
    for corner in cells.T:
        np.add.at(total, corner, values)
        np.add.at(count, corner, 1)
    return total / count[:, None]


def import_into(store: pathlib.Path, *args: object) -> None:
    # The importer is plain Python: the sanitizer runtimes preloaded for the
    # interpreter of a sanitizer build are not for it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([str(BUILD / "quintorb_import"), "--store", str(store),
                           *map(str, args)], capture_output=True, text=True, timeout=WAIT * 4,
                          env=env)
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="module")
def address(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    """quintorb_qm serving the fixtures; stopped (and checked to end with
    status 0) after the file's tests."""
    work = tmp_path_factory.mktemp("store")
    store = work / "store"
    import_into(store, "--name", "settling", "--analysis", "DEM", *DUMPS)
    import_into(store, "--name", "cavity", *CAVITY)
    with quintorb_qm(store, work, USER, PASSWORD) as served:
        yield served


@pytest.fixture
def session(address: str) -> Iterator[hq.Session]:
    with hq.connect(address, USER, PASSWORD) as s:
        yield s


def test_listings_name_the_imported_runs(session: hq.Session) -> None:
    models = session.models(pattern="*")
    assert [(m.name, pathlib.Path(m.full_path).name) for m in models] == [
        ("cavity", "cavity.h5"), ("settling", "settling.h5")]
    first_dump = read_dump(DUMPS[0])
    with session.open_model("settling") as model:
        assert list(model.analyses()) == ["DEM"]
        np.testing.assert_array_equal(model.steps("DEM"), [read_dump(p)[0] for p in DUMPS])
        (mesh,) = model.meshes("DEM", first_dump[0])
        assert (mesh.name, mesh.element_type, mesh.num_vertices) == (
            "Particles", "Sphere", len(first_dump[1]))
        results = model.results("DEM", first_dump[0])
        assert [(r.name, r.result_type, r.num_components) for r in results] == [
            ("type", "Scalar", 1), ("v", "Vector", 3)]
    first_vtu = meshio.read(CAVITY[0])
    with session.open_model("cavity") as model:
        assert list(model.analyses()) == [CAVITY_ANALYSIS]
        np.testing.assert_array_equal(
            model.steps(CAVITY_ANALYSIS),
            [meshio.read(p).field_data["TimeValue"][0] for p in CAVITY])
        (mesh,) = model.meshes(CAVITY_ANALYSIS, 0.0)
        assert (mesh.element_type, mesh.vertices_per_element, mesh.num_vertices,
                mesh.num_elements) == ("Hexahedra", 8, len(first_vtu.points),
                                       len(first_vtu.cells[0].data))
        # Cell arrays of the same name as a point array are kept beside it.
        assert sorted(r.name for r in model.results(CAVITY_ANALYSIS, 0.0)) == [
            "U", "U_cells", "p", "p_cells"]


@pytest.mark.parametrize("dump", DUMPS, ids=lambda p: p.name)
def test_particles_are_those_of_the_dump(session: hq.Session, dump: pathlib.Path) -> None:
    step, atoms = read_dump(dump)
    ids, xyz, velocity, radius = atoms[:, 0].astype(np.int64), atoms[:, 2:5], atoms[:, 5:8], atoms[:, 8]
    with session.open_model("settling") as model:
        drawn = model.draw_data("Particles", "DEM", step)
        np.testing.assert_array_equal(drawn.ids, ids)
        np.testing.assert_array_equal(drawn.coords, xyz)
        np.testing.assert_array_equal(drawn.radii, radius)

        rows = np.random.default_rng(int(step)).choice(len(ids), 50, replace=False)
        answered, values = model.values_at_vertices("DEM", step, "v", ids[rows], components=3)
        np.testing.assert_array_equal(answered, ids[rows])
        np.testing.assert_array_equal(values, velocity[rows])

        box = model.bounding_box(analysis="DEM", steps=[step])
        np.testing.assert_array_equal(box, [xyz.min(axis=0), xyz.max(axis=0)])
        few = rows[:3]
        box = model.bounding_box(ids[few], analysis="DEM", steps=[step])
        np.testing.assert_array_equal(box, [xyz[few].min(axis=0), xyz[few].max(axis=0)])


def test_the_settling_run_spans_its_steps(session: hq.Session) -> None:
    everything = np.concatenate([read_dump(p)[1][:, 2:5] for p in DUMPS])
    with session.open_model("settling") as model:
        np.testing.assert_array_equal(model.bounding_box(analysis="DEM"),
                                      [everything.min(axis=0), everything.max(axis=0)])


@pytest.mark.parametrize("vtu", CAVITY, ids=lambda p: p.parent.name)
def test_cavity_is_that_of_the_vtu(session: hq.Session, vtu: pathlib.Path) -> None:
    mesh = meshio.read(vtu)
    step = float(mesh.field_data["TimeValue"][0])
    points = mesh.points.astype(np.float64)
    # The mesh's vertices are numbered from 1 in the file's order.
    ids = np.arange(1, len(points) + 1)
    with session.open_model("cavity") as model:
        boundary = model.boundary("Mesh", CAVITY_ANALYSIS, step)
        np.testing.assert_array_equal(boundary.coords[np.argsort(boundary.ids)],
                                      points[np.sort(boundary.ids) - 1])
        # One cell thick: every vertex is on the boundary, two triangles for
        # each face of the 20 x 20 x 1 block's surface.
        assert len(boundary.ids) == len(points)
        assert len(boundary.triangles) == 2 * (2 * 400 + 4 * 20)
        low, high = points.min(axis=0), points.max(axis=0)
        corners = boundary.coords[boundary.triangle_indices()]
        on_a_side = np.zeros(len(corners), dtype=bool)
        for axis in range(3):
            for side in (low[axis], high[axis]):
                on_a_side |= np.all(corners[:, :, axis] == side, axis=1)
        assert on_a_side.all()

        np.testing.assert_array_equal(
            model.bounding_box(analysis=CAVITY_ANALYSIS, steps=[step]), [low, high])

        rows = np.random.default_rng(len(vtu.parent.name)).choice(len(ids), 40, replace=False)
        for name, expected in [("p", mesh.point_data["p"]), ("U", mesh.point_data["U"]),
                               ("p_cells", cells_onto_vertices(mesh, "p")),
                               ("U_cells", cells_onto_vertices(mesh, "U"))]:
            expected = np.asarray(expected, dtype=np.float64).reshape(len(ids), -1)
            answered, values = model.values_at_vertices(CAVITY_ANALYSIS, step, name, ids[rows])
            np.testing.assert_array_equal(answered, ids[rows])
            np.testing.assert_allclose(values, expected[rows], rtol=1e-12, atol=0, err_msg=name)


def test_the_lid_drives_the_cavity(session: hq.Session) -> None:
    """What the case sets up, seen in the served answer: the lid (y = 0.1)
    moves at 1 m/s along x, the walls stand still."""
    with session.open_model("cavity") as model:
        last = float(model.steps(CAVITY_ANALYSIS)[-1])
        boundary = model.boundary("Mesh", CAVITY_ANALYSIS, last)
        x, y = boundary.coords[:, 0], boundary.coords[:, 1]
        lid = boundary.ids[(y == y.max()) & (x > x.min()) & (x < x.max())]
        bottom = boundary.ids[y == y.min()]
        _, lid_u = model.values_at_vertices(CAVITY_ANALYSIS, last, "U", lid, components=3)
        _, bottom_u = model.values_at_vertices(CAVITY_ANALYSIS, last, "U", bottom, components=3)
    assert len(lid) == 2 * 19
    np.testing.assert_allclose(lid_u, np.tile([1.0, 0.0, 0.0], (len(lid), 1)), atol=1e-6)
    np.testing.assert_array_equal(bottom_u, np.zeros((len(bottom), 3)))


def test_refusals_name_what_is_missing(session: hq.Session) -> None:
    step, atoms = read_dump(DUMPS[0])
    unknown = int(atoms[:, 0].max()) + 1
    with session.open_model("settling") as model:
        cases = [
            (lambda: model.values_at_vertices("DEM", step, "v", [1, unknown]),
             hq.Result.QAC_SOME_VERTEX_IDS_NOT_AVAILABLE, f"the first: {unknown}"),
            (lambda: model.values_at_vertices("DEM", step, "omega", [1]),
             hq.Result.QAC_RESULT_ID_NOT_AVAILABLE, "no result 'omega'"),
            (lambda: model.draw_data("Particles", "DEM", step + 1),
             hq.Result.QAC_NO_STEP_INFORMATION_FOUND, f"no step {step + 1:g}"),
            (lambda: model.boundary("Particles", "DEM", step),
             hq.Result.QAC_NO_MESH_INFORMATION_FOUND, "it has no boundary"),
            (lambda: model.discrete_to_continuum("DEM", "Particles", width=0.01),
             hq.Result.QAC_NO_MESH_INFORMATION_FOUND, "holds particles"),
            (lambda: session.open_model("cavity_vtk"),
             hq.Result.QAC_MODEL_ID_NOT_FOUND, "no model named 'cavity_vtk'"),
        ]
        for call, code, text in cases:
            with pytest.raises(hq.Error) as caught:
                call()
            assert (caught.value.code, text in caught.value.detail) == (code, True), (
                caught.value)


def test_the_particles_picture(address: str, tmp_path: pathlib.Path) -> None:
    """examples/plot_particles.py (make demo's picture of the settling run)."""
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "plot_particles.py"
    out = tmp_path / "particles.png"
    # The log lines on stderr carry reply bytes that need not be UTF-8.
    done = subprocess.run([sys.executable, str(example), str(out), "--address", address,
                           "--user", USER, "--password", PASSWORD],
                          capture_output=True, timeout=WAIT * 4)
    assert done.returncode == 0, done.stderr[-2000:].decode("utf-8", "replace")
    assert done.stdout.decode() == f"wrote {out}\n"
    data = out.read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) > 50000
