"""Result codes of the access library and the exceptions raised for them."""

from __future__ import annotations

from . import _core
from ._result_codes import Result as Result


def error_message(code: int) -> str:
    """The library's message for a result code ("Invalid error code." for others)."""
    return _core.error_message(int(code))


class Error(Exception):
    """A call of the access library failed.

    Attributes:
        code: the result code (an int; a Result member when it is a known one)
        name: the code's name, e.g. "QAC_SYSTEM_NOT_AVAILABLE" ("" for a code
            the library does not know)
        message: the library's message for the code, e.g. "System not available."
        detail: the Query Manager's text ("Error undefined" when no reply
            arrived; "" when the call has no such text)
    """

    def __init__(self, code: int, detail: str = "") -> None:
        try:
            known: int = Result(code)
        except ValueError:
            known = code
        self.code = known
        self.name = known.name if isinstance(known, Result) else ""
        self.message = error_message(code)
        self.detail = detail
        super().__init__(self.__str__())

    def __str__(self) -> str:
        label = f"{self.name}, {int(self.code)}" if self.name else str(int(self.code))
        text = f"{self.message} ({label})"
        return f"{text}: {self.detail}" if self.detail else text


class SystemNotAvailable(Error):
    """The Query Manager could not be reached or the connection failed."""


class InvalidSession(Error):
    """The session is not (or no longer) known to the library."""


class InvalidQueryParameters(Error):
    """The library refused the parameters; nothing was sent."""


class InvalidQuery(Error):
    """The Query Manager does not know the query."""


class WrongURL(Error):
    """The address has no host or no port; nothing was sent."""


class UserNotAccepted(Error):
    """The Query Manager refused the login."""


class Cancelled(Error):
    """The call was cancelled (Session.cancel() from another thread); the
    session is usable for the next call."""


class LogoutUnsuccessful(Error):
    """The Query Manager refused the logout; the session stays usable."""


class NotFound(Error):
    """The Query Manager found no model, mesh, analysis, step, result or vertex asked for."""


class ModelNotFound(NotFound):
    """The model ID is not known to the Query Manager."""


class MeshNotFound(NotFound):
    """The mesh is not known to the Query Manager."""


_CLASSES: dict[int, type[Error]] = {
    Result.QAC_SYSTEM_NOT_AVAILABLE: SystemNotAvailable,
    Result.QAC_INVALID_SESSION_ID: InvalidSession,
    Result.QAC_INVALID_QUERY_PARAMETERS: InvalidQueryParameters,
    Result.QAC_INVALID_QUERY: InvalidQuery,
    Result.QAC_WRONG_URL: WrongURL,
    Result.QAC_USER_NOT_ACCEPTED: UserNotAccepted,
    Result.QAC_LOGOUT_UNSUCCESSFUL: LogoutUnsuccessful,
    Result.QAC_CALL_CANCELLED: Cancelled,
    Result.QAC_MODEL_ID_NOT_FOUND: ModelNotFound,
    Result.QAC_MESH_ID_NOT_FOUND: MeshNotFound,
}
for _code in (
    Result.QAC_NO_MODELS_IN_PLATFORM,
    Result.QAC_NO_MODEL_MATCHES_PATTERN,
    Result.QAC_NO_MESH_INFORMATION_FOUND,
    Result.QAC_NO_ANALYSIS_INFORMATION_FOUND,
    Result.QAC_NO_STEP_INFORMATION_FOUND,
    Result.QAC_NO_RESULT_INFORMATION_FOUND,
    Result.QAC_RESULT_ID_NOT_AVAILABLE,
    Result.QAC_SOME_VERTEX_IDS_NOT_AVAILABLE,
):
    _CLASSES[_code] = NotFound


def error_for(code: int, detail: str = "") -> Error:
    """The exception for a failed call (used by the extension)."""
    return _CLASSES.get(code, Error)(code, detail)
