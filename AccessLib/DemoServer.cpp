/*
 * Implements a complete demo Query Manager: login against an accounts file, sessions held in
 * memory, dispatch of queries by name, and the serving loop itself. A query passes the session
 * check, has its "name" pulled out by a streaming JSON reader, and goes to the handler the
 * dispatch table gives for it. The session map has its own lock, as do the start options and the
 * count of stop calls in flight. StartServer publishes the running server in a global once it
 * listens; StopQuintorb stops it through that pointer, and StartServer then waits briefly for
 * in-process stop calls before it returns.
 */
#include "DemoServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <thrift/transport/TServerSocket.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Crono.h"
#include "Helpers.h"
#include "ResultCode.h"

using Quintorb::logLine;
using Quintorb::resultCode;
using Quintorb::SessionID;
using Quintorb::setResultCode;

apache::thrift::server::TSimpleServer* G_DemoServer = nullptr;

namespace {

// Takes the first eight bytes of a random UUID. Such a UUID carries its version, 4, in the upper
// half of byte 6, so the result can never be 0, the ID sent with a refused login.
SessionID newSessionID()
{
    // A fresh generator per draw; it takes its seed from the operating system.
    boost::uuids::random_generator generator;
    const boost::uuids::uuid id = generator();
    uint64_t value = 0;
    // Byte 7 ends up highest and byte 0 lowest, whatever the host's byte order: if only byte 0
    // were set, to 1, the value would be 1.
    for (int i = 7; i >= 0; --i) value = (value << 8) | id.data[i];
    return static_cast<SessionID>(value);
}

std::string utcNowText()
{
    // Whole seconds in UTC, unlike the log lines, which carry local time.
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
    // An unknown session gets the code alone, with no status text, and the false return tells
    // StopQuintorb to leave the server running.
    if (!server.ValidSessionID(sessionID)) {
        setResultCode(_return, QAC_INVALID_SESSION_ID);
        logShortResult(QAC_INVALID_SESSION_ID);
        return false;
    }
    setResultCode(_return, QAC_SUCCESS);
    // A std::string cannot be built from a null pointer, so a missing status text is sent as an
    // empty one.
    _return.__set_status(status != nullptr ? status : "");
    logLine("");
    logLine("Output:");
    logLine("  result    : " + std::to_string(QAC_SUCCESS));
    logLine("  status    : " + _return.status);
    return true;
}

using Handler = void (QM_DemoServer::*)(Quintorb::Query_Result&, SessionID, const std::string&);

struct Dispatch {
    const char* name;
    // A pointer to a member function, so a call needs an object: Answer applies it to `this`.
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

// Publishes the server in G_DemoServer once it listens: a start that fails to
// bind never replaces the server that is already serving. A port the system
// chose is logged, so that a caller can find the server.
class PublishWhenListening : public apache::thrift::server::TServerEventHandler {
public:
    // The handler keeps a raw server pointer because the server owns the handler, and a shared
    // pointer would form a cycle. The socket is held by reference and must outlive the handler.
    PublishWhenListening(apache::thrift::server::TSimpleServer* server,
                         apache::thrift::transport::TServerSocket& socket, int requestedPort,
                         std::function<void(int)> onListening)
        : m_server(server),
          m_socket(socket),
          m_requestedPort(requestedPort),
          m_onListening(std::move(onListening))
    {
    }
    // Thrift calls this after the socket listens and before the first connection is accepted. The
    // global is set before the callback runs, so code that the callback wakes already finds the
    // server there.
    void preServe() override
    {
        G_DemoServer = m_server;
        // Asked of the socket, since a requested port of 0 lets the system choose one.
        const int port = Quintorb::boundPort(m_socket);
        if (m_requestedPort == 0) logLine("  listening on port: " + std::to_string(port));
        if (m_onListening) m_onListening(port);
    }

private:
    apache::thrift::server::TSimpleServer* m_server;
    apache::thrift::transport::TServerSocket& m_socket;
    int m_requestedPort;
    std::function<void(int)> m_onListening;
};

// Reads the top-level "name" and checks that the whole text is JSON, keeping
// nothing else: a document of millions of vertex IDs costs no more memory
// than its own text, and nesting costs one bit a level.
class NameReader : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return value("null"); }
    bool boolean(bool b) override { return value(b ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return value(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(std::to_string(v)); }
    // Takes the number's text as written in the document, not a reprint of the parsed value.
    bool number_float(number_float_t, const string_t& text) override { return value(text); }
    bool string(string_t& text) override { return value(text); }
    bool binary(binary_t&) override { return value(""); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    // The depth test skips nested keys: {"a":{"name":"x"},"name":"y"} gives y, as the inner key
    // comes at depth 2. Of several top-level names the first one counts, because m_found blocks
    // the later ones.
    bool key(string_t& key) override
    {
        // Keys come only inside objects: at depth 1 that is the document.
        m_nameComes = m_depth == 1 && !m_found && key == "name";
        return true;
    }
    // Returning false ends the parse, and the kept message becomes part of the exception queryName
    // throws.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override
    {
        m_error = e.what();
        return false;
    }

    bool found() const { return m_found; }
    const std::string& name() const { return m_name; }
    const std::string& error() const { return m_error; }

private:
    // Each scalar comes through here, and is dropped unless the key just before it was the
    // top-level "name". Returning true lets the parse go on, so the rest of the document is still
    // checked.
    bool value(const std::string& text)
    {
        if (m_nameComes) {
            m_name = text;
            m_found = true;
            m_nameComes = false;
        }
        return true;
    }
    bool open()
    {
        // Must come before the nested values: for {"name":["b"]} it records an empty name and
        // clears the flag, where otherwise "b" would be taken as the name.
        value("");
        ++m_depth;
        return true;
    }
    bool close()
    {
        --m_depth;
        return true;
    }

    size_t m_depth = 0;
    bool m_nameComes = false;
    bool m_found = false;
    std::string m_name;
    std::string m_error;
};

// The options of the next StartServer.
std::mutex g_optionsLock;
Quintorb::DemoServingOptions g_options;

// In-process stop calls not yet finished (see StopCallInFlight).
std::mutex g_stopCallsLock;
std::condition_variable g_stopCallsDone;
// Guarded by g_stopCallsLock; the condition variable is notified after each decrease.
int g_stopCallsInFlight = 0;

// Longer than an in-process stop call takes once its reply has arrived; a
// call stuck elsewhere does not hold the end of serving beyond this.
constexpr std::chrono::seconds kStopCallWait{2};

void waitForStopCallsInFlight()
{
    std::unique_lock<std::mutex> lock(g_stopCallsLock);
    // Returns at once when the count is already 0. After a timeout the caller goes on with calls
    // still pending, since the result of the wait is not used.
    g_stopCallsDone.wait_for(lock, kStopCallWait, [] { return g_stopCallsInFlight == 0; });
}

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
    // Negative when the open failed, and then there is nothing to close. A copy of this struct
    // would close the same descriptor twice.
    int fd;
    ~FileDescriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

// The fixed ending holds because a refused file leaves the account list empty, and UserLogin then
// finds no match.
void refuseAccountsFile(const std::string& path, const std::string& why)
{
    logLine("Accounts file " + Quintorb::callerText(path) + " refused: " + why +
            "; no login will be accepted");
}

// The text of the accounts file, or nothing with a log line saying why.
bool readAccountsFile(const std::string& path, std::string& text)
{
    // Non-blocking, so that opening a FIFO cannot hold the start.
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return false;
    struct stat status {};
    // Checks the opened descriptor, not the path, so the test applies to the very file that is
    // read even if the path is replaced meanwhile. Directories, FIFOs and devices are refused
    // here.
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        refuseAccountsFile(path, "not a regular file");
        return false;
    }
    const size_t limit = QM_DemoServer::kMaxAccountsFileBytes;
    // Shifting by 20 bits turns bytes into MiB: 1048576 becomes 1.
    const std::string tooLarge = "larger than " + std::to_string(limit >> 20) + " MiB";
    // Refuses a file already known to be too large before any buffer is made for it.
    if (static_cast<unsigned long long>(status.st_size) > limit) {
        refuseAccountsFile(path, tooLarge);
        return false;
    }
    // The file may grow while it is read: one byte more than the limit says so.
    text.resize(limit + 1);
    size_t got = 0;
    // One read may deliver fewer bytes than asked, so reading goes on until the buffer is full or
    // the file ends; a read interrupted by a signal is repeated.
    while (got < text.size()) {
        const ssize_t n = ::read(file.fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    // Only a file longer than the limit can fill the extra byte; one of exactly the limit passes.
    if (got > limit) {
        refuseAccountsFile(path, tooLarge);
        return false;
    }
    return true;
}

}  // namespace

QM_DemoServer::QM_DemoServer(std::vector<Account> accounts) : m_accounts(std::move(accounts)) {}

// Takes m_usersLock itself, which is not recursive, so a caller must not hold that lock.
bool QM_DemoServer::ValidSessionID(SessionID sessionID) const
{
    std::lock_guard<std::mutex> lock(m_usersLock);
    return m_users.find(sessionID) != m_users.end();
}

void QM_DemoServer::UserLogin(Quintorb::UserLogin_Result& _return, const std::string& url,
                              const std::string& name, const std::string& password)
{
    logTitle("UserLogin");
    // The URL is only logged, with its password masked; it plays no part in accepting the login.
    logLine("  url      : " + Quintorb::callerText(Quintorb::maskUrlPassword(url)));
    logLine("  name     : " + Quintorb::callerText(name));
    logLine(std::string("  password : ") + Quintorb::kPasswordMask);

    bool accepted = false;
    for (const Account& account : m_accounts) {
        // Name and password must match within one entry, so a name listed twice with different
        // passwords can log in with either.
        if (account.first == name && account.second == password) accepted = true;
    }
    if (accepted) {
        User user{name, utcNowText()};
        // Held from the draw to the insertion, so two logins at the same time cannot both find an
        // ID free and share it.
        std::lock_guard<std::mutex> lock(m_usersLock);
        SessionID id = newSessionID();
        while (m_users.count(id) != 0) id = newSessionID();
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
    std::unique_lock<std::mutex> lock(m_usersLock);
    // The erase is test and removal in one step: of two logouts with the same ID, one succeeds and
    // the other gets the invalid-session code.
    if (m_users.erase(sessionID) != 0) {
        lock.unlock();
        setResultCode(_return, QAC_SUCCESS);
    } else {
        lock.unlock();
        setResultCode(_return, QAC_INVALID_SESSION_ID);
    }
    logShortResult(resultCode(_return));
}

void QM_DemoServer::Query(Quintorb::Query_Result& _return, const SessionID sessionID,
                          const std::string& query)
{
    logSessionInput("Query", sessionID);
    logLine("  query     : \n" + Quintorb::callerDocument(query));
    // Comes before the document is parsed, so a caller without a session gets this code even when
    // the query is not JSON.
    if (!ValidSessionID(sessionID)) {
        setResultCode(_return, QAC_INVALID_SESSION_ID);
        logShortResult(QAC_INVALID_SESSION_ID);
        return;
    }

    // Not JSON, or no "name": the exception goes back to the caller as an
    // application exception.
    Answer(_return, sessionID, Quintorb::queryName(query), query);
}

// Names are compared whole and case-sensitively. The handler gets the full document as well, to
// read whatever members it needs.
void QM_DemoServer::Answer(Quintorb::Query_Result& _return, SessionID sessionID,
                           const std::string& name, const std::string& query)
{
    for (const Dispatch& entry : kDispatch) {
        if (name == entry.name) {
            (this->*entry.handler)(_return, sessionID, query);
            return;
        }
    }
    RefuseUnknownQuery(_return);
}

// An unknown name is answered with an ordinary reply and a code, while a document that cannot be
// read at all raises an exception.
void QM_DemoServer::RefuseUnknownQuery(Quintorb::Query_Result& _return)
{
    setResultCode(_return, QAC_INVALID_QUERY);
    logShortResult(QAC_INVALID_QUERY);
    logLine("  Invalid Query");
}

const char* QM_DemoServer::StatusText(bool stopped) const
{
    return stopped ? "Test_Server Stopped" : "Test_Server OK";
}

// Clearing the pointer makes a second call harmless; it is also null while no server listens.
void QM_DemoServer::StopServing()
{
    if (G_DemoServer != nullptr) {
        G_DemoServer->stop();
        G_DemoServer = nullptr;
    }
}

void QM_DemoServer::GetStatusDB(Quintorb::StatusDB_Result& _return, const SessionID sessionID)
{
    // The returned bool is not needed: the reply is already filled in either way.
    statusOperation(*this, _return, "GetStatusDB", sessionID, StatusText(false));
}

void QM_DemoServer::StopQuintorb(Quintorb::StopQuintorb_Result& _return, const SessionID sessionID)
{
    // The reply says "Stopped" before the server has stopped, because it must be complete by the
    // time StopServing runs.
    if (!statusOperation(*this, _return, "StopQuintorb", sessionID, StatusText(true))) {
        return;
    }
    // The reply still goes out: serve ends once this connection closes.
    StopServing();
}

// One account a line, as name:password. The first colon divides them, so a password may contain
// colons but a name may not: "demo:a:b" gives the name demo and the password a:b. Blanks are kept
// as part of either. An empty list comes back when the file cannot be used.
std::vector<QM_DemoServer::Account> QM_DemoServer::accountsFromFile(const std::string& path)
{
    std::vector<Account> accounts;
    std::string text;
    if (!readAccountsFile(path, text)) return accounts;
    const char bom[] = "\xef\xbb\xbf";
    // Skips a UTF-8 byte order mark, which would otherwise become part of the first name. A text
    // shorter than three bytes does not match and is read from 0.
    size_t start = text.compare(0, 3, bom) == 0 ? 3 : 0;
    while (start < text.size()) {
        // LF, CR and CRLF all end a line; the empty line between CR and LF is
        // skipped like any empty line.
        size_t end = text.find_first_of("\r\n", start);
        // The last line may lack its line end; `start` then passes the end of the text and the
        // loop finishes.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Only a # in the first column makes a comment; elsewhere it belongs to the name or
        // password.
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

namespace Quintorb {

// Throws QueryDocumentError both for text that is not JSON and for JSON without a top-level
// "name", such as [1]. A name that is not a string still counts: the number 12 is returned as
// "12", an object or array as an empty name.
std::string queryName(const std::string& document)
{
    NameReader reader;
    if (!nlohmann::json::sax_parse(document, &reader)) {
        throw QueryDocumentError("query document is not JSON: " + reader.error());
    }
    if (!reader.found()) throw QueryDocumentError("query document has no \"name\"");
    return reader.name();
}

void setDemoServingOptions(DemoServingOptions options)
{
    std::lock_guard<std::mutex> lock(g_optionsLock);
    g_options = std::move(options);
}

// Counts a stop call for as long as this object lives, so every way out of the call, exceptions
// included, takes it off again.
StopCallInFlight::StopCallInFlight()
{
    std::lock_guard<std::mutex> lock(g_stopCallsLock);
    ++g_stopCallsInFlight;
}

StopCallInFlight::~StopCallInFlight()
{
    {
        // The inner block frees the lock before the notification, so a woken waiter need not wait
        // for it again.
        std::lock_guard<std::mutex> lock(g_stopCallsLock);
        --g_stopCallsInFlight;
    }
    g_stopCallsDone.notify_all();
}

}  // namespace Quintorb

int StartServer(const int server_port)
{
    using namespace apache::thrift;

    Quintorb::DemoServingOptions options;
    {
        std::lock_guard<std::mutex> lock(g_optionsLock);
        // Copied under the lock and used without it, so setDemoServingOptions never has to wait
        // for a running server.
        options = g_options;
    }

    logLine("Starting Quintorb Server...");
    logLine("  using port: " + std::to_string(server_port));

    // The accounts are read once for each start; an edit to the file takes effect at the next one.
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
            // Clears only its own entry: when this start failed to bind, the global may still name
            // another server that is running.
            if (G_DemoServer == mine) G_DemoServer = nullptr;
        }
    } clearGlobal{server.get()};
    // Has to be set before serve(), which is what triggers preServe.
    server->setServerEventHandler(std::make_shared<PublishWhenListening>(
        server.get(), *serverTransport, server_port, options.onListening));

    logLine("  before serving ...");
    server->serve();
    // serve() may return while the in-process caller that asked for the stop is still finishing,
    // so it gets a moment before StartServer returns and its objects go.
    waitForStopCallsInFlight();
    logLine("  after serving ...");
    return 0;
}
