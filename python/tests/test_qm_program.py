"""The quintorb_qm program as a service runs it: signals (SIGHUP reads the
accounts file again, SIGTERM stops it with status 0), administrators, and a
model whose first dump step was written before any particle was inserted."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys
import time
from typing import Iterator

import numpy as np
import pytest

import hox_quintorb as hq

from conftest import WAIT, start_quintorb_qm, stop_process

BUILD = pathlib.Path(os.environ["QUINTORB_BUILD_DIR"])
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "qm"))
import synthetic  # noqa: E402  (the importer tests' generators)


class Program:
    """quintorb_qm on a port it chooses, its log in a file."""

    def __init__(self, work: pathlib.Path, store: pathlib.Path, accounts: pathlib.Path) -> None:
        self.log = work / "quintorb_qm.log"
        self.process, self.address = start_quintorb_qm(store, work, accounts)

    def wait_for_log(self, text: str) -> None:
        deadline = time.monotonic() + WAIT
        while text not in self.log.read_text():
            assert time.monotonic() < deadline, f"no {text!r} in the log"
            time.sleep(0.05)

    def stop(self) -> None:
        stop_process(self.process)


@pytest.fixture
def program(tmp_path: pathlib.Path) -> Iterator[Program]:
    store = tmp_path / "store"
    empty = (0, np.empty(0, int), np.empty((0, 3)), np.empty(0))
    dump = synthetic.write_dump(str(tmp_path / "inserted.dump"), (empty, (500, *synthetic.particles(1))))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([str(BUILD / "quintorb_import"), "--store", str(store), "--name",
                           "inserted", "--analysis", "DEM", dump], capture_output=True,
                          text=True, timeout=WAIT * 4, env=env)
    assert done.returncode == 0, done.stderr
    accounts = tmp_path / "accounts.txt"
    accounts.write_text("@admin:pw\n")
    server = Program(tmp_path, store, accounts)
    yield server
    server.stop()


def test_signals_reload_accounts_and_stop(program: Program, tmp_path: pathlib.Path) -> None:
    with pytest.raises(hq.Error) as refused:
        hq.connect(program.address, "bob", "pw")
    assert refused.value.code == hq.Result.QAC_USER_NOT_ACCEPTED

    (tmp_path / "accounts.txt").write_text("@admin:pw\nbob:pw\n")
    program.process.send_signal(signal.SIGHUP)
    program.wait_for_log("read again: 2 accounts")
    with hq.connect(program.address, "bob", "pw") as bob:
        with pytest.raises(hq.Error) as stopped:
            bob.stop_server()
        assert stopped.value.code == hq.Result.QAC_USER_NOT_ACCEPTED
        assert "only an administrator" in str(stopped.value)
        assert bob.status() == "quintorb_qm OK"

        # A file that cannot be read keeps the accounts as they were.
        (tmp_path / "accounts.txt").unlink()
        program.process.send_signal(signal.SIGHUP)
        program.wait_for_log("not read again")
        hq.connect(program.address, "bob", "pw").logout()

    program.process.send_signal(signal.SIGTERM)
    assert program.process.wait(WAIT) == 0
    assert "Stopping on SIGTERM" in program.log.read_text()


def test_a_step_without_particles_has_no_box(program: Program) -> None:
    # Not logged out: the stopped server keeps no session.
    session = hq.connect(program.address, "admin", "pw")
    with session.open_model("inserted") as model:
        np.testing.assert_array_equal(model.steps("DEM"), [0, 500])
        assert len(model.draw_data("Particles", "DEM", 0).ids) == 0
        with pytest.raises(hq.Error) as caught:
            model.bounding_box(analysis="DEM", steps=[0])
        assert caught.value.code == hq.Result.QAC_NO_MESH_INFORMATION_FOUND
        box = model.bounding_box(analysis="DEM", steps=[0, 500], step_options="INTERVAL")
        assert np.all(box[0] <= box[1])
    assert session.stop_server() == "quintorb_qm Stopped"
    assert program.process.wait(WAIT) == 0
