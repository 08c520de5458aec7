"""The model file: one HDF5 file per model in the store (docs/store.md),
written under a temporary name and renamed when complete."""

from __future__ import annotations

import math
import os
import re
import socket
import sys
import tempfile
import time
import unicodedata
import zlib
from dataclasses import dataclass

import numpy as np

from . import note, refuse
from .geometry import ELEMENT_NAMES, boundary, box, cells_onto_vertices
from .readers import Series, Step, id_order, increasing

LAYOUT_VERSION = 1
CHUNK_BYTES = 1 << 20
# Names become file and group names and lines of the listings: a model's
# file name, with the temporary name's additions, stays under the 255 bytes
# file systems allow.
NAME_BYTES = 200


@dataclass
class Options:
    """What the command line chose."""

    store: str
    name: str
    analysis: str
    mesh: str
    units: str = "m"
    compress: bool = False
    replace: bool = False
    particle_density: float | None = None
    # A static mesh added to the analysis, onto which particles are
    # coarse-grained: its name, and a function of the particles' overall box
    # (min x y z, max x y z of the spheres) giving its step.
    static_name: str = "Grid"
    static_mesh: object = None


def grid_step(counts: tuple[int, int, int], low, high) -> Step:
    """A grid of counts[0] x counts[1] x counts[2] hexahedra over the box
    low..high, vertices numbered x fastest."""
    axes = [np.linspace(low[a], high[a], counts[a] + 1) for a in range(3)]
    z, y, x = np.meshgrid(axes[2], axes[1], axes[0], indexing="ij")
    points = np.column_stack([x.ravel(), y.ravel(), z.ravel()])
    nx, ny = counts[0] + 1, counts[1] + 1
    k, j, i = np.meshgrid(*(np.arange(c) for c in counts[::-1]), indexing="ij")
    base = (i + nx * (j + ny * k)).ravel()
    corners = [0, 1, 1 + nx, nx, nx * ny, 1 + nx * ny, 1 + nx + nx * ny, nx + nx * ny]
    cells = np.column_stack([base + c for c in corners]).astype(np.int64)
    return Step(0.0, points, "--grid", cells=[("hexahedron", cells)])


def name_fault(text: str) -> str | None:
    """Why a model, analysis, mesh or result name cannot be stored, or None."""
    if not text or text in (".", ".."):
        return "empty, '.' and '..' are not names"
    if "/" in text:
        return "no '/' (it separates the store's groups)"
    if any(unicodedata.category(c) == "Cc" for c in text):
        return "no control characters (a line break would split the listings)"
    if text != text.strip():
        return "no spaces at the start or the end (the listings drop them)"
    if len(text.encode("utf-8")) > NAME_BYTES:
        return f"at most {NAME_BYTES} bytes"
    return None


