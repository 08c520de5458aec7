#!/usr/bin/python3
"""Renders the particles a Query Manager serves to a PNG with matplotlib.

    plot_particles.py OUT.png --address HOST:PORT --user NAME --password TEXT
                      [--model NAME] [--analysis NAME] [--mesh NAME]

Meant for quintorb_qm serving a store made by quintorb_import from DEM output
(make demo serves the bundled LIGGGHTS settling run as model "settling"). The
particles of the mesh, fetched as sphere records of its draw data, are drawn
at the first and at the last step of the analysis, coloured by height, in the
frame of the model's bounding box over all steps.
"""

from __future__ import annotations

import argparse

import numpy as np

import hox_quintorb as hq
from plot_boundary import frame, plt  # the examples' figure set-up (matplotlib without display)


def draw_spheres(axes, drawn: hq.DrawData, box: np.ndarray, title: str) -> None:
    """The spheres as discs of about their size, coloured by height."""
    frame(axes, box, title)
    axes.tick_params(labelsize=7)
    # Marker areas are in points squared: the axes' width in points spans the
    # frame's reach (box edge * 1.1), foreshortened somewhat by the view.
    figure = axes.get_figure()
    width = axes.get_position().width * figure.get_figwidth() * 72
    scale = 0.75 * width / ((box[1] - box[0]).max() * 1.1)
    xyz = drawn.coords
    axes.scatter(xyz[:, 0], xyz[:, 1], xyz[:, 2], s=(2 * drawn.radii * scale) ** 2,
                 c=xyz[:, 2], cmap="viridis", vmin=box[0, 2], vmax=box[1, 2],
                 edgecolors="k", linewidths=0.15, depthshade=True)


def served_model_parser(doc: str) -> argparse.ArgumentParser:
    """The arguments of an example that draws a model a Query Manager
    serves: the PNG, where and as whom to log in, the model and analysis."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("output", help="the PNG file to write")
    parser.add_argument("--address", required=True, help="the Query Manager, HOST:PORT")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--model", default="settling")
    parser.add_argument("--analysis", default="DEM")
    return parser


def main() -> None:
    parser = served_model_parser(__doc__)
    parser.add_argument("--mesh", default="Particles")
    args = parser.parse_args()

    with hq.connect(args.address, args.user, args.password) as session:
        with session.open_model(args.model) as model:
            steps = model.steps(args.analysis)
            box = model.bounding_box(analysis=args.analysis)
            shown = [(step, model.draw_data(args.mesh, args.analysis, step))
                     for step in (steps[0], steps[-1])]

    figure = plt.figure(figsize=(10, 6.5), dpi=110)
    for panel, (step, drawn) in enumerate(shown, start=1):
        draw_spheres(figure.add_subplot(1, 2, panel, projection="3d"), drawn, box,
                     f"step {step:g}: {len(drawn.ids)} particles, "
                     f"the highest at z = {drawn.coords[:, 2].max():.3f}")
    figure.suptitle(f"{args.model}: {args.mesh} of {args.analysis} "
                    f"(Query Manager at {args.address})")
    figure.tight_layout()
    figure.savefig(args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
