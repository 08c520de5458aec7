"""GetDiscrete2Continuum through quintorb_qm: particles written as LIGGGHTS
dumps, imported with a grid (--grid, --grid-box) and a particle density,
coarse-grained by the server, and the fields read back through the Python
face and compared with numpy's answers."""

from __future__ import annotations

import math
import os
import pathlib
import subprocess
import sys
import time
from typing import Iterator

import numpy as np
import pytest

import hox_quintorb as hq

from conftest import WAIT, quintorb_qm

BUILD = pathlib.Path(os.environ["QUINTORB_BUILD_DIR"])
FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"
USER, PASSWORD = "grains", "cg-password"
DENSITY = 2500.0
ALL_STEPS = dict(steps=None, step_options="All")


def write_dump(path: pathlib.Path, steps: list[tuple]) -> pathlib.Path:
    """A text dump of (timestep, xyz, radius, velocity or None) steps, every
    number written to round-trip."""
    with open(path, "w") as f:
        for value, xyz, radius, velocity in steps:
            n = len(xyz)
            f.write(f"ITEM: TIMESTEP\n{value}\nITEM: NUMBER OF ATOMS\n{n}\n"
                    "ITEM: BOX BOUNDS ff ff ff\n0 1\n0 1\n0 1\n")
            moving = velocity is not None
            f.write("ITEM: ATOMS id type x y z" + (" vx vy vz" if moving else "") + " radius\n")
            columns = [np.arange(1, n + 1), np.ones(n), xyz] + ([velocity] if moving else [])
            table = np.column_stack(columns + [radius])
            np.savetxt(f, table, fmt=["%d", "%d"] + ["%.17g"] * (table.shape[1] - 2))
    return path


def grid_points(counts: tuple[int, int, int], box: tuple[float, ...]) -> np.ndarray:
    """The importer's grid vertices, x fastest."""
    axes = [np.linspace(box[a], box[a + 3], counts[a] + 1) for a in range(3)]
    z, y, x = np.meshgrid(axes[2], axes[1], axes[0], indexing="ij")
    return np.column_stack([x.ravel(), y.ravel(), z.ravel()])


def import_into(store: pathlib.Path, *args: object) -> None:
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([str(BUILD / "quintorb_import"), "--store", str(store),
                           *map(str, args)], capture_output=True, text=True, timeout=WAIT * 4,
                          env=env)
    assert done.returncode == 0, done.stderr


# One particle of radius 0.5 at the origin, a grid of unit cells around it.
ONE_BOX = (-3.0, -3.0, -3.0, 3.0, 3.0, 3.0)
ONE_COUNTS = (6, 6, 6)
# A simple cubic lattice of touching spheres (spacing 1).
LATTICE_N = 20
LATTICE_BOX = (0.0, 0.0, 0.0, LATTICE_N - 1.0, LATTICE_N - 1.0, LATTICE_N - 1.0)
LATTICE_COUNTS = (4 * (LATTICE_N - 1),) * 3
# Random particles for mass conservation, the grid finer than the kernels.
rng = np.random.default_rng(26)
LOOSE_XYZ = rng.uniform(0.1, 0.5, (400, 3))
LOOSE_R = rng.uniform(0.005, 0.015, 400)
LOOSE_BOX = (-0.1, -0.1, -0.1, 0.7, 0.7, 0.7)
LOOSE_COUNTS = (64, 64, 64)  # spacing 0.0125
# Moving particles: the same positions at three steps, one rigid velocity.
DRIFT = np.array([0.3, -1.2, 2.5])


@pytest.fixture(scope="module")
def address(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    work = tmp_path_factory.mktemp("cg")
    store = work / "store"
    import_into(store, "--name", "one", "--analysis", "DEM", "--particle-density", DENSITY,
                "--grid", ",".join(map(str, ONE_COUNTS)), "--grid-box=" + ",".join(map(str, ONE_BOX)),
                write_dump(work / "one.dump", [(0, np.zeros((1, 3)), np.array([0.5]), None)]))
    g = np.arange(LATTICE_N, dtype=float)
    lattice = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)
    import_into(store, "--name", "lattice", "--analysis", "DEM", "--particle-density", DENSITY,
                "--grid", ",".join(map(str, LATTICE_COUNTS)), "--grid-box=" + ",".join(map(str, LATTICE_BOX)),
                write_dump(work / "lattice.dump",
                           [(0, lattice, np.full(len(lattice), 0.5), None)]))
    velocity = np.tile(DRIFT, (len(LOOSE_XYZ), 1))
    import_into(store, "--name", "loose", "--analysis", "DEM", "--particle-density", DENSITY,
                "--grid", ",".join(map(str, LOOSE_COUNTS)), "--grid-box=" + ",".join(map(str, LOOSE_BOX)),
                write_dump(work / "loose.dump",
                           [(t, LOOSE_XYZ, LOOSE_R, velocity) for t in (0, 100, 200)]))
    import_into(store, "--name", "massless", "--analysis", "DEM", "--grid", "2,2,2",
                write_dump(work / "massless.dump",
                           [(0, LOOSE_XYZ[:5], LOOSE_R[:5], None)]))
    dumps = sorted((FIXTURES / "liggghts").glob("settle_*.dump"), key=lambda p: int(p.stem[7:]))
    import_into(store, "--name", "settling", "--analysis", "DEM", "--particle-density", DENSITY,
                "--grid", "20,20,40", "--grid-box=-0.05,-0.05,0,0.05,0.05,0.2", *dumps)

    with quintorb_qm(store, work, USER, PASSWORD) as served:
        yield served


