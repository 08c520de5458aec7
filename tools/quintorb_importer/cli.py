"""The command line of quintorb_import."""

from __future__ import annotations

import argparse
import os
import re
import signal
import sys

import numpy as np

from . import Refused, readers, store


class HelpFormatter(argparse.HelpFormatter):
    """argparse's layout, with "Usage:" written as the other programs write it."""

    def add_usage(self, usage, actions, groups, prefix=None):
        super().add_usage(usage, actions, groups, "Usage: " if prefix is None else prefix)


def parser(version: str) -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="quintorb_import",
        formatter_class=HelpFormatter,
        usage="%(prog)s --store DIR [--name MODEL] [--analysis NAME] [--mesh NAME] "
              "[--units UNIT] [--particle-density KG_M3] "
              "[--grid NX,NY,NZ [--grid-box XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX] | --static-mesh FILE] "
              "[--static-name NAME] [--compress] [--replace] INPUT...",
        description="Import simulation results into a store that quintorb_qm serves: one HDF5 "
                    "file per model, with the boundary surface and the bounding box of every "
                    "step computed, and cell data averaged onto the vertices.",
        epilog="The model is written to DIR/MODEL.h5 through a temporary file in DIR, renamed "
               "only when complete; a model of the same name is replaced only with --replace. "
               "Names (model, analysis, mesh) hold no '/', no control characters and no spaces "
               "at either end, and at most 200 bytes. Progress is shown on standard error once "
               "an import runs longer than 2 s. Exit status: 0 when imported; 1 when the input "
               "is refused, with a message naming the file and the line or array; 2 for a bad "
               "command line; 130 (143) when interrupted (terminated). A failed or interrupted "
               "import leaves nothing behind.")
    p.add_argument("--version", action="version", version=f"%(prog)s (hox_quintorb) {version}",
                   help="show the version and exit")
    p.add_argument("--store", required=True, metavar="DIR",
                   help="store directory (created if missing)")
    p.add_argument("--name", metavar="MODEL",
                   help="model name (default: the first input's base name without the step "
                        "number it ends with)")
    p.add_argument("--analysis", default="Time analysis", metavar="NAME",
                   help="analysis name (default: \"Time analysis\")")
    p.add_argument("--mesh", metavar="NAME",
                   help="mesh name (default: Particles for particle files, else Mesh; the "
                        "parts of a multi-part .pvd are meshes named by their name attribute, "
                        "else NAME_PART)")
    p.add_argument("--units", default="m", metavar="UNIT",
                   help="length unit of the coordinates (default: m)")
    p.add_argument("--particle-density", type=_positive, metavar="KG_M3",
                   help="density of the particles' material (kg/m^3), for the masses of "
                        "coarse-grained fields (default: none; GetDiscrete2Continuum is then "
                        "refused)")
    static = p.add_mutually_exclusive_group()
    static.add_argument("--grid", type=_counts, metavar="NX,NY,NZ",
                        help="add a static mesh of NX x NY x NZ hexahedra, (NX+1)(NY+1)(NZ+1) "
                             "vertices, over the box of the particles of every step (centres "
                             "widened by the largest radius) or over --grid-box, to "
                             "coarse-grain particles onto")
    static.add_argument("--static-mesh", metavar="FILE",
                        help="add the cells of FILE (.vtu, .vtk, ...: a CFD mesh, for example "
                             "exported with foamToVTK) as a static mesh, without its data")
    p.add_argument("--grid-box", type=_box, metavar="XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX",
                   help="the box of --grid (default: the particles' box); written "
                        "--grid-box=... when it starts with a minus sign")
    p.add_argument("--static-name", default="Grid", metavar="NAME",
                   help="name of the static mesh of --grid or --static-mesh (default: Grid)")
    p.add_argument("--compress", action="store_true",
                   help="compress large datasets (gzip): smaller files, slower queries "
                        "(default: uncompressed)")
    p.add_argument("--replace", action="store_true",
                   help="replace a model of the same name in the store (default: refuse)")
    p.add_argument("inputs", nargs="+", metavar="INPUT",
                   help="the files of one series: .vtu or legacy .vtk files, or one .pvd "
                        "time collection (the parts of one time are one step); one XDMF file; "
                        "LIGGGHTS/LAMMPS text dumps (ITEM: ATOMS id type x y z radius ...), "
                        "also gzip, bzip2 or xz compressed; legacy VTK POLYDATA particle "
                        "files. A list of files is ordered by the number in the part of their "
                        "paths that differs (when each has its own, else taken as given), "
                        "which is also the step value unless the file gives its own time")
    return p


