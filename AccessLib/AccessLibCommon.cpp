#include "AccessLibCommon.h"

#include <cstdlib>

// Built in this order when the library is loaded: the table, the closed
// trace stream, then the start object that may open it.
Quintorb::ClientMap g_clients;
std::ofstream g_apiTraceFile;

namespace Quintorb {

const char* const kStatusOk = "Ok";
const char* const kStatusErrorUndefined = "Error undefined";

AccessLibMain::AccessLibMain()
{
    const char* path = std::getenv("QAC_API_TRACE_FILE");
    if (path == nullptr) return;
    g_apiTraceFile.open(path, std::ios::out | std::ios::trunc);
    g_apiTraceFile << "FunctionName; ExecutionTime[sec]\n";
    g_apiTraceFile.flush();
}

Client* findClient(QAC_SessionID sessionID)
{
    auto it = g_clients.find(sessionID);
    return it == g_clients.end() ? nullptr : it->second.get();
}

}  // namespace Quintorb

static Quintorb::AccessLibMain s_accessLibMain;
