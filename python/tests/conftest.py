"""Fixtures of the Python tests: the in-process demo Query Manager, the
scripted and the fault peer (test programs of the build), and tclsh with the
host package, so that answers can be compared across the two faces.

The build tells the tests where things are through the environment:
QUINTORB_BUILD_DIR, QUINTORB_SCRIPTED_PEER, QUINTORB_FAULT_PEER, TCLSH."""

from __future__ import annotations

import os
import pathlib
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
