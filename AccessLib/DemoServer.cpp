#include "DemoServer.h"

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Crono.h"
#include "Helpers.h"
#include "ResultCode.h"

using Quintorb::logLine;
using Quintorb::resultCode;
using Quintorb::SessionID;
using Quintorb::setResultCode;

apache::thrift::server::TSimpleServer* G_DemoServer = nullptr;

namespace {

// A forged length prefix must not make the server allocate gigabytes; query
// documents are far smaller than this.
constexpr int kMaxMessageBytes = 16 * 1024 * 1024;

SessionID newSessionID()
{
    // A fresh generator per draw; it takes its seed from the operating system.
    boost::uuids::random_generator generator;
    const boost::uuids::uuid id = generator();
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | id.data[i];
    return static_cast<SessionID>(value);
}

std::string utcNowText()
{
    return boost::posix_time::to_simple_string(boost::posix_time::second_clock::universal_time());
}

void logTitle(const std::string& operation)
{
    logLine("");
    logLine("----- " + operation + "() -----");
    logLine("");
    logLine("Input:");
}

void logSessionInput(const std::string& operation, SessionID sessionID)
{
    logTitle(operation);
    logLine("  sessionID : " + std::to_string(sessionID));
}

void logShortResult(int32_t code)
{
    logLine("");
    logLine("Output:");
    logLine("  result : " + std::to_string(code));
}

// GetStatusDB and StopQuintorb differ only in their title and status text.
template <class Reply>
bool statusOperation(const QM_DemoServer& server, Reply& _return, const char* operation,
                     SessionID sessionID, const char* status)
{
    logSessionInput(operation, sessionID);
    if (!server.ValidSessionID(sessionID)) {
        setResultCode(_return, QAC_INVALID_SESSION_ID);
        logShortResult(QAC_INVALID_SESSION_ID);
        return false;
    }
    setResultCode(_return, QAC_SUCCESS);
    _return.__set_status(status);
    logLine("");
    logLine("Output:");
    logLine("  result    : " + std::to_string(QAC_SUCCESS));
    logLine("  status    : " + _return.status);
    return true;
}

// The JSON reader descends once per nesting level on the thread's stack, so a
// document of nothing but brackets would overflow it. Query documents nest
// two levels; deeper ones are refused as the reader refuses malformed JSON.
constexpr int kMaxDocumentDepth = 64;

void refuseDeepNesting(const std::string& document)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < document.size(); ++i) {
        const char c = document[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDocumentDepth) {
                throw boost::property_tree::json_parser_error("document nested too deeply", "", 0);
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

using Handler = void (QM_DemoServer::*)(Quintorb::Query_Result&, SessionID, const std::string&);

struct Dispatch {
    const char* name;
    Handler handler;
};

// Searched in this order; the first exact match answers.
const Dispatch kDispatch[] = {
    {"GetResultFromVerticesID", &QM_DemoServer::ManageGetResultFromVerticesID},
    {"GetListOfModels", &QM_DemoServer::ManageGetListOfModels},
    {"GetMeshDrawData", &QM_DemoServer::ManageGetMeshDrawData},
    {"OpenModel", &QM_DemoServer::ManageOpenModel},
    {"CloseModel", &QM_DemoServer::ManageCloseModel},
    {"GetListOfMeshes", &QM_DemoServer::ManageGetListOfMeshes},
    {"GetListOfAnalyses", &QM_DemoServer::ManageGetListOfAnalyses},
    {"GetListOfTimeSteps", &QM_DemoServer::ManageGetListOfTimeSteps},
    {"GetListOfResults", &QM_DemoServer::ManageGetListOfResults},
    {"GetBoundingBox", &QM_DemoServer::ManageGetBoundingBox},
    {"GetBoundaryOfAMesh", &QM_DemoServer::ManageGetBoundaryOfAMesh},
};

// Every accepted connection, and its buffered transport, get the bounded
// configuration.
class BoundedBufferedTransportFactory
    : public apache::thrift::transport::TBufferedTransportFactory {
public:
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> trans) override
    {
        trans->setConfiguration(m_config);
        return std::make_shared<apache::thrift::transport::TBufferedTransport>(trans, m_config);
    }

private:
    std::shared_ptr<apache::thrift::TConfiguration> m_config =
        std::make_shared<apache::thrift::TConfiguration>(kMaxMessageBytes);
};

// Publishes the server in G_DemoServer once it listens: a start that fails to
// bind never replaces the server that is already serving.
class PublishWhenListening : public apache::thrift::server::TServerEventHandler {
public:
    explicit PublishWhenListening(apache::thrift::server::TSimpleServer* server) : m_server(server)
    {
    }
    void preServe() override { G_DemoServer = m_server; }

private:
    apache::thrift::server::TSimpleServer* m_server;
};

}  // namespace

QM_DemoServer::QM_DemoServer(std::vector<Account> accounts) : m_accounts(std::move(accounts)) {}

bool QM_DemoServer::ValidSessionID(SessionID sessionID) const
{
    return m_users.find(sessionID) != m_users.end();
}

