// Shared state and the common frame of the exported functions.
#ifndef QUINTORB_ACCESSLIBCOMMON_H
#define QUINTORB_ACCESSLIBCOMMON_H

#include <fstream>
#include <map>
#include <memory>

#include "AccessLib.h"
#include "Client.h"
#include "Crono.h"
#include "Helpers.h"

namespace Quintorb {
// One entry per logged-in session; the only lasting owner of its Client.
typedef std::map<QAC_SessionID, std::shared_ptr<Client>> ClientMap;

// Builds nothing but opens the trace file named by QAC_API_TRACE_FILE.
class AccessLibMain {
public:
    AccessLibMain();
};

extern const char* const kStatusOk;              // "Ok"
extern const char* const kStatusErrorUndefined;  // "Error undefined"

// The session's Client, or null when the session is unknown.
Client* findClient(QAC_SessionID sessionID);

// The catch-all guard of every exported function: an exception becomes the
// log line "CATCH_ERROR" and QAC_UNKNOWN_ERROR; its own text goes nowhere.
template <class Work>
QAC_Result guarded(Work&& work)
{
    try {
        return work();
    } catch (...) {
        logLine("CATCH_ERROR");
        return QAC_UNKNOWN_ERROR;
    }
}

// Status or error text of a failed call: the reply text, or "Error undefined"
// when no reply arrived.
inline const char* failureText(const std::string* reply)
{
    return reply ? reply->c_str() : kStatusErrorUndefined;
}
// Sends a query document on the session's Client. On QAC_SUCCESS hands the
// reply bytes to `decode`, which returns false when the reply is too short
// for what it would hand out: the call then fails with QAC_UNKNOWN_ERROR and
// "Error undefined" instead of pointing past the reply. On any other code the
// failure text goes to *failureOut.
template <class Decode>
QAC_Result sendQuery(Client& client, QAC_SessionID sessionID, const std::string& document,
                     const char** failureOut, Decode&& decode)
{
    const std::string* data = nullptr;
    QAC_Result code = client.Query(sessionID, document, data);
    if (code != QAC_SUCCESS) {
        *failureOut = failureText(data);
        return code;
    }
    if (!decode(*data)) {
        *failureOut = kStatusErrorUndefined;
        return QAC_UNKNOWN_ERROR;
    }
    return QAC_SUCCESS;
}
}  // namespace Quintorb

extern QAC_EXPORT Quintorb::ClientMap g_clients;
extern QAC_EXPORT std::ofstream g_apiTraceFile;

// Starts the trace timer of the enclosing exported function; its name is cut
// from the function's own signature text.
#define QAC_TRACE_CALL()                                                                \
    Quintorb::AutoTimer qacTraceTimer_(Quintorb::traceName(__PRETTY_FUNCTION__) + "; ", \
                                       g_apiTraceFile)

#endif
