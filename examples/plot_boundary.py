#!/usr/bin/python3
"""Renders the demo's boundary mesh and draw data to a PNG with matplotlib.

    plot_boundary.py OUT.png [--address HOST:PORT --user NAME --password TEXT]

Without --address it runs the demo Query Manager in this process. The left
panel shows the boundary triangles of mesh "Body" (model
DEM_examples/FluidizedBed_small), shaded by their facing; the right panel the
mesh's real-time draw data: its vertex definitions (position and normal as
32-bit floats, as its description says) joined by the triangle strips of its
face definitions (32-bit indices, -1 restarting a strip).
"""

from __future__ import annotations

import argparse
import contextlib
import secrets
from typing import Iterator

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from mpl_toolkits.mplot3d.art3d import Poly3DCollection  # noqa: E402

import hox_quintorb as hq  # noqa: E402

MODEL = "DEM_examples/FluidizedBed_small"
MESH = "Body"


def strips_to_triangles(indices: np.ndarray, restart: int = -1) -> np.ndarray:
    """Triangles (K, 3) of triangle strips, every other one turned to keep
    its winding."""
    triangles = []
    strip: list[int] = []
    for index in list(indices) + [restart]:
        if index != restart:
            strip.append(int(index))
            continue
        for k in range(len(strip) - 2):
            a, b, c = strip[k : k + 3]
            triangles.append((a, b, c) if k % 2 == 0 else (b, a, c))
        strip = []
    return np.array(triangles, dtype=np.int64).reshape(-1, 3)


def shade(corners: np.ndarray, colour: tuple[float, float, float]) -> np.ndarray:
    """One RGBA colour per triangle, lighter where it faces the light."""
    normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    normals /= np.maximum(np.linalg.norm(normals, axis=1, keepdims=True), 1e-12)
    light = np.array([0.4, -0.5, 0.75]) / np.linalg.norm([0.4, -0.5, 0.75])
    brightness = 0.35 + 0.65 * np.abs(normals @ light)
    rgb = np.clip(np.outer(brightness, colour), 0, 1)
    return np.column_stack([rgb, np.full(len(rgb), 0.9)])


def draw(axes, corners: np.ndarray, colour, title: str) -> None:
    axes.add_collection3d(
        Poly3DCollection(corners, facecolors=shade(corners, colour), edgecolors="k", linewidths=0.4)
    )
    frame(axes, corners.reshape(-1, 3), title)


def frame(axes, points: np.ndarray, title: str) -> None:
    """Equal scales on the three axes around `points` (K, 3), with labels,
    a title and the view every picture of the examples takes."""
    low, high = points.min(axis=0), points.max(axis=0)
    centre, reach = (low + high) / 2, (high - low).max() / 2 * 1.1
    for setter, c in zip((axes.set_xlim, axes.set_ylim, axes.set_zlim), centre):
        setter(c - reach, c + reach)
    axes.set_box_aspect((1, 1, 1))
    axes.set_xlabel("x")
    axes.set_ylabel("y")
    axes.set_zlabel("z")
    axes.set_title(title, fontsize=10)
    axes.view_init(elev=22, azim=-58)


@contextlib.contextmanager
def query_manager(args: argparse.Namespace) -> Iterator[tuple[str, str, str]]:
    if args.address:
        yield args.address, args.user, args.password
        return
    password = secrets.token_hex(12)
    with hq.demo_server(accounts={"demo": password}) as server:
        yield server.address, "demo", password


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output", help="the PNG file to write")
    parser.add_argument("--address", help="a running Query Manager (default: an in-process demo)")
    parser.add_argument("--user", default="demo")
    parser.add_argument("--password", default="")
    args = parser.parse_args()

    with query_manager(args) as (address, user, password):
        with hq.connect(address, user, password) as session:
            with session.open_model(MODEL) as model:
                boundary = model.boundary(MESH)
                drawn = model.draw_data(MESH, "DEM", 0.0)

    mesh_corners = boundary.coords[boundary.triangle_indices()]
    vertices = np.frombuffer(drawn.blocks["vertex_definitions"], dtype="<f4").reshape(-1, 6)
    strips = np.frombuffer(drawn.blocks["face_definitions"], dtype="<i4")
    draw_corners = vertices[:, :3].astype(np.float64)[strips_to_triangles(strips)]

    figure = plt.figure(figsize=(11, 5.5), dpi=110)
    draw(figure.add_subplot(1, 2, 1, projection="3d"), mesh_corners, (0.45, 0.65, 0.95),
         f"boundary mesh of {MESH}: {len(boundary.ids)} vertices, {len(boundary.triangles)} triangles")
    draw(figure.add_subplot(1, 2, 2, projection="3d"), draw_corners, (0.95, 0.6, 0.3),
         f"draw data of {MESH}: {len(vertices)} vertices, {len(draw_corners)} strip triangles")
    figure.suptitle(f"{MODEL} (Query Manager at {address})")
    figure.tight_layout()
    figure.savefig(args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