@pytest.fixture
def session(address: str) -> Iterator[hq.Session]:
    with hq.connect(address, USER, PASSWORD) as s:
        yield s


def derive(model: hq.Model, **request) -> tuple[str, np.ndarray]:
    """The derived analysis of a request and its steps, once all are
    finished (waiting at most 4 * WAIT seconds)."""
    outcome = model.discrete_to_continuum("DEM", "Grid", **request)
    assert outcome.analysis and outcome.steps, outcome
    deadline = time.monotonic() + 4 * WAIT
    while len(steps := model.steps(outcome.analysis)) < outcome.steps:
        assert time.monotonic() < deadline, f"{outcome.analysis}: {len(steps)} steps finished"
        time.sleep(0.05)
    return outcome.analysis, steps


def grid_ids(model: hq.Model, analysis: str, step: float) -> np.ndarray:
    """The grid's vertex IDs: consecutive, after the particles' (docs/store.md)."""
    meshes = {m.name: m for m in model.meshes("DEM", step)}
    first = int(meshes["Particles"].num_vertices) + 1
    return np.arange(first, first + int(meshes["Grid"].num_vertices), dtype=np.int64)


def field(model: hq.Model, analysis: str, step: float, name: str) -> np.ndarray:
    ids = grid_ids(model, analysis, step)
    got_ids, values = model.values_at_vertices(analysis, step, name, ids)
    np.testing.assert_array_equal(got_ids, ids)
    return values


def gaussian(d: np.ndarray, w: float, cutoff: float) -> np.ndarray:
    """The Gaussian of standard deviation w cut off at cutoff * w, scaled to
    integrate to 1 over its sphere."""
    inside = math.erf(cutoff / math.sqrt(2)) - math.sqrt(2 / math.pi) * cutoff * math.exp(
        -cutoff ** 2 / 2)
    scale = 1 / ((2 * math.pi) ** 1.5 * w ** 3 * inside)
    return np.where(d <= cutoff * w, scale * np.exp(-d ** 2 / (2 * w * w)), 0.0)


def test_one_particle_gives_the_kernel(session: hq.Session) -> None:
    with session.open_model("one") as model:
        analysis, steps = derive(model, method="Gaussian", width=1.0, cutoff_factor=3.0,
                                 **ALL_STEPS)
        points = grid_points(ONE_COUNTS, ONE_BOX)
        d = np.linalg.norm(points, axis=1)
        volume = 4 / 3 * math.pi * 0.5 ** 3
        expected = volume * gaussian(d, 1.0, 3.0)
        got = field(model, analysis, steps[0], "VolumeFraction")[:, 0]
        # Distances 0, w and 2w among them, and the vertices past the cut-off.
        assert {0.0, 1.0, 2.0} <= set(d[expected > 0])
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=0)
        density = field(model, analysis, steps[0], "Density")[:, 0]
        np.testing.assert_allclose(density, DENSITY * expected, rtol=1e-12, atol=0)
        assert [r.name for r in model.results(analysis, steps[0])] == [
            "VolumeFraction", "Density"]


@pytest.mark.parametrize("method,width", [("Gaussian", 0.03), ("Heaviside", 0.1)])
def test_mass_is_conserved(session: hq.Session, method: str, width: float) -> None:
    with session.open_model("loose") as model:
        analysis, steps = derive(model, method=method, width=width, cutoff_factor=3.0,
                                 steps=[100.0], step_options="Single")
        cell = np.prod([(LOOSE_BOX[a + 3] - LOOSE_BOX[a]) / LOOSE_COUNTS[a] for a in range(3)])
        density = field(model, analysis, steps[0], "Density")[:, 0]
        mass = DENSITY * 4 / 3 * math.pi * np.sum(LOOSE_R ** 3)
        assert abs(density.sum() * cell / mass - 1) < 1e-3


