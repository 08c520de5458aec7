"""Every call against the in-process demo Query Manager, compared with what
the Tcl host package answers to the same queries on the same server."""

from __future__ import annotations

import pathlib

import numpy as np
import pytest

import hox_quintorb as hq
from conftest import MODEL, PASSWORD, USER, run_tcl

TCL_QUERIES = """
lassign $argv host port user password model
set s [hox_quintorb UserLogin $host $port $user $password]
report status [hox_quintorb GetStatusDB $s]
report models [hox_quintorb GetListOfModels $s "" ""]
set m [hox_quintorb OpenModel $s $model read]
report model_id $m
report meshes [hox_quintorb GetListOfMeshes $s $m]
report analyses [hox_quintorb GetListOfAnalyses $s $m]
report steps [hox_quintorb GetListOfSteps $s $m DEM]
report results [hox_quintorb GetListOfResults $s $m DEM 10000]
lassign [hox_quintorb GetMeshDrawData $s $m DEM 0 Body] ids coords sphereIDs nodes radii
report draw_ids $ids
report draw_coords $coords
report draw_radii $radii
report bbox [hox_quintorb GetBoundingBox $s $m]
lassign [hox_quintorb GetResultFromVerticesID $s $m Velocity Vector 3 DEM {6 7} 0] vids values
report vertex_ids $vids
report vertex_values [concat {*}$values]
lassign [hox_quintorb GetBoundaryOfAMesh $s $m Body] vertices triangles
lassign $vertices bids bcoords
report boundary_ids $bids
report boundary_coords $bcoords
report boundary_triangles $triangles
catch {hox_quintorb GetDiscrete2ContinuumOfAModel $s $m c000001 DEM Single {10000} \\
           Gaussian 0.1 3 yes no All 0} d2c
report d2c $d2c
hox_quintorb CloseModel $s $m
hox_quintorb UserLogout $s
"""


@pytest.fixture(scope="module")
def tcl(demo: hq.DemoServer, tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    host, port = demo.address.split(":")
    return run_tcl(tmp_path_factory.mktemp("tcl"), TCL_QUERIES, host, port, USER, PASSWORD, MODEL)


def numbers(text: str, dtype: type = np.float64) -> np.ndarray:
    return np.array([dtype(word) for word in text.split()], dtype=dtype)


def check_array(array: np.ndarray, dtype: type, shape: tuple[int, ...], expected: np.ndarray) -> None:
    assert array.dtype == dtype and array.shape == shape
    assert array.flags.owndata or array.base is not None  # a numpy array of its own
    np.testing.assert_array_equal(array.ravel(), expected)


def test_session_and_listings_match_tcl(session: hq.Session, tcl: dict[str, str]) -> None:
    assert session.status() == tcl["status"] == "Test_Server OK"
    models = session.models()
    assert models.raw == tcl["models"]
    assert models.declared == len(models) == 2
    assert models[0].name == MODEL
    assert models[0].full_path.endswith("/DEM_examples/FluidizedBed_small")
    with session.open_model(models[0]) as model:
        assert model.id == tcl["model_id"]
        meshes = model.meshes()
        assert meshes.raw == tcl["meshes"]
        body = meshes[0]
        assert (body.name, body.element_type, body.vertices_per_element, body.num_vertices,
                body.num_elements, body.units, body.color, body.mesh_number, body.coords_name) == (
            "Body", "Triangle", 3, 1234, 2468, "m", "#bbbbbb", 1, "c000001")
        assert [m.name for m in meshes] == ["Body", "Air"]
        analyses = model.analyses()
        assert analyses.raw == tcl["analyses"]
        assert list(analyses) == ["DEM", "Geometry", "Time analysis"]
        results = model.results("DEM", 10000)
        assert results.raw == tcl["results"]
        velocity = results[1]
        assert (velocity.name, velocity.num_components, velocity.component_names, velocity.units) == (
            "Velocity", 3, "{v-x} {v-y} {v-z}", '"m/s"')
        assert [r.fields["ResultNumber"] for r in results] == ["1", "2", "3"]


def test_arrays_match_tcl(model: hq.Model, tcl: dict[str, str]) -> None:
    check_array(model.steps("DEM"), np.float64, (4,), numbers(tcl["steps"]))

    box = model.bounding_box()
    check_array(box, np.float64, (2, 3), numbers(tcl["bbox"]))

    ids, values = model.values_at_vertices("DEM", 0.0, "Velocity", [6, 7], components=3)
    check_array(ids, np.int64, (2,), numbers(tcl["vertex_ids"], np.int64))
    check_array(values, np.float64, (2, 3), numbers(tcl["vertex_values"]))

    mesh = model.boundary("Body")
    nv, nf = 18, 32
    check_array(mesh.ids, np.int64, (nv,), numbers(tcl["boundary_ids"], np.int64))
    check_array(mesh.coords, np.float64, (nv, 3), numbers(tcl["boundary_coords"]))
    check_array(mesh.triangles, np.int64, (nf, 3), numbers(tcl["boundary_triangles"], np.int64))
    corners = mesh.coords[mesh.triangle_indices()]
    assert corners.shape == (nf, 3, 3)

    draw = model.draw_data("Body", "DEM", 0.0)
    assert draw.header["magic"] == b"Quintorb" and draw.header["version"] == 100
    assert draw.header["description_bytes"] == 145 == len(draw.blocks["description"])
    assert "VertexDefinition = position, normal" in draw.description
    assert set(draw.blocks) == {"description", "vertex_definitions", "face_definitions"}
    # The host package reads the vertex definitions as spheres, with a drawable
    # radius for tiny ones and ID 1 for ID 0; Python hands the values as sent.
    radii = np.where((draw.radii >= 1e-30) | np.isnan(draw.radii), draw.radii, 0.0005)
    check_array(np.where(draw.ids == 0, 1, draw.ids), np.int64, (4,), numbers(tcl["draw_ids"], np.int64))
    check_array(draw.coords, np.float64, (4, 3), numbers(tcl["draw_coords"]))
    check_array(radii, np.float64, (4,), numbers(tcl["draw_radii"]))


def test_refused_query_and_copies_outlive_the_next_call(model: hq.Model, tcl: dict[str, str]) -> None:
    with pytest.raises(hq.InvalidQuery) as refused:
        model.discrete_to_continuum("DEM", "c000001", [10000.0], "Single", "Gaussian", 0.1, 3.0,
                                    True, False, "All", 0.0)
    error = refused.value
    assert (error.code, error.name, error.message) == (4, "QAC_INVALID_QUERY", "Invalid/unknown query.")
    assert tcl["d2c"].split("\n")[0] == error.message
    # Answers are copies: the next query reuses the session's reply storage.
    steps = model.steps("DEM")
    model.analyses()
    np.testing.assert_array_equal(steps, [0.0, 10000.0, 20000.0, 30000.0])


def test_model_closes_and_session_logs_out_on_exit(demo: hq.DemoServer) -> None:
    with hq.connect(demo.address, USER, PASSWORD) as session:
        with session.open_model(MODEL) as model:
            pass
        assert model.id
    with pytest.raises(hq.InvalidSession):
        session.status()
    assert hq.error_message(258) == "System not available."
    assert hq.error_message(1024) == "Invalid error code."


def test_wrong_password_is_refused(demo: hq.DemoServer) -> None:
    with pytest.raises(hq.UserNotAccepted) as refused:
        hq.connect(demo.address, USER, "wrong")
    assert refused.value.name == "QAC_USER_NOT_ACCEPTED"
