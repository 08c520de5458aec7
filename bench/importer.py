#!/usr/bin/python3
"""The importer rows of `make bench`: quintorb_import against reading the
same input with the library it is read by, each run as a process of its own.

    importer.py CACHE_DIR [--rounds N] [--quick]

A tetrahedral cube of 6 M cells (.vtu, written by tests/qm/synthetic.py)
against meshio.read of it; a LIGGGHTS dump series of 1 M particles x 5 steps
against np.loadtxt of its atom lines, gathered in one file. The rounds
alternate import and baseline; times are the fastest of the rounds, peak
memory (the process's peak resident set) the largest. Inputs are kept in
CACHE_DIR/inputs and made only when missing.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
IMPORTER = os.path.join(SOURCE, "tools", "quintorb_import")
PYTHON = "/usr/bin/python3"
sys.path.insert(0, os.path.join(SOURCE, "tests", "qm"))
import synthetic  # noqa: E402  (the tests' cube writer)
from store_models import made  # noqa: E402  (inputs kept in the cache)

# Full run and --quick: the cube (6 n^3 tetrahedra), particles and steps.
SIZES = {False: dict(cube=100, particles=1_000_000, steps=5, rounds=3),
         True: dict(cube=10, particles=20_000, steps=5, rounds=1)}
# LIGGGHTS' own columns (dump custom ... id type x y z vx vy vz fx fy fz
# radius), written as it writes them (%g).
COLUMNS = "id type x y z vx vy vz fx fy fz radius".split()
GOALS = dict(mesh_time=1.5, mesh_memory=1.5, dump_time=1.3, dump_memory=3.0)


def progress(text: str) -> None:
    print(f"importer: {text}", file=sys.stderr, flush=True)


def write_dump_step(path: str, step: int, count: int) -> None:
    """One step of a dump: particles in a shuffled order, as a parallel run
    writes them."""
    rng = np.random.default_rng(step)
    table = np.column_stack([rng.permutation(count) + 1, rng.integers(1, 3, count),
                             rng.random((count, 3)), rng.normal(size=(count, 6)),
                             0.001 + 0.001 * rng.random(count)])
    with open(path, "w") as f:
        f.write(f"ITEM: TIMESTEP\n{step}\nITEM: NUMBER OF ATOMS\n{count}\n"
                "ITEM: BOX BOUNDS ff ff ff\n0 1\n0 1\n0 1\n"
                f"ITEM: ATOMS {' '.join(COLUMNS)} \n")
        np.savetxt(f, table, fmt=["%d", "%d"] + ["%g"] * (len(COLUMNS) - 2))


def atom_lines(dumps: list[str], path: str) -> None:
    """The dumps' atom lines, one after the other: what np.loadtxt reads."""
    with open(path, "w") as out:
        for dump in dumps:
            with open(dump) as f:
                for _ in range(9):
                    f.readline()
                shutil.copyfileobj(f, out)


def measured(command: list[str]) -> tuple[float, int]:
    """Seconds and peak resident bytes of one process."""
    with tempfile.TemporaryFile() as said:
        start = time.monotonic()
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=said)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.monotonic() - start
        if os.waitstatus_to_exitcode(status) != 0:
            said.seek(0)
            raise SystemExit(f"importer: {' '.join(command)} failed:\n"
                             f"{said.read().decode(errors='replace')}")
    return seconds, usage.ru_maxrss * 1024


def compare(rounds: int, store: str, inputs: list[str], baseline: list[str]):
    """Fastest times and largest peaks of the import and of the baseline."""
    imports, baselines = [], []
    for _ in range(rounds):
        shutil.rmtree(store, ignore_errors=True)
        imports.append(measured([PYTHON, IMPORTER, "--store", store, "--name", "bench", *inputs]))
        baselines.append(measured(baseline))
    shutil.rmtree(store, ignore_errors=True)
    return (min(t for t, _ in imports), max(m for _, m in imports),
            min(t for t, _ in baselines), max(m for _, m in baselines))


def row(what: str, figure: str, baseline: str, ratio: float, goal: float, judged: bool) -> None:
    verdict = ("met" if ratio <= goal else "NO") if judged else "(smoke run)"
    print(f"  {what:<66}{figure:>12}{baseline:>12}{ratio:8.2f}   goal <= {goal:g}   {verdict}",
          flush=True)


def seconds(s: float) -> str:
    return f"{s:.2f} s"


def mib(nbytes: float) -> str:
    return f"{nbytes / 2**20:.0f} MiB"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cache")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--quick", action="store_true", help="small inputs, one round")
    args = parser.parse_args()
    sizes = SIZES[args.quick]
    rounds = args.rounds or sizes["rounds"]
    inputs = os.path.join(args.cache, "inputs")
    os.makedirs(inputs, exist_ok=True)
    store = os.path.join(args.cache, "importer-scratch")

    n = sizes["cube"]
    # The name store_models.py gives it: one file for both.
    cube = made(os.path.join(inputs, f"cube-n{n}.vtu"), lambda p: synthetic.cube_mesh(n).write(p))
    count, steps = sizes["particles"], sizes["steps"]
    dumps = [made(os.path.join(inputs, f"particles-{count}", f"dump.{1000 * k}.liggghts"),
                  lambda p, k=k: (os.makedirs(os.path.dirname(p), exist_ok=True),
                                  write_dump_step(p, 1000 * k, count)))
             for k in range(steps)]
    numbers = made(os.path.join(inputs, f"particles-{count}", "atoms.txt"),
                   lambda p: atom_lines(dumps, p))

    progress(f"importing the cube of {6 * n**3} cells, {rounds} rounds")
    mesh = compare(rounds, store, [cube],
                   [PYTHON, "-c", "import sys, meshio; meshio.read(sys.argv[1])", cube])
    progress(f"importing {steps} steps of {count} particles, {rounds} rounds")
    dump = compare(rounds, store, dumps,
                   [PYTHON, "-c", "import sys, numpy; numpy.loadtxt(sys.argv[1])", numbers])
    # What one step stores: its table of numbers, a double each.
    step_bytes = count * len(COLUMNS) * 8

    cells = f"{6 * n**3 / 1e6:g} M" if n >= 50 else f"{6 * n**3}"
    particles = f"{count / 1e6:g} M" if count >= 100_000 else f"{count}"
    print(f"\nImporter: each figure a process of its own, fastest time and largest peak "
          f"of {rounds} rounds")
    print(f"  {'':<66}{'import':>12}{'baseline':>12}{'ratio':>8}")
    # Small inputs are a smoke run: the interpreter's own memory outweighs them.
    judged = not args.quick
    row(f"tetrahedral cube of {cells} cells (.vtu) vs meshio.read", seconds(mesh[0]),
        seconds(mesh[2]), mesh[0] / mesh[2], GOALS["mesh_time"], judged)
    row("  peak memory vs meshio.read's", mib(mesh[1]), mib(mesh[3]), mesh[1] / mesh[3],
        GOALS["mesh_memory"], judged)
    row(f"dumps, {particles} particles x {steps} steps vs np.loadtxt of the numbers",
        seconds(dump[0]), seconds(dump[2]), dump[0] / dump[2], GOALS["dump_time"], judged)
    row("  peak memory vs one step's arrays", mib(dump[1]), mib(step_bytes),
        dump[1] / step_bytes, GOALS["dump_memory"], judged)
    return 0


if __name__ == "__main__":
    sys.exit(main())
