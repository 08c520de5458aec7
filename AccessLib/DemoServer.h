// The demo Query Manager: answers every query it knows with fixed sample data
// so that the access library and the host package run end to end on one
// machine. Served by StartServer on the caller's thread.
#ifndef QUINTORB_DEMOSERVER_H
#define QUINTORB_DEMOSERVER_H

#include <thrift/server/TSimpleServer.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "AccessLib.h"
#include "BoundedServer.h"
#include "QueryManager.h"

class QM_DemoServer : virtual public Quintorb::QueryManagerIf {
public:
    struct User {
        std::string loginName;
        std::string loginTime;  // UTC, whole seconds, e.g. "2024-Mar-05 14:03:09"
    };
    // (user name, password), both compared byte for byte.
    using Account = std::pair<std::string, std::string>;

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

    // The canned answers; they read neither the session nor the document.
    void ManageGetResultFromVerticesID(Quintorb::Query_Result& _return,
                                       Quintorb::SessionID sessionID, const std::string& query);
    void ManageGetListOfModels(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                               const std::string& query);
    void ManageGetMeshDrawData(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                               const std::string& query);
    void ManageOpenModel(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                         const std::string& query);
    void ManageCloseModel(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                          const std::string& query);
    void ManageGetListOfMeshes(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                               const std::string& query);
    void ManageGetListOfAnalyses(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                                 const std::string& query);
    void ManageGetListOfTimeSteps(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                                  const std::string& query);
    void ManageGetListOfResults(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                                const std::string& query);
    void ManageGetBoundingBox(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                              const std::string& query);
    void ManageGetBoundaryOfAMesh(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                                  const std::string& query);

    // Accounts from a file of "name:password" lines (split at the first
    // colon; empty lines and lines starting with '#' skipped; LF, CRLF and CR
    // all end a line; a UTF-8 byte-order mark at the start is skipped). A
    // missing or unreadable file gives no accounts; so does one that is not
    // a regular file or is larger than kMaxAccountsFileBytes, with one log
    // line saying so.
    static constexpr size_t kMaxAccountsFileBytes = 4 * 1024 * 1024;
    static std::vector<Account> accountsFromFile(const std::string& path);
    // Accounts from the file named by QAC_DEMO_ACCOUNTS; none when unset.
    static std::vector<Account> accountsFromEnvironment();

    const std::map<Quintorb::SessionID, User>& users() const { return m_users; }

protected:
    // Answers the query document `query` whose "name" is `name`, for a valid
    // session: the demo's canned answers. Another server of the service
    // answers from its own data and keeps the demo's sessions and log.
    virtual void Answer(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                        const std::string& name, const std::string& query);
    // The refusal of a query name the server does not know.
    static void RefuseUnknownQuery(Quintorb::Query_Result& _return);
    // The status texts of GetStatusDB and StopQuintorb.
    virtual const char* StatusText(bool stopped) const;
    // Ends serving after a valid StopQuintorb, once its reply has gone out.
    virtual void StopServing();

private:
    // Sessions may be used from several connections at once.
    mutable std::mutex m_usersLock;
    std::map<Quintorb::SessionID, User> m_users;
    const std::vector<Account> m_accounts;
};

// The demo server that is serving (set once it listens), null otherwise;
// StopQuintorb stops it. It does not own the server: StartServer does.
extern QAC_EXPORT apache::thrift::server::TSimpleServer* G_DemoServer;

// Serves a new QM_DemoServer on `server_port` on this thread until a
// StopQuintorb with a valid session arrives, then returns 0. Throws when the
// port cannot be listened on.
int StartServer(const int server_port);

namespace Quintorb {

// A query document that is not JSON, or has no top-level "name". The
// processor returns it to the caller as an exception reply.
class QueryDocumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A success answer to a query, logged as the demo server logs its answers:
// `rendered` is how the data appears in the log, after the `notes` lines.
// The data is moved into the reply (a large one is not copied).
void answerQuery(Query_Result& _return, std::string data, const std::string& rendered,
                 std::initializer_list<std::string> notes = {});

// The top-level "name" of a query document, read in one pass without
// building the document: a text as it stands, a number, true, false or null
// as written, an object or array as "". The first "name" counts.
std::string queryName(const std::string& document);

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

// Held by an in-process stop call from before it is sent until its trace
// line is written. A demo server of this process that the call stops ends its
// serving (and qacStartTestServer its trace line) only after that, so the
// lines of the two threads come in the order of the calls.
class StopCallInFlight {
public:
    StopCallInFlight();
    ~StopCallInFlight();
    StopCallInFlight(const StopCallInFlight&) = delete;
    StopCallInFlight& operator=(const StopCallInFlight&) = delete;
};
}  // namespace Quintorb

#endif
