/*
 * Answers the service's calls: login, logout, query, status and stop. They log their input, ask
 * the SessionStore about the session, and fill and log the reply; a store that throws
 * SessionStoreUnavailable becomes QAC_SYSTEM_NOT_AVAILABLE there. Queries are handed to the
 * Answers object, and the free functions at the end read a query document's name and fill a
 * query's reply. Accounts are parsed from a file of limited size; they and the administrators can
 * be replaced while calls run, so m_accountsLock guards both.
 */
#include "ServiceCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "AccessLib.h"
#include "BoundedServer.h"
#include "Crono.h"
#include "Helpers.h"
#include "ResultCode.h"

namespace Quintorb {

namespace {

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

void logUnavailable(const Serving::SessionStoreUnavailable& e)
{
    logLine("  " + callerText(e.what()));
}

// GetStatusDB and StopQuintorb differ only in their title and status text.
template <class Reply>
bool statusOperation(Serving::SessionStore& sessions, Reply& _return, const char* operation,
                     SessionID sessionID, const char* status)
{
    // True comes back only when the session was accepted, which StopQuintorb takes as leave to
    // stop. In an outage the store's own text goes out as the status.
    logSessionInput(operation, sessionID);
    try {
        if (!sessions.use(sessionID)) {
            setResultCode(_return, QAC_INVALID_SESSION_ID);
            logShortResult(QAC_INVALID_SESSION_ID);
            return false;
        }
    } catch (const Serving::SessionStoreUnavailable& e) {
        setResultCode(_return, QAC_SYSTEM_NOT_AVAILABLE);
        _return.__set_status(e.what());
        logShortResult(QAC_SYSTEM_NOT_AVAILABLE);
        logUnavailable(e);
        return false;
    }
    setResultCode(_return, QAC_SUCCESS);
    // A null status is sent as an empty text, since a string cannot be built from a null pointer.
    _return.__set_status(status != nullptr ? status : "");
    logLine("");
    logLine("Output:");
    logLine("  result    : " + std::to_string(QAC_SUCCESS));
    logLine("  status    : " + _return.status);
    return true;
}

// Reads the top-level "name" and checks that the whole text is JSON, keeping
// nothing else: a document of millions of vertex IDs costs no more memory
// than its own text, and nesting costs one bit a level.
class NameReader : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return value("null"); }
    bool boolean(bool b) override { return value(b ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return value(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(std::to_string(v)); }
    // The number's own text is kept, so 1.50 stays "1.50".
    bool number_float(number_float_t, const string_t& text) override { return value(text); }
    bool string(string_t& text) override { return value(text); }
    // JSON text holds no binary values; the base class demands the override.
    bool binary(binary_t&) override { return value(""); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& key) override
    {
        // Keys come only inside objects: at depth 1 that is the document.
        m_nameComes = m_depth == 1 && !m_found && key == "name";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override
    {
        m_error = e.what();
        // False stops the parser, and sax_parse then returns false to queryName().
        return false;
    }

    bool found() const { return m_found; }
    const std::string& name() const { return m_name; }
    const std::string& error() const { return m_error; }

private:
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
        // An object or array as the name counts as an empty text. The call also clears
        // m_nameComes: {"name":{"name":"x"}} gives "", as the inner key is at depth 2.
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

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
    int fd;
    ~FileDescriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Unopened and Refused are kept apart because accountsFromFile() logs only the second. The text
// read is meaningful with Ok only.
enum class FileRead { Ok, Unopened, Refused };

// The text of the accounts file, or `why` it cannot be had.
FileRead readAccountsFile(const std::string& path, std::string& text, std::string& why)
{
    // Non-blocking, so that opening a FIFO cannot hold the start.
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        why = std::strerror(errno);
        return FileRead::Unopened;
    }
    struct stat status {};
    // Asked of the open descriptor, not the path, so the answer is about the very file that is
    // read. Directories, devices and a FIFO that the open let through end here.
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        why = "not a regular file";
        return FileRead::Refused;
    }
    const size_t limit = Serving::kMaxAccountsFileBytes;
    const std::string tooLarge = "larger than " + std::to_string(limit >> 20) + " MiB";
    // Checked first, so that a file known to be too large costs neither buffer nor reading.
    if (static_cast<unsigned long long>(status.st_size) > limit) {
        why = tooLarge;
        return FileRead::Refused;
    }
    // The file may grow while it is read: one byte more than the limit says so.
    text.resize(limit + 1);
    size_t got = 0;
    // read() may return less than asked, so this goes on to the end of the file or until the
    // buffer is full, which means limit + 1 bytes and a refusal below.
    while (got < text.size()) {
        const ssize_t n = ::read(file.fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            return FileRead::Refused;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    if (got > limit) {
        why = tooLarge;
        return FileRead::Refused;
    }
    return FileRead::Ok;
}

}  // namespace

namespace Serving {

// The first colon splits a line, so a password may hold more of them. With administratorMarks,
// "@ann:a:b" gives the account ann with password "a:b" and makes ann an administrator; without,
// the account is named "@ann". Lines without a colon are skipped, and blanks stay part of the name
// or password.
static AccountList parseAccounts(const std::string& text, bool administratorMarks)
{
    AccountList list;
    const char bom[] = "\xef\xbb\xbf";
    // A byte order mark would otherwise become part of the first line.
    size_t start = text.compare(0, 3, bom) == 0 ? 3 : 0;
    while (start < text.size()) {
        // LF, CR and CRLF all end a line; the empty line between CR and LF is
        // skipped like any empty line.
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const bool administrator = administratorMarks && line[0] == '@';
        if (administrator) line.erase(0, 1);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        list.accounts.emplace_back(line.substr(0, colon), line.substr(colon + 1));
        if (administrator) list.administrators.insert(line.substr(0, colon));
    }
    return list;
}

std::optional<AccountList> loadAccounts(const std::string& path, bool administratorMarks,
                                        std::string& why)
{
    std::string text;
    // No value means the file could not be had; a readable file without accounts gives an empty
    // list instead, so a caller can tell the two apart.
    if (readAccountsFile(path, text, why) != FileRead::Ok) return std::nullopt;
    return parseAccounts(text, administratorMarks);
}

std::vector<Account> accountsFromFile(const std::string& path)
{
    std::string text, why;
    // Both failures give an empty list, and accepts() refuses every login on one. A file that
    // cannot be opened is passed over without a log line.
    switch (readAccountsFile(path, text, why)) {
        case FileRead::Ok:
            return parseAccounts(text, false).accounts;
        case FileRead::Refused:
            logLine("Accounts file " + callerText(path) + " refused: " + why +
                    "; no login will be accepted");
            return {};
        case FileRead::Unopened:
            break;
    }
    return {};
}

ServiceCore::ServiceCore(std::vector<Account> accounts, Answers& answers,
                         std::shared_ptr<SessionStore> sessions)
    : m_accounts(std::move(accounts)), m_answers(answers), m_sessions(std::move(sessions))
{
}

void ServiceCore::setAccounts(std::vector<Account> accounts)
{
    // The whole list is swapped under the lock: a login at the same time sees the old or the new
    // one, not a mix. Sessions already open are not touched here.
    std::lock_guard<std::mutex> lock(m_accountsLock);
    m_accounts = std::move(accounts);
}

void ServiceCore::setAdministrators(std::set<std::string> names)
{
    // With an empty set StopQuintorb refuses everyone, as no login name is found in it.
    std::lock_guard<std::mutex> lock(m_accountsLock);
    m_administrators = std::move(names);
}

bool ServiceCore::accepts(const std::string& name, const std::string& password) const
{
    std::lock_guard<std::mutex> lock(m_accountsLock);
    bool accepted = false;
    // A name may be listed more than once, and each of its passwords is then accepted. An empty
    // list accepts nothing.
    for (const Account& account : m_accounts) {
        if (account.first == name && account.second == password) accepted = true;
    }
    return accepted;
}

bool ServiceCore::validSession(SessionID sessionID) const
{
    try {
        return m_sessions->use(sessionID);
    } catch (const SessionStoreUnavailable&) {
        // An outage looks like an invalid session here, as the answer is only yes or no.
        return false;
    }
}

void ServiceCore::UserLogin(UserLogin_Result& _return, const std::string& url,
                            const std::string& name, const std::string& password)
{
    logTitle("UserLogin");
    logLine("  url      : " + callerText(maskUrlPassword(url)));
    logLine("  name     : " + callerText(name));
    logLine(std::string("  password : ") + kPasswordMask);

    const bool accepted = accepts(name, password);
    // The reply starts as a refusal with session 0. Only a session that was really opened replaces
    // both, so when open() throws, the 0 stays.
    setResultCode(_return, QAC_USER_NOT_ACCEPTED);
    _return.__set_sessionID(0);
    std::string unavailable;
    if (accepted) {
        try {
            _return.__set_sessionID(m_sessions->open({name, utcNowText()}));
            setResultCode(_return, QAC_SUCCESS);
        } catch (const SessionStoreUnavailable& e) {
            setResultCode(_return, QAC_SYSTEM_NOT_AVAILABLE);
            unavailable = e.what();
        }
    }

    logLine("");
    logLine("Output:");
    logLine("  result    : " + std::to_string(resultCode(_return)));
    logLine("  sessionID : " + std::to_string(_return.sessionID));
    if (!unavailable.empty()) logLine("  " + callerText(unavailable));
}

void ServiceCore::UserLogout(UserLogout_Result& _return, const SessionID sessionID)
{
    // Named so that it lives to the end of the call; a temporary would be gone after this line.
    const SessionStore::CallScope call(*m_sessions);
    logSessionInput("UserLogout", sessionID);
    try {
        setResultCode(_return, m_sessions->close(sessionID) ? QAC_SUCCESS : QAC_INVALID_SESSION_ID);
        logShortResult(resultCode(_return));
    } catch (const SessionStoreUnavailable& e) {
        setResultCode(_return, QAC_SYSTEM_NOT_AVAILABLE);
        logShortResult(QAC_SYSTEM_NOT_AVAILABLE);
        logUnavailable(e);
    }
}

void ServiceCore::Query(Query_Result& _return, const SessionID sessionID, const std::string& query)
{
    const SessionStore::CallScope call(*m_sessions);
    logSessionInput("Query", sessionID);
    // The guarded log shows the query only after the session was accepted, passed through
    // callerText; the unguarded one shows it first, whatever becomes of the session.
    if (!m_guardedLog) logLine("  query     : \n" + callerDocument(query));
    try {
        if (!m_sessions->use(sessionID)) {
            setResultCode(_return, QAC_INVALID_SESSION_ID);
            logShortResult(QAC_INVALID_SESSION_ID);
            return;
        }
        if (m_guardedLog) logLine("  query     : " + callerText(query));
        // Not JSON, or no "name": the exception goes back to the caller as an
        // application exception.
        m_answers.answer(_return, sessionID, query);
    } catch (const SessionStoreUnavailable& e) {
        // The answer may have been partly filled when the store failed; a fresh result drops that
        // before the refusal is written.
        _return = Query_Result();
        refuseQuery(_return, QAC_SYSTEM_NOT_AVAILABLE, e.what());
    }
}

void ServiceCore::GetStatusDB(StatusDB_Result& _return, const SessionID sessionID)
{
    const SessionStore::CallScope call(*m_sessions);
    statusOperation(*m_sessions, _return, "GetStatusDB", sessionID, m_answers.statusText(false));
}

void ServiceCore::StopQuintorb(StopQuintorb_Result& _return, const SessionID sessionID)
{
    const SessionStore::CallScope call(*m_sessions);
    // Copied so that the lock is not held while the session store is asked. When there is no set,
    // the session check alone decides.
    std::optional<std::set<std::string>> administrators;
    {
        std::lock_guard<std::mutex> lock(m_accountsLock);
        administrators = m_administrators;
    }
    if (administrators) {
        logSessionInput("StopQuintorb", sessionID);
        try {
            const std::optional<std::string> name = m_sessions->loginName(sessionID);
            if (!name) {
                setResultCode(_return, QAC_INVALID_SESSION_ID);
                logShortResult(QAC_INVALID_SESSION_ID);
                return;
            }
            if (administrators->count(*name) == 0) {
                setResultCode(_return, QAC_USER_NOT_ACCEPTED);
                _return.__set_status("only an administrator may stop this server");
                logShortResult(QAC_USER_NOT_ACCEPTED);
                logLine("  StopQuintorb refused: " + callerText(*name) +
                        " is not an administrator");
                return;
            }
        } catch (const SessionStoreUnavailable& e) {
            setResultCode(_return, QAC_SYSTEM_NOT_AVAILABLE);
            _return.__set_status(e.what());
            logShortResult(QAC_SYSTEM_NOT_AVAILABLE);
            logUnavailable(e);
            return;
        }
        // The stop is granted: its block goes on with the status.
        setResultCode(_return, QAC_SUCCESS);
        _return.__set_status(m_answers.statusText(true));
        logLine("");
        logLine("Output:");
        logLine("  result    : " + std::to_string(QAC_SUCCESS));
        logLine("  status    : " + _return.status);
    } else if (!statusOperation(*m_sessions, _return, "StopQuintorb", sessionID,
                                m_answers.statusText(true))) {
        return;
    }
    // Comes last, once the reply is filled and logged; the refusals have returned before this.
    // Without a handler the call is only answered.
    if (m_stop) m_stop();
}

}  // namespace Serving

std::string queryName(const std::string& document)
{
    NameReader reader;
    // The parse is strict by default, so text after the end of the document is an error too.
    if (!nlohmann::json::sax_parse(document, &reader)) {
        throw QueryDocumentError("query document is not JSON: " + reader.error());
    }
    if (!reader.found()) throw QueryDocumentError("query document has no \"name\"");
    return reader.name();
}

void answerQuery(Query_Result& _return, std::string data, const std::string& rendered,
                 std::initializer_list<std::string> notes)
{
    setResultCode(_return, QAC_SUCCESS);
    _return.data = std::move(data);
    // The move goes around __set_data, which would copy the text and set this flag, so the flag is
    // set by hand.
    _return.__isset.data = true;
    logShortResult(QAC_SUCCESS);
    for (const std::string& note : notes) logLine(note);
    logLine("  data   : \n" + rendered);
}

void refuseQuery(Query_Result& _return, int32_t code, const std::string& text)
{
    setResultCode(_return, code);
    // The reason travels in the data field, where an answer would otherwise be.
    _return.__set_data(text);
    logLine("");
    logLine("Output:");
    logLine("  result : " + std::to_string(code));
    logLine("  data   : " + callerText(text));
}

void refuseUnknownQuery(Query_Result& _return)
{
    // Unlike refuseQuery(), this leaves the data field as it was: the code alone tells the caller.
    setResultCode(_return, QAC_INVALID_QUERY);
    logShortResult(QAC_INVALID_QUERY);
    logLine("  Invalid Query");
}

}  // namespace Quintorb
