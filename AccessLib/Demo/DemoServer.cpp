/*
 * Runs the demo Query Manager on the caller's thread, with a shared service core doing the work
 * behind each service call. StartServer copies the options left by setDemoServingOptions, builds
 * the handler, socket, transport and protocol, and then blocks in serve(). The global server
 * pointer is set once the socket listens; the stop callback or the exit from StartServer clears
 * it. A static initializer hands StartServer to the in-process server registry.
 */
#include "DemoServer.h"

#include <thrift/transport/TServerSocket.h>

#include <cstdlib>
#include <mutex>

#include "Crono.h"
#include "InProcessServer.h"

using Quintorb::logLine;
using Quintorb::SessionID;

apache::thrift::server::TSimpleServer* G_DemoServer = nullptr;

namespace {

// The options of the next StartServer.
std::mutex g_optionsLock;
Quintorb::DemoServingOptions g_options;

// Longer than an in-process stop call takes once its reply has arrived.
constexpr std::chrono::seconds kStopCallWait{2};

}  // namespace

// The core receives m_answers and m_sessions, so the class must keep declaring both before m_core:
// members are initialised in declaration order, whatever order is written here.
QM_DemoServer::QM_DemoServer(std::vector<Account> accounts)
    : m_sessions(std::make_shared<Quintorb::Serving::MemorySessionStore>()),
      m_core(std::move(accounts), m_answers, m_sessions)
{
    m_core.onStop([] {
        // Null before the server listens and after an earlier stop, so a stop then does nothing.
        if (G_DemoServer != nullptr) {
            G_DemoServer->stop();
            G_DemoServer = nullptr;
        }
    });
}

bool QM_DemoServer::ValidSessionID(SessionID sessionID) const
{
    return m_core.validSession(sessionID);
}

void QM_DemoServer::UserLogin(Quintorb::UserLogin_Result& _return, const std::string& url,
                              const std::string& name, const std::string& password)
{
    m_core.UserLogin(_return, url, name, password);
}

void QM_DemoServer::UserLogout(Quintorb::UserLogout_Result& _return, const SessionID sessionID)
{
    m_core.UserLogout(_return, sessionID);
}

void QM_DemoServer::Query(Quintorb::Query_Result& _return, const SessionID sessionID,
                          const std::string& query)
{
    m_core.Query(_return, sessionID, query);
}

void QM_DemoServer::GetStatusDB(Quintorb::StatusDB_Result& _return, const SessionID sessionID)
{
    m_core.GetStatusDB(_return, sessionID);
}

void QM_DemoServer::StopQuintorb(Quintorb::StopQuintorb_Result& _return, const SessionID sessionID)
{
    m_core.StopQuintorb(_return, sessionID);
}

std::vector<QM_DemoServer::Account> QM_DemoServer::accountsFromEnvironment()
{
    // An unset variable gives an empty account list; a value that is set, even an empty one, is
    // used as the path.
    const char* path = std::getenv("QAC_DEMO_ACCOUNTS");
    if (path == nullptr) return {};
    return accountsFromFile(path);
}

namespace Quintorb {

void setDemoServingOptions(DemoServingOptions options)
{
    std::lock_guard<std::mutex> lock(g_optionsLock);
    g_options = std::move(options);
}

}  // namespace Quintorb

int StartServer(const int server_port)
{
    using namespace apache::thrift;

    Quintorb::DemoServingOptions options;
    {
        std::lock_guard<std::mutex> lock(g_optionsLock);
        // A copy, so the lock is not held for as long as serving lasts; options set meanwhile
        // count for the next start.
        options = g_options;
    }

    logLine("Starting Quintorb Server...");
    logLine("  using port: " + std::to_string(server_port));

    auto handler = std::make_shared<QM_DemoServer>(QM_DemoServer::accountsFromEnvironment());
    std::shared_ptr<TProcessor> processor =
        std::make_shared<Quintorb::QueryManagerProcessor>(handler);
    auto serverTransport = Quintorb::servingSocket(options.host, server_port);
    auto transportFactory = Quintorb::boundedTransportFactory(options.bounds);
    auto protocolFactory = Quintorb::requestProtocolFactory();

    auto server = std::make_shared<server::TSimpleServer>(processor, serverTransport,
                                                          transportFactory, protocolFactory);
    // Declared after `server`, so it runs first on every way out: the global
    // never points at a released server.
    struct ClearGlobal {
        server::TSimpleServer* mine;
        ~ClearGlobal()
        {
            // The comparison matters when a second start fails to bind: the pointer then belongs
            // to the other server and must stay.
            if (G_DemoServer == mine) G_DemoServer = nullptr;
        }
    } clearGlobal{server.get()};
    // Published once it listens: a start that fails to bind never replaces
    // the server that is already serving.
    server->setServerEventHandler(Quintorb::announceWhenListening(
        *serverTransport, server_port,
        [mine = server.get(), onListening = options.onListening](int port) {
            // `mine` is a raw pointer because the server holds this callback through its event
            // handler; a shared pointer would make a cycle that releases neither.
            G_DemoServer = mine;
            if (onListening) onListening(port);
        }));

    logLine("  before serving ...");
    server->serve();
    Quintorb::waitForStopCallsInFlight(kStopCallWait);
    logLine("  after serving ...");
    return 0;
}

namespace {
// qacStartTestServer serves the demo Query Manager.
[[maybe_unused]] const bool g_registered = (Quintorb::registerInProcessServer(StartServer), true);
}  // namespace
