"""Simulation output read as steps: LIGGGHTS/LAMMPS text dumps (plain or
compressed), legacy VTK POLYDATA particle files, and the meshes meshio reads
(.vtu, .vtk, XDMF), one file each or gathered by a .pvd time collection."""

from __future__ import annotations

import bz2
import contextlib
import gzip
import io
import itertools
import lzma
import math
import os
import re
import warnings
import xml.etree.ElementTree as ElementTree
import zlib
from dataclasses import dataclass, field
from typing import Iterator, TextIO

import numpy as np

from . import refuse
from .geometry import FACES, LOWER, SURFACE


@dataclass
class Step:
    """One step of one mesh, as read from the source."""

    value: float
    points: np.ndarray
    source: str
    where: str = ""  # the step's place in its file ("line 12") when a file holds several
    cells: list = field(default_factory=list)  # [(meshio cell type, int64 [E, k])]
    point_data: dict = field(default_factory=dict)
    cell_data: dict = field(default_factory=dict)  # name -> [array per cell block]
    ids: np.ndarray | None = None  # particles only, with radius
    radius: np.ndarray | None = None
    left_out: str = ""  # lower-dimensional cells dropped beside the volume cells

    @property
    def particles(self) -> bool:
        return self.ids is not None


@dataclass
class Series:
    """The steps of the inputs, one frame (list of steps, one per part) per
    time. parts: (name, part) of each part of a multi-part collection, else
    [None]."""

    parts: list
    frames: Iterator[list[Step]]


# ------------------------------------------------------------ text files ---

COMPRESSED = ((b"\x1f\x8b", gzip.open), (b"BZh", bz2.open), (b"\xfd7zXZ\x00", lzma.open))
# What reading a damaged or cut compressed file raises (gzip's errors are
# OSErrors).
DAMAGED = (OSError, EOFError, zlib.error, lzma.LZMAError)


def open_text(path: str) -> TextIO:
    """A text file, gzip, bzip2 or xz compressed or not, past a UTF-8 BOM."""
    with open(path, "rb") as f:
        magic = f.read(6)
    opener = next((o for m, o in COMPRESSED if magic.startswith(m)), open)
    # utf-8 past the mark by hand: the utf-8-sig codec decodes in Python,
    # a tenth of a dump's reading time.
    f = opener(path, "rt", encoding="utf-8", errors="replace")
    if f.read(1) != "\ufeff":
        f.seek(0)
    return f


def head(path: str, size: int = 1024) -> str:
    """The first characters of a text file ("" when unreadable)."""
    try:
        with open_text(path) as f:
            return f.read(size)
    except DAMAGED:
        return ""


def is_dump(path: str) -> bool:
    return head(path, 64).lstrip().startswith("ITEM: TIMESTEP")


def is_polydata(path: str) -> bool:
    text = head(path)
    return text.startswith("# vtk DataFile") and "DATASET POLYDATA" in text


def check_finite(path: str, where, array: np.ndarray, what: str) -> None:
    """Refuses NaN and infinite values; where(row) names the place of a row."""
    bad = ~np.isfinite(array)
    if bad.any():
        row = int(np.flatnonzero(bad.reshape(len(array), -1).any(axis=1))[0])
        refuse(path, where(row), f"{what} not a finite number")


def integer_ids(path: str, where: str, ids) -> np.ndarray:
    """IDs as int64; float IDs only when they hold whole numbers."""
    ids = np.asarray(ids).ravel()
    if ids.dtype.kind in "iu":
        return ids.astype(np.int64)
    if not (np.all(np.isfinite(ids)) and np.all(ids == np.round(ids))):
        refuse(path, where, "particle IDs are not whole numbers")
    return ids.astype(np.int64)


# ------------------------------------------------------------ text dumps ---


def read_dump(path: str) -> Iterator[Step]:
    """One particle Step per `ITEM: TIMESTEP` block of a LIGGGHTS or LAMMPS
    text dump (`dump custom ... id type x y z radius ...`)."""
    done = 0
    try:
        with open_text(path) as f:
            try:
                for step in _dump_steps(path, f, fast=True):
                    yield step
                    del step
                    done += 1
                return
            except _Irregular:
                pass
        # A block the bulk reader cannot vouch for is read again line by
        # line, which says what is wrong with it, with its line.
        with open_text(path) as f:
            yield from _dump_steps(path, f, fast=False, skip=done)
    except DAMAGED as e:
        refuse(path, "", f"not readable ({e})")


