// A Query Manager for tests: each test sets the answers, and every call it
// receives is recorded. Served on a loopback port by LoopbackServer.
#ifndef QUINTORB_TESTS_SCRIPTEDQUERYMANAGER_H
#define QUINTORB_TESTS_SCRIPTEDQUERYMANAGER_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "QueryManager.h"

namespace QuintorbTest {

struct RecordedCall {
    std::string method;
    std::string url, name, password;  // UserLogin
    int64_t sessionID = 0;            // all others
    std::string query;                // Query
};

// What a call is answered with: a result code, and a payload when `withPayload`.
struct Answer {
    int32_t result = 0;
    bool withPayload = true;
    std::string payload;
    int64_t sessionID = 42;  // UserLogin only
    std::string throwText;   // non-empty: the handler throws std::runtime_error
};

inline Answer reply(int32_t result, std::string payload)
{
    Answer a;
    a.result = result;
    a.payload = std::move(payload);
    return a;
}

inline Answer replyWithoutPayload(int32_t result)
{
    Answer a;
    a.result = result;
    a.withPayload = false;
    return a;
}

class ScriptedQueryManager : virtual public Quintorb::QueryManagerIf {
public:
    void UserLogin(Quintorb::UserLogin_Result& r, const std::string& url, const std::string& name,
                   const std::string& password) override;
    void UserLogout(Quintorb::UserLogout_Result& r, const Quintorb::SessionID sessionID) override;
    void Query(Quintorb::Query_Result& r, const Quintorb::SessionID sessionID,
               const std::string& query) override;
    void GetStatusDB(Quintorb::StatusDB_Result& r, const Quintorb::SessionID sessionID) override;
    void StopQuintorb(Quintorb::StopQuintorb_Result& r,
                      const Quintorb::SessionID sessionID) override;

    // Answers; the query answer may instead be computed from the document.
    void setLogin(Answer a) { set(m_login, std::move(a)); }
    void setLogout(Answer a) { set(m_logout, std::move(a)); }
    void setQuery(Answer a)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_query = std::move(a);
        m_queryFn = nullptr;
    }
    void setQuery(std::function<Answer(const std::string&)> fn)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_queryFn = std::move(fn);
    }
    void setStatus(Answer a) { set(m_status, std::move(a)); }
    void setStop(Answer a) { set(m_stop, std::move(a)); }

    std::vector<RecordedCall> calls() const;
    RecordedCall lastCall() const;
    size_t callCount() const;
    void clearCalls();

private:
    void set(Answer& slot, Answer a)
    {
        std::lock_guard<std::mutex> g(m_lock);
        slot = std::move(a);
    }
    // Records the call and returns its answer (read under the lock: tests
    // change answers while the server thread serves); throws when scripted to.
    Answer answer(RecordedCall c, const Answer& scripted);
    mutable std::mutex m_lock;
    std::vector<RecordedCall> m_calls;
    Answer m_login, m_logout, m_query, m_status, m_stop;
    std::function<Answer(const std::string&)> m_queryFn;
};

// A scripted Query Manager served on a loopback port for one test.
struct ScriptedServer {
    ScriptedServer();
    std::shared_ptr<ScriptedQueryManager> qm;
    std::unique_ptr<LoopbackServer> server;
    std::string url() const { return server->url(); }
};

}  // namespace QuintorbTest

#endif
