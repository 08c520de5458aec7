"""Stopping and watching calls from Python: Session.cancel() from another
thread at every stage of a large reply, Ctrl-C, progress callables, and what
Python users expect around them (log records, version, the command line,
reprs)."""

from __future__ import annotations

import importlib.metadata
import io
import logging
import os
import signal
import subprocess
import sys
import threading
from typing import Any, Callable

import numpy as np
import pytest

import hox_quintorb as hq
from conftest import PASSWORD, USER, Peer

WAIT = 30
VERTICES, TRIANGLES = 2621440, 2995932  # 160 MiB: reports at the 64 MiB marks


def stage_reached(when: Callable[[int, int], bool], reached: threading.Event,
                  cancelled: threading.Event) -> Callable[[int, int], None]:
    """A progress callable that, once `when` holds, tells the other thread
    and goes on only after it has cancelled."""
    def progress(received: int, expected: int) -> None:
        if not reached.is_set() and when(received, expected):
            reached.set()
            assert cancelled.wait(WAIT)
    return progress


CASES = [
    ("before the call", None, "", True),
    ("waiting for the first byte", lambda r, e: e == 0, "silent", True),
    ("half-way through the reply", lambda r, e: e > 0 and 2 * r >= e, "", True),
    ("after the last byte", lambda r, e: e > 0 and r == e, "", False),
]


@pytest.mark.parametrize("name,when,fault,fails", CASES, ids=[c[0] for c in CASES])
def test_cancel_from_another_thread(fault_peer: Peer, name: str, when: Any, fault: str,
                                    fails: bool) -> None:
    fault_peer.command(f"boundary {VERTICES} {TRIANGLES}")
    with hq.connect(fault_peer.address, "user", "pw") as session:
        model = hq.Model(session, "m")
        reached, cancelled = threading.Event(), threading.Event()

        def cancel() -> None:
            if when is not None:
                assert reached.wait(WAIT)
            session.cancel()
            cancelled.set()

        other = threading.Thread(target=cancel)
        other.start()
        if when is None:
            other.join(WAIT)
        if fault:
            fault_peer.command(fault)
        progress = stage_reached(when, reached, cancelled) if when else None
        if fails:
            with pytest.raises(hq.Cancelled) as caught:
                model.boundary("Body", progress=progress)
            assert caught.value.code == hq.Result.QAC_CALL_CANCELLED
        else:
            assert len(model.boundary("Body", progress=progress).ids) == VERTICES
        other.join(WAIT)
        assert len(model.boundary("Body").ids) == VERTICES


def test_ctrl_c_ends_a_call_and_the_session_goes_on(fault_peer: Peer) -> None:
    with hq.connect(fault_peer.address, "user", "pw") as session:
        fault_peer.command("silent")
        sent = []

        def interrupt(received: int, expected: int) -> None:
            if not sent:
                sent.append(True)
                os.kill(os.getpid(), signal.SIGINT)

        with pytest.raises(KeyboardInterrupt):
            hq.Model(session, "m").draw_data("Body", progress=interrupt)
        assert session.status() == "OK"


def test_progress_rises_to_the_reply_size_and_drives_tqdm(fault_peer: Peer) -> None:
    fault_peer.command(f"boundary {VERTICES} {TRIANGLES}")
    reports: list[tuple[int, int]] = []
    with hq.connect(fault_peer.address, "user", "pw") as session:
        hq.Model(session, "m").boundary("Body", progress=lambda r, e: reports.append((r, e)))
        received = [r for r, _ in reports]
        assert received == sorted(received) and len(reports) >= 3
        assert reports[-1][0] == reports[-1][1] > 64 << 20

        tqdm = pytest.importorskip("tqdm")
        # A bar of its own: off a terminal, tqdm's default would count nothing.
        out = io.StringIO()
        with tqdm.tqdm(unit="B", unit_scale=True, file=out) as bar:
            def advance(r: int, e: int) -> None:
                bar.total = e or None
                bar.update(r - bar.n)
            hq.Model(session, "m").boundary("Body", progress=advance)
            assert bar.n == bar.total == reports[-1][0]
        assert "100%" in out.getvalue()
        with pytest.raises(TypeError):
            hq.Model(session, "m").boundary("Body", progress=3)  # type: ignore[arg-type]


def test_log_lines_are_records(session: hq.Session, caplog: pytest.LogCaptureFixture) -> None:
    with caplog.at_level(logging.INFO, logger="hox_quintorb"):
        session.status()
    lines = [r.getMessage() for r in caplog.records if r.name == "hox_quintorb"]
    assert any("GetStatusDB" in line for line in lines)
    assert all("\n" not in line and line.startswith("[Quintorb]") for line in lines)


def test_version_command_line_and_reprs(demo: hq.DemoServer, session: hq.Session) -> None:
    assert hq.__version__.count(".") == 2
    assert importlib.metadata.version("hox_quintorb") == hq.__version__
    env = dict(os.environ, HOX_QUINTORB_PASSWORD=PASSWORD)
    done = subprocess.run([sys.executable, "-m", "hox_quintorb", "--user", USER, demo.address],
                          env=env, capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"status: {session.status()}\nmodels: ")
    assert repr(demo) == f"<hox_quintorb.DemoServer {demo.address} (serving)>"
    mesh = hq.BoundaryMesh(*(np.zeros((n, 3)) for n in (2, 2, 1)))
    assert repr(mesh) == "<hox_quintorb.BoundaryMesh 2 vertices, 1 triangles>"
    assert repr(hq.DrawData({"version": 100}, {})) == (
        "<hox_quintorb.DrawData version 100, 0 spheres; no blocks>")
    listing = hq._listings.parse_results('NumberOfResults: 1\nName: r\nUnits: ""\nComponentNames: ""\n')
    assert (listing[0].units, listing[0].component_names) == ("", "")
    assert repr(listing).startswith("Listing([ResultInfo(") and repr(listing).endswith("declared=1)")
