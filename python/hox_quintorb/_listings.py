"""Listings of the Query Manager ("Label: value" lines) parsed into records."""

from __future__ import annotations

import dataclasses
from typing import Generic, Iterable, Optional, TypeVar

T = TypeVar("T")


class Listing(list, Generic[T]):  # type: ignore[type-arg]
    """A list of records that keeps the text it was parsed from.

    Attributes:
        raw: the Query Manager's text, unchanged
        declared: the count its "NumberOf...:" line gives (None without one)
    """

    raw: str
    declared: Optional[int]

    def __init__(self, records: Iterable[T], raw: str, declared: Optional[int] = None) -> None:
        super().__init__(records)
        self.raw = raw
        self.declared = declared

    def __repr__(self) -> str:
        return f"Listing({list.__repr__(self)}, declared={self.declared})"


def _to_int(text: Optional[str]) -> Optional[int]:
    try:
        return int(text) if text is not None else None
    except ValueError:
        return None


def _labelled_blocks(raw: str) -> tuple[Optional[int], list[dict[str, str]]]:
    """Splits "Label: value" lines into one dict per record (a record starts at
    each "Name" line); the leading "NumberOf...:" count is returned apart.
    Lines without a colon and blank lines are skipped; labels and values are
    stripped of surrounding blanks."""
    declared: Optional[int] = None
    blocks: list[dict[str, str]] = []
    for line in raw.splitlines():
        label, colon, value = line.partition(":")
        label, value = label.strip(), value.strip()
        # Query Managers write an empty text as "" (units, component names).
        if value == '""':
            value = ""
        if not colon or not label:
            continue
        if label.startswith("NumberOf") and not blocks and declared is None:
            declared = _to_int(value)
        elif label == "Name" or not blocks:
            blocks.append({label: value})
        else:
            blocks[-1].setdefault(label, value)
    return declared, blocks


@dataclasses.dataclass(frozen=True)
class ModelInfo:
    """One model of the platform's list."""

    name: str
    full_path: Optional[str]
    fields: dict[str, str] = dataclasses.field(repr=False, compare=False)


@dataclasses.dataclass(frozen=True)
class MeshInfo:
    """One mesh of a model."""

    name: str
    element_type: Optional[str]
    vertices_per_element: Optional[int]
    num_vertices: Optional[int]
    num_elements: Optional[int]
    units: Optional[str]
    color: Optional[str]
    mesh_number: Optional[int]
    coords_name: Optional[str]
    fields: dict[str, str] = dataclasses.field(repr=False, compare=False)


@dataclasses.dataclass(frozen=True)
class ResultInfo:
    """One result of an analysis at a step."""

    name: str
    result_type: Optional[str]
    num_components: Optional[int]
    component_names: Optional[str]
    location: Optional[str]
    gauss_point_name: Optional[str]
    units: Optional[str]
    result_number: Optional[int]
    fields: dict[str, str] = dataclasses.field(repr=False, compare=False)


def parse_models(raw: str) -> Listing[ModelInfo]:
    declared, blocks = _labelled_blocks(raw)
    return Listing(
        (ModelInfo(b.get("Name", ""), b.get("FullPath"), b) for b in blocks), raw, declared
    )


def parse_meshes(raw: str) -> Listing[MeshInfo]:
    declared, blocks = _labelled_blocks(raw)
    records = (
        MeshInfo(
            name=b.get("Name", ""),
            element_type=b.get("ElementType"),
            vertices_per_element=_to_int(b.get("NumberOfVerticesPerElement")),
            num_vertices=_to_int(b.get("NumberOfVertices")),
            num_elements=_to_int(b.get("NumberOfElements")),
            units=b.get("Units"),
            color=b.get("Color"),
            mesh_number=_to_int(b.get("MeshNumber")),
            coords_name=b.get("CoordsName"),
            fields=b,
        )
        for b in blocks
    )
    return Listing(records, raw, declared)


def parse_results(raw: str) -> Listing[ResultInfo]:
    declared, blocks = _labelled_blocks(raw)
    records = (
        ResultInfo(
            name=b.get("Name", ""),
            result_type=b.get("ResultType"),
            num_components=_to_int(b.get("NumberOfComponents")),
            component_names=b.get("ComponentNames"),
            location=b.get("Location"),
            gauss_point_name=b.get("GaussPointName"),
            units=b.get("Units"),
            result_number=_to_int(b.get("ResultNumber")),
            fields=b,
        )
        for b in blocks
    )
    return Listing(records, raw, declared)


def parse_analyses(raw: str) -> Listing[str]:
    """One analysis name per line; blank lines are skipped."""
    return Listing((line.strip() for line in raw.splitlines() if line.strip()), raw)
