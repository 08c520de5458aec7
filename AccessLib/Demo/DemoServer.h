// The demo Query Manager: answers every query it knows with fixed sample data
// so that the access library and the host package run end to end on one
// machine. Served by StartServer on the caller's thread, which this module
// registers as the Query Manager qacStartTestServer serves (InProcessServer.h).
#ifndef QUINTORB_DEMOSERVER_H
#define QUINTORB_DEMOSERVER_H

#include <thrift/server/TSimpleServer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AccessLib.h"
#include "BoundedServer.h"
#include "QueryManager.h"
#include "ServiceCore.h"

// The canned answers; they read neither the session nor the document beyond
// its "name".
class DemoAnswers : public Quintorb::Serving::Answers {
public:
    void answer(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                const std::string& query) override;
    const char* statusText(bool stopped) const override;
};

// The demo Query Manager: the service core with the canned answers and its
// sessions in this process.
class QM_DemoServer : virtual public Quintorb::QueryManagerIf {
public:
    using User = Quintorb::Serving::MemorySessionStore::Session;
    using Account = Quintorb::Serving::Account;

    explicit QM_DemoServer(std::vector<Account> accounts);
    ~QM_DemoServer() override = default;

    void UserLogin(Quintorb::UserLogin_Result& _return, const std::string& url,
                   const std::string& name, const std::string& password) override;
    void UserLogout(Quintorb::UserLogout_Result& _return,
                    const Quintorb::SessionID sessionID) override;
    void Query(Quintorb::Query_Result& _return, const Quintorb::SessionID sessionID,
               const std::string& query) override;
    void GetStatusDB(Quintorb::StatusDB_Result& _return,
                     const Quintorb::SessionID sessionID) override;
    void StopQuintorb(Quintorb::StopQuintorb_Result& _return,
                      const Quintorb::SessionID sessionID) override;

    bool ValidSessionID(Quintorb::SessionID sessionID) const;

    static constexpr size_t kMaxAccountsFileBytes = Quintorb::Serving::kMaxAccountsFileBytes;
    static std::vector<Account> accountsFromFile(const std::string& path)
    {
        return Quintorb::Serving::accountsFromFile(path);
    }
    // Accounts from the file named by QAC_DEMO_ACCOUNTS; none when unset.
    static std::vector<Account> accountsFromEnvironment();

    const std::map<Quintorb::SessionID, User>& users() const { return m_sessions->sessions(); }

private:
    DemoAnswers m_answers;
    std::shared_ptr<Quintorb::Serving::MemorySessionStore> m_sessions;
    Quintorb::Serving::ServiceCore m_core;
};

// The demo server that is serving (set once it listens), null otherwise;
// StopQuintorb stops it. It does not own the server: StartServer does.
extern QAC_EXPORT apache::thrift::server::TSimpleServer* G_DemoServer;

// Serves a new QM_DemoServer on `server_port` on this thread until a
// StopQuintorb with a valid session arrives, then returns 0. Throws when the
// port cannot be listened on.
int StartServer(const int server_port);

namespace Quintorb {

// How StartServer serves. qacStartTestServer serves with the defaults.
struct DemoServingOptions {
    std::string host;  // empty: every interface
    ConnectionBounds bounds;
    // Called on the serving thread once the server listens, with its port.
    std::function<void(int port)> onListening;
};

// Options for the StartServer calls that follow; the stand-alone program and
// tests set them before they start the server.
void setDemoServingOptions(DemoServingOptions options);

}  // namespace Quintorb

#endif
