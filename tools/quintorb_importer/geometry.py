"""Boundary surfaces, bounding boxes and cell values on vertices."""

from __future__ import annotations

import numpy as np

# Faces of each volume cell kind as corner positions (VTK's node order),
# listed so that the right-hand rule gives a normal pointing out of the cell.
FACES = {
    "tetra": {3: [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)], 4: []},
    "hexahedron": {3: [], 4: [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (1, 2, 6, 5),
                              (2, 3, 7, 6), (3, 0, 4, 7)]},
    "wedge": {3: [(0, 1, 2), (3, 5, 4)], 4: [(0, 3, 4, 1), (1, 4, 5, 2), (2, 5, 3, 0)]},
    "pyramid": {3: [(0, 1, 4), (1, 2, 4), (2, 3, 4), (3, 0, 4)], 4: [(0, 3, 2, 1)]},
}
SURFACE = {"triangle": 3, "quad": 4}
# Cells of a lower dimension than a mesh's volume cells (the physical
# surfaces, curves and points meshers write beside them).
LOWER = {"vertex": 0, "line": 1, "triangle": 2, "quad": 2}
ELEMENT_NAMES = {"tetra": "Tetrahedra", "hexahedron": "Hexahedra", "wedge": "Prism",
                 "pyramid": "Pyramid", "triangle": "Triangle", "quad": "Quadrilateral"}


def single_faces(faces: np.ndarray) -> np.ndarray:
    """Indices (ascending) of the faces (rows) that occur exactly once,
    compared as vertex sets."""
    if len(faces) == 0:
        return np.empty(0, np.int64)
    key = np.sort(faces, axis=1)
    base, corners = int(key.max()) + 1, key.shape[1]
    if base ** corners >= 2 ** 63:
        _, first, counts = np.unique(key, axis=0, return_index=True, return_counts=True)
        return np.sort(first[counts == 1])
    # One integer per face (its sorted corners as digits): sorting those is
    # many times faster than comparing rows.
    packed = key[:, 0].astype(np.int64)
    for c in range(1, corners):
        packed = packed * base + key[:, c]
    order = np.argsort(packed, kind="stable")
    ordered = packed[order]
    differs = ordered[1:] != ordered[:-1]
    alone = np.concatenate([[True], differs]) & np.concatenate([differs, [True]])
    return np.sort(order[alone])


def split_quads(quads: np.ndarray) -> np.ndarray:
    """Two triangles per quadrilateral, turning the same way."""
    if len(quads) == 0:
        return np.empty((0, 3), np.int64)
    return np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])


def _outward(points: np.ndarray, faces: np.ndarray, centres: np.ndarray) -> np.ndarray:
    """The faces, each turned to face away from its cell's centre: cells
    written in another node order (or inverted) still give outward faces."""
    p = points[faces]
    k = faces.shape[1]
    # A polygon's normal: the cross product of its diagonals (of two edges
    # for a triangle).
    normal = np.cross(p[:, 1] - p[:, 0], p[:, k - 1] - p[:, 0]) if k == 3 else \
        np.cross(p[:, 2] - p[:, 0], p[:, 3] - p[:, 1])
    inward = np.einsum("ij,ij->i", normal, p.mean(axis=1) - centres) < 0
    faces = faces.copy()
    faces[inward] = faces[inward][:, ::-1]
    return faces


def boundary(points: np.ndarray, blocks: list[tuple[str, np.ndarray]]) -> np.ndarray:
    """Boundary triangles (rows of vertex indices): the faces of the volume
    cells used by exactly one cell, facing out of it; a surface mesh is its
    own boundary."""
    volume = [(t, c) for t, c in blocks if t in FACES]
    if not volume:
        tri = [c for t, c in blocks if t == "triangle"]
        quad = [split_quads(c) for t, c in blocks if t == "quad"]
        return np.concatenate(tri + quad) if tri or quad else np.empty((0, 3), np.int64)
    out = []
    for corners in (3, 4):
        parts = [(conn, face) for ctype, conn in volume for face in FACES[ctype][corners]]
        if not parts:
            continue
        faces = np.concatenate([conn[:, face] for conn, face in parts])
        rows = single_faces(faces)
        # The cell of each boundary face: its part, then its row there.
        starts = np.cumsum([0] + [len(conn) for conn, _ in parts])
        part = np.searchsorted(starts, rows, side="right") - 1
        centres = np.empty((len(rows), 3))
        for p in np.unique(part):
            mine = part == p
            conn = parts[p][0]
            centres[mine] = points[conn[rows[mine] - starts[p]]].mean(axis=1)
        found = _outward(points, faces[rows], centres)
        out.append(found if corners == 3 else split_quads(found))
    return np.concatenate(out) if out else np.empty((0, 3), np.int64)


def box(points: np.ndarray) -> np.ndarray:
    """Minimum x, y, z then maximum x, y, z; with no points the empty box
    (+inf then -inf), which leaves a union of boxes unchanged."""
    if len(points) == 0:
        return np.array([np.inf] * 3 + [-np.inf] * 3)
    return np.concatenate([points.min(axis=0), points.max(axis=0)])


def cells_onto_vertices(blocks: list[tuple[str, np.ndarray]], arrays: list, n: int) -> np.ndarray:
    """Each vertex gets the mean of the values of the cells that use it
    (0 where no cell does)."""
    first = np.asarray(arrays[0])
    comps = 1 if first.ndim == 1 else int(np.prod(first.shape[1:]))
    total = np.zeros((n, comps))
    count = np.zeros(n)
    for (_, conn), arr in zip(blocks, arrays):
        arr = np.asarray(arr, dtype=np.float64).reshape(len(conn), comps)
        k = conn.shape[1]
        flat = conn.ravel()
        count += np.bincount(flat, minlength=n)
        for c in range(comps):
            total[:, c] += np.bincount(flat, weights=np.repeat(arr[:, c], k), minlength=n)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(count[:, None] > 0, total / count[:, None], 0.0)
    return mean[:, 0] if comps == 1 else mean
