"""The demo Query Manager as a context manager."""

from __future__ import annotations

import os

import pytest

import hox_quintorb as hq


def test_serves_inside_the_block_and_stops_even_after_an_exception() -> None:
    before = os.environ.get("QAC_DEMO_ACCOUNTS")
    with pytest.raises(KeyError):
        with hq.demo_server(accounts={"ann": "a-pw", "bob": "b-pw"}) as server:
            address = server.address
            assert address.startswith("127.0.0.1:") and server.port > 0
            for user, password in (("ann", "a-pw"), ("bob", "b-pw")):
                with hq.connect(address, user, password) as session:
                    assert session.status() == "Test_Server OK"
            with pytest.raises(RuntimeError, match="already running"):
                with hq.demo_server():
                    pass
            raise KeyError("the body fails")
    with pytest.raises(hq.SystemNotAvailable):
        hq.connect(address, "ann", "a-pw")
    assert os.environ.get("QAC_DEMO_ACCOUNTS") == before
    # Stopped, so another one may start, on the port asked for.
    with hq.demo_server(port=server.port) as again:
        assert again.address == address
        with pytest.raises(hq.UserNotAccepted):
            hq.connect(address, "ann", "a-pw")


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"port": "9090"}, TypeError),
        ({"port": 70000}, ValueError),
        ({"accounts": {"a:b": "pw"}}, ValueError),
        ({"accounts": {"a": "pw\nx:y"}}, ValueError),
        ({"accounts": {"a": 5}}, TypeError),
    ],
)
def test_bad_arguments(kwargs: dict, error: type) -> None:
    with pytest.raises(error):
        hq.demo_server(**kwargs)
