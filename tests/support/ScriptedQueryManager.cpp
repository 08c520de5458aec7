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

void ScriptedQueryManager::record(RecordedCall c)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(std::move(c));
}

void ScriptedQueryManager::UserLogin(UserLogin_Result& r, const std::string& url,
                                     const std::string& name, const std::string& password)
{
    RecordedCall c;
    c.method = "UserLogin";
    c.url = url;
    c.name = name;
    c.password = password;
    record(c);
    Answer a;
    {
        std::lock_guard<std::mutex> g(m_lock);
        a = m_login;
    }
    maybeThrow(a);
    setCode(r, a.result);
    if (a.withPayload) r.__set_sessionID(a.sessionID);
}

void ScriptedQueryManager::UserLogout(UserLogout_Result& r, const SessionID sessionID)
{
    RecordedCall c;
    c.method = "UserLogout";
    c.sessionID = sessionID;
    record(c);
    Answer a;
    {
        std::lock_guard<std::mutex> g(m_lock);
        a = m_logout;
    }
    maybeThrow(a);
    setCode(r, a.result);
}

void ScriptedQueryManager::Query(Query_Result& r, const SessionID sessionID,
                                 const std::string& query)
{
    RecordedCall c;
    c.method = "Query";
    c.sessionID = sessionID;
    c.query = query;
    record(c);
    Answer a;
    std::function<Answer(const std::string&)> fn;
    {
        std::lock_guard<std::mutex> g(m_lock);
        a = m_query;
        fn = m_queryFn;
    }
    if (fn) a = fn(query);
    maybeThrow(a);
    setCode(r, a.result);
    if (a.withPayload) r.__set_data(a.payload);
}

void ScriptedQueryManager::GetStatusDB(StatusDB_Result& r, const SessionID sessionID)
{
    RecordedCall c;
    c.method = "GetStatusDB";
    c.sessionID = sessionID;
    record(c);
    Answer a;
    {
        std::lock_guard<std::mutex> g(m_lock);
        a = m_status;
    }
    maybeThrow(a);
    setCode(r, a.result);
    if (a.withPayload) r.__set_status(a.payload);
}

void ScriptedQueryManager::StopQuintorb(StopQuintorb_Result& r, const SessionID sessionID)
{
    RecordedCall c;
    c.method = "StopQuintorb";
    c.sessionID = sessionID;
    record(c);
    Answer a;
    {
        std::lock_guard<std::mutex> g(m_lock);
        a = m_stop;
    }
    maybeThrow(a);
    setCode(r, a.result);
    if (a.withPayload) r.__set_status(a.payload);
}

std::vector<RecordedCall> ScriptedQueryManager::calls() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
}

RecordedCall ScriptedQueryManager::lastCall() const
{
    std::lock_guard<std::mutex> g(m_lock);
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

ScriptedServer::ScriptedServer() : qm(std::make_shared<ScriptedQueryManager>())
{
    server =
        std::make_unique<LoopbackServer>(std::make_shared<Quintorb::QueryManagerProcessor>(qm));
}

}  // namespace QuintorbTest
