"""A boundary mesh of a few hundred MiB from the fault peer: the right values
at its start, middle and end. Its header length puts the records at odd byte
offsets. QUINTORB_PY_LARGE_MESH_MIB sets another size."""

from __future__ import annotations

import os

import numpy as np

import hox_quintorb as hq
from conftest import Peer


def test_large_boundary_mesh(fault_peer: Peer) -> None:
    mib = int(os.environ.get("QUINTORB_PY_LARGE_MESH_MIB", "320"))
    # As many triangles as vertices: 60 bytes per pair.
    nv = nf = (mib << 20) // 60
    fault_peer.command(f"boundary {nv} {nf}")
    with hq.connect(fault_peer.address, "user", "pw") as session:
        mesh = hq.Model(session, "m").boundary("mesh")
    assert mesh.ids.shape == (nv,) and mesh.coords.shape == (nv, 3)
    assert mesh.triangles.shape == (nf, 3)
    assert (mesh.ids.dtype, mesh.coords.dtype, mesh.triangles.dtype) == (
        np.int64, np.float64, np.int64)
    # The peer's records: vertex i has ID i + 1 and coordinates (i, 2i, -i);
    # triangle j has the corners j % nv + 1, (j + 1) % nv + 1, (j + 2) % nv + 1.
    for i in (0, 1, nv // 2, nv - 1):
        assert mesh.ids[i] == i + 1
        np.testing.assert_array_equal(mesh.coords[i], [i, 2 * i, -i])
    for j in (0, nf // 2, nf - 1):
        np.testing.assert_array_equal(mesh.triangles[j], [(j + k) % nv + 1 for k in range(3)])
