// Status, stop, error messages and the Query Manager served in this process.
#include "AccessLibCommon.h"
#include "InProcessServer.h"

using namespace Quintorb;

namespace {

struct ErrorText {
    QAC_Result code;
    const char* message;
};

#define QUINTORB_ERROR_TEXT(name, value, message) {name, message},
const ErrorText kErrorTexts[] = {QAC_RESULT_CODES(QUINTORB_ERROR_TEXT)};
#undef QUINTORB_ERROR_TEXT

// Status and stop differ only in the Client operation. The status is the
// Query Manager's own text, never "Ok".
QAC_Result statusQuery(const char* function, QAC_SessionID sessionID, const char** status,
                       QAC_Result (Client::*operation)(SessionID, const std::string*&))
{
    return sessionCall(
        function, sessionID, [&] { return status != nullptr; },
        [&](Client& client) {
            const std::string* text = nullptr;
            QAC_Result code = (client.*operation)(sessionID, text);
            *status = failureText(text);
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
    for (const ErrorText& e : kErrorTexts)
        if (e.code == error) *message = e.message;
    return QAC_SUCCESS;
}

QAC_Result qacGetStatusDB(QAC_SessionID sessionID, const char** status)
{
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
        const InProcessServe serve = inProcessServer();
        if (serve == nullptr) {
            logLine("no Query Manager to serve in this process");
            return QAC_SYSTEM_NOT_AVAILABLE;
        }
        logLine("before StartServer");
        serve(server_port);
        logLine("after StartServer");
        return QAC_SUCCESS;
    });
}

}  // extern "C"
