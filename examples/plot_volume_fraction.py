#!/usr/bin/python3
"""Coarse-grains particles served by quintorb_qm and draws their volume
fraction on a vertical slice to a PNG with matplotlib.

    plot_volume_fraction.py OUT.png --address HOST:PORT --user NAME --password TEXT
                            [--model NAME] [--analysis NAME] [--grid NAME]
                            [--cells NX,NY,NZ] [--width W] [--cutoff-factor C]

Meant for a model imported by quintorb_import with a particle density and a
grid (--particle-density, --grid NX,NY,NZ): make demo serves the bundled
LIGGGHTS settling run so. The server computes the volume fraction of every
step with a Gaussian kernel (GetDiscrete2Continuum); the slice through the
middle of the grid, normal to y, is drawn at the first and the last step.
"""

from __future__ import annotations

import time

import numpy as np

import hox_quintorb as hq
from plot_boundary import plt  # the examples' figure set-up (matplotlib without display)
from plot_particles import served_model_parser

WAIT = 120  # seconds: the most this waits for the server's steps


def finished_steps(model: hq.Model, outcome: hq.Outcome) -> list[float]:
    """The derived analysis's steps, once all are finished."""
    deadline = time.monotonic() + WAIT
    while len(steps := model.steps(outcome.analysis)) < outcome.steps:
        if time.monotonic() > deadline:
            raise TimeoutError(f"{outcome.analysis}: {len(steps)} of {outcome.steps} steps "
                               f"finished in {WAIT} s")
        time.sleep(0.1)
    return list(steps)


def main() -> None:
    parser = served_model_parser(__doc__)
    parser.add_argument("--grid", default="Grid", help="the static mesh, a grid of the importer")
    parser.add_argument("--cells", default="20,20,40",
                        help="the grid's cells along x, y, z, as given to the importer")
    parser.add_argument("--width", type=float, default=0.004, help="the kernel's width")
    parser.add_argument("--cutoff-factor", type=float, default=2.0)
    args = parser.parse_args()
    counts = [int(c) + 1 for c in args.cells.split(",")]  # vertices along x, y, z

    with hq.connect(args.address, args.user, args.password) as session:
        with session.open_model(args.model) as model:
            outcome = model.discrete_to_continuum(args.analysis, args.grid, method="Gaussian",
                                                  width=args.width,
                                                  cutoff_factor=args.cutoff_factor)
            steps = finished_steps(model, outcome)
            # The grid's vertices follow the particles', x fastest.
            meshes = {m.name: m for m in model.meshes(args.analysis, steps[0])}
            first = int(meshes["Particles"].num_vertices) + 1 if "Particles" in meshes else 1
            ids = np.arange(first, first + int(meshes[args.grid].num_vertices), dtype=np.int64)
            if len(ids) != np.prod(counts):
                parser.error(f"--cells {args.cells}: the grid has {len(ids)} vertices")
            shown = []
            for step in (steps[0], steps[-1]):
                _, fraction = model.values_at_vertices(outcome.analysis, step,
                                                       "VolumeFraction", ids)
                shown.append((step, fraction[:, 0]))
            low, high = model.bounding_box(ids[[0, -1]], args.analysis, steps[:1])

    figure = plt.figure(figsize=(9, 6.5), dpi=110)
    for panel, (step, fraction) in enumerate(shown, start=1):
        axes = figure.add_subplot(1, 2, panel)
        grid = fraction.reshape(counts[2], counts[1], counts[0])
        picture = axes.imshow(grid[:, counts[1] // 2, :], origin="lower", cmap="magma",
                              vmin=0, vmax=0.7, extent=(low[0], high[0], low[2], high[2]))
        axes.set_title(f"step {step:g}: largest {fraction.max():.2f}", fontsize=9)
        axes.set_xlabel("x")
        axes.set_ylabel("z")
    figure.colorbar(picture, ax=figure.axes, shrink=0.8, label="volume fraction")
    figure.suptitle(f"{args.model}: {outcome.analysis}, volume fraction on y = middle "
                    f"({len(ids)} grid vertices)")
    figure.savefig(args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