@pytest.mark.parametrize("width", [4.0, 6.0])
def test_a_lattice_of_touching_spheres_fills_pi_over_6(session: hq.Session,
                                                        width: float) -> None:
    with session.open_model("lattice") as model:
        analysis, steps = derive(model, method="Heaviside", width=width, **ALL_STEPS)
        fraction = field(model, analysis, steps[0], "VolumeFraction")[:, 0]
        points = grid_points(LATTICE_COUNTS, LATTICE_BOX)
        # Away from the edges; whole lattice cells, so that the count of
        # centres in a sphere (which varies by some percent from point to
        # point) is averaged over the positions in a cell.
        low, high = width + 1, LATTICE_N - 1 - width - 1
        inner = np.all((points >= low) & (points < math.floor(high)), axis=1)
        assert inner.sum() >= 64
        assert abs(fraction[inner].mean() / (math.pi / 6) - 1) < 0.01


def test_a_rigid_translation_moves_the_field(session: hq.Session) -> None:
    with session.open_model("loose") as model:
        analysis, steps = derive(model, method="Gaussian", width=0.03, cutoff_factor=3.0,
                                 **ALL_STEPS)
        np.testing.assert_array_equal(steps, [0.0, 100.0, 200.0])
        density = field(model, analysis, steps[1], "Density")[:, 0]
        velocity = field(model, analysis, steps[1], "Velocity")
        stress = field(model, analysis, steps[1], "KineticStress")
        filled = density > 0
        assert filled.sum() > 100 and (~filled).sum() > 100
        np.testing.assert_allclose(velocity[filled], np.tile(DRIFT, (filled.sum(), 1)),
                                   rtol=1e-12)
        np.testing.assert_array_equal(velocity[~filled], 0.0)
        scale = (density[filled] * (DRIFT @ DRIFT))[:, None]
        assert np.all(np.abs(stress[filled]) <= 1e-12 * scale)
        names = [(r.name, r.num_components) for r in model.results(analysis, steps[1])]
        assert names == [("VolumeFraction", 1), ("Density", 1), ("Velocity", 3),
                         ("KineticStress", 6)]


def test_averages_of_identical_steps_equal_one_step(session: hq.Session) -> None:
    with session.open_model("loose") as model:
        single, one = derive(model, method="Gaussian", width=0.03, steps=[0.0],
                             step_options="single")
        every, mean = derive(model, method="Gaussian", width=0.03, temporal_averaging=True,
                             temporal_options="All", **ALL_STEPS)
        window, moving = derive(model, method="Gaussian", width=0.03, temporal_averaging=True,
                                temporal_options="TemporalWindow", delta_t=250.0, **ALL_STEPS)
        assert len({single, every, window}) == 3
        np.testing.assert_array_equal(mean, [100.0])
        np.testing.assert_array_equal(moving, [0.0, 100.0, 200.0])
        for name in ("VolumeFraction", "Density", "Velocity"):
            base = field(model, single, one[0], name)
            for analysis, step in ((every, 100.0), (window, 0.0), (window, 200.0)):
                np.testing.assert_allclose(field(model, analysis, step, name), base,
                                           rtol=1e-12, atol=1e-12 * np.abs(base).max())


@pytest.mark.parametrize("options,steps,chosen", [
    ("Single", [100.0], [100.0]),
    ("single", [0.0], [0.0]),
    ("Interval", [100.0, 200.0], [100.0, 200.0]),
    ("INTERVAL", [0.0, 100.0], [0.0, 100.0]),
    ("Interval", [50.0, 150.0], [100.0]),
    ("all", [], [0.0, 100.0, 200.0]),
])
def test_step_options_select_exactly_their_steps(session: hq.Session, options: str,
                                                 steps: list, chosen: list) -> None:
    with session.open_model("loose") as model:
        analysis, got = derive(model, method="Heaviside", width=0.1, steps=steps,
                               step_options=options)
        np.testing.assert_array_equal(got, chosen)


def test_the_same_request_names_the_same_analysis(session: hq.Session) -> None:
    with session.open_model("loose") as model:
        request = dict(method="Heaviside", width=0.2, **ALL_STEPS)
        analysis, steps = derive(model, **request)
        again = model.discrete_to_continuum("DEM", "Grid", **request)
        assert (again.analysis, again.steps, again.finished, again.state) == (
            analysis, 3, 3, "complete")
        assert analysis in list(model.analyses())
        assert [m.name for m in model.meshes(analysis, steps[0])] == ["Grid"]
        box = model.bounding_box(analysis=analysis)
        np.testing.assert_array_equal(box.ravel(), LOOSE_BOX)


