// Status, stop, error messages and the in-process demo Query Manager.
#include "AccessLibCommon.h"
#include "DemoServer.h"

using namespace Quintorb;

namespace {

// The messages are string literals, so a pointer handed out stays valid as long as the library is
// loaded and needs no release.
struct ErrorText {
    QAC_Result code;
    const char* message;
};

// Kept in enum order.
const ErrorText kErrorTexts[] = {
    {QAC_SUCCESS, "Success"},
    {QAC_UNKNOWN_ERROR, "Unknown error."},
    {QAC_INVALID_SESSION_ID, "Invalid session ID."},
    {QAC_INVALID_QUERY_PARAMETERS, "Invalid query parameters."},
    {QAC_INVALID_QUERY, "Invalid/unknown query."},
    {QAC_WRONG_URL, "Wrong URL."},
    {QAC_USER_NOT_ACCEPTED, "User not accepted."},
    {QAC_SYSTEM_NOT_AVAILABLE, "System not available."},
    {QAC_CALL_CANCELLED, "Call cancelled."},
    {QAC_LOGOUT_UNSUCCESSFUL, "Logout unsuccessful."},
    {QAC_NO_MODELS_IN_PLATFORM, "No models in platform."},
    {QAC_NO_MODEL_MATCHES_PATTERN, "No models match with pattern."},
    {QAC_NO_MESH_INFORMATION_FOUND, "No mesh information found."},
    {QAC_NO_ANALYSIS_INFORMATION_FOUND, "No analysis information found."},
    {QAC_NO_STEP_INFORMATION_FOUND, "No step information found."},
    {QAC_NO_RESULT_INFORMATION_FOUND, "No result information found."},
    {QAC_RESULT_ID_NOT_AVAILABLE, "Result ID not available."},
    {QAC_SOME_VERTEX_IDS_NOT_AVAILABLE, "Some vertex IDs not available."},
    {QAC_MODEL_ID_NOT_FOUND, "Model ID not found."},
    {QAC_MESH_ID_NOT_FOUND, "Mesh ID not found."},
};

// Status and stop differ only in the Client operation. The status is the
// Query Manager's own text, never "Ok".
QAC_Result statusQuery(const char* function, QAC_SessionID sessionID, const char** status,
                       QAC_Result (Client::*operation)(SessionID, const std::string*&))
{
    return sessionCall(
        function, sessionID, [&] { return status != nullptr; },
        [&](Client& client) {
            // Starts as null so that an operation that sets no reply yields "Error undefined"
            // through failureText rather than a stray pointer.
            const std::string* text = nullptr;
            QAC_Result code = (client.*operation)(sessionID, text);
            *status = failureText(text);
            // The code passes through unchanged, and *status has been written whatever it is, on
            // success as well as on failure.
            return code;
        });
}

}  // namespace

extern "C" {

QAC_Result qacErrorMessage(QAC_Result error, const char** message)
{
    if (message == nullptr) return QAC_INVALID_QUERY_PARAMETERS;
    AutoTimer timer = traceTimer(__func__);
    *message = "Invalid error code.";
    // Compares every entry by value, so the lookup does not depend on the table's order. A code
    // without an entry keeps "Invalid error code." and the call still returns QAC_SUCCESS; a new
    // enum value therefore needs a row in the table to get its own text.
    for (const ErrorText& e : kErrorTexts)
        if (e.code == error) *message = e.message;
    return QAC_SUCCESS;
}

QAC_Result qacGetStatusDB(QAC_SessionID sessionID, const char** status)
{
    // __func__ is taken here because inside statusQuery it would name the helper instead of the
    // exported function.
    return statusQuery(__func__, sessionID, status, &Client::GetStatusDB);
}

QAC_Result qacStopQuintorb(QAC_SessionID sessionID, const char** status)
{
    // Outlives the trace line: a demo server of this process ends after it.
    const StopCallInFlight inFlight;
    return statusQuery(__func__, sessionID, status, &Client::StopQuintorb);
}

QAC_Result qacStartTestServer(const int server_port)
{
    AutoTimer timer = traceTimer(__func__);
    return guarded([&] {
        logLine("before StartServer");
        // QAC_SUCCESS below means only that this call returned without throwing. If it throws, the
        // log shows "CATCH_ERROR" in place of "after StartServer" and the caller gets
        // QAC_UNKNOWN_ERROR.
        StartServer(server_port);
        logLine("after StartServer");
        return QAC_SUCCESS;
    });
}

}  // extern "C"
