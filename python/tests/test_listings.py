"""The listing parser on odd texts (the demo's own answers are checked in
test_demo_calls.py)."""

from __future__ import annotations

import pytest

from hox_quintorb._listings import parse_analyses, parse_meshes, parse_models, parse_results


@pytest.mark.parametrize(
    "raw, declared, records",
    [
        ("", None, []),
        ("NumberOfModels: 0\n", 0, []),
        ("NumberOfModels: 1\nName: a\nFullPath: /a\n", 1, [("a", "/a")]),
        # Extra blanks, CR LF line ends, blank lines, a colon in the value.
        ("  NumberOfModels :  2 \r\n\r\nName:  a b \r\n FullPath: C:/x y\r\nName: c\n", 2,
         [("a b", "C:/x y"), ("c", None)]),
        # A missing label, a line without a colon, a count that is not a number.
        ("NumberOfModels: many\nName: a\nnot a label line\nName: b\nFullPath: /b", None,
         [("a", None), ("b", "/b")]),
        # A record that starts without its Name line.
        ("FullPath: /orphan\nName: a\nFullPath: /a\n", None, [("", "/orphan"), ("a", "/a")]),
    ],
)
def test_models(raw: str, declared, records) -> None:
    models = parse_models(raw)
    assert models.raw == raw
    assert models.declared == declared
    assert [(m.name, m.full_path) for m in models] == records


def test_mesh_and_result_fields_convert_or_stay_missing() -> None:
    meshes = parse_meshes("NumberOfMeshes: 1\nName: M\nNumberOfVertices: x12\nMeshNumber: 7\nExtra: e\n")
    (mesh,) = meshes
    assert (mesh.num_vertices, mesh.mesh_number, mesh.element_type) == (None, 7, None)
    assert mesh.fields == {"Name": "M", "NumberOfVertices": "x12", "MeshNumber": "7", "Extra": "e"}
    (result,) = parse_results("Name: R\nNumberOfComponents:  3 \nUnits: \n")
    assert (result.name, result.num_components, result.units, result.location) == ("R", 3, "", None)


def test_analyses_one_per_line() -> None:
    analyses = parse_analyses("DEM\n\n  Time analysis \r\n")
    assert list(analyses) == ["DEM", "Time analysis"]
    assert list(parse_analyses("")) == []