def test_bad_requests_are_refused_at_once(session: hq.Session) -> None:
    R = hq.Result
    with session.open_model("loose") as model:
        cases = [
            (dict(analysis="CFD", static_mesh="Grid", width=0.1),
             R.QAC_NO_ANALYSIS_INFORMATION_FOUND, "no analysis 'CFD'"),
            (dict(static_mesh="Cells", width=0.1), R.QAC_MESH_ID_NOT_FOUND, "no mesh 'Cells'"),
            (dict(static_mesh="Particles", width=0.1), R.QAC_NO_MESH_INFORMATION_FOUND,
             "holds particles"),
            (dict(width=0.0), R.QAC_INVALID_QUERY_PARAMETERS, "width must be a positive"),
            (dict(width=-1.0), R.QAC_INVALID_QUERY_PARAMETERS, "width must be a positive"),
            (dict(width=0.1, cutoff_factor=0.0), R.QAC_INVALID_QUERY_PARAMETERS, "cut-off"),
            (dict(width=0.1, method="Box"), R.QAC_INVALID_QUERY_PARAMETERS, "'Box' unknown"),
            (dict(width=0.1, steps=[150.0, 160.0], step_options="Interval"),
             R.QAC_NO_STEP_INFORMATION_FOUND, "no steps selected"),
            (dict(width=0.1, steps=[7.0], step_options="Single"),
             R.QAC_NO_STEP_INFORMATION_FOUND, "no step 7"),
            (dict(width=0.1, steps=[0.0], step_options="set"),
             R.QAC_INVALID_QUERY_PARAMETERS, "'set' unknown"),
            (dict(width=0.1, process_contacts=True), R.QAC_NO_RESULT_INFORMATION_FOUND,
             "no contact forces"),
            (dict(width=0.1, temporal_averaging=True, temporal_options="TemporalWindow"),
             R.QAC_INVALID_QUERY_PARAMETERS, "deltaT > 0"),
            (dict(width=0.1, temporal_averaging=True, temporal_options="Sliding"),
             R.QAC_INVALID_QUERY_PARAMETERS, "'Sliding' unknown"),
        ]
        for request, code, text in cases:
            request = {"analysis": "DEM", "static_mesh": "Grid", **request}
            with pytest.raises(hq.Error) as caught:
                model.discrete_to_continuum(**request)
            assert (caught.value.code, text in caught.value.detail) == (code, True), (
                request, caught.value.detail)
    with session.open_model("massless") as model:
        with pytest.raises(hq.Error) as caught:
            model.discrete_to_continuum("DEM", "Grid", width=0.1)
        assert caught.value.code == R.QAC_NO_RESULT_INFORMATION_FOUND
        assert "--particle-density" in caught.value.detail


def test_the_settled_bed_is_randomly_close_packed(session: hq.Session) -> None:
    """The LIGGGHTS run of tests/fixtures: 2000 spheres of radius 2.5 mm
    settled in a box of 0.1 x 0.1 m; the bed's height from the dump."""
    with session.open_model("settling") as model:
        last = model.steps("DEM")[-1]
        analysis, steps = derive(model, method="Gaussian", width=0.004, cutoff_factor=2.0,
                                 steps=[last], step_options="Single")
        fraction = field(model, analysis, steps[0], "VolumeFraction")[:, 0]
        points = grid_points((20, 20, 40), (-0.05, -0.05, 0, 0.05, 0.05, 0.2))
        dump = FIXTURES / "liggghts" / f"settle_{last:.0f}.dump"
        centres = np.loadtxt(dump.read_text().splitlines()[9:], ndmin=2)[:, 2:5]
        # About five diameters deep: its mid-height layer (farther than the
        # kernel's reach from the floor and from the rough surface) is its
        # inside; the mean over the layer is the packing's, each point within
        # the scatter of a kernel two diameters wide.
        reach = 2 * 0.004
        walls = (np.abs(points[:, 0]) <= 0.05 - reach) & (np.abs(points[:, 1]) <= 0.05 - reach)
        layer = walls & (points[:, 2] == 0.01)
        assert reach <= 0.01 <= np.percentile(centres[:, 2], 90) - reach
        above = points[:, 2] >= centres[:, 2].max() + reach
        assert layer.sum() >= 64 and above.sum() >= 64
        assert 0.55 < fraction[layer].mean() < 0.65, fraction[layer]
        assert np.all((fraction[layer] > 0.4) & (fraction[layer] < 0.75)), fraction[layer]
        assert np.all(fraction[above] == 0.0)


def test_the_volume_fraction_picture(address: str, tmp_path: pathlib.Path) -> None:
    """examples/plot_volume_fraction.py (make demo's picture of the bed)."""
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "plot_volume_fraction.py"
    out = tmp_path / "volume_fraction.png"
    # The log lines on stderr carry reply bytes that need not be UTF-8.
    done = subprocess.run([sys.executable, str(example), str(out), "--address", address,
                           "--user", USER, "--password", PASSWORD, "--cells", "20,20,40"],
                          capture_output=True, timeout=WAIT * 4)
    assert done.returncode == 0, done.stderr[-2000:].decode("utf-8", "replace")
    assert done.stdout.decode() == f"wrote {out}\n"
    data = out.read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) > 20000
