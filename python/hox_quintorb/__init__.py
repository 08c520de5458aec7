"""Python access to a Quintorb Query Manager.

Meshes and fields of stored simulation results come back as numpy arrays,
listings as records, failures as hox_quintorb.Error:

    import hox_quintorb as hq
    with hq.connect("127.0.0.1:9090", "demo", password) as session:
        with session.open_model("DEM_examples/FluidizedBed_small") as model:
            mesh = model.boundary("Body")      # .ids, .coords (N, 3), .triangles (M, 3)

Every call is one call of the access library (libhox_quintorb.so); the GIL is
released while it waits for the Query Manager. A session makes one call at a
time (its methods take a lock); use one session per thread to work in
parallel. Wrong argument types or values raise TypeError or ValueError
before anything is sent.

The parts:
    connect(url, user, password) -> Session    logs in; `with` logs out
    Session    status(), models(), open_model() -> Model, stop_server(), logout(),
               cancel() (from another thread: the call in progress raises
               Cancelled)
    Model      meshes(), analyses(), steps(), results(), boundary(), draw_data(),
               values_at_vertices(), bounding_box(), discrete_to_continuum();
               `with` closes it; the three that move large replies take
               progress=callable(received, expected)
    demo_server(port=0, accounts={...}) -> DemoServer    the demo Query
               Manager on a thread of this process, for a `with` block
    Error      every failure of a call: .code, .name, .message and .detail
               (the Query Manager's text); subclasses SystemNotAvailable,
               InvalidSession, NotFound, Cancelled, ... for the kinds worth
               catching

Ctrl-C ends a call on the main thread within half a second and raises
KeyboardInterrupt; the session stays usable. The library's log lines go to the
logging module (logger "hox_quintorb", level INFO, one record per line), not
to standard error. `python3 -m hox_quintorb ADDRESS` prints the status and the
models of a Query Manager.
"""

from __future__ import annotations

import atexit
import dataclasses
import functools
import math
import threading
from types import TracebackType
from typing import Any, Callable, Optional, Sequence, Union

import numpy as np

from . import _core
from ._demo import DemoServer, demo_server
from ._errors import (
    Cancelled,
    Error,
    InvalidQuery,
    InvalidQueryParameters,
    InvalidSession,
    LogoutUnsuccessful,
    MeshNotFound,
    ModelNotFound,
    NotFound,
    Result,
    SystemNotAvailable,
    UserNotAccepted,
    WrongURL,
    error_message,
)
from ._listings import (
    Listing,
    MeshInfo,
    ModelInfo,
    ResultInfo,
    parse_analyses,
    parse_meshes,
    parse_models,
    parse_results,
)

__all__ = [
    "connect", "Session", "Model", "BoundaryMesh", "DrawData", "demo_server", "DemoServer",
    "Listing", "ModelInfo", "MeshInfo", "ResultInfo", "Result", "Outcome", "error_message",
    "Error", "Cancelled", "SystemNotAvailable", "InvalidSession", "InvalidQueryParameters", "InvalidQuery",
    "WrongURL", "UserNotAccepted", "LogoutUnsuccessful", "NotFound", "ModelNotFound",
    "MeshNotFound",
]

__version__: str = _core.version()
"""The version of the package and of the library it calls (qacGetVersion)."""

# The library's log lines become records of the logger "hox_quintorb" while
# Python runs; standard error takes them again once it ends.
_core.log_to_python(True)
atexit.register(_core.log_to_python, False)

Progress = Optional[Callable[[int, int], Any]]

IntArrayLike = Union[Sequence[int], np.ndarray]
FloatArrayLike = Union[Sequence[float], np.ndarray]

# ---- Argument checks: wrong arguments never reach the library -------------------


