"""Several quintorb_qm processes behind HAProxy, their sessions in Redis
(examples/cluster/haproxy.cfg): calls spread over the processes and answered
as one process answers them, a backend killed mid-run and restarted, a logout
or close on one process seen by the others, and Redis stopped and started
again. Every process runs on a 127.0.0.1 port chosen at run time.

The build tells where things are: QUINTORB_BUILD_DIR (quintorb_qm,
quintorb_import) and PYTHONPATH (the hox_quintorb package of the build)."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import threading
import time
from typing import Iterator

import numpy as np
import pytest

from processes import (WAIT, Balancer, QueryManager, Redis, missing_programs, plain_env,
                       thrift_call, wait_for)

# Every call of the library bounded too (read at each login).
os.environ["QAC_IO_TIMEOUT"] = str(WAIT)
os.environ["QAC_CONNECT_TIMEOUT"] = str(WAIT)

import hox_quintorb as hq  # noqa: E402

BUILD = pathlib.Path(os.environ["QUINTORB_BUILD_DIR"])
FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
USER, PASSWORD = "reader", "cluster-password"
DEM, CAVITY_ANALYSIS = "DEM", "Time analysis"

pytestmark = pytest.mark.skipif(
    bool(missing_programs()),
    reason=f"{' and '.join(missing_programs())} not installed (scripts/setup.sh installs them)")


class Cluster:
    def __init__(self, work: pathlib.Path, store: pathlib.Path, accounts: pathlib.Path) -> None:
        self.work, self.store, self.accounts = work, store, accounts
        self.backends: list[QueryManager] = []
        self.starts = 0
        self.redis = Redis(work)
        try:
            for i in range(3):
                self.backends.append(self.start_backend(i))
            self.balancer = Balancer(work, [b.port for b in self.backends])
        except BaseException:
            for p in [*self.backends, self.redis]:
                p.stop()
            raise

    def start_backend(self, i: int, port: int = 0) -> QueryManager:
        # A log of its own for every start: a restarted process's calls are
        # counted from its start.
        self.starts += 1
        return QueryManager(BUILD, self.store, self.accounts,
                            self.work / f"qm{i}-start{self.starts}.log",
                            sessions=self.redis.url, port=port)

    def stop(self) -> None:
        for p in [self.balancer, *self.backends, self.redis]:
            p.stop()


def import_into(store: pathlib.Path, *args: object) -> None:
    done = subprocess.run([str(BUILD / "quintorb_import"), "--store", str(store),
                           *map(str, args)], capture_output=True, text=True, timeout=WAIT * 4,
                          env=plain_env())
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="module")
def store(tmp_path_factory: pytest.TempPathFactory) -> tuple[pathlib.Path, pathlib.Path]:
    work = tmp_path_factory.mktemp("cluster")
    store = work / "store"
    dumps = sorted((FIXTURES / "liggghts").glob("settle_*.dump"), key=lambda p: int(p.stem[7:]))
    cavity = sorted((FIXTURES / "cavity").glob("cavity_*/internal.vtu"),
                    key=lambda p: int(p.parent.name[7:]))
    import_into(store, "--name", "settling", "--analysis", DEM, *dumps)
    import_into(store, "--name", "cavity", *cavity)
    accounts = work / "accounts.txt"
    accounts.write_text(f"{USER}:{PASSWORD}\n")
    return store, accounts


@pytest.fixture(scope="module")
def cluster(store: tuple[pathlib.Path, pathlib.Path],
            tmp_path_factory: pytest.TempPathFactory) -> Iterator[Cluster]:
    c = Cluster(tmp_path_factory.mktemp("processes"), *store)
    try:
        yield c
    finally:
        c.stop()


@pytest.fixture(scope="module")
def reference(store: tuple[pathlib.Path, pathlib.Path],
              tmp_path_factory: pytest.TempPathFactory) -> Iterator[QueryManager]:
    """One quintorb_qm with its sessions in its own memory, as before."""
    qm = QueryManager(BUILD, *store, tmp_path_factory.mktemp("reference") / "qm.log")
    try:
        yield qm
    finally:
        qm.stop()


def plain(value: object) -> object:
    """An answer in a form that == compares whole."""
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, (tuple, list)):
        return tuple(plain(v) for v in value)
    return value


def calls(session: hq.Session) -> list[object]:
    """The answers to one call of every kind (twenty calls), model IDs left
    out as they differ from one opening to the next."""
    answers: list[object] = [session.models().raw]
    with session.open_model("settling") as model:
        steps = model.steps(DEM)
        drawn = model.draw_data("Particles", DEM, steps[-1])
        picked = drawn.ids[::37]
        answers += [
            model.analyses().raw, steps, model.meshes(DEM, steps[0]).raw,
            model.results(DEM, steps[-1]).raw, drawn.ids, drawn.coords, drawn.radii,
            model.values_at_vertices(DEM, steps[-1], "v", picked, components=3),
            model.bounding_box(),
            model.bounding_box(picked, DEM, steps[:2]),
        ]
    with session.open_model("cavity") as model:
        step = model.steps(CAVITY_ANALYSIS)[-1]
        meshes = model.meshes(CAVITY_ANALYSIS, step)
        boundary = model.boundary(meshes[0].name, CAVITY_ANALYSIS, step)
        answers += [
            meshes.raw, model.results(CAVITY_ANALYSIS, step).raw,
            boundary.ids, boundary.coords, boundary.triangles,
            model.values_at_vertices(CAVITY_ANALYSIS, step, "p", boundary.ids[::5]),
        ]
    answers.append(session.status())
    return [plain(a) for a in answers]


def test_calls_are_spread_over_the_processes_and_answered_as_by_one(
        cluster: Cluster, reference: QueryManager) -> None:
    with hq.connect(reference.address, USER, PASSWORD) as session:
        expected = calls(session)
    before = [b.calls() for b in cluster.backends]
    with hq.connect(cluster.balancer.address, USER, PASSWORD) as session:
        for _ in range(15):
            assert calls(session) == expected
    answered = [b.calls() - n for b, n in zip(cluster.backends, before)]
    assert all(answered), answered


def test_a_backend_killed_mid_run_costs_at_most_the_call_in_flight(cluster: Cluster) -> None:
    victim = 1
    killed = threading.Event()
    failures: list[hq.Error] = []
    after_kill = 0
    with hq.connect(cluster.balancer.address, USER, PASSWORD) as session, \
            session.open_model("settling") as model:
        steps = model.steps(DEM)

        def kill_soon() -> None:
            time.sleep(0.3)
            cluster.backends[victim].kill()
            killed.set()

        killer = threading.Thread(target=kill_soon)
        killer.start()
        try:
            # Calls until 100 rounds have been made after the kill (bounded
            # by WAIT).
            deadline = time.monotonic() + WAIT
            while after_kill < 100 and time.monotonic() < deadline:
                done_before = killed.is_set()
                try:
                    model.draw_data("Particles", DEM, steps[after_kill % len(steps)])
                    session.status()
                except hq.Error as e:
                    failures.append(e)
                    assert not done_before, f"a call made after the kill failed: {e}"
                if done_before:
                    after_kill += 1
        finally:
            killer.join(WAIT)
        assert after_kill == 100
        assert len(failures) <= 1, failures
        assert all(e.code == hq.Result.QAC_SYSTEM_NOT_AVAILABLE for e in failures), failures

        # Restarted on its port, it gets calls again once HAProxy sees it up.
        port = cluster.backends[victim].port
        cluster.backends[victim] = restarted = cluster.start_backend(victim, port=port)
        assert restarted.port == port
        wait_for("the restarted backend's first call",
                 lambda: session.status() is not None and restarted.calls() > 0)


def query(port: int, session_id: int, name: str, **members: str) -> tuple[int, str]:
    reply = thrift_call(port, "Query", session_id, json.dumps({"name": name, **members}))
    return reply[1], reply.get(2, b"").decode()  # type: ignore[union-attr, return-value]


def test_a_logout_or_close_on_one_process_is_seen_by_every_process(cluster: Cluster) -> None:
    ports = [b.port for b in cluster.backends]
    login = thrift_call(ports[0], "UserLogin", f"127.0.0.1:{ports[0]}", USER, PASSWORD)
    assert login[1] == 0, login
    session_id = login[2]
    opened = []
    for port in ports[1:]:
        code, model_id = query(port, session_id, "OpenModel", uniqueName="settling",
                               requestedAccess="read")
        assert code == 0, model_id
        opened.append(model_id)
    for port in ports:
        for model_id in opened:
            assert query(port, session_id, "GetListOfAnalyses", modelID=model_id) == (0, DEM + "\n")

    closed, kept = opened
    assert query(ports[0], session_id, "CloseModel", modelID=closed)[0] == 0
    for port in ports:
        code, text = query(port, session_id, "GetListOfAnalyses", modelID=closed)
        assert code == hq.Result.QAC_MODEL_ID_NOT_FOUND, (port, code, text)
        assert query(port, session_id, "GetListOfAnalyses", modelID=kept) == (0, DEM + "\n")

    assert thrift_call(ports[2], "UserLogout", session_id)[1] == 0
    for port in ports:
        assert thrift_call(port, "GetStatusDB", session_id)[1] == hq.Result.QAC_INVALID_SESSION_ID
        code, text = query(port, session_id, "GetListOfAnalyses", modelID=kept)
        assert code == hq.Result.QAC_INVALID_SESSION_ID, (port, code, text)


def answers_while_redis_is_back(session: hq.Session) -> bool:
    try:
        session.status()
    except hq.SystemNotAvailable:
        return False
    except hq.InvalidSession:
        pass
    return True


def test_without_redis_calls_fail_until_it_is_back(cluster: Cluster) -> None:
    sessions = [hq.connect(b.address, USER, PASSWORD) for b in cluster.backends]
    models = [s.open_model("cavity") for s in sessions]
    logs = [len(b.log_text()) for b in cluster.backends]
    port = cluster.redis.port
    cluster.redis.stop()

    for _ in range(3):
        for session, model in zip(sessions, models):
            with pytest.raises(hq.SystemNotAvailable):
                session.status()
            with pytest.raises(hq.SystemNotAvailable) as refused:
                model.analyses()
            assert refused.value.detail.startswith("session store unreachable"), refused.value
        with pytest.raises(hq.SystemNotAvailable):
            hq.connect(cluster.balancer.address, USER, PASSWORD)
    for backend, start in zip(cluster.backends, logs):
        outage = backend.log_text()[start:]
        assert outage.count("Session store unreachable") == 1, outage[-3000:]

    # Started again, empty: the sessions are gone, a new login works.
    cluster.redis = Redis(cluster.work, port=port)
    for session in sessions:
        wait_for("a call with Redis back", lambda: answers_while_redis_is_back(session))
        with pytest.raises(hq.InvalidSession):
            session.status()
    for backend, start in zip(cluster.backends, logs):
        assert backend.log_text()[start:].count("Session store reachable again") == 1
    with hq.connect(cluster.balancer.address, USER, PASSWORD) as session:
        for _ in cluster.backends:
            with session.open_model("cavity") as model:
                assert list(model.analyses()) == [CAVITY_ANALYSIS]
