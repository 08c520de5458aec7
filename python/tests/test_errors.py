"""Failures: each error class from a scripted Query Manager, transport faults
and a dead Query Manager from the fault peer (the session stays usable), and
wrong arguments refused before anything is sent."""

from __future__ import annotations

import pathlib

import numpy as np
import pytest

import hox_quintorb as hq
from conftest import Peer


@pytest.mark.parametrize(
    "code, cls, name",
    [
        (1, hq.Error, "QAC_UNKNOWN_ERROR"),
        (4, hq.InvalidQuery, "QAC_INVALID_QUERY"),
        (0x300, hq.NotFound, "QAC_NO_MODELS_IN_PLATFORM"),
        (0x1001, hq.NotFound, "QAC_SOME_VERTEX_IDS_NOT_AVAILABLE"),
        (0x2000, hq.ModelNotFound, "QAC_MODEL_ID_NOT_FOUND"),
        (0x2001, hq.MeshNotFound, "QAC_MESH_ID_NOT_FOUND"),
        (0x102, hq.SystemNotAvailable, "QAC_SYSTEM_NOT_AVAILABLE"),
        (9999, hq.Error, ""),
    ],
)
def test_query_manager_codes_raise_their_class(
    scripted_peer: tuple[Peer, pathlib.Path], code: int, cls: type, name: str
) -> None:
    peer, answers = scripted_peer
    (answers / "GetListOfModels.reply").write_text("the peer's own words")
    (answers / "GetListOfModels.code").write_text(str(code))
    with hq.connect(peer.address, "user", "pw") as session:
        with pytest.raises(hq.Error) as raised:
            session.models()
        error = raised.value
        assert type(error) is cls
        assert (int(error.code), error.name, error.detail) == (code, name, "the peer's own words")
        assert error.message == hq.error_message(code)
        assert str(error).startswith(error.message)
        (answers / "GetListOfModels.code").write_text("0")
        (answers / "GetListOfModels.reply").write_text("NumberOfModels: 1\nName: m\nFullPath: /m\n")
        assert [m.name for m in session.models()] == ["m"]


def test_local_refusals(demo: hq.DemoServer) -> None:
    with pytest.raises(hq.WrongURL):
        hq.connect("127.0.0.1", "demo", "pw")
    with pytest.raises(hq.InvalidSession) as raised:
        hq.Session(123456789, demo.address).status()
    assert raised.value.name == "QAC_INVALID_SESSION_ID"


@pytest.mark.parametrize(
    "fault", ["close", "close-mid-reply", "garbage", "bad-field-type", "exception"]
)
def test_faults_raise_system_not_available_and_the_session_survives(
    fault_peer: Peer, fault: str
) -> None:
    session = hq.connect(fault_peer.address, "user", "pw")
    fault_peer.command(fault)
    with pytest.raises(hq.SystemNotAvailable) as raised:
        session.models()
    assert raised.value.detail == "Error undefined"
    assert session.models().declared == 0
    session.logout()


def test_replies_that_are_not_what_they_claim(fault_peer: Peer) -> None:
    with hq.connect(fault_peer.address, "user", "pw") as session:
        model = hq.Model(session, "m")
        fault_peer.command("forged boundary 1000 1000")
        with pytest.raises(hq.Error) as raised:
            model.boundary("mesh")
        assert raised.value.detail == "Error parsing the binary mesh data."
        fault_peer.command("forged spheres 1000")
        with pytest.raises(hq.Error) as raised:
            model.draw_data("mesh")
        assert (raised.value.name, raised.value.detail) == ("QAC_UNKNOWN_ERROR", "Error undefined")


def test_dead_query_manager_then_back_on_its_port(fault_peer: Peer) -> None:
    session = hq.connect(fault_peer.address, "user", "pw")
    fault_peer.process.kill()
    fault_peer.process.wait(30)
    with pytest.raises(hq.SystemNotAvailable):
        session.status()
    import os

    again = Peer(os.environ["QUINTORB_FAULT_PEER"], str(fault_peer.port))
    try:
        assert session.status() == "OK"
        session.logout()
    finally:
        again.stop()


# Every wrong argument is refused in Python: the session below is not logged
# in, so a call that reached the library would raise InvalidSession instead.
@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda m: m.steps(7), TypeError, "analysis must be a str"),
        (lambda m: m.steps("DEM\0x"), ValueError, "NUL"),
        (lambda m: m.meshes("DEM", "0"), TypeError, "step must be a number"),
        (lambda m: m.results("DEM", float("nan")), ValueError, "finite"),
        (lambda m: m.boundary(b"Body"), TypeError, "mesh must be a str"),
        (lambda m: m.values_at_vertices("DEM", 0, "V", [1.5]), TypeError, "must hold ints"),
        (lambda m: m.values_at_vertices("DEM", 0, "V", [[1, 2]]), ValueError, "one-dimensional"),
        (lambda m: m.values_at_vertices("DEM", 0, "V", [3, 0]), ValueError, "must not hold 0"),
        (lambda m: m.values_at_vertices("DEM", 0, "V", [3], components=0), ValueError, "at least 1"),
        (lambda m: m.values_at_vertices("DEM", 0, "V", np.array([2**63], np.uint64)), ValueError,
         "beyond"),
        (lambda m: m.bounding_box(steps=[1.0, 2.0], step_options="single"), ValueError,
         "takes 1 step"),
        (lambda m: m.bounding_box(step_options="set"), ValueError, "at least one step"),
        (lambda m: m.bounding_box(steps="12"), TypeError, "sequence of numbers"),
        (lambda m: m.discrete_to_continuum("DEM", "c1", process_contacts=1), TypeError,
         "must be a bool"),
        (lambda m: m.session.models(pattern=None), TypeError, "pattern must be a str"),
        (lambda m: hq.connect("127.0.0.1:1", "u", 5), TypeError, "password must be a str"),
    ],
)
def test_wrong_arguments_are_refused_before_sending(call, error: type, words: str) -> None:
    model = hq.Model(hq.Session(987654321, "127.0.0.1:1"), "m")
    with pytest.raises(error, match=words):
        call(model)


def test_right_arguments_reach_the_library() -> None:
    model = hq.Model(hq.Session(987654321, "127.0.0.1:1"), "m")
    with pytest.raises(hq.InvalidSession):
        model.bounding_box(vertex_ids=np.array([1, 2], np.int32), steps=(1, 2))
