"""Coarse-graining jobs shared by two quintorb_qm processes that serve one
store with their sessions in one Redis: a job asked of one process is worked
on by both, and when the process that was asked is killed mid-job the other
finishes it, with fields equal to those of a job no process was killed in.
Every process runs on a 127.0.0.1 port chosen at run time.

The build tells where things are: QUINTORB_BUILD_DIR (quintorb_qm,
quintorb_import) and PYTHONPATH (the hox_quintorb package of the build)."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
from typing import Iterator

import numpy as np
import pytest

from processes import WAIT, QueryManager, Redis, plain_env, wait_for

os.environ["QAC_IO_TIMEOUT"] = str(WAIT)
os.environ["QAC_CONNECT_TIMEOUT"] = str(WAIT)

import hox_quintorb as hq  # noqa: E402

BUILD = pathlib.Path(os.environ["QUINTORB_BUILD_DIR"])
USER, PASSWORD = "grains", "shared-jobs-password"
STEPS = 16
PARTICLES = 40000
# Two diameters, cut off at three widths: each step takes a good part of a
# second, so that both processes find steps to take.
REQUEST = dict(steps=None, step_options="All", method="Gaussian", width=0.04, cutoff_factor=3.0)

pytestmark = pytest.mark.skipif(
    __import__("shutil").which("redis-server") is None,
    reason="redis-server not installed (scripts/setup.sh installs it)")


def write_dump(path: pathlib.Path) -> pathlib.Path:
    rng = np.random.default_rng(7)
    with open(path, "w") as f:
        for step in range(STEPS):
            xyz = rng.uniform(0.0, 1.0, (PARTICLES, 3))
            f.write(f"ITEM: TIMESTEP\n{100 * step}\nITEM: NUMBER OF ATOMS\n{PARTICLES}\n"
                    "ITEM: BOX BOUNDS ff ff ff\n0 1\n0 1\n0 1\nITEM: ATOMS id type x y z radius\n")
            table = np.column_stack([np.arange(1, PARTICLES + 1), np.ones(PARTICLES), xyz,
                                     np.full(PARTICLES, 0.01)])
            np.savetxt(f, table, fmt=["%d", "%d", "%.9g", "%.9g", "%.9g", "%.9g"])
    return path


class Pair:
    """Redis and two quintorb_qm on one store."""

    def __init__(self, work: pathlib.Path) -> None:
        store = work / "store"
        dump = write_dump(work / "grains.dump")
        # The same particles under two names: one job runs undisturbed, the
        # other loses a process.
        for name in ("calm", "killed"):
            done = subprocess.run(
                [str(BUILD / "quintorb_import"), "--store", str(store), "--name", name,
                 "--analysis", "DEM", "--particle-density", "2500", "--grid", "48,48,48",
                 "--grid-box=0,0,0,1,1,1", str(dump)],
                capture_output=True, text=True, timeout=WAIT * 4, env=plain_env())
            assert done.returncode == 0, done.stderr
        accounts = work / "accounts.txt"
        accounts.write_text(f"{USER}:{PASSWORD}\n")
        self.redis = Redis(work)
        self.qm: list[QueryManager] = []
        try:
            for i in range(2):
                self.qm.append(QueryManager(BUILD, store, accounts, work / f"qm{i}.log",
                                            sessions=self.redis.url))
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        for p in [*self.qm, self.redis]:
            p.stop()


@pytest.fixture(scope="module")
def pair(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Pair]:
    p = Pair(tmp_path_factory.mktemp("shared-jobs"))
    try:
        yield p
    finally:
        p.stop()


def written(qm: QueryManager, model_name: str, analysis: str) -> list[int]:
    """The steps (from 1) that the process's log says it wrote."""
    pattern = rf"Coarse-graining {re.escape(analysis)} of model '{model_name}': step (\d+) of \d+ written"
    return [int(k) for k in re.findall(pattern, qm.log_text())]


def finished(address: str, model_name: str, analysis: str) -> int:
    with hq.connect(address, USER, PASSWORD) as session, \
            session.open_model(model_name) as model:
        return len(model.steps(analysis))


def fields(address: str, model_name: str, analysis: str) -> list[np.ndarray]:
    with hq.connect(address, USER, PASSWORD) as session, \
            session.open_model(model_name) as model:
        out = []
        for step in model.steps(analysis):
            for name in ("VolumeFraction", "Density"):
                out.append(model.values_at_vertices(analysis, step, name, GRID_IDS))
        return out


# Every 97th vertex of the grid, whose IDs follow the particles'.
GRID_IDS = np.arange(PARTICLES + 1, PARTICLES + 49 ** 3 + 1, 97, dtype=np.int64)


def ask(address: str, model_name: str) -> hq.Outcome:
    with hq.connect(address, USER, PASSWORD) as session, \
            session.open_model(model_name) as model:
        outcome = model.discrete_to_continuum("DEM", "Grid", **REQUEST)
    assert outcome.analysis and outcome.steps == STEPS, outcome
    return outcome


def test_both_processes_compute_the_steps_of_one_job(pair: Pair) -> None:
    first, second = pair.qm
    outcome = ask(first.address, "calm")
    wait_for("the job", lambda: finished(second.address, "calm", outcome.analysis) == STEPS,
             timeout=8 * WAIT)
    by_first = written(first, "calm", outcome.analysis)
    by_second = written(second, "calm", outcome.analysis)
    assert by_first and by_second, (by_first, by_second)
    assert sorted(by_first + by_second) == list(range(1, STEPS + 1)), "each step written once"


def test_a_job_whose_process_dies_is_finished_by_the_other(pair: Pair) -> None:
    first, second = pair.qm
    outcome = ask(first.address, "killed")
    wait_for("a first step", lambda: written(first, "killed", outcome.analysis), timeout=4 * WAIT)
    first.kill()
    wait_for("the job", lambda: finished(second.address, "killed", outcome.analysis) == STEPS,
             timeout=8 * WAIT)
    assert written(second, "killed", outcome.analysis)
    calm = fields(second.address, "calm", ask(second.address, "calm").analysis)
    killed = fields(second.address, "killed", outcome.analysis)
    assert len(killed) == len(calm) == 2 * STEPS
    for a, b in zip(calm, killed):  # (IDs, values) of each step and field
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)
