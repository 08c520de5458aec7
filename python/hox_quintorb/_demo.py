"""The in-process demo Query Manager as a context manager."""

from __future__ import annotations

import os
import secrets
import socket
import tempfile
import threading
import time
from types import TracebackType
from typing import Mapping, Optional

from . import _core
from ._errors import Error, SystemNotAvailable

# The library serves one demo Query Manager per process.
_running = threading.Lock()


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def _check_account(name: object, password: object) -> None:
    for what, text in (("account name", name), ("password", password)):
        if not isinstance(text, str):
            raise TypeError(f"{what} must be a str, not {type(text).__name__}")
        if any(c in text for c in "\0\r\n"):
            raise ValueError(f"{what} must not hold a NUL or a line end: {text!r}")
    if ":" in str(name) or not name or str(name).startswith("#"):
        raise ValueError(f"account name must be non-empty, without ':' and not start with '#': {name!r}")


class DemoServer:
    """The demo Query Manager (fixed sample data) served on a thread of this
    process. Use it through demo_server(); .address is "127.0.0.1:<port>"."""

    def __init__(self, port: int, accounts: Mapping[str, str], timeout: float) -> None:
        if isinstance(port, bool) or not isinstance(port, int):
            raise TypeError(f"port must be an int, not {type(port).__name__}")
        if not 0 <= port <= 65535:
            raise ValueError(f"port must be 0 (any free one) or 1..65535, not {port}")
        for name, password in accounts.items():
            _check_account(name, password)
        self._requested_port = port
        self._accounts = dict(accounts)
        self._timeout = float(timeout)
        self._thread: Optional[threading.Thread] = None
        self._control: Optional[int] = None
        self.port = 0

    def __repr__(self) -> str:
        state = "serving" if self._control is not None else "not serving"
        return f"<hox_quintorb.DemoServer {self.address} ({state})>"

    @property
    def address(self) -> str:
        """The address to log in to, "127.0.0.1:<port>"."""
        return f"127.0.0.1:{self.port}"

    def __enter__(self) -> "DemoServer":
        if not _running.acquire(blocking=False):
            raise RuntimeError("a demo Query Manager is already running in this process")
        try:
            self._start()
        except BaseException:
            _running.release()
            raise
        return self

    def __exit__(
        self,
        kind: Optional[type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        try:
            self.stop()
        finally:
            _running.release()

    def stop(self) -> None:
        """Stops the server with StopQuintorb and waits (bounded) for its thread."""
        if self._control is None or self._thread is None:
            return
        control, self._control = self._control, None
        try:
            _core.stop(control)
        finally:
            self._thread.join(self._timeout)
        if self._thread.is_alive():
            raise TimeoutError(f"the demo Query Manager on {self.address} did not stop")
        # The control session stays in the library: its logout would need the
        # server that has just stopped.

    def _start(self) -> None:
        # The server takes its logins from the file named by QAC_DEMO_ACCOUNTS
        # when it starts serving; a control account of our own lets us see
        # that it serves and stop it, whatever the caller's accounts are.
        control_user = "control-" + secrets.token_hex(8)
        control_password = secrets.token_hex(16)
        fd, path = tempfile.mkstemp(prefix="quintorb_accounts_", text=True)
        previous = os.environ.get("QAC_DEMO_ACCOUNTS")
        try:
            with os.fdopen(fd, "w") as accounts:
                for name, password in self._accounts.items():
                    accounts.write(f"{name}:{password}\n")
                accounts.write(f"{control_user}:{control_password}\n")
            os.environ["QAC_DEMO_ACCOUNTS"] = path
            deadline = time.monotonic() + self._timeout
            # A port found free may be taken before the server binds it; then
            # another one is tried.
            while True:
                self.port = self._requested_port or _free_port()
                if self._serve(control_user, control_password, deadline):
                    return
                if self._requested_port or time.monotonic() >= deadline:
                    raise Error(1, f"the demo Query Manager could not serve port {self.port}")
        finally:
            if previous is None:
                os.environ.pop("QAC_DEMO_ACCOUNTS", None)
            else:
                os.environ["QAC_DEMO_ACCOUNTS"] = previous
            os.unlink(path)

    def _serve(self, user: str, password: str, deadline: float) -> bool:
        """Starts the server thread; True once a control login succeeds, False
        when the thread ends without serving."""
        result: list[int] = []
        thread = threading.Thread(
            target=lambda: result.append(_core.start_test_server(self.port)),
            name=f"quintorb-demo-{self.port}",
            daemon=True,
        )
        thread.start()
        while thread.is_alive():
            try:
                self._control = _core.login(self.address, user, password)
                self._thread = thread
                return True
            except SystemNotAvailable:
                pass
            except Error:
                # Another server answers on this port; ours will fail to bind.
                pass
            if time.monotonic() >= deadline:
                raise TimeoutError(f"the demo Query Manager on {self.address} did not start serving")
            time.sleep(0.02)
        thread.join()
        return False


def demo_server(
    port: int = 0, accounts: Optional[Mapping[str, str]] = None, timeout: float = 10.0
) -> DemoServer:
    """The in-process demo Query Manager, for a `with` block.

    Starts serving fixed sample data on `port` (0: any free loopback port) on
    a thread of its own and returns once it answers logins; `accounts` maps
    user names to passwords. On leaving the block it is stopped with
    StopQuintorb, also when the block raised. One at a time per process.

        with hq.demo_server(accounts={"demo": "secret"}) as server:
            with hq.connect(server.address, "demo", "secret") as session:
                print(session.status())
    """
    return DemoServer(port, accounts or {}, timeout)