class _Irregular(Exception):
    """An atom block that is not count lines of count x columns numbers."""


def _atom_table(f: TextIO, count: int, width: int) -> np.ndarray:
    """The next count lines of f as a count x width table, parsed in bulk;
    _Irregular when they are anything else (fewer lines, blank or comment
    lines, words, rows of other widths), after which f's place is lost."""
    if count == 0:
        return np.empty((0, width))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # "input contained no data"
            # islice hands over exactly count lines; max_rows lets loadtxt
            # allocate the table once.
            table = np.loadtxt(itertools.islice(f, count), dtype=np.float64, ndmin=2,
                               max_rows=count)
    except (ValueError, UserWarning):
        raise _Irregular from None
    if table.shape != (count, width):
        raise _Irregular
    return table


def _dump_steps(path: str, f: TextIO, fast: bool, skip: int = 0) -> Iterator[Step]:
    """The steps of a dump after the first skip; fast reads atom blocks in
    bulk and raises _Irregular where a block needs the line by line reader."""
    number = 0  # the last line read

    def next_line(expect):
        nonlocal number
        text = f.readline()
        if not text:
            refuse(path, "end of file", f"truncated: {expect} expected")
        number += 1
        return text.rstrip("\r\n")

    k = -1
    while True:
        text = ""
        while not text.strip():
            text = f.readline()
            if not text:
                return
            number += 1
            text = text.rstrip("\r\n")
        if text != "ITEM: TIMESTEP":
            refuse(path, f"line {number}", f"'ITEM: TIMESTEP' expected, found {text[:40]!r}")
        k += 1
        start = number
        text = next_line("the timestep")
        try:
            value = float(text.split()[0])
        except (ValueError, IndexError):
            value = math.nan
        if not math.isfinite(value):
            refuse(path, f"line {number}", f"timestep is not a number: {text[:40]!r}")
        count = None
        columns = None
        while columns is None:
            text = next_line("ITEM: ATOMS")
            if text.startswith("ITEM: NUMBER OF ATOMS"):
                text = next_line("the number of atoms")
                try:
                    count = int(text.split()[0])
                except (ValueError, IndexError):
                    refuse(path, f"line {number}", f"number of atoms expected: {text[:40]!r}")
            elif text.startswith("ITEM: BOX BOUNDS"):
                for _ in range(3):
                    next_line("box bounds")
            elif text.startswith("ITEM: ATOMS"):
                columns = text.split()[2:]
            elif text.startswith("ITEM:"):
                refuse(path, f"line {number}", f"unknown section {text[:40]!r}")
        if count is None or count < 0:
            refuse(path, f"line {number}", "ATOMS before NUMBER OF ATOMS")
        for needed in ("x", "y", "z"):
            if needed not in columns:
                refuse(path, f"line {number}", f"column '{needed}' missing in ITEM: ATOMS")
        first = number + 1
        lines_of = f"lines {first}-{number + count}"
        if k < skip:  # read and stored before
            for _ in range(count):
                next_line(f"{count} atom lines from line {first}")
            continue
        rows = []
        if fast:
            table = _atom_table(f, count, len(columns))
            number += count
        else:
            for _ in range(count):
                rows.append(next_line(f"{count} atom lines from line {first}"))
            try:
                table = np.loadtxt(rows, dtype=np.float64, ndmin=2) if rows else \
                    np.empty((0, len(columns)))
            except ValueError as e:
                refuse(path, lines_of, f"atom lines unreadable ({e})")
            if table.shape != (count, len(columns)):
                refuse(path, lines_of,
                       f"{len(columns)} values a line expected, table is {table.shape[1]} wide")
        ids = None
        if "id" in columns:
            ids = table[:, columns.index("id")]
            # Doubles hold whole numbers exactly up to 2^53 only: larger IDs
            # are read again as integers.
            if len(ids) and np.abs(ids).max() >= 2.0 ** 53:
                if fast:
                    raise _Irregular
                try:
                    ids = np.loadtxt(rows, dtype=np.int64, usecols=[columns.index("id")],
                                     ndmin=1)
                except ValueError as e:
                    refuse(path, f"{lines_of}, column 'id'", f"not integers ({e})")
            ids = integer_ids(path, f"{lines_of}, column 'id'", ids)
        del rows
        step = particle_step(path, value, columns, table, ids, first, f"line {start}")
        del table, ids  # one step's arrays in memory at a time
        yield step
        del step


