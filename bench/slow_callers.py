#!/usr/bin/python3
"""The slow-caller row of `make bench`: how long a normal small call
(GetStatusDB, a new connection per call) takes on quintorb_qm while 64
connections trickle a request one byte at a time and 64 more send nothing,
against the same call on the idle server, in alternating rounds.

    slow_callers.py BUILD_DIR [--quick]

Goal: within 2x of the idle server. The store is one tiny model; the
server's log goes to BUILD_DIR/bench/slow_callers.log.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent
sys.dont_write_bytecode = True
sys.path.insert(0, str(SOURCE / "tests" / "cluster"))
sys.path.insert(0, str(SOURCE / "tests" / "qm"))
from processes import QueryManager  # noqa: E402
import synthetic  # noqa: E402

GOAL = 2.0
TRICKLING = SILENT = 64
# The start of a Query whose document claims 100 MB: never complete.
REQUEST_START = (b"\x80\x01\x00\x01\x00\x00\x00\x05Query\x00\x00\x00\x01"
                 b"\x0a\x00\x01" + b"\x00" * 7 + b"\x01" + b"\x0b\x00\x02\x05\xf5\xe1\x00")


def median_call(hq, address: str, calls: int) -> float:
    """Median seconds of one GetStatusDB."""
    times = []
    with hq.connect(address, "bench", "pw") as session:
        for _ in range(calls):
            start = time.perf_counter()
            session.status()
            times.append(time.perf_counter() - start)
    return statistics.median(times)


class SlowCallers:
    """Connections that trickle a request byte by byte, and silent ones."""

    def __init__(self, port: int) -> None:
        self.trickling = [socket.create_connection(("127.0.0.1", port)) for _ in range(TRICKLING)]
        self.silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(SILENT)]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._trickle, daemon=True)
        self.thread.start()

    def _trickle(self) -> None:
        at = 0
        while not self.done.wait(0.05):
            byte = REQUEST_START[at:at + 1] or b"x"
            for connection in self.trickling:
                try:
                    connection.send(byte)
                except OSError:
                    pass
            at += 1

    def close(self) -> None:
        self.done.set()
        self.thread.join(5)
        for connection in self.trickling + self.silent:
            connection.close()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    build = options.build.resolve()
    sys.path.insert(0, str(build / "python"))
    import hox_quintorb as hq

    rounds, calls = (2, 20) if options.quick else (5, 100)
    with tempfile.TemporaryDirectory() as work_dir:
        work = pathlib.Path(work_dir)
        store = work / "store"
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        dump = synthetic.write_dump(str(work / "grains.dump"))
        subprocess.run([str(build / "quintorb_import"), "--store", str(store), "--name", "grains",
                        dump], check=True, capture_output=True, env=env, timeout=300)
        accounts = work / "accounts.txt"
        accounts.write_text("bench:pw\n")
        log = build / "bench" / "slow_callers.log"
        log.parent.mkdir(parents=True, exist_ok=True)
        server = QueryManager(build, store, accounts, log)
        try:
            idle, loaded = [], []
            for _ in range(rounds):
                idle.append(median_call(hq, server.address, calls))
                callers = SlowCallers(server.port)
                time.sleep(0.3)
                loaded.append(median_call(hq, server.address, calls))
                callers.close()
        finally:
            server.stop()
    idle_s, loaded_s = statistics.median(idle), statistics.median(loaded)
    ratio = loaded_s / idle_s
    print("| row | measured | figure | baseline | ratio | goal |")
    print("|---|---|---|---|---|---|")
    print(f"| Q1 | `GetStatusDB` with {TRICKLING} trickling and {SILENT} silent connections "
          f"vs idle server | {loaded_s * 1e6:.0f} µs | {idle_s * 1e6:.0f} µs | {ratio:.2f} | "
          f"≤ {GOAL:.0f}{'' if ratio <= GOAL else ' (not met in this run)'} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
