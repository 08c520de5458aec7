// The part of a Query Manager that every server of the service shares: the
// accounts, the sessions, the log of each call, and the dispatch of the
// service's five calls. A server supplies only its answers to query
// documents (Answers) and what "stop" means for it.
#ifndef QUINTORB_SERVICECORE_H
#define QUINTORB_SERVICECORE_H

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "QueryManager.h"
#include "SessionStore.h"

namespace Quintorb {
namespace Serving {

// (user name, password), both compared byte for byte.
using Account = std::pair<std::string, std::string>;

// Accounts from a file of "name:password" lines (split at the first colon;
// empty lines and lines starting with '#' skipped; LF, CRLF and CR all end a
// line; a UTF-8 byte-order mark at the start is skipped). A missing or
// unreadable file gives no accounts; so does one that is not a regular file
// or is larger than kMaxAccountsFileBytes, with one log line saying so.
constexpr size_t kMaxAccountsFileBytes = 4 * 1024 * 1024;
std::vector<Account> accountsFromFile(const std::string& path);

// The accounts of a file, and with `administratorMarks` the names of its
// administrators: a line starting with '@' ("@name:password") is one. None,
// with `why` saying what is wrong, when the file cannot be read.
struct AccountList {
    std::vector<Account> accounts;
    std::set<std::string> administrators;
};
std::optional<AccountList> loadAccounts(const std::string& path, bool administratorMarks,
                                        std::string& why);

// A server's answers to query documents.
class Answers {
public:
    virtual ~Answers() = default;
    // Answers `query` for a session the store holds. Throws QueryDocumentError
    // for a document that is not JSON or has no "name" (the caller gets an
    // exception reply); SessionStoreUnavailable reaches the core.
    virtual void answer(Query_Result& _return, SessionKey session, const std::string& query) = 0;
    // The status texts of GetStatusDB and (stopped) StopQuintorb.
    virtual const char* statusText(bool stopped) const = 0;
};

class ServiceCore : public QueryManagerIf {
public:
    ServiceCore(std::vector<Account> accounts, Answers& answers,
                std::shared_ptr<SessionStore> sessions);

    void UserLogin(UserLogin_Result& _return, const std::string& url, const std::string& name,
                   const std::string& password) override;
    void UserLogout(UserLogout_Result& _return, const SessionID sessionID) override;
    void Query(Query_Result& _return, const SessionID sessionID, const std::string& query) override;
    void GetStatusDB(StatusDB_Result& _return, const SessionID sessionID) override;
    void StopQuintorb(StopQuintorb_Result& _return, const SessionID sessionID) override;

    // Whether the store holds the session (an unreachable store: no).
    bool validSession(SessionID sessionID) const;

    // Accounts for the logins from now on (sessions already open stay).
    void setAccounts(std::vector<Account> accounts);
    // Only these may stop the server; by default any session may.
    void setAdministrators(std::set<std::string> names);
    // For a server facing callers it does not know: a query is logged only
    // once its session is known, and every caller text is escaped and cut
    // to kMaxLoggedCallerText, so that no caller can fill the log or start a
    // line of it. By default documents are logged whole, with their layout.
    void guardLog() { m_guardedLog = true; }

    // Run after a valid StopQuintorb, once its reply is set: the reply still
    // goes out, so serving ends once that connection closes.
    void onStop(std::function<void()> stop) { m_stop = std::move(stop); }

private:
    bool accepts(const std::string& name, const std::string& password) const;

    mutable std::mutex m_accountsLock;
    std::vector<Account> m_accounts;
    std::optional<std::set<std::string>> m_administrators;
    bool m_guardedLog = false;
    Answers& m_answers;
    const std::shared_ptr<SessionStore> m_sessions;
    std::function<void()> m_stop;
};

}  // namespace Serving

// A query document that is not JSON, or has no top-level "name". The
// processor returns it to the caller as an exception reply.
class QueryDocumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The top-level "name" of a query document, read in one pass without
// building the document: a text as it stands, a number, true, false or null
// as written, an object or array as "". The first "name" counts.
std::string queryName(const std::string& document);

// A success answer to a query, logged in the service's layout: `rendered` is
// how the data appears in the log, after the `notes` lines. The data is moved
// into the reply (a large one is not copied).
void answerQuery(Query_Result& _return, std::string data, const std::string& rendered,
                 std::initializer_list<std::string> notes = {});

// A refusal with a text for the caller, logged with its code and the text.
void refuseQuery(Query_Result& _return, int32_t code, const std::string& text);

// The refusal of a query name the server does not know.
void refuseUnknownQuery(Query_Result& _return);

}  // namespace Quintorb

#endif
