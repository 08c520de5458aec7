#include "AccessLibCommon.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

// Built in this order when the library is loaded: the table, the closed
// trace stream, then the start object that may open it.
Quintorb::ClientMap g_clients;
std::ofstream g_apiTraceFile;

namespace Quintorb {

namespace {
// Guards g_clients. Held only for a lookup or an update of the table, never
// during network I/O; taken after a session's call lock, never before it.
std::mutex& sessionTableLock()
{
    static std::mutex lock;
    return lock;
}

// Sessions end as small blocks freed all over the heap, which the allocator
// keeps for reuse rather than give back. Once the table has shrunk to half
// its size at the last trim, and by kTrimSessions sessions at least, the
// free pages go back to the system: a few trims for any number of logouts,
// and none for a program that logs in and out one session at a time.
constexpr size_t kTrimSessions = 1024;
size_t g_sessionsAtTrim = 0;  // under sessionTableLock()
}  // namespace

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

std::shared_ptr<Client> findClient(QAC_SessionID sessionID)
{
    std::lock_guard<std::mutex> table(sessionTableLock());
    auto it = g_clients.find(sessionID);
    return it == g_clients.end() ? nullptr : it->second;
}

void storeClient(QAC_SessionID sessionID, std::shared_ptr<Client> client)
{
    std::shared_ptr<Client> replaced;  // destroyed after the lock is released
    std::lock_guard<std::mutex> table(sessionTableLock());
    std::shared_ptr<Client>& entry = g_clients[sessionID];
    replaced = std::move(entry);
    entry = std::move(client);
    g_sessionsAtTrim = std::max(g_sessionsAtTrim, g_clients.size());
}

void eraseClient(QAC_SessionID sessionID, const Client& client)
{
    bool trim = false;
    {
        std::shared_ptr<Client> erased;  // destroyed after the lock is released
        std::lock_guard<std::mutex> table(sessionTableLock());
        auto it = g_clients.find(sessionID);
        if (it == g_clients.end() || it->second.get() != &client) return;
        erased = std::move(it->second);
        g_clients.erase(it);
        const size_t left = g_clients.size();
        if (2 * left <= g_sessionsAtTrim && g_sessionsAtTrim - left >= kTrimSessions) {
            g_sessionsAtTrim = left;
            trim = true;
        }
    }
    if (trim) malloc_trim(0);
}

bool allFinite(const double* values, int64_t count)
{
    for (int64_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

}  // namespace Quintorb

static Quintorb::AccessLibMain s_accessLibMain;
