/*
 * Implements the Query Manager interface with answers set by the test. Each method packs its
 * arguments into a RecordedCall, passes it to answer() with the slot for that method, and copies
 * the returned code and optional payload into the Thrift result. One mutex guards the recorded
 * calls and the answers, since the server's thread uses them while the test reads or changes them.
 * ScriptedServer joins such an object to a LoopbackServer.
 */
#include "ScriptedQueryManager.h"

#include <cstring>
#include <stdexcept>

using namespace Quintorb;

namespace QuintorbTest {

namespace {
template <class Reply>
void setCode(Reply& r, int32_t code)
{
    std::memcpy(&r.result, &code, sizeof code);  // any code, not only the enum's
}
void maybeThrow(const Answer& a)
{
    if (!a.throwText.empty()) throw std::runtime_error(a.throwText);
}
}  // namespace

Answer ScriptedQueryManager::answer(RecordedCall c, const Answer& scripted)
{
    // `scripted` refers to a member that a setter may be replacing, so it must be copied under the
    // lock.
    std::lock_guard<std::mutex> g(m_lock);
    Answer a = scripted;
    // A query function takes precedence over the fixed answer. It runs with the lock held, so it
    // must not call back into this object, whose mutex is not recursive.
    if (c.method == "Query" && m_queryFn) a = m_queryFn(c.query);
    m_calls.push_back(std::move(c));
    // Comes after the recording, so a call scripted to throw is still counted.
    maybeThrow(a);
    return a;
}

void ScriptedQueryManager::UserLogin(UserLogin_Result& r, const std::string& url,
                                     const std::string& name, const std::string& password)
{
    RecordedCall c;
    c.method = "UserLogin";
    c.url = url;
    c.name = name;
    c.password = password;
    Answer a = answer(std::move(c), m_login);
    setCode(r, a.result);
    // Without a payload the field stays unset, which the client can tell from a session ID of 0.
    if (a.withPayload) r.__set_sessionID(a.sessionID);
}

namespace {
RecordedCall sessionCall(const char* method, SessionID sessionID, const std::string& query = "")
{
    RecordedCall c;
    c.method = method;
    c.sessionID = sessionID;
    c.query = query;
    return c;
}
}  // namespace

void ScriptedQueryManager::UserLogout(UserLogout_Result& r, const SessionID sessionID)
{
    // A logout is answered with a code alone, so the payload settings of its Answer have no
    // effect.
    setCode(r, answer(sessionCall("UserLogout", sessionID), m_logout).result);
}

void ScriptedQueryManager::Query(Query_Result& r, const SessionID sessionID,
                                 const std::string& query)
{
    Answer a = answer(sessionCall("Query", sessionID, query), m_query);
    setCode(r, a.result);
    if (a.withPayload) r.__set_data(a.payload);
}

void ScriptedQueryManager::GetStatusDB(StatusDB_Result& r, const SessionID sessionID)
{
    Answer a = answer(sessionCall("GetStatusDB", sessionID), m_status);
    setCode(r, a.result);
    if (a.withPayload) r.__set_status(a.payload);
}

void ScriptedQueryManager::StopQuintorb(StopQuintorb_Result& r, const SessionID sessionID)
{
    Answer a = answer(sessionCall("StopQuintorb", sessionID), m_stop);
    setCode(r, a.result);
    if (a.withPayload) r.__set_status(a.payload);
}

std::vector<RecordedCall> ScriptedQueryManager::calls() const
{
    std::lock_guard<std::mutex> g(m_lock);
    // Returns a copy, which stays valid while the server thread goes on recording.
    return m_calls;
}

RecordedCall ScriptedQueryManager::lastCall() const
{
    std::lock_guard<std::mutex> g(m_lock);
    // Calling back() on an empty vector is undefined, so a missing call becomes an exception.
    if (m_calls.empty()) throw std::runtime_error("no call recorded");
    return m_calls.back();
}

size_t ScriptedQueryManager::callCount() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls.size();
}

void ScriptedQueryManager::clearCalls()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.clear();
}

// `qm` is declared before `server`, so it exists when the processor is built from it, and the
// server is stopped before the test's reference goes. Both share the object, so answers can be
// changed while it is served.
ScriptedServer::ScriptedServer() : qm(std::make_shared<ScriptedQueryManager>())
{
    server =
        std::make_unique<LoopbackServer>(std::make_shared<Quintorb::QueryManagerProcessor>(qm));
}

}  // namespace QuintorbTest