def dataset(group, name: str, data: np.ndarray, compress: bool) -> None:
    data = np.ascontiguousarray(data)
    big = data.size > 65536
    # Chunks of whole rows: a read copies each chunk out in one piece (chunks
    # of one column, as HDF5 would choose, cost a copy per value).
    row = data.itemsize * int(np.prod(data.shape[1:], dtype=np.int64))
    chunks = (max(1, min(len(data), CHUNK_BYTES // row)),) + data.shape[1:] if big else None
    # Uncompressed unless asked: every query reads whole datasets, and
    # inflating them costs more than the reply's transfer.
    gzip = big and compress
    group.create_dataset(name, data=data, chunks=chunks,
                         compression="gzip" if gzip else None,
                         compression_opts=1 if gzip else None, shuffle=gzip)


def write_result(group, name: str, values, from_cells: bool, compress: bool) -> None:
    import h5py

    values = np.asarray(values, dtype=np.float64)
    comps = 1 if values.ndim == 1 else int(np.prod(values.shape[1:]))
    dataset(group, name, values.reshape(len(values), comps), compress)
    ds = group[name]
    ds.attrs["kind"] = "Scalar" if comps == 1 else "Vector"
    ds.attrs["components"] = np.int32(comps)
    names = [""] * comps if comps != 3 else [f"{name}-x", f"{name}-y", f"{name}-z"]
    ds.attrs.create("component_names", names, dtype=h5py.string_dtype())
    ds.attrs["units"] = ""
    ds.attrs["from_cells"] = np.int32(1 if from_cells else 0)


def arranged(values: np.ndarray, order: np.ndarray | None) -> np.ndarray:
    # take, not indexing: several times faster on the strided views of a
    # dump's table.
    return values if order is None else np.take(values, order, axis=0)


def same_cells(a: list, b: list) -> bool:
    return len(a) == len(b) and all(ta == tb and np.array_equal(ca, cb)
                                    for (ta, ca), (tb, cb) in zip(a, b))


class MeshWriter:
    """One mesh of the model, step after step."""

    def __init__(self, meshes, name: str, number: int, compress: bool):
        self.group = meshes.create_group(name)
        self.group.attrs["color"] = "#bbbbbb"
        self.group.attrs["mesh_number"] = np.int32(number)
        self.steps = self.group.create_group("steps")
        self.compress = compress
        self.first: Step | None = None
        self.boxes: list[np.ndarray] = []

    def add(self, k: int, step: Step, first_id: int) -> int:
        """Writes step k; a mesh's vertices are numbered from first_id at its
        first step. Returns the largest vertex ID the mesh uses."""
        group = self.steps.create_group(str(k))
        found = None
        if self.first is None:
            found = self.start(step, first_id)
        elif step.particles != self.first.particles:
            refuse(step.source, step.where, "particles and cells mixed in one series")
        n = len(step.points)
        first = self.first
        if not step.particles:
            if n != len(first.points):
                refuse(step.source, step.where,
                       f"step {step.value:g}: {n} points, the first step had {len(first.points)}")
            if not same_cells(step.cells, first.cells):
                refuse(step.source, step.where,
                       f"step {step.value:g}: cells differ from the first step's ({first.source}); "
                       "a mesh keeps one set of cells for all its steps")
            # Moving vertices: this step's coordinates beside the fixed ones.
            if k > 0 and not np.array_equal(step.points, first.points):
                dataset(group, "coordinates", step.points, self.compress)
            order = None
            last_id = first_id + len(first.points) - 1
        else:
            if len(step.ids) != n or len(step.radius) != n:
                refuse(step.source, "array 'id' or 'radius'", f"length differs from {n} points")
            order = None if increasing(step.ids) else id_order(step.ids)
            ids = arranged(step.ids, order)
            if n and (ids[0] <= 0 or np.any(ids[1:] == ids[:-1])):
                refuse(step.source, "array 'id'", "particle IDs must be positive and unique")
            dataset(group, "vertex_ids", ids, self.compress)
            dataset(group, "coordinates", arranged(step.points, order), self.compress)
            dataset(group, "radius", arranged(step.radius, order), self.compress)
            last_id = int(ids[-1]) if n else 0
        data = group.create_group("PointData")
        for name, arr in step.point_data.items():
            arr = np.asarray(arr)
            check_result_name(step, f"point array '{name}'", name)
            write_result(data, name, arranged(arr, order), False, self.compress)
        for name, arrays in step.cell_data.items():
            check_result_name(step, f"cell array '{name}'", name)
            target = name if name not in step.point_data else name + "_cells"
            if target in data:
                refuse(step.source, f"cell array '{name}'",
                       f"stored as '{target}' (a point array has its name), "
                       f"which another point array has")
            write_result(data, target, cells_onto_vertices(step.cells, arrays, n), True,
                         self.compress)
        self.boxes.append(box(step.points))
        if found is not None:
            dataset(self.group, "boundary", found, self.compress)
        return last_id

    def start(self, step: Step, first_id: int) -> np.ndarray | None:
        """The mesh's own datasets; returns its boundary, for add to write."""
        self.first = step
        mesh = self.group
        if step.particles:
            # Later steps are compared with the first for its kind only:
            # its arrays need not stay.
            self.first = Step(step.value, step.points[:0].copy(), step.source, step.where,
                              ids=step.ids[:0].copy(), radius=step.radius[:0].copy())
            mesh.attrs["element_type"] = "Sphere"
            mesh.attrs["vertices_per_element"] = np.int32(1)
            mesh.attrs["particles"] = np.int32(1)
            return None
        if step.left_out:
            note(f"{step.source}: {step.left_out} beside the volume cells left out "
                 "(the boundary is that of the volume cells)")
        # The boundary is found before the step is written: its sort can take
        # both processors, and found beside the writes (which hold the
        # interpreter lock) it took twice as long, the import 10-25 % longer.
        found = boundary(step.points, step.cells)
        n = len(step.points)
        types = [t for t, _ in step.cells]
        mesh.attrs["element_type"] = ELEMENT_NAMES[types[0]] if len(set(types)) == 1 else "Mixed"
        mesh.attrs["vertices_per_element"] = np.int32(step.cells[0][1].shape[1])
        mesh.attrs["particles"] = np.int32(0)
        dataset(mesh, "vertex_ids", np.arange(first_id, first_id + n, dtype=np.int64),
                self.compress)
        dataset(mesh, "coordinates", step.points, self.compress)
        conn = mesh.create_group("connectivity")
        for ctype in dict.fromkeys(types):
            blocks = [c for t, c in step.cells if t == ctype]
            dataset(conn, ctype, blocks[0] if len(blocks) == 1 else np.concatenate(blocks),
                    self.compress)
        return found

    def finish(self) -> None:
        self.group.create_dataset("box", data=np.array(self.boxes, dtype=np.float64).reshape(-1, 6))


def check_result_name(step: Step, where: str, name: str) -> None:
    fault = name_fault(name)
    if fault:
        refuse(step.source, where, f"not a result name: {fault}")


def mesh_names(mesh: str, parts: list) -> list[str]:
    """The mesh of a single series has the chosen name; the parts of a
    multi-part collection have their own (their name, else MESH_PART)."""
    if parts == [None]:
        return [mesh]
    names = [name or f"{mesh}_{part}" for name, part in parts]
    if len(set(names)) != len(names):
        names = [f"{mesh}_{part}" for _, part in parts]
    return names


class Progress:
    """One line per step on standard error once the import runs a while."""

    def __init__(self):
        self.start = time.monotonic()

    def step(self, k: int, value: float) -> None:
        if time.monotonic() - self.start > 2.0:
            print(f"quintorb_import: step {k + 1} (value {value:g}) written", file=sys.stderr,
                  flush=True)


def write_model(h5, options: Options, series: Series, sources: list[str]) -> int:
    """The model's groups, datasets and attributes; returns the number of steps."""
    import h5py

    h5.attrs["layout_version"] = np.int32(LAYOUT_VERSION)
    h5.attrs["name"] = options.name
    h5.attrs.create("sources", [os.path.abspath(p) for p in sources], dtype=h5py.string_dtype())
    h5.attrs["units"] = options.units
    if options.particle_density is not None:
        h5.attrs["particle_density"] = np.float64(options.particle_density)
    analysis = h5.create_group("analyses").create_group(options.analysis)
    meshes = analysis.create_group("meshes")
    names = mesh_names(options.mesh, series.parts)
    for name in names:
        fault = name_fault(name)
        if fault:
            refuse(sources[0], f"part mesh name {name!r}", fault)
    writers = [MeshWriter(meshes, name, i + 1, options.compress) for i, name in enumerate(names)]
    values: list[float] = []
    seen: dict[float, str] = {}
    progress = Progress()
    largest_id = 0
    spheres = np.array([np.inf] * 3 + [-np.inf] * 3)
    k = -1
    # Counted by hand: enumerate's pair would hold a frame while the next is read.
    for frame in series.frames:
        k += 1
        first = frame[0]
        place = f"{first.source}" + (f", {first.where}" if first.where else "")
        if not math.isfinite(first.value):
            refuse(first.source, first.where, f"step value {first.value} is not a number")
        if first.value in seen:
            refuse(first.source, first.where,
                   f"step {first.value:g} repeated (first in {seen[first.value]})")
        seen[first.value] = place
        if len(frame) > 1 and any(s.particles for s in frame):
            refuse(next(s.source for s in frame if s.particles), "",
                   "particles in a multi-part collection are not read")
        last_id = 0
        for writer, step in zip(writers, frame):
            last_id = writer.add(k, step, last_id + 1)
            largest_id = max(largest_id, last_id)
            if step.particles and len(step.points):
                reach = float(np.max(step.radius))
                low, high = writer.boxes[-1][:3], writer.boxes[-1][3:]  # the points' box
                spheres = np.concatenate([np.minimum(spheres[:3], low - reach),
                                          np.maximum(spheres[3:], high + reach)])
        values.append(first.value)
        progress.step(k, first.value)
        del frame, first, step  # not held while the next frame is read
    if not values:
        refuse(sources[0], "", "no steps found")
    analysis.create_dataset("steps", data=np.array(values, dtype=np.float64))
    if options.static_mesh is not None:
        # After the steps: its vertex IDs follow every particle's, and a grid
        # spans the particles of all steps.
        if options.static_name in names:
            refuse(sources[0], "", f"static mesh name {options.static_name!r} is taken")
        static = options.static_mesh(spheres)
        writer = MeshWriter(meshes, options.static_name, len(writers) + 1, options.compress)
        for k in range(len(values)):
            writer.add(k, static, largest_id + 1)
        writers.append(writer)
    for writer in writers:
        writer.finish()
    return len(values)


# ------------------------------------------------------ the store's files --

# Temporary files carry their host and process, so that a later import can
# tell those of imports that died (killed, or the machine stopped).
HOST = format(zlib.crc32(socket.gethostname().encode()), "08x")
TEMPORARY = re.compile(r"^\..*\.(?P<host>[0-9a-f]{8})-(?P<pid>\d+)\.h5\.part$")


def remove_stale(store: str) -> None:
    """Removes the temporary files of this host's imports that are gone."""
    for entry in os.scandir(store):
        match = TEMPORARY.match(entry.name)
        if not match or match["host"] != HOST:
            continue
        pid = int(match["pid"])
        if pid != os.getpid():  # this import has written none yet
            try:
                os.kill(pid, 0)
                continue
            except PermissionError:
                continue  # alive, another user's
            except ProcessLookupError:
                pass
        try:
            os.unlink(entry.path)
        except FileNotFoundError:
            pass


def make_store(store: str) -> list[str]:
    """Creates the store directory; returns the directories made, deepest first."""
    made = []
    path = os.path.abspath(store)
    while not os.path.isdir(path):
        made.append(path)
        path = os.path.dirname(path)
    os.makedirs(store, exist_ok=True)
    return made


def import_model(options: Options, inputs: list[str], open_series) -> tuple[str, int]:
    """Writes the model of the inputs to STORE/NAME.h5; on any failure
    nothing is left behind (no temporary file, no store made for it)."""
    import h5py

    final = os.path.join(options.store, options.name + ".h5")
    made = make_store(options.store)
    try:
        remove_stale(options.store)
        if os.path.exists(final) and not options.replace:
            refuse(final, "", f"model '{options.name}' exists; --replace replaces it")
        fd, temp = tempfile.mkstemp(prefix=f".{options.name}.",
                                    suffix=f".{HOST}-{os.getpid()}.h5.part", dir=options.store)
        os.close(fd)
        try:
            # The 1.10 file format: its superblock, object headers and chunk
            # indexes carry checksums, so a damaged file is refused by the
            # reader instead of followed; pinned, so that a newer HDF5 writes
            # nothing that Debian 12's (1.10) cannot read.
            with h5py.File(temp, "w", libver=("v110", "v110")) as h5:
                count = write_model(h5, options, open_series(inputs), inputs)
            os.chmod(temp, 0o644)
            if os.path.exists(final) and not options.replace:
                refuse(final, "", f"model '{options.name}' was stored meanwhile; "
                       "--replace replaces it")
            os.replace(temp, final)
        except BaseException:
            os.unlink(temp)
            raise
    except BaseException:
        for path in made:
            try:
                os.rmdir(path)
            except OSError:
                break
        raise
    return final, count
