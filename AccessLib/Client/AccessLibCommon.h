// Shared state and the common frame of the exported functions.
#ifndef QUINTORB_ACCESSLIBCOMMON_H
#define QUINTORB_ACCESSLIBCOMMON_H

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "AccessLib.h"
#include "Client.h"
#include "Crono.h"
#include "Helpers.h"

namespace Quintorb {
// One entry per logged-in session; the only lasting owner of its Client.
typedef std::map<QAC_SessionID, std::shared_ptr<Client>> ClientMap;
}  // namespace Quintorb

// The library touches g_clients only under its lock (sessionTableLock()).
extern QAC_EXPORT Quintorb::ClientMap g_clients;
extern QAC_EXPORT std::ofstream g_apiTraceFile;

namespace Quintorb {

// Builds nothing but opens the trace file named by QAC_API_TRACE_FILE.
class AccessLibMain {
public:
    AccessLibMain();
};

extern const char* const kStatusOk;              // "Ok"
extern const char* const kStatusErrorUndefined;  // "Error undefined"

// The session's Client, or null when the session is unknown. The caller's
// shared owner keeps the Client alive through a logout on another thread.
std::shared_ptr<Client> findClient(QAC_SessionID sessionID);
// Enters a logged-in session (replacing an entry under the same ID).
void storeClient(QAC_SessionID sessionID, std::shared_ptr<Client> client);
// Removes the session, unless its entry now holds another Client.
void eraseClient(QAC_SessionID sessionID, const Client& client);

// The trace line of an exported function written when it returns: its bare
// name (`__func__`), a semicolon, two blanks and the seconds.
inline AutoTimer traceTimer(const char* function)
{
    return AutoTimer(std::string(function) + "; ", g_apiTraceFile);
}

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

// Runs `work` with the session's Client under the session's call lock, or
// returns false when the session is unknown or was logged out while this
// thread waited for the lock. Calls on one session therefore never overlap,
// and no lock but the session's own is held while `work` talks to the
// Query Manager.
template <class Work>
bool withSession(QAC_SessionID sessionID, Work&& work)
{
    std::shared_ptr<Client> client = findClient(sessionID);
    if (!client) return false;
    std::lock_guard<std::mutex> serial(client->callLock());
    if (findClient(sessionID) != client) return false;
    work(*client);
    return true;
}

// The frame of every function bound to a session, in this order: the session
// lookup (QAC_INVALID_SESSION_ID), the parameter check
// (QAC_INVALID_QUERY_PARAMETERS), both with nothing traced or sent and the
// outputs untouched; then, under the session's call lock, the trace timer and
// the guarded work.
template <class Check, class Work>
QAC_Result sessionCall(const char* function, QAC_SessionID sessionID, Check&& parametersOk,
                       Work&& work)
{
    if (!findClient(sessionID)) return QAC_INVALID_SESSION_ID;
    if (!parametersOk()) return QAC_INVALID_QUERY_PARAMETERS;
    QAC_Result code = QAC_INVALID_SESSION_ID;
    withSession(sessionID, [&](Client& client) {
        AutoTimer timer = traceTimer(function);
        code = guarded([&] { return work(client); });
    });
    return code;
}

// Status or error text of a failed call: the reply text, or "Error undefined"
// when no reply arrived.
template <class Text>
const char* failureText(const Text* reply)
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
    const MappedBytes* data = nullptr;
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

// The queries whose answer is the reply text as it is (listings, model IDs):
// on success the text and the status "Ok". `document` writes the query
// document inside the guard, like every other step that may throw.
template <class Check, class Document>
QAC_Result textQuery(const char* function, QAC_SessionID sessionID, Check&& parametersOk,
                     Document&& document, const char** status, const char** text)
{
    return sessionCall(function, sessionID, parametersOk, [&](Client& client) {
        return sendQuery(client, sessionID, document(), status, [&](const MappedBytes& d) {
            *text = d.c_str();
            *status = kStatusOk;
            return true;
        });
    });
}

// Numbers travel as JSON numbers, which have no infinity and no NaN.
bool allFinite(const double* values, int64_t count);
}  // namespace Quintorb

#endif