def _numbers(text: str, count: int, kind):
    words = text.split(",")
    if len(words) != count:
        raise argparse.ArgumentTypeError(f"{count} numbers separated by commas expected")
    try:
        return tuple(kind(w) for w in words)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} holds a word that is not a number") from None


def _positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not (value > 0 and value < float("inf")):
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number")
    return value


def _counts(text: str) -> tuple[int, int, int]:
    counts = _numbers(text, 3, int)
    if min(counts) < 1:
        raise argparse.ArgumentTypeError("at least one cell along each axis")
    return counts


def _box(text: str) -> tuple[float, ...]:
    box = _numbers(text, 6, float)
    if not all(float("-inf") < v < float("inf") for v in box) or \
            any(box[a] >= box[a + 3] for a in range(3)):
        raise argparse.ArgumentTypeError("finite numbers, each minimum below its maximum")
    return box


def _static_mesh(args):
    """The function of the particles' box that gives the static mesh's step."""
    if args.grid is not None:
        def grid(spheres):
            box = args.grid_box or tuple(spheres)
            if not all(abs(v) < float("inf") for v in box):
                raise Refused("--grid: no particles to span; give --grid-box")
            low, high = np.array(box[:3]), np.array(box[3:])
            # A flat box (particles in a plane) still gets cells of some depth.
            flat = high <= low
            pad = max(float(np.max(high - low)), 1.0) * 1e-3
            low[flat] -= pad
            high[flat] += pad
            return store.grid_step(args.grid, low, high)
        return grid
    if args.static_mesh is not None:
        def mesh(spheres):
            step = readers.meshio_step(args.static_mesh, 0.0, False)
            if step.particles or not step.cells:
                raise Refused(f"{args.static_mesh}: --static-mesh: no cells")
            return readers.Step(0.0, step.points, args.static_mesh, cells=step.cells)
        return mesh
    return None


class Interrupted(KeyboardInterrupt):
    """SIGINT or SIGTERM: the import stops and removes what it wrote."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def _interrupt(signum, frame):
    raise Interrupted(signum)


def main(argv: list[str] | None = None, version: str = "unconfigured") -> int:
    p = parser(version)
    args = p.parse_args(argv)
    if args.name is None:
        base = os.path.basename(args.inputs[0])
        for suffix in (".gz", ".bz2", ".xz"):
            base = base[:-len(suffix)] if base.endswith(suffix) else base
        args.name = re.sub(r"[_.-]*\d*$", "", os.path.splitext(base)[0]) or "model"
    if args.mesh is None:
        args.mesh = "Particles" if _particles(args.inputs) else "Mesh"
    if args.grid_box is not None and args.grid is None:
        p.error("--grid-box goes with --grid")
    for option, name in (("--name", args.name), ("--analysis", args.analysis),
                         ("--mesh", args.mesh), ("--static-name", args.static_name)):
        fault = store.name_fault(name)
        if fault:
            p.error(f"{option} {name!r}: {fault}")
    if args.name.startswith("."):
        p.error(f"--name {args.name!r}: no leading '.' (the store's temporary files have one)")
    options = store.Options(args.store, args.name, args.analysis, args.mesh, args.units,
                            args.compress, args.replace, args.particle_density,
                            args.static_name, _static_mesh(args))
    handlers = {s: signal.signal(s, _interrupt) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        for path in args.inputs:
            if not os.path.isfile(path):
                raise Refused(f"{path}: no such file")
        final, count = store.import_model(options, args.inputs, readers.open_series)
    except Refused as e:
        print(f"quintorb_import: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        place = e.filename if e.filename is not None else args.store
        print(f"quintorb_import: {place}: {e.strerror or e}", file=sys.stderr)
        return 1
    except MemoryError:
        print("quintorb_import: out of memory; nothing written", file=sys.stderr)
        return 1
    except KeyboardInterrupt as e:
        signum = e.signum if isinstance(e, Interrupted) else signal.SIGINT
        print(f"quintorb_import: {signal.Signals(signum).name}: stopped; nothing written",
              file=sys.stderr)
        return 128 + signum
    finally:
        for s, handler in handlers.items():
            signal.signal(s, handler)
    print(f"quintorb_import: {final}: model '{args.name}', {count} steps")
    return 0


def _particles(inputs: list[str]) -> bool:
    first = inputs[0]
    if not os.path.isfile(first):
        return False
    return readers.is_dump(first) or readers.is_polydata(first)
