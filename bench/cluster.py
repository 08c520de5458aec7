#!/usr/bin/python3
"""The cluster rows of `make bench`: quintorb_qm processes behind HAProxy
(examples/cluster/haproxy.cfg), their sessions in Redis, against one process
called directly, all in the same run.

    cluster.py BUILD_DIR [--seconds S] [--rounds N] [--quick] [--unbound]

- Calls per second of 8 client processes (processes, so that the clients'
  side is not the limit) making small calls (GetStatusDB) or value lookups of
  10^5 random vertex IDs (GetResultFromVerticesID on a 1 M-vertex surface),
  through HAProxy to 1, 2 and 3 processes, against one process without
  HAProxy. Each process is bound to one core (the third shares the first's),
  standing in for a machine of its own (--unbound: not bound). The configurations take turns, round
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
# The modules borrowed below leave no bytecode in the source tree.
sys.dont_write_bytecode = True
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
    """Reads commands, one a line, and answers each with a line:
    `login ADDRESS` logs in and opens the model (answer: ok);
    `run ADDRESS KIND START END` waits for START (time.monotonic, shared by
    the processes of one machine), makes calls until END and answers how many
    it made, the one that ends after END counted by its part before END."""
    sys.path.insert(0, str(build / "python"))
    import numpy as np

    import hox_quintorb as hq

    rng = np.random.default_rng(seed)
    id_sets = [rng.integers(1, vertices + 1, IDS_PER_LOOKUP) for _ in range(4)]
    sessions: dict[str, tuple] = {}
    for line in sys.stdin:
        command, address, *timing = line.split()
        if command == "login":
            session = hq.connect(address, USER, PASSWORD)
            model = session.open_model("surface")
            sessions[address] = (session, model, model.steps(ANALYSIS)[0])
            print("ok", flush=True)
            continue
        session, model, step = sessions[address]
        kind, start_at, end_at = timing[0], float(timing[1]), float(timing[2])
        while time.monotonic() < start_at:
            time.sleep(0.0005)
        count = 0.0
        while True:
            began = time.monotonic()
            if kind == "small":
                session.status()
            else:
                model.values_at_vertices(ANALYSIS, step, RESULT, id_sets[int(count) % 4])
            ended = time.monotonic()
            if ended >= end_at:
                count += (end_at - began) / (ended - began)
                break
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

    def _ask(self, command: str) -> list[str]:
        for p in self.processes:
            p.stdin.write(command + "\n")
            p.stdin.flush()
        answers = []
        for p in self.processes:
            line = p.stdout.readline()
            if not line:
                raise SystemExit(f"cluster: a client ended early ({p.wait(30)})")
            answers.append(line)
        return answers

    def login(self, address: str) -> None:
        self._ask(f"login {address}")

    def rate(self, address: str, kind: str, seconds: float) -> float:
        """Calls per second of all clients together over `seconds`."""
        start = time.monotonic() + 0.2
        counts = self._ask(f"run {address} {kind} {start} {start + seconds}")
        return sum(float(c) for c in counts) / seconds

    def stop(self) -> None:
        for p in self.processes:
            p.stdin.close()
        for p in self.processes:
            p.wait(60)


# ---- The model, the processes, the rows -------------------------------------

def surface_store(cache: pathlib.Path, m: int) -> pathlib.Path:
    """A store with the triangulated m x m surface ((m+1)^2 vertices), made
    when missing or made by another version of the importer."""
    importer = pathlib.Path(store_models.IMPORTER)
    digest = hashlib.sha1(importer.read_bytes())
    for module in sorted((importer.parent / "quintorb_importer").glob("*.py")):
        digest.update(module.read_bytes())
    version = digest.hexdigest()[:12]
    store = cache / f"store-{version}-m{m}"
    if not (store / "surface.h5").exists():
        for old in cache.glob("store-*"):
            if not old.name.startswith(f"store-{version}-"):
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


def calls_per_second(rate: float) -> str:
    return f"{rate:.{0 if rate >= 100 else 1}f} calls/s"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--seconds", type=float, default=2.5,
                        help="of each timed run of small calls (lookups: twice as long)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a small model, short runs")
    parser.add_argument("--unbound", action="store_true",
                        help="processes free to run on any core")
    parser.add_argument("--client", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = args.build.resolve()
    if args.client:
        return client(build, *args.client)
    if args.quick:
        args.seconds, args.rounds = 0.3, 1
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
            if not args.unbound:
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
        for _, address in configurations:
            clients.login(address)
        rates: dict[tuple[str, str], list[float]] = {}
        for r in range(args.rounds):
            print(f"cluster: round {r + 1} of {args.rounds}", file=progress)
            for kind in ("small", "lookup"):
                for name, address in configurations:
                    # Lookups are fewer: a longer run for as many calls.
                    seconds = args.seconds * (1 if kind == "small" else 2)
                    rates.setdefault((kind, name), []).append(
                        clients.rate(address, kind, seconds))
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
                         "behind HAProxy vs 1 direct", calls_per_second(rate),
                         calls_per_second(direct), f"{rate / direct:.2f}", goal))
    through, direct = per_call["haproxy"]
    rows.append(("C3", f"HAProxy per small call, 1 client (+{through - direct:.0f} µs)",
                 f"{through:.0f} µs", f"{direct:.0f} µs", f"{through / direct:.2f}", "–"))
    shared_lookup, own_lookup = per_call["redis"]
    ratio = shared_lookup / own_lookup
    rows.append(("C4", f"Redis session lookup per small call, 1 client "
                 f"(+{shared_lookup - own_lookup:.0f} µs): --sessions redis vs in-process",
                 f"{shared_lookup:.0f} µs", f"{own_lookup:.0f} µs", f"{ratio:.2f}",
                 f"≤ {REDIS_GOAL:.2f}" + ("" if ratio <= REDIS_GOAL else " (not met in this run)")))

    binding = "every process on every core" if args.unbound else "each process on one core"
    print(f"\nCluster: quintorb_qm behind HAProxy, sessions in Redis, {binding}; medians of "
          f"{args.rounds} round(s) of {args.seconds:g} s (lookups {2 * args.seconds:g} s)\n")
    print("| row | measured | figure | baseline | ratio | goal |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
