"""Fixtures of the Python tests: the in-process demo Query Manager, the
scripted and the fault peer (test programs of the build), and tclsh with the
host package, so that answers can be compared across the two faces.

The build tells the tests where things are through the environment:
QUINTORB_BUILD_DIR, QUINTORB_SCRIPTED_PEER, QUINTORB_FAULT_PEER, TCLSH."""

from __future__ import annotations

import contextlib
import os
import pathlib
import selectors
import subprocess
from typing import Iterator

import pytest

import hox_quintorb as hq

USER, PASSWORD = "demo", "py-demo-password"
MODEL = "DEM_examples/FluidizedBed_small"
WAIT = 30  # seconds: the bound of every wait on a peer or tclsh


# One per test file: the demo server tests start servers of their own.
@pytest.fixture(scope="module")
def demo() -> Iterator[hq.DemoServer]:
    with hq.demo_server(accounts={USER: PASSWORD}) as server:
        yield server


@pytest.fixture
def session(demo: hq.DemoServer) -> Iterator[hq.Session]:
    with hq.connect(demo.address, USER, PASSWORD) as s:
        yield s


@pytest.fixture
def model(session: hq.Session) -> Iterator[hq.Model]:
    with session.open_model(MODEL) as m:
        yield m


class Peer:
    """A test Query Manager program; commands go to its standard input."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen(
            list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        self.port = int(self._line())
        self.address = f"127.0.0.1:{self.port}"

    def _line(self) -> str:
        # The peers answer at once; a peer that hangs fails the test by timeout.
        line = self.process.stdout.readline()  # type: ignore[union-attr]
        if not line:
            raise RuntimeError(f"{self.process.args[0]} ended without answering")
        return line.strip()

    def command(self, text: str) -> None:
        self.process.stdin.write(text + "\n")  # type: ignore[union-attr]
        self.process.stdin.flush()  # type: ignore[union-attr]
        assert self._line() == "ok"

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.stdin.close()  # type: ignore[union-attr]
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(WAIT)


@pytest.fixture
def fault_peer() -> Iterator[Peer]:
    peer = Peer(os.environ["QUINTORB_FAULT_PEER"])
    yield peer
    peer.stop()


@pytest.fixture
def scripted_peer(tmp_path: pathlib.Path) -> Iterator[tuple[Peer, pathlib.Path]]:
    peer = Peer(os.environ["QUINTORB_SCRIPTED_PEER"], str(tmp_path))
    yield peer, tmp_path
    peer.stop()


def run_tcl(tmp_path: pathlib.Path, script: str, *args: str) -> dict[str, str]:
    """Runs a Tcl script with the host package from the build tree. The script
    reports with `report key value`; the reports come back as a dict."""
    prelude = (
        "package require hox_quintorb\n"
        "proc report {key value} {\n"
        "    puts \"$key [binary encode hex [encoding convertto utf-8 $value]]\"\n"
        "}\n"
    )
    path = tmp_path / "script.tcl"
    path.write_text(prelude + script)
    env = dict(os.environ, TCLLIBPATH=os.environ["QUINTORB_BUILD_DIR"])
    done = subprocess.run(
        [os.environ.get("TCLSH", "tclsh"), str(path), *args],
        env=env, capture_output=True, text=True, timeout=WAIT,
    )
    assert done.returncode == 0, done.stderr
    reports = {}
    for line in done.stdout.splitlines():
        key, _, value = line.partition(" ")
        reports[key] = bytes.fromhex(value).decode("utf-8")
    return reports


def start_quintorb_qm(store: pathlib.Path, work: pathlib.Path,
                      accounts: pathlib.Path) -> tuple[subprocess.Popen, str]:
    """The quintorb_qm program of the build serving `store` on a port it
    chooses, its log in `work`: the process and its address, once it
    listens (waiting at most WAIT seconds; killed if it does not)."""
    with open(work / "quintorb_qm.log", "w") as log:
        server = subprocess.Popen(
            [str(pathlib.Path(os.environ["QUINTORB_BUILD_DIR"]) / "quintorb_qm"), "--store",
             str(store), "--accounts", str(accounts), "--port", "0"],
            stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(server.stdout, selectors.EVENT_READ)
            if not selector.select(WAIT):
                raise TimeoutError(f"no line from quintorb_qm in {WAIT} s")
        line = server.stdout.readline().strip()
        host_port = line.removeprefix("Listening on ").split(" port ")
        assert line.startswith("Listening on ") and len(host_port) == 2, line
    except BaseException:
        stop_process(server)
        raise
    return server, f"{host_port[0]}:{host_port[1]}"


def stop_process(server: subprocess.Popen) -> None:
    """Kills the program if it still runs, and closes its output."""
    if server.poll() is None:
        server.kill()
        server.wait(WAIT)
    server.stdout.close()  # type: ignore[union-attr]


@contextlib.contextmanager
def quintorb_qm(store: pathlib.Path, work: pathlib.Path, user: str,
                password: str) -> Iterator[str]:
    """The quintorb_qm program serving `store`, `user` its administrator;
    yields its address, and stops it (checked to end with status 0) after
    the block."""
    accounts = work / "accounts.txt"
    accounts.write_text(f"@{user}:{password}\n")  # "@": may stop the server
    server, address = start_quintorb_qm(store, work, accounts)
    try:
        yield address
        # Not logged out: the stopped server keeps no session.
        last = hq.connect(address, user, password)
        assert last.stop_server() == "quintorb_qm Stopped"
        assert server.wait(WAIT) == 0, (work / "quintorb_qm.log").read_text()[-3000:]
    finally:
        stop_process(server)