def _text(what: str, value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{what} must not contain a NUL character: {value!r}")
    return value


def _number(what: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{what} must be finite, not {number}")
    return number


def _flag(what: str, value: object) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be a bool, not {type(value).__name__}")
    return bool(value)


def _int_array(what: str, values: object) -> np.ndarray:
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{what} must be a sequence of ints, not {type(values).__name__}")
    try:
        array = np.asarray(values)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{what} must be a sequence of ints: {e}") from None
    if array.size == 0:
        return np.zeros(0, dtype=np.int64)
    if array.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, not of shape {array.shape}")
    if array.dtype.kind not in "iu" or array.dtype == np.bool_:
        raise TypeError(f"{what} must hold ints, not {array.dtype}")
    if array.dtype.kind == "u" and array.max() > np.uint64(np.iinfo(np.int64).max):
        raise ValueError(f"{what} holds a value beyond 64-bit signed integers")
    return np.ascontiguousarray(array, dtype=np.int64)


def _float_array(what: str, values: object) -> np.ndarray:
    if values is None:
        return np.zeros(0, dtype=np.float64)
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{what} must be a sequence of numbers, not {type(values).__name__}")
    try:
        array = np.asarray(values)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{what} must be a sequence of numbers: {e}") from None
    if array.size == 0:
        return np.zeros(0, dtype=np.float64)
    if array.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, not of shape {array.shape}")
    if array.dtype.kind not in "iuf" or array.dtype == np.bool_:
        raise TypeError(f"{what} must hold numbers, not {array.dtype}")
    array = np.ascontiguousarray(array, dtype=np.float64)
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{what} must hold finite numbers")
    return array


def _step_options(options: Optional[str], count: int, allow_all_with_steps: bool) -> str:
    """The step option for `count` steps: given, or chosen by the count."""
    if options is None:
        return {0: "all", 1: "SINGLE", 2: "INTERVAL"}.get(count, "set")
    options = _text("step_options", options)
    word = options.lower()
    needed = {"single": 1, "interval": 2}.get(word)
    if needed is not None and count != needed:
        raise ValueError(f"step option {options!r} takes {needed} step(s), not {count}")
    if word != "all" and needed is None and count == 0 and not allow_all_with_steps:
        raise ValueError(f"step option {options!r} needs at least one step")
    return options


# ---- Answers ---------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class BoundaryMesh:
    """The boundary triangles of a mesh.

    ids: (N,) int64 vertex IDs; coords: (N, 3) float64 x, y, z per vertex;
    triangles: (M, 3) int64 corner vertex IDs (IDs as in `ids`, not positions).
    """

    ids: np.ndarray
    coords: np.ndarray
    triangles: np.ndarray

    def __repr__(self) -> str:
        return f"<hox_quintorb.BoundaryMesh {len(self.ids)} vertices, {len(self.triangles)} triangles>"

    def triangle_indices(self) -> np.ndarray:
        """The triangles as (M, 3) positions into `ids` / `coords`.

        Raises ValueError when a corner names a vertex ID not in `ids`."""
        order = np.argsort(self.ids, kind="stable")
        sorted_ids = self.ids[order]
        where = np.searchsorted(sorted_ids, self.triangles)
        where = np.clip(where, 0, max(len(sorted_ids) - 1, 0))
        if self.triangles.size and (
            not len(sorted_ids) or not np.array_equal(sorted_ids[where], self.triangles)
        ):
            raise ValueError("a triangle names a vertex ID that the mesh does not hold")
        return order[where] if len(sorted_ids) else np.zeros((0, 3), dtype=np.int64)


_SPHERE = np.dtype(
    {"names": ["x", "y", "z", "radius", "id"],
     "formats": ["<f8", "<f8", "<f8", "<f8", "<i8"], "itemsize": 40}
)


@dataclasses.dataclass(frozen=True)
class DrawData:
    """Real-time draw data of a mesh: its header and its blocks.

    header: magic, version and the byte size of every block ("<block>_bytes");
    blocks: the non-empty blocks as bytes, by name ("description",
    "vertex_definitions", "face_definitions", ...). The sphere views ids,
    coords (N, 3) and radii read the vertex definitions as 40-byte sphere
    records (centre x, y, z, radius: doubles; vertex ID: int64), as values
    sent, a trailing partial record ignored.
    """

    header: dict[str, Any]
    blocks: dict[str, bytes]

    def __repr__(self) -> str:
        sizes = ", ".join(f"{name} {len(data)} B" for name, data in self.blocks.items())
        return (f"<hox_quintorb.DrawData version {self.header.get('version')}, "
                f"{len(self._spheres)} spheres; {sizes or 'no blocks'}>")

    @property
    def description(self) -> str:
        """The description block as text (up to its first NUL)."""
        return self.blocks.get("description", b"").split(b"\0", 1)[0].decode("utf-8", "replace")

    @functools.cached_property
    def _spheres(self) -> np.ndarray:
        block = self.blocks.get("vertex_definitions", b"")
        return np.frombuffer(block, dtype=_SPHERE, count=len(block) // _SPHERE.itemsize)

    @property
    def ids(self) -> np.ndarray:
        """(N,) int64 vertex IDs of the sphere records."""
        return np.array(self._spheres["id"], dtype=np.int64)

    @property
    def coords(self) -> np.ndarray:
        """(N, 3) float64 sphere centres."""
        s = self._spheres
        return np.stack([s["x"], s["y"], s["z"]], axis=1).astype(np.float64, copy=False).reshape(-1, 3)

    @property
    def radii(self) -> np.ndarray:
        """(N,) float64 sphere radii."""
        return np.array(self._spheres["radius"], dtype=np.float64)


def _progress(progress: Progress) -> Progress:
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable, not {type(progress).__name__}")
    return progress


# ---- Sessions and models -----------------------------------------------------------


class Session:
    """A login at a Query Manager. Made by connect(); a context manager that
    logs out on exit. Calls on one session are serialised by a lock."""

    def __init__(self, session_id: int, url: str) -> None:
        self.id = session_id
        self.url = url
        self._lock = threading.Lock()
        self._open = True

    def __repr__(self) -> str:
        return f"<hox_quintorb.Session {self.id} at {self.url}{'' if self._open else ' (logged out)'}>"

    def __enter__(self) -> "Session":
        return self

    def __exit__(
        self,
        kind: Optional[type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if not self._open:
            return
        try:
            self.logout()
        except Error:
            # Leaving after a failure of the Query Manager: the original
            # exception is the one that matters.
            if kind is None:
                raise

    def _call(self, function: Any, *args: Any, **options: Any) -> Any:
        with self._lock:
            return function(self.id, *args, **options)

    def cancel(self) -> None:
        """Ends the call in progress on this session, or the next one when none
        is (qacCancel); it raises Cancelled in the thread that made it. Meant
        for another thread than the caller's: it does not wait for the lock."""
        _core.cancel(self.id)

    def logout(self) -> None:
        """Logs out; the session can no longer be used (qacUserLogout)."""
        self._call(_core.logout)
        self._open = False

    def status(self) -> str:
        """The Query Manager's status text (qacGetStatusDB)."""
        return self._call(_core.status)

    def stop_server(self) -> str:
        """Asks the Query Manager to shut down; returns its status text (qacStopQuintorb)."""
        return self._call(_core.stop)

    def models(self, group: str = "", pattern: str = "") -> Listing[ModelInfo]:
        """The models (qacGetListOfModels), as ModelInfo records; .raw holds the text."""
        raw = self._call(_core.list_models, _text("group", group), _text("pattern", pattern))
        return parse_models(raw)

    def open_model(self, name: Union[str, ModelInfo], access: str = "read") -> "Model":
        """Opens a model by name (qacOpenModel); a context manager that closes it."""
        if isinstance(name, ModelInfo):
            name = name.name
        model_id = self._call(_core.open_model, _text("name", name), _text("access", access))
        return Model(self, model_id, name)


class Model:
    """An open model: the queries on its results. Made by Session.open_model();
    a context manager that closes the model on exit."""

    def __init__(self, session: Session, model_id: str, name: str = "") -> None:
        self.session = session
        self.id = model_id
        self.name = name

    def __repr__(self) -> str:
        return f"<hox_quintorb.Model {self.name!r} id={self.id!r}>"

    def __enter__(self) -> "Model":
        return self

    def __exit__(
        self,
        kind: Optional[type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        try:
            self.close()
        except Error:
            if kind is None:
                raise

    def _call(self, function: Any, *args: Any, **options: Any) -> Any:
        return self.session._call(function, self.id, *args, **options)

    def close(self) -> None:
        """Closes the model (qacCloseModel)."""
        self._call(_core.close_model)

    def meshes(self, analysis: str = "", step: float = 0.0) -> Listing[MeshInfo]:
        """The meshes (qacGetListOfMeshes), optionally of an analysis at a step."""
        raw = self._call(_core.list_meshes, _text("analysis", analysis), _number("step", step))
        return parse_meshes(raw)

    def analyses(self) -> Listing[str]:
        """The analysis names (qacGetListOfAnalyses)."""
        return parse_analyses(self._call(_core.list_analyses))

    def steps(self, analysis: str) -> np.ndarray:
        """The time steps of an analysis, float64 (qacGetListOfTimeSteps)."""
        return self._call(_core.time_steps, _text("analysis", analysis))

    def results(self, analysis: str, step: float = 0.0) -> Listing[ResultInfo]:
        """The results of an analysis at a step (qacGetListOfResults)."""
        raw = self._call(_core.list_results, _text("analysis", analysis), _number("step", step))
        return parse_results(raw)

    def draw_data(
        self, mesh: str, analysis: str = "", step: float = 0.0, progress: Progress = None
    ) -> DrawData:
        """The real-time draw data of a mesh (qacGetMeshDrawData).

        progress(received, expected), when given, is called with the bytes of
        the reply so far at least every 250 ms or 64 MiB and once at the end
        (expected is 0 until the reply's length is known); an exception from
        it ends the call and is raised."""
        header, blocks = self._call(
            _core.draw_data, _text("analysis", analysis), _number("step", step),
            _text("mesh", mesh), progress=_progress(progress),
        )
        return DrawData(header, blocks)

    def boundary(
        self, mesh: str, analysis: str = "", step: float = 0.0, progress: Progress = None
    ) -> BoundaryMesh:
        """The boundary triangles of a mesh (qacGetBoundaryOfAMesh); progress as
        for draw_data()."""
        ids, coords, triangles = self._call(
            _core.boundary, _text("mesh", mesh), _text("analysis", analysis),
            _number("step", step), progress=_progress(progress),
        )
        return BoundaryMesh(ids, coords, triangles)

    def values_at_vertices(
        self,
        analysis: str,
        step: float,
        result: str,
        vertex_ids: IntArrayLike,
        components: Optional[int] = None,
        progress: Progress = None,
    ) -> tuple[np.ndarray, np.ndarray]:
        """The values of a result at vertices for one step (qacGetResultFromVerticesID).

        Returns (ids, values): the (n,) int64 vertex IDs the Query Manager
        answered for, in its order, and their (n, k) float64 values, k per
        vertex as the answer holds them. `components`, when given, is the k
        expected (NumberOfComponents of the result); another k raises
        ValueError. Vertex IDs are non-zero. progress as for draw_data().
        """
        ids = _int_array("vertex_ids", vertex_ids)
        if np.any(ids == 0):
            raise ValueError("vertex_ids must not hold 0 (it is no vertex ID)")
        if components is not None:
            if isinstance(components, bool) or not isinstance(components, (int, np.integer)):
                raise TypeError(f"components must be an int, not {type(components).__name__}")
            if components < 1:
                raise ValueError(f"components must be at least 1, not {components}")
        answer_ids, values = self._call(
            _core.values_at_vertices,
            _text("result", result),
            _text("analysis", analysis),
            ids,
            _number("step", step),
            progress=_progress(progress),
        )
        if components is not None and len(answer_ids):
            if values.shape[1] != components:
                raise ValueError(
                    f"the answer holds {values.shape[1]} values per vertex, not {components}"
                )
        elif components is not None:
            values = values.reshape(0, components)
        return answer_ids, values

    def bounding_box(
        self,
        vertex_ids: IntArrayLike = (),
        analysis: str = "",
        steps: Optional[FloatArrayLike] = None,
        step_options: Optional[str] = None,
    ) -> np.ndarray:
        """The bounding box (qacGetBoundingBox) as a (2, 3) float64 array:
        the minimum x, y, z, then the maximum. Without vertices and steps it
        covers the whole model. `step_options` defaults by the number of
        steps: none "all", one "SINGLE", two "INTERVAL", more "set"."""
        ids = _int_array("vertex_ids", vertex_ids)
        step_values = _float_array("steps", steps)
        options = _step_options(step_options, len(step_values), allow_all_with_steps=False)
        return self._call(
            _core.bounding_box, ids, _text("analysis", analysis), options, step_values
        )

    def discrete_to_continuum(
        self,
        analysis: str,
        static_mesh: str,
        steps: Optional[FloatArrayLike] = None,
        step_options: Optional[str] = None,
        method: str = "Gaussian",
        width: float = 0.0,
        cutoff_factor: float = 3.0,
        process_contacts: bool = False,
        temporal_averaging: bool = False,
        temporal_options: str = "All",
        delta_t: float = 0.0,
    ) -> "Outcome":
        """Asks for continuum fields coarse-grained from the particles of
        `analysis` onto the vertices of `static_mesh`
        (qacGetDiscrete2Continuum). quintorb_qm answers at once and computes
        on its own; the fields appear as a derived analysis, named in the
        answer, whose steps are listed as they are finished.

        steps, step_options: which steps, as for bounding_box() (default:
            all; "Single" takes one value, "Interval" two, both ends
            included);
        method: "Gaussian" (default; standard deviation `width`, cut off at
            `cutoff_factor` * width) or "Heaviside" (uniform in the sphere
            of radius `width`);
        width: the kernel's width, in the model's length unit; quintorb_qm
            refuses the default 0;
        cutoff_factor: 3.0 by default (Gaussian only);
        process_contacts: False (default); True is refused by a model
            without contact forces;
        temporal_averaging: False (default): one field per step; True with
            temporal_options "All" (default; one average over the steps) or
            "TemporalWindow" (at each step, the average over the steps
            within delta_t / 2 of it).

        Returns the answer's text as an Outcome (a str) whose .analysis is
        the derived analysis's name (None when the text names none)."""
        step_values = _float_array("steps", steps)
        options = _step_options(step_options, len(step_values), allow_all_with_steps=True)
        text = self._call(
            _core.discrete_to_continuum,
            _text("analysis", analysis),
            _text("static_mesh", static_mesh),
            options,
            step_values,
            _text("method", method),
            _number("width", width),
            _number("cutoff_factor", cutoff_factor),
            _flag("process_contacts", process_contacts),
            _flag("temporal_averaging", temporal_averaging),
            _text("temporal_options", temporal_options),
            _number("delta_t", delta_t),
        )
        return Outcome(text)


class Outcome(str):
    """The text answering a request to derive results, with what it names:
    .analysis (the derived analysis), .steps and .finished (its step count
    and how many are finished), .state ("started", "resumed", "running",
    "complete"); None where the text does not say."""

    analysis: Optional[str]
    steps: Optional[int]
    finished: Optional[int]
    state: Optional[str]

    def __new__(cls, text: str) -> "Outcome":
        self = super().__new__(cls, text)
        fields = {}
        for line in text.splitlines():
            key, sep, value = line.partition(": ")
            if sep:
                fields.setdefault(key.strip(), value.strip())
        self.analysis = fields.get("Analysis")
        self.state = fields.get("State")
        self.steps = int(fields["Steps"]) if fields.get("Steps", "").isdigit() else None
        self.finished = int(fields["Finished"]) if fields.get("Finished", "").isdigit() else None
        return self


def connect(url: str, user: str, password: str) -> Session:
    """Logs in at the Query Manager at `url` ("host:port"; qacUserLogin).

    Returns a Session, usable as a context manager that logs out on exit.
    Raises WrongURL, SystemNotAvailable, UserNotAccepted, ... on failure."""
    url = _text("url", url)
    session_id = _core.login(url, _text("user", user), _text("password", password))
    return Session(session_id, url)


# help(hox_quintorb) and tracebacks show the public names where they are used.
for _name in __all__:
    _public = globals()[_name]
    if getattr(_public, "__module__", "").startswith("hox_quintorb."):
        _public.__module__ = __name__
del _name, _public