def increasing(ids: np.ndarray) -> bool:
    return bool(np.all(ids[1:] > ids[:-1]))


def id_order(ids: np.ndarray) -> np.ndarray:
    """The order that sorts the particle IDs (stably, as argsort would).
    IDs unique, positive and not much larger than their count, as dumps
    number them, are placed by value in linear time instead of sorted."""
    n = len(ids)
    if n and ids.min() > 0 and ids.max() <= 2 * n:
        slot = np.full(int(ids.max()) + 1, -1, dtype=np.int64)
        slot[ids] = np.arange(n)
        order = slot[slot >= 0]
        if len(order) == n:  # no ID twice: the order is the only sorting one
            return order
    return np.argsort(ids, kind="stable")


def _reorder_rows(table: np.ndarray, order: np.ndarray) -> None:
    """The table's rows put in the order, in place, half of its columns at a
    time: the copy it needs is half the table (a step's peak memory). Each
    half row moves as one opaque record, twice as fast as number by number."""
    half = -(-table.shape[1] // 2)
    for a in range(0, table.shape[1], half):
        block = table[:, a:a + half]
        rows = block.view(np.dtype((np.void, block.shape[1] * block.itemsize)))[:, 0]
        rows[:] = rows[order]


def _side_by_side(table: np.ndarray, index: dict[str, int], names: list[str]) -> np.ndarray:
    """The named columns of the table as one array: a view when they are
    neighbours in that order (as x y z usually are), else a copy."""
    at = [index[n] for n in names]
    if at == list(range(at[0], at[0] + len(at))):
        return table[:, at[0]:at[0] + len(at)]
    return table[:, at]


def particle_step(path: str, value: float, columns: list[str], table: np.ndarray,
                  ids: np.ndarray | None, first: int, where: str) -> Step:
    index = {name: i for i, name in enumerate(columns)}

    def views(table):
        """The step's arrays: views of the table where they can be."""
        col = {name: table[:, i] for name, i in index.items()}
        radius = col.get("radius")
        if radius is None and "diameter" in col:
            radius = col["diameter"] / 2
        if radius is None:
            radius = np.zeros(len(table))
        return col, _side_by_side(table, index, ["x", "y", "z"]), radius

    col, points, radius = views(table)
    check_finite(path, lambda row: f"line {first + row}, columns x y z", points, "coordinate")
    check_finite(path, lambda row: f"line {first + row}, column radius", radius, "radius")
    if ids is None:
        ids = np.arange(1, len(points) + 1)
    elif not increasing(ids):
        # The store's order, by ID, after the checks (their messages name
        # lines): moving rows costs a third of moving each array.
        order = id_order(ids)
        _reorder_rows(table, order)
        ids = ids[order]
        del order
        col, points, radius = views(table)
    data = {}
    used = {"id", "x", "y", "z", "radius", "diameter"}
    # Vector columns come as name[1] name[2] name[3] or vx vy vz.
    groups = {}
    for name in columns:
        if name in used:
            continue
        m = re.fullmatch(r"(.+)\[(\d+)\]", name) or re.fullmatch(r"([a-z]+)([xyz])", name)
        base = m.group(1) if m else name
        groups.setdefault(base, []).append(name)
    for base, names in groups.items():
        if len(names) == 3 and base not in ("", "f_"):
            data[base] = _side_by_side(table, index, names)
        else:
            for n in names:
                data[n] = col[n]
    return Step(value, points, path, where, point_data=data, ids=ids, radius=radius)


# -------------------------------------------------------- VTK POLYDATA -----


class _Words:
    """The words of a legacy VTK file after its header, with their lines."""

    def __init__(self, path: str, lines: list[str], first: int):
        self.path = path
        self.words = [(n, w) for n, line in enumerate(lines, first) for w in line.split()]
        self.blank = {n for n, line in enumerate(lines, first) if not line.strip()}
        self.pos = 0

    def done(self) -> bool:
        return self.pos >= len(self.words)

    def peek(self) -> str:
        return "" if self.done() else self.words[self.pos][1]

    def take(self, what: str) -> tuple[int, str]:
        if self.done():
            refuse(self.path, "end of file", f"truncated: {what} expected")
        self.pos += 1
        return self.words[self.pos - 1]

    def count(self, what: str) -> int:
        line, word = self.take(what)
        if not word.isdigit():
            refuse(self.path, f"line {line}", f"{what} expected, found {word[:40]!r}")
        return int(word)

    def values(self, count: int, vtk_type: str, what: str, line: int) -> np.ndarray:
        chunk = [w for _, w in self.words[self.pos:self.pos + count]]
        if len(chunk) < count:
            refuse(self.path, f"line {line}", f"truncated: {count} values of {what} expected")
        dtype = np.float64 if vtk_type.lower() in ("float", "double") else np.int64
        try:
            out = np.array(chunk, dtype=dtype)
        except (ValueError, OverflowError):
            for k, word in enumerate(chunk):
                try:
                    np.array([word], dtype=dtype)
                except (ValueError, OverflowError):
                    kind = "an integer" if dtype == np.int64 else "a number"
                    refuse(self.path, f"line {self.words[self.pos + k][0]}",
                           f"{what}: {word[:40]!r} is not {kind}")
        self.pos += count
        return out

    def skip_block(self) -> None:
        """Past the next blank line (a METADATA block ends there)."""
        line = self.words[self.pos - 1][0]
        end = min((n for n in self.blank if n > line), default=None)
        while not self.done() and (end is None or self.words[self.pos][0] < end):
            self.pos += 1


def read_polydata(path: str, value: float, own_time: bool) -> Step:
    """Legacy ASCII VTK POLYDATA of particles: the points with their point
    arrays (SCALARS, VECTORS, FIELD, ...) in any order of the POINT_DATA and
    CELL_DATA sections; cells and cell arrays are not needed for spheres."""
    try:
        with open_text(path) as f:
            lines = f.read().split("\n")
    except DAMAGED as e:
        refuse(path, "", f"not readable ({e})")
    if len(lines) < 4 or lines[2].strip().upper() != "ASCII":
        refuse(path, "line 3", "only ASCII legacy VTK is read here")
    w = _Words(path, lines[4:], 5)
    n = None  # points
    cells = 0
    section = None  # ("POINT_DATA" or "CELL_DATA", count)
    data = {}
    while not w.done():
        line, key = w.take("a section")
        key = key.upper()
        if key == "POINTS":
            n = w.count("the number of points")
            vtk_type = w.take("the point type")[1]
            points = w.values(3 * n, vtk_type, "POINTS", line).astype(np.float64).reshape(n, 3)
            check_finite(path, lambda row: f"line {line}, POINTS", points,
                         "coordinate")
        elif key in ("VERTICES", "LINES", "POLYGONS", "TRIANGLE_STRIPS"):
            count = w.count("a cell count")
            size = w.count("a size")
            if w.peek() == "OFFSETS":
                # Version 5 files: OFFSETS type, offsets, CONNECTIVITY type, indices.
                w.pos += 2 + count
                if w.peek() != "CONNECTIVITY":
                    refuse(path, f"line {line}", f"{key}: CONNECTIVITY expected after OFFSETS")
                w.pos += 2 + size
                cells += max(count - 1, 0)
            else:
                w.pos += size
                cells += count
        elif key in ("POINT_DATA", "CELL_DATA"):
            count = w.count("a count")
            if key == "POINT_DATA":
                if n is None:
                    refuse(path, f"line {line}", "POINT_DATA before POINTS")
                if count != n:
                    refuse(path, f"line {line}", f"POINT_DATA {count} for {n} points")
            section = (key, count)
        elif key == "METADATA":
            w.skip_block()
        elif key == "FIELD":
            w.take("a field name")
            for _ in range(w.count("an array count")):
                fline, name = w.take("an array name")
                comps = w.count("components")
                tuples = w.count("tuples")
                vtk_type = w.take("a type")[1]
                values = w.values(tuples * comps, vtk_type, f"array '{name}'", fline)
                if section is None:
                    # Field data of the whole data set: a time, perhaps.
                    if own_time and name in ("TIME", "TimeValue") and values.size == 1:
                        value = float(values[0])
                    continue
                kind, expected = section
                if tuples != expected:
                    what = "points" if kind == "POINT_DATA" else "cells"
                    refuse(path, f"line {fline}",
                           f"array '{name}' has {tuples} tuples for {expected} {what}")
                if kind == "POINT_DATA":
                    data[name] = values.reshape(n, comps)
        elif key in ("SCALARS", "COLOR_SCALARS", "VECTORS", "NORMALS", "TENSORS", "TENSORS6",
                     "TEXTURE_COORDINATES"):
            if section is None:
                refuse(path, f"line {line}", f"{key} before POINT_DATA or CELL_DATA")
            _, name = w.take("a name")
            if key == "COLOR_SCALARS":
                comps, vtk_type = w.count("a value count"), "float"
            elif key == "TEXTURE_COORDINATES":
                comps, vtk_type = w.count("a dimension"), w.take("a type")[1]
            else:
                vtk_type = w.take("a type")[1]
                comps = {"VECTORS": 3, "NORMALS": 3, "TENSORS": 9, "TENSORS6": 6}.get(key, 1)
                if key == "SCALARS" and w.peek().isdigit():
                    comps = w.count("components")
                if key == "SCALARS" and w.peek() == "LOOKUP_TABLE":
                    w.pos += 2
            kind, count = section
            values = w.values(count * comps, vtk_type, f"array '{name}'", line)
            if kind == "POINT_DATA":
                data[name] = values.reshape(count, comps)
        elif key == "LOOKUP_TABLE":
            # A table's definition: name, size, then RGBA per entry.
            w.take("a table name")
            size = w.count("a table size")
            w.values(4 * size, "float", "LOOKUP_TABLE", line)
        else:
            refuse(path, f"line {line}", f"unknown section {key!r}")
    if n is None:
        refuse(path, "", "no POINTS")
    ids = data.pop("id", None)
    ids = integer_ids(path, "array 'id'", ids[:, 0]) if ids is not None else np.arange(1, n + 1)
    radius = data.pop("radius", None)
    radius = radius[:, 0].astype(np.float64) if radius is not None else np.zeros(n)
    check_finite(path, lambda row: "array 'radius'", radius, "radius")
    data = {k: (v[:, 0] if v.shape[1] == 1 else v) for k, v in data.items()}
    return Step(value, points, path, point_data=data, ids=ids, radius=radius)


# ------------------------------------------------------------- meshio -----

XML_VTK = (".vtu", ".vtp", ".vts", ".vtr", ".vti")


def meshio_step(path: str, value: float, own_time: bool) -> Step:
    import meshio

    if os.path.getsize(path) == 0:
        refuse(path, "", "empty file")
    # meshio raises many kinds, and on a broken XML file prints and exits:
    # its words are kept for the one message.
    said = io.StringIO()
    try:
        with contextlib.redirect_stderr(said), contextlib.redirect_stdout(said):
            mesh = meshio.read(path)
    except (Exception, SystemExit) as e:
        if path.endswith(XML_VTK):
            try:
                ElementTree.parse(path)
            except ElementTree.ParseError as bad:
                refuse(path, f"line {bad.position[0]}", f"not complete XML ({bad})")
        why = str(e) if not isinstance(e, SystemExit) else said.getvalue().strip()
        refuse(path, "", f"not readable as a mesh ({type(e).__name__}: {why or 'damaged'})")
    # VTK writers (foamToVTK among them) record the time as field data.
    time_value = mesh.field_data.get("TimeValue")
    if own_time and time_value is not None and np.size(time_value) == 1:
        value = float(np.ravel(time_value)[0])
    return mesh_to_step(path, value, mesh.points, mesh.cells, mesh.point_data, mesh.cell_data)


def mesh_to_step(path: str, value: float, points, cells, point_data, cell_data,
                 where: str = "") -> Step:
    points = np.asarray(points, dtype=np.float64)
    if points.ndim != 2 or points.shape[1] not in (2, 3):
        refuse(path, "points", f"shape {points.shape} is not n x 3")
    if points.shape[1] == 2:
        points = np.column_stack([points, np.zeros(len(points))])
    check_finite(path, lambda row: f"points, row {row}", points, "coordinate")
    n = len(points)
    blocks = [(b.type, np.asarray(b.data, dtype=np.int64)) for b in cells]
    for name, arr in point_data.items():
        if len(arr) != n:
            refuse(path, f"point array '{name}'", f"{len(arr)} values for {n} points")
    for name, per_block in cell_data.items():
        for (ctype, conn), arr in zip(blocks, per_block):
            if len(arr) != len(conn):
                refuse(path, f"cell array '{name}'",
                       f"{len(arr)} values for {len(conn)} {ctype} cells")
    if all(t == "vertex" for t, _ in blocks):
        data = dict(point_data)
        ids = data.pop("id", None)
        radius = data.pop("radius", None)
        radius = np.asarray(radius, dtype=np.float64).ravel() if radius is not None \
            else np.zeros(n)
        check_finite(path, lambda row: f"point array 'radius', row {row}", radius, "radius")
        return Step(value, points, path, where, point_data=data,
                    ids=integer_ids(path, "point array 'id'", ids) if ids is not None
                    else np.arange(1, n + 1), radius=radius)
    # Beside volume cells, meshers write the physical surfaces, curves and
    # points as cells of their own: the mesh is the volume, its boundary that
    # of the volume cells.
    keep = list(range(len(blocks)))
    left_out = ""
    if any(t in FACES for t, _ in blocks):
        keep = [i for i, (t, _) in enumerate(blocks) if t not in LOWER]
        dropped = {}
        for i, (t, conn) in enumerate(blocks):
            if t in LOWER:
                dropped[t] = dropped.get(t, 0) + len(conn)
        left_out = ", ".join(f"{count} {t} cells" for t, count in dropped.items())
    for i in keep:
        ctype, conn = blocks[i]
        if ctype not in FACES and ctype not in SURFACE:
            refuse(path, f"cells '{ctype}'", "unknown cell type (tetra, hexahedron, wedge, "
                   "pyramid, triangle and quad are read)")
        if len(conn) and (conn.min() < 0 or conn.max() >= n):
            refuse(path, f"cells '{ctype}'", f"vertex index out of range 0..{n - 1}")
    return Step(value, points, path, where, cells=[blocks[i] for i in keep],
                point_data=dict(point_data),
                cell_data={k: [v[i] for i in keep] for k, v in cell_data.items()},
                left_out=left_out)


def read_xdmf(path: str) -> Iterator[Step]:
    import meshio

    try:
        reader = meshio.xdmf.TimeSeriesReader(path)
        points, cells = reader.read_points_cells()
    except Exception:
        # Not a time series: one step.
        yield meshio_step(path, 0.0, own_time=True)
        return
    with reader:
        for k in range(reader.num_steps):
            try:
                t, point_data, cell_data = reader.read_data(k)
            except Exception as e:
                refuse(path, f"time step {k + 1}", f"not readable ({type(e).__name__}: {e})")
            yield mesh_to_step(path, t, points, cells, point_data, cell_data,
                               f"time step {k + 1}")


def polydata_or_mesh(path: str, value: float, own_time: bool) -> Step:
    # Binary legacy files are left to meshio.
    ascii = [t.strip().upper() for t in head(path).split("\n")[2:3]] == ["ASCII"]
    if ascii and is_polydata(path):
        return read_polydata(path, value, own_time)
    return meshio_step(path, value, own_time)


# ------------------------------------------------------ series of files ---

NUMBER = re.compile(r"\d+(?:\.\d+)?")


def _last_number(text: str) -> float | None:
    found = NUMBER.findall(text)
    return float(found[-1]) if found else None


def path_numbers(paths: list[str]) -> list[float | None]:
    """The step number of each path: the last number in the part of the
    path that differs between the files (a file name such as
    dump.4500.liggghts, a directory such as cavity_20/); of one file, the
    last number of its name. None where there is none."""
    if len(paths) == 1:
        return [_last_number(os.path.basename(paths[0]))]
    full = [os.path.abspath(p) for p in paths]
    shortest = min(len(p) for p in full)
    prefix = os.path.commonprefix(full)
    tail = os.path.commonprefix([p[::-1] for p in full])[::-1]
    tail = tail[len(tail) - min(len(tail), shortest - len(prefix)):]

    # A number is never cut: the common parts end before its first digit
    # and start after its last.
    def in_number(text, i, step):
        return text[i].isdigit() or (text[i] == "." and 0 <= i + step < len(text) and
                                     text[i + step].isdigit())

    while prefix and in_number(prefix, len(prefix) - 1, -1):
        prefix = prefix[:-1]
    while tail and in_number(tail, 0, 1):
        tail = tail[1:]
    return [_last_number(p[len(prefix):len(p) - len(tail)]) for p in full]


def ordered(paths: list[str]) -> list[tuple[float, str]]:
    """(value, path) of a plain file list, in step order: the path numbers
    when each path has its own, else 0, 1, 2, ... in the order given."""
    numbers = path_numbers(paths)
    if None not in numbers and len(set(numbers)) == len(numbers):
        return sorted(zip(numbers, paths))
    return [(float(i), p) for i, p in enumerate(paths)]


def read_pvd(path: str) -> list[tuple[int, float, str, str | None, str]]:
    """(entry number, time, part, name, file) of each DataSet of a .pvd."""
    try:
        root = ElementTree.parse(path).getroot()
    except ElementTree.ParseError as e:
        refuse(path, f"line {e.position[0]}", f"not XML ({e})")
    entries = root.findall("./Collection/DataSet")
    if not entries:
        refuse(path, "", "no Collection/DataSet entries")
    base = os.path.dirname(path)
    out = []
    for i, entry in enumerate(entries, 1):
        name = entry.get("file")
        t = entry.get("timestep")
        if name is None:
            refuse(path, f"DataSet {i}", "no 'file' attribute")
        try:
            value = float(t) if t is not None else float(i - 1)
        except ValueError:
            value = math.nan
        if not math.isfinite(value):
            refuse(path, f"DataSet {i}", f"timestep {t!r} is not a number")
        target = os.path.join(base, name)
        if not os.path.isfile(target):
            refuse(path, f"DataSet {i} (timestep {t})", f"file {name!r} does not exist")
        out.append((i, value, entry.get("part", "0"), entry.get("name"), target))
    return out


def pvd_series(path: str) -> Series:
    """The steps of a .pvd: the parts of one time make one frame."""
    parts, names, times = [], {}, {}
    for i, value, part, name, target in read_pvd(path):
        if part not in names:
            parts.append(part)
            names[part] = name
        at = times.setdefault(value, {})
        if part in at:
            refuse(path, f"DataSet {i}", f"timestep {value:g} part {part} repeated "
                   f"(DataSet {at[part][0]})")
        at[part] = (i, target)
    for value, at in times.items():
        missing = [p for p in parts if p not in at]
        if missing:
            refuse(path, f"timestep {value:g}", f"part {missing[0]} missing")

    def frames():
        for value, at in times.items():
            yield [polydata_or_mesh(at[p][1], value, own_time=False) for p in parts]

    return Series([None] if len(parts) == 1 else [(names[p], p) for p in parts], frames())


def _dump_series(inputs: list[str]) -> Iterator[Step]:
    for _, path in ordered(inputs):
        yield from read_dump(path)


def _frames(steps: Iterator[Step]) -> Iterator[list[Step]]:
    """One frame per step, no step held while the next is read."""
    for step in steps:
        frame = [step]
        del step
        yield frame
        del frame


def open_series(inputs: list[str]) -> Series:
    """The steps of the inputs, read one frame at a time (memory: one step)."""
    if len(inputs) == 1 and inputs[0].endswith(".pvd"):
        return pvd_series(inputs[0])
    if len(inputs) == 1 and inputs[0].endswith((".xdmf", ".xmf")):
        return Series([None], ([s] for s in read_xdmf(inputs[0])))
    if all(is_dump(p) for p in inputs):
        return Series([None], _frames(_dump_series(inputs)))
    return Series([None], ([polydata_or_mesh(p, v, own_time=True)] for v, p in ordered(inputs)))
