"""Threads: two threads on sessions of their own at the same time get the
answers a lone thread gets, and a call that waits for its Query Manager lets
the other threads of the process run meanwhile (the GIL is released).

A call that kept the GIL would stall the whole process, so a watchdog that
needs no GIL ends the process after WAIT seconds with every thread's stack."""

from __future__ import annotations

import faulthandler
import os
import pathlib
import socket
import threading
import time
from typing import Callable, Iterator

import numpy as np
import pytest

import hox_quintorb as hq
from conftest import MODEL, PASSWORD, USER, WAIT, Peer

ROUNDS = 40


@pytest.fixture(autouse=True)
def watchdog(capfd: pytest.CaptureFixture[str]) -> Iterator[None]:
    # The stacks go to the real standard error: pytest's capture of it would
    # be lost with the process.
    with capfd.disabled():
        stderr = os.fdopen(os.dup(2), "w")
    faulthandler.dump_traceback_later(WAIT, exit=True, file=stderr)
    yield
    faulthandler.cancel_dump_traceback_later()
    stderr.close()


class Worker(threading.Thread):
    """Runs `body` on a thread; join() re-raises what it raised."""

    def __init__(self, body: Callable[[], object]) -> None:
        super().__init__(daemon=True)
        self._body = body
        self.result: object = None
        self.error: BaseException | None = None

    def run(self) -> None:
        try:
            self.result = self._body()
        except BaseException as e:  # handed to the joining thread
            self.error = e

    def finish(self) -> object:
        self.join(WAIT)
        assert not self.is_alive(), "the thread did not finish in time"
        if self.error is not None:
            raise self.error
        return self.result


# Two kinds of work, each compared with what the same session answers alone.
def boundary_work(model: hq.Model) -> tuple:
    mesh = model.boundary("Body")
    return (mesh.ids, mesh.coords, mesh.triangles, model.steps("DEM"))


def vertex_work(model: hq.Model) -> tuple:
    ids, values = model.values_at_vertices("DEM", 0.0, "Velocity", [6, 7], components=3)
    draw = model.draw_data("Body", "DEM", 0.0)
    return (ids, values, draw.coords, np.array([m.name for m in model.session.models()]))


def test_two_threads_on_their_own_sessions(demo: hq.DemoServer) -> None:
    start = threading.Barrier(2, timeout=WAIT)

    def run(work: Callable[[hq.Model], tuple]) -> Callable[[], None]:
        def body() -> None:
            with hq.connect(demo.address, USER, PASSWORD) as session:
                with session.open_model(MODEL) as model:
                    expected = work(model)
                    start.wait()
                    for _ in range(ROUNDS):
                        for got, want in zip(work(model), expected):
                            np.testing.assert_array_equal(got, want)

        return body

    workers = [Worker(run(boundary_work)), Worker(run(vertex_work))]
    for w in workers:
        w.start()
    for w in workers:
        w.finish()


def wait_for(path: pathlib.Path, worker: Worker) -> None:
    """Waits (bounded) until the scripted peer has received the worker's query."""
    for _ in range(WAIT * 100):
        if path.exists():
            return
        assert worker.is_alive(), f"the call ended before its query arrived: {worker.error!r}"
        time.sleep(0.01)
    raise AssertionError(f"no {path.name} from the scripted peer")


def demo_calls_meanwhile(demo: hq.DemoServer) -> None:
    with hq.connect(demo.address, USER, PASSWORD) as session:
        assert session.status() == "Test_Server OK"
        with session.open_model(MODEL) as model:
            assert model.boundary("Body").ids.shape == (18,)


# Every query call, each waiting for an answer that the scripted peer reads
# from a FIFO: it arrives only once this thread has made calls of its own.
@pytest.mark.parametrize(
    "query, call",
    [
        ("GetListOfModels", lambda s, m: s.models()),
        ("OpenModel", lambda s, m: s.open_model("x")),
        ("CloseModel", lambda s, m: m.close()),
        ("GetListOfMeshes", lambda s, m: m.meshes()),
        ("GetListOfAnalyses", lambda s, m: m.analyses()),
        ("GetListOfTimeSteps", lambda s, m: m.steps("DEM")),
        ("GetListOfResults", lambda s, m: m.results("DEM")),
        ("GetMeshDrawData", lambda s, m: m.draw_data("Body")),
        ("GetResultFromVerticesID", lambda s, m: m.values_at_vertices("DEM", 0, "V", [1])),
        ("GetBoundingBox", lambda s, m: m.bounding_box()),
        ("GetDiscrete2Continuum", lambda s, m: m.discrete_to_continuum("DEM", "c1")),
        ("GetBoundaryOfAMesh", lambda s, m: m.boundary("Body")),
    ],
)
def test_a_waiting_query_lets_other_threads_run(
    demo: hq.DemoServer, scripted_peer: tuple[Peer, pathlib.Path], query: str,
    call: Callable[[hq.Session, hq.Model], object],
) -> None:
    peer, answers = scripted_peer
    os.mkfifo(answers / f"{query}.reply")
    (answers / f"{query}.code").write_text("4")
    session = hq.connect(peer.address, "user", "pw")

    waiting = Worker(lambda: call(session, hq.Model(session, "m")))
    waiting.start()
    wait_for(answers / f"{query}.query", waiting)
    demo_calls_meanwhile(demo)
    with open(answers / f"{query}.reply", "w") as reply:
        reply.write("answered at last")
    with pytest.raises(hq.InvalidQuery) as raised:
        waiting.finish()
    assert raised.value.detail == "answered at last"
    session.logout()


def test_a_waiting_login_lets_other_threads_run(demo: hq.DemoServer) -> None:
    # A listener that takes the login and never answers it.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(WAIT)
        address = f"127.0.0.1:{listener.getsockname()[1]}"
        waiting = Worker(lambda: hq.connect(address, "user", "pw"))
        waiting.start()
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(WAIT)
            assert connection.recv(1 << 16)  # the login request
            demo_calls_meanwhile(demo)
    with pytest.raises(hq.SystemNotAvailable):
        waiting.finish()
