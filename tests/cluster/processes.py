"""The processes of a quintorb_qm cluster on this machine, for the cluster
test and bench/cluster.py: Redis, quintorb_qm programs and HAProxy with
examples/cluster/haproxy.cfg, each on a 127.0.0.1 port chosen at run time,
each stopped by its PID; and a bare Thrift client that calls one process with
a session ID of its choosing (the access library keeps its server's session
ID to itself).

Every wait is bounded by WAIT seconds."""

from __future__ import annotations

import ctypes
import os
import pathlib
import re
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import time
from typing import Optional, Sequence

WAIT = 30  # seconds: the bound of every wait on a process
SOURCE = pathlib.Path(__file__).resolve().parents[2]
HAPROXY_CFG = SOURCE / "examples" / "cluster" / "haproxy.cfg"
# The first line of every call in quintorb_qm's log.
CALL_LINE = re.compile(r"----- \w+\(\) -----")


def plain_env() -> dict[str, str]:
    """The environment without the sanitizer runtimes a sanitizer build
    preloads into the interpreter: they are not for Redis, HAProxy or the
    (plain Python) importer."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def missing_programs() -> list[str]:
    return [p for p in ("redis-server", "haproxy") if shutil.which(p) is None]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what: str, ready, timeout: float = WAIT) -> None:
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not ready in {timeout} s")
        time.sleep(0.05)


def accepts(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def _die_with_parent() -> None:
    # A test or benchmark that is itself killed leaves nothing running.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Process:
    """A program whose output goes to a log file; stopped by its PID, and
    killed with the process that started it."""

    def __init__(self, args: Sequence[str], log: pathlib.Path, env: dict[str, str],
                 stdout_pipe: bool = False) -> None:
        self.log = log
        with open(log, "a") as f:
            self.process = subprocess.Popen(
                [str(a) for a in args], stdout=subprocess.PIPE if stdout_pipe else f,
                stderr=f, stdin=subprocess.DEVNULL, env=env, text=True,
                preexec_fn=_die_with_parent)
        self.pid = self.process.pid

    def alive(self) -> bool:
        return self.process.poll() is None

    def kill(self) -> None:
        """SIGKILL, then reaps it."""
        os.kill(self.pid, signal.SIGKILL)
        self.process.wait(WAIT)
        self._close()

    def stop(self) -> Optional[int]:
        """SIGTERM (SIGKILL after WAIT s); its exit status."""
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.process.wait(WAIT)
        self._close()
        return self.process.returncode

    def _close(self) -> None:
        if self.process.stdout:
            self.process.stdout.close()

    def log_text(self) -> str:
        return self.log.read_text(errors="replace")


class Redis(Process):
    """redis-server on loopback without persistence: stopped, it loses every
    session, as an unprotected production Redis would."""

    def __init__(self, workdir: pathlib.Path, port: Optional[int] = None) -> None:
        self.port = port or free_port()
        super().__init__(["redis-server", "--bind", "127.0.0.1", "--port", self.port,
                          "--save", "", "--appendonly", "no", "--dir", workdir],
                         workdir / f"redis-{self.port}.log", plain_env())
        wait_for("redis-server", self.ping)

    def ping(self) -> bool:
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                s.sendall(b"PING\r\n")
                return s.recv(16) == b"+PONG\r\n"
        except OSError:
            return False

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}"


class QueryManager(Process):
    """quintorb_qm on a loopback port (chosen by the system unless given);
    ready once it has printed its "Listening on" line."""

    def __init__(self, build: pathlib.Path, store: pathlib.Path, accounts: pathlib.Path,
                 log: pathlib.Path, sessions: Optional[str] = None, port: int = 0,
                 extra: Sequence[str] = ()) -> None:
        args = [build / "quintorb_qm", "--store", store, "--accounts", accounts,
                "--host", "127.0.0.1", "--port", port, *extra]
        if sessions:
            args += ["--sessions", sessions]
        super().__init__(args, log, dict(os.environ), stdout_pipe=True)
        line = self._first_line()
        host_port = line.removeprefix("Listening on ").split(" port ")
        if not line.startswith("Listening on ") or len(host_port) != 2:
            self.stop()
            raise RuntimeError(f"quintorb_qm printed {line!r}; log:\n{self.log_text()[-3000:]}")
        self.port = int(host_port[1])
        self.address = f"127.0.0.1:{self.port}"

    def _first_line(self) -> str:
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(WAIT):
                self.stop()
                raise TimeoutError(f"no line from quintorb_qm in {WAIT} s")
        return self.process.stdout.readline().strip()

    def calls(self) -> int:
        """How many calls its log shows."""
        return len(CALL_LINE.findall(self.log_text()))


class Balancer(Process):
    """HAProxy with examples/cluster/haproxy.cfg in front of the given
    backends (at most three, the servers that file names)."""

    def __init__(self, workdir: pathlib.Path, backends: Sequence[int],
                 port: Optional[int] = None) -> None:
        if not 1 <= len(backends) <= 3:
            raise ValueError("haproxy.cfg names one to three servers")
        self.port = port or free_port()
        env = plain_env()
        for k in ("QUINTORB_QM2", "QUINTORB_QM3"):
            env.pop(k, None)
        env["QUINTORB_LISTEN"] = f"127.0.0.1:{self.port}"
        for i, backend in enumerate(backends, 1):
            env[f"QUINTORB_QM{i}"] = f"127.0.0.1:{backend}"
        # -db: in the foreground, so that its PID is the one that serves.
        super().__init__(["haproxy", "-db", "-f", HAPROXY_CFG],
                         workdir / f"haproxy-{self.port}.log", env)
        wait_for("haproxy", lambda: self.alive() and accepts(self.port))
        self.address = f"127.0.0.1:{self.port}"


# ---- A bare client of the service (Thrift binary protocol, buffered) -----------

_STOP, _I32, _I64, _STRING, _STRUCT = 0, 8, 10, 11, 12
_SIZES = {2: 1, 3: 1, 4: 8, 6: 2, _I32: 4, _I64: 8}


def _string(value: bytes) -> bytes:
    return struct.pack("!i", len(value)) + value


class _Reader:
    def __init__(self, sock: socket.socket) -> None:
        self.sock, self.buffer = sock, b""

    def take(self, n: int) -> bytes:
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed mid-reply")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def i32(self) -> int:
        return struct.unpack("!i", self.take(4))[0]

    def value(self, kind: int):
        if kind == _STRING:
            return self.take(self.i32())
        if kind == _STRUCT:
            fields = {}
            while (field_kind := self.take(1)[0]) != _STOP:
                (field_id,) = struct.unpack("!h", self.take(2))
                fields[field_id] = self.value(field_kind)
            return fields
        if kind == _I32:
            return self.i32()
        if kind == _I64:
            return struct.unpack("!q", self.take(8))[0]
        if kind in _SIZES:
            return self.take(_SIZES[kind])
        raise ValueError(f"unexpected Thrift type {kind}")


def thrift_call(port: int, method: str, *args: object) -> dict[int, object]:
    """One call of the service on its own connection, as the library makes
    it; args are str (string) or int (i64, the session ID), numbered from 1.
    Returns the reply's fields: 1 the result code, 2 the session ID, data or
    status text."""
    body = b""
    for field_id, arg in enumerate(args, 1):
        if isinstance(arg, int):
            body += struct.pack("!bhq", _I64, field_id, arg)
        else:
            body += struct.pack("!bh", _STRING, field_id) + _string(str(arg).encode())
    message = (struct.pack("!I", 0x80010001) + _string(method.encode()) + struct.pack("!i", 1)
               + body + bytes([_STOP]))
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
        sock.sendall(message)
        reader = _Reader(sock)
        kind = reader.i32() & 0xFF
        reader.take(reader.i32())  # the method's name
        reader.i32()  # sequence number
        reply = reader.value(_STRUCT)
    if kind != 2 or 0 not in reply:
        raise RuntimeError(f"{method}: no result in the reply ({kind}, {reply})")
    return reply[0]  # type: ignore[return-value]