void QM_DemoServer::UserLogin(Quintorb::UserLogin_Result& _return, const std::string& url,
                              const std::string& name, const std::string& password)
{
    logTitle("UserLogin");
    logLine("  url      : " + Quintorb::maskUrlPassword(url));
    logLine("  name     : " + name);
    logLine(std::string("  password : ") + Quintorb::kPasswordMask);

    bool accepted = false;
    for (const Account& account : m_accounts) {
        if (account.first == name && account.second == password) accepted = true;
    }
    if (accepted) {
        User user{name, utcNowText()};
        SessionID id = newSessionID();
        while (ValidSessionID(id)) id = newSessionID();
        m_users[id] = user;
        setResultCode(_return, QAC_SUCCESS);
        _return.__set_sessionID(id);
    } else {
        setResultCode(_return, QAC_USER_NOT_ACCEPTED);
        _return.__set_sessionID(0);
    }

    logLine("");
    logLine("Output:");
    logLine("  result    : " + std::to_string(resultCode(_return)));
    logLine("  sessionID : " + std::to_string(_return.sessionID));
}

void QM_DemoServer::UserLogout(Quintorb::UserLogout_Result& _return, const SessionID sessionID)
{
    logSessionInput("UserLogout", sessionID);
    if (ValidSessionID(sessionID)) {
        m_users.erase(sessionID);
        setResultCode(_return, QAC_SUCCESS);
    } else {
        setResultCode(_return, QAC_INVALID_SESSION_ID);
    }
    logShortResult(resultCode(_return));
}

void QM_DemoServer::Query(Quintorb::Query_Result& _return, const SessionID sessionID,
                          const std::string& query)
{
    logSessionInput("Query", sessionID);
    logLine("  query     : \n" + query);
    if (!ValidSessionID(sessionID)) {
        setResultCode(_return, QAC_INVALID_SESSION_ID);
        logShortResult(QAC_INVALID_SESSION_ID);
        return;
    }

    // Not JSON, or no "name": the exception goes back to the caller as an
    // application exception.
    refuseDeepNesting(query);
    boost::property_tree::ptree document;
    std::istringstream in(query);
    boost::property_tree::read_json(in, document);
    const std::string name = document.get<std::string>("name");

    for (const Dispatch& entry : kDispatch) {
        if (name == entry.name) {
            (this->*entry.handler)(_return, sessionID, query);
            return;
        }
    }
    setResultCode(_return, QAC_INVALID_QUERY);
    logShortResult(QAC_INVALID_QUERY);
    logLine("  Invalid Query");
}

void QM_DemoServer::GetStatusDB(Quintorb::StatusDB_Result& _return, const SessionID sessionID)
{
    statusOperation(*this, _return, "GetStatusDB", sessionID, "Test_Server OK");
}

void QM_DemoServer::StopQuintorb(Quintorb::StopQuintorb_Result& _return, const SessionID sessionID)
{
    if (!statusOperation(*this, _return, "StopQuintorb", sessionID, "Test_Server Stopped")) {
        return;
    }
    // The reply still goes out: serve ends once this connection closes.
    if (G_DemoServer != nullptr) {
        G_DemoServer->stop();
        G_DemoServer = nullptr;
    }
}

std::vector<QM_DemoServer::Account> QM_DemoServer::accountsFromFile(const std::string& path)
{
    std::vector<Account> accounts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        accounts.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    return accounts;
}

std::vector<QM_DemoServer::Account> QM_DemoServer::accountsFromEnvironment()
{
    const char* path = std::getenv("QAC_DEMO_ACCOUNTS");
    if (path == nullptr) return {};
    return accountsFromFile(path);
}

int StartServer(const int server_port)
{
    using namespace apache::thrift;

    logLine("Starting Quintorb Server...");
    logLine("  using port: " + std::to_string(server_port));

    auto handler = std::make_shared<QM_DemoServer>(QM_DemoServer::accountsFromEnvironment());
    std::shared_ptr<TProcessor> processor =
        std::make_shared<Quintorb::QueryManagerProcessor>(handler);
    auto serverTransport = std::make_shared<transport::TServerSocket>(server_port);
    auto transportFactory = std::make_shared<BoundedBufferedTransportFactory>();
    auto protocolFactory = std::make_shared<protocol::TBinaryProtocolFactory>();
    protocolFactory->setStringSizeLimit(kMaxMessageBytes);
    protocolFactory->setContainerSizeLimit(kMaxMessageBytes);

    auto server = std::make_shared<server::TSimpleServer>(processor, serverTransport,
                                                          transportFactory, protocolFactory);
    // Declared after `server`, so it runs first on every way out: the global
    // never points at a released server.
    struct ClearGlobal {
        server::TSimpleServer* mine;
        ~ClearGlobal()
        {
            if (G_DemoServer == mine) G_DemoServer = nullptr;
        }
    } clearGlobal{server.get()};
    server->setServerEventHandler(std::make_shared<PublishWhenListening>(server.get()));

    logLine("  before serving ...");
    server->serve();
    logLine("  after serving ...");
    return 0;
}
