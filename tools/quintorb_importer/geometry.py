"""Boundary surfaces, bounding boxes and cell values on vertices."""

from __future__ import annotations

import concurrent.futures
import os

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


# Sorting networks of 3 and 4 values: the pairs to put in order, in turn.
NETWORKS = {3: [(0, 1), (1, 2), (0, 1)], 4: [(0, 1), (2, 3), (0, 2), (1, 3), (1, 2)]}


# Keys from which two threads sort, when two processors are there.
TWO_THREADS = 1 << 20
# The faces of a tetrahedron as corner sets: each three of its four.
TETRA_FACES = [[0, 1, 2], [0, 1, 3], [0, 2, 3], [1, 2, 3]]


def _packed(columns: list[np.ndarray], base: int, out: np.ndarray | None = None) -> np.ndarray:
    """One integer per row: the row's values in ascending order, as the
    digits of a number in the base (a face compared as a vertex set)."""
    return _pack(_in_order(columns, base), base, out)


def _in_order(columns: list[np.ndarray], base: int) -> list[np.ndarray]:
    """The columns' values sorted across each row (a sorting network), in
    copies: 32-bit when the numbers fit, and no fresh memory per comparison
    (fresh memory costs more than the comparisons)."""
    c = [np.array(column, dtype=np.int32 if base <= 2 ** 31 else np.int64) for column in columns]
    spare = np.empty_like(c[0])
    for i, j in NETWORKS[len(c)]:
        np.minimum(c[i], c[j], out=spare)
        np.maximum(c[i], c[j], out=c[j])
        c[i], spare = spare, c[i]
    return c


def _pack(digits: list[np.ndarray], base: int, out: np.ndarray | None = None) -> np.ndarray:
    key = np.multiply(digits[0], base, out=out, dtype=np.int64)
    for digit in digits[1:-1]:
        key += digit
        key *= base
    key += digits[-1]
    return key


def single_faces(parts: list[tuple[np.ndarray, tuple]]) -> list[np.ndarray]:
    """For each part (cells, the corner positions of one face of a cell),
    the rows (ascending) of the cells whose face occurs exactly once among
    the faces of all parts, compared as vertex sets."""
    corners = len(parts[0][1])
    used = [conn for conn, _ in parts if len(conn)]
    if not used:
        return [np.empty(0, np.int64) for _ in parts]
    base = max(int(conn.max()) for conn in {id(c): c for c in used}.values()) + 1
    if base ** corners >= 2 ** 63:
        return _single_faces_by_rows(parts)
    # One integer per face, sorted in place: many times faster and leaner
    # than comparing rows, or than sorting an index.
    keys = np.empty(sum(len(conn) for conn, _ in parts), np.int64)
    at = 0
    for conn, faces in _by_cells(parts):
        n = len(conn)
        _face_keys(conn, faces, base, [keys[at + k * n:at + (k + 1) * n] for k in range(len(faces))])
        at += n * len(faces)
    _sort(keys)
    single = keys[_alone(keys)]
    del keys
    # The faces found again in their cells: only those whose corners are all
    # corners of single faces (a thin layer of the cells) are looked up.
    corner = np.zeros(base, bool)
    rest = single.copy()
    for _ in range(corners):
        corner[rest % base] = True
        rest //= base
    # Cells with enough such corners for a face, once per kind of cells.
    near = {}
    for conn, _ in _by_cells(parts):
        count = np.zeros(len(conn), np.int8)
        for i in range(conn.shape[1]):
            count += corner[conn[:, i]]
        near[id(conn)] = np.flatnonzero(count >= corners)
    found = []
    for conn, face in parts:
        rows = near[id(conn)]
        maybe = corner[conn[rows, face[0]]]
        for i in face[1:]:
            maybe &= corner[conn[rows, i]]
        rows = rows[maybe]
        key = _packed([conn[rows, i] for i in face], base)
        at = np.minimum(np.searchsorted(single, key), max(len(single) - 1, 0))
        found.append(rows[single[at] == key] if len(single) else rows[:0])
    return found


def _sort(keys: np.ndarray) -> None:
    """Sorts the keys in place. Cells numbered along the mesh, as meshers
    write them, give keys in long ascending runs, which a merge sort
    follows (twice as fast as quicksort then, slower on keys in no order)."""
    if np.count_nonzero(keys[1:] < keys[:-1]) < len(keys) // 4:
        keys.sort(kind="stable")
    elif len(keys) < TWO_THREADS or len(os.sched_getaffinity(0)) < 2:
        keys.sort()
    else:
        # Smaller values before larger: the halves, sorted at once (numpy
        # sorts without the interpreter lock), are sorted.
        half = len(keys) // 2
        keys.partition(half)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            list(pool.map(np.ndarray.sort, [keys[:half], keys[half:]]))


def _by_cells(parts: list[tuple[np.ndarray, tuple]]) -> list[tuple[np.ndarray, list]]:
    """The parts grouped by their cells: (cells, faces)."""
    groups = {}
    for conn, face in parts:
        groups.setdefault(id(conn), (conn, []))[1].append(face)
    return list(groups.values())


def _face_keys(conn: np.ndarray, faces: list, base: int, out: list[np.ndarray]) -> None:
    """The packed key of each face of the cells, into out (one per face)."""
    if sorted(map(sorted, faces)) != TETRA_FACES:
        for face, keys in zip(faces, out):
            _packed([conn[:, i] for i in face], base, out=keys)
        return
    # Tetrahedra: their corners sorted once, each face leaves one out (the
    # keys of a cell's faces in another order than out's: they are sorted).
    c = _in_order([conn[:, i] for i in range(4)], base)
    for k, keys in enumerate(out):
        _pack(c[:k] + c[k + 1:], base, keys)


def _alone(ordered: np.ndarray) -> np.ndarray:
    """Where a sorted array's value occurs once."""
    differs = ordered[1:] != ordered[:-1]
    alone = np.ones(len(ordered), bool)
    alone[1:] = differs
    alone[:-1] &= differs
    return alone


def _single_faces_by_rows(parts: list[tuple[np.ndarray, tuple]]) -> list[np.ndarray]:
    """single_faces for vertex numbers too large to pack."""
    faces = np.sort(np.concatenate([conn[:, face] for conn, face in parts]), axis=1)
    _, first, counts = np.unique(faces, axis=0, return_index=True, return_counts=True)
    rows = np.sort(first[counts == 1])
    starts = np.cumsum([0] + [len(conn) for conn, _ in parts])
    return [rows[(rows >= a) & (rows < b)] - a for a, b in zip(starts[:-1], starts[1:])]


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
        rows = single_faces(parts)
        faces = np.concatenate([conn[r][:, face] for (conn, face), r in zip(parts, rows)])
        # Each face's cell centre, to turn the face away from it.
        centres = np.concatenate([points[conn[r]].mean(axis=1) for (conn, _), r in zip(parts, rows)])
        found = _outward(points, faces, centres)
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
