#!/usr/bin/python3
"""The cluster rows of `make bench`: quintorb_qm processes behind HAProxy
(examples/cluster/haproxy.cfg), their sessions in Redis, against one process
called directly, all in the same run.

    cluster.py BUILD_DIR [--seconds S] [--rounds N] [--quick]

- Calls per second of 8 client processes (processes, so that the clients'
  side is not the limit) making small calls (GetStatusDB) or value lookups of
  10^5 random vertex IDs (GetResultFromVerticesID on a 1 M-vertex surface),
  through HAProxy to 1, 2 and 3 processes, against one process without
  HAProxy. Each process is bound to one core (the third shares the first's),
  standing in for a machine of its own. The configurations take turns, round
  after round; each row is the median of its rounds.
- What HAProxy costs per call, and what the Redis session lookup costs per
  call: one client's small calls through HAProxy against the same process
  directly, and one process with --sessions redis against one with its
  sessions in memory, in alternating rounds.

The model is written and imported once into BUILD_DIR/bench/cluster-cache
(again when the importer changes); the processes' logs go to
BUILD_DIR/bench/cluster/.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(SOURCE / "tests" / "cluster"))
import store_models  # noqa: E402  (the surface writer and the timed importer)
from processes import Balancer, QueryManager, Redis, missing_programs  # noqa: E402

CLIENTS = 8
IDS_PER_LOOKUP = 100_000
USER, PASSWORD = "bench", "bench-password"
ANALYSIS, RESULT = "Time analysis", "Temperature"
SCALING_GOAL = 1.6  # two processes against one, on this 2-core machine
REDIS_GOAL = 1.10  # a small call with the Redis lookup against without


# ---- A client process: runs timed loops on request ----------------------------

def client(build: pathlib.Path, vertices: int, seed: int) -> int:
    """Reads `ADDRESS KIND START END` lines; logs in (once per address), waits
    for START (time.monotonic, shared by the processes of one machine), makes
    calls until END and prints how many it made."""
    sys.path.insert(0, str(build / "python"))
    import numpy as np

    import hox_quintorb as hq

    rng = np.random.default_rng(seed)
    id_sets = [rng.integers(1, vertices + 1, IDS_PER_LOOKUP) for _ in range(4)]
    sessions: dict[str, tuple] = {}
    for line in sys.stdin:
        address, kind, start, end = line.split()
        if address not in sessions:
            session = hq.connect(address, USER, PASSWORD)
            model = session.open_model("surface")
            sessions[address] = (session, model, model.steps(ANALYSIS)[0])
        session, model, step = sessions[address]
        start_at, end_at = float(start), float(end)
        while time.monotonic() < start_at:
            time.sleep(0.001)
        count = 0
        while time.monotonic() < end_at:
            if kind == "small":
                session.status()
            else:
                model.values_at_vertices(ANALYSIS, step, RESULT, id_sets[count % len(id_sets)])
            count += 1
        print(count, flush=True)
    for session, model, _ in sessions.values():
        model.close()
        session.logout()
    return 0


class Clients:
    def __init__(self, build: pathlib.Path, vertices: int, log: pathlib.Path) -> None:
        with open(log, "w") as f:
            self.processes = [
                subprocess.Popen([sys.executable, __file__, str(build), "--client",
                                  str(vertices), str(seed)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=f,
                                 text=True)
                for seed in range(CLIENTS)]

    def rate(self, address: str, kind: str, seconds: float) -> float:
        """Calls per second of all clients together over `seconds`."""
        # Their first run on an address logs in first: a start time after that.
        start = time.monotonic() + 2.0
        for p in self.processes:
            p.stdin.write(f"{address} {kind} {start} {start + seconds}\n")
            p.stdin.flush()
        total = 0
        for p in self.processes:
            line = p.stdout.readline()
            if not line:
                raise SystemExit(f"cluster: a client ended early ({p.wait(30)})")
            total += int(line)
        return total / seconds

    def stop(self) -> None:
        for p in self.processes:
            p.stdin.close()
        for p in self.processes:
            p.wait(60)


# ---- The model, the processes, the rows -------------------------------------

def surface_store(cache: pathlib.Path, m: int) -> pathlib.Path:
    """A store with the triangulated m x m surface ((m+1)^2 vertices), made
    when missing or made by another version of the importer."""
    version = hashlib.sha1(pathlib.Path(store_models.IMPORTER).read_bytes()).hexdigest()[:12]
    store = cache / f"store-{version}-m{m}"
    if not (store / "surface.h5").exists():
        for old in cache.glob("store-*"):
            shutil.rmtree(old)
        (cache / "inputs").mkdir(parents=True, exist_ok=True)
        source = store_models.made(str(cache / "inputs" / f"surface_0-m{m}.vtu"),
                                   lambda p: store_models.write_surface(p, m))
        print(f"cluster: importing the {(m + 1) ** 2}-vertex surface", file=sys.stderr)
        store_models.run_import(str(store), "surface", [source])
    return store


def latencies(build: pathlib.Path, pairs: dict[str, tuple[str, str]], calls: int,
              rounds: int) -> dict[str, tuple[float, float]]:
    """For each named pair of addresses, the median µs per small call of one
    client at each, the two taking turns."""
    sys.path.insert(0, str(build / "python"))
    import hox_quintorb as hq

    sessions = {a: hq.connect(a, USER, PASSWORD) for pair in pairs.values() for a in pair}
    times: dict[str, list[float]] = {a: [] for a in sessions}
    for _ in range(rounds):
        for address, session in sessions.items():
            start = time.perf_counter()
            for _ in range(calls):
                session.status()
            times[address].append((time.perf_counter() - start) / calls * 1e6)
    for session in sessions.values():
        session.logout()
    return {name: (statistics.median(times[a]), statistics.median(times[b]))
            for name, (a, b) in pairs.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--seconds", type=float, default=3.0, help="of each timed run")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a small model, short runs")
    parser.add_argument("--client", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = args.build.resolve()
    if args.client:
        return client(build, *args.client)
    if args.quick:
        args.seconds, args.rounds = 0.5, 1
    if args.seconds <= 0 or args.rounds < 1:
        parser.error("--seconds and --rounds must be positive")
    if missing_programs():
        print(f"cluster: {' and '.join(missing_programs())} not installed "
              "(scripts/setup.sh installs them); no cluster rows", file=sys.stderr)
        return 1

    m = 40 if args.quick else 999
    vertices = (m + 1) ** 2
    store = surface_store(build / "bench" / "cluster-cache", m)
    work = build / "bench" / "cluster"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    accounts = work / "accounts.txt"
    accounts.write_text(f"{USER}:{PASSWORD}\n")
    print(f"cluster: logs in {work}", flush=True)
    # The library logs every call to standard error.
    progress = os.fdopen(os.dup(2), "w", buffering=1)
    with open(work / "library.log", "w") as f:
        os.dup2(f.fileno(), 2)

    started: list = []
    clients = None
    try:
        redis = Redis(work)
        started.append(redis)
        shared = []
        for i in (1, 2, 3):
            shared.append(QueryManager(build, store, accounts, work / f"qm{i}.log",
                                       sessions=redis.url))
            started.append(shared[-1])
        # One process with its threads uses every core of this machine
        # already; each process on a core of its own stands in for a machine
        # of its own, which is what adding processes is for.
        cores = sorted(os.sched_getaffinity(0))
        for i, q in enumerate(shared):
            os.sched_setaffinity(q.pid, {cores[i % len(cores)]})
        own = QueryManager(build, store, accounts, work / "qm-own-sessions.log")
        started.append(own)
        balancers = []
        for n in (1, 2, 3):
            balancers.append(Balancer(work, [q.port for q in shared[:n]]))
            started.append(balancers[-1])

        configurations = [("1 process, direct", shared[0].address)] + [
            (f"{n} behind HAProxy", b.address) for n, b in zip((1, 2, 3), balancers)]
        clients = Clients(build, vertices, work / "clients.log")
        rates: dict[tuple[str, str], list[float]] = {}
        for r in range(args.rounds):
            print(f"cluster: round {r + 1} of {args.rounds}", file=progress)
            for kind in ("small", "lookup"):
                for name, address in configurations:
                    rates.setdefault((kind, name), []).append(
                        clients.rate(address, kind, args.seconds))
        clients.stop()
        clients = None

        pairs = {"haproxy": (balancers[0].address, shared[0].address),
                 "redis": (shared[0].address, own.address)}
        per_call = latencies(build, pairs, 200 if args.quick else 2000, max(3, args.rounds * 2))
    finally:
        if clients:
            for p in clients.processes:
                p.kill()
                p.wait(30)
        for p in reversed(started):
            p.stop()

    size = f"{vertices / 1e6:.1f} M" if vertices >= 100_000 else f"{vertices}"
    rows = []
    for row, kind, what in (("C1", "small", "small calls (GetStatusDB)"),
                            ("C2", "lookup", f"lookups of 10^5 random IDs ({size} vertices)")):
        direct = statistics.median(rates[(kind, configurations[0][0])])
        for n, (name, _) in zip((1, 2, 3), configurations[1:]):
            rate = statistics.median(rates[(kind, name)])
            goal = "–"
            if n == 2:
                goal = f"≥ {SCALING_GOAL}" + ("" if rate / direct >= SCALING_GOAL
                                             else " (not met in this run)")
            rows.append((row, f"{what}, {CLIENTS} clients: {n} process{'es' if n > 1 else ''} "
                         "behind HAProxy vs 1 direct", f"{rate:.0f} calls/s",
                         f"{direct:.0f} calls/s", f"{rate / direct:.2f}", goal))
    through, direct = per_call["haproxy"]
    rows.append(("C3", f"HAProxy per small call, 1 client (+{through - direct:.0f} µs)",
                 f"{through:.0f} µs", f"{direct:.0f} µs", f"{through / direct:.2f}", "–"))
    shared_lookup, own_lookup = per_call["redis"]
    ratio = shared_lookup / own_lookup
    rows.append(("C4", f"Redis session lookup per small call, 1 client "
                 f"(+{shared_lookup - own_lookup:.0f} µs): --sessions redis vs in-process",
                 f"{shared_lookup:.0f} µs", f"{own_lookup:.0f} µs", f"{ratio:.2f}",
                 f"≤ {REDIS_GOAL:.2f}" + ("" if ratio <= REDIS_GOAL else " (not met in this run)")))

    print(f"\nCluster: quintorb_qm behind HAProxy, sessions in Redis, each process on one "
          f"core; medians of {args.rounds} round(s) of {args.seconds:g} s\n")
    print("| row | measured | figure | baseline | ratio | goal |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
