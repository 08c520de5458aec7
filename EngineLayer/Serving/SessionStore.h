// Where a server of the service keeps its sessions: who logged in, when, when
// the session was last used, and the models it has open (model ID -> model
// name). In this process by default; a shared store lets several processes
// answer the calls of one session.
#ifndef QUINTORB_SESSIONSTORE_H
#define QUINTORB_SESSIONSTORE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace Quintorb {
namespace Serving {

using SessionKey = int64_t;  // the service's SessionID

// A shared store that cannot be reached; the text says why. Calls that need
// it are answered with QAC_SYSTEM_NOT_AVAILABLE.
class SessionStoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SessionRecord {
    std::string loginName;
    std::string loginTime;  // UTC, whole seconds, e.g. "2024-Mar-05 14:03:09"
};

// Every call may throw SessionStoreUnavailable. A session unused for longer
// than the store's idle limit is gone, as after a logout; each call that finds
// a session counts as a use.
class SessionStore {
public:
    virtual ~SessionStore() = default;

    // Stores a new session under a fresh random ID (never 0) and returns it.
    virtual SessionKey open(const SessionRecord& record) = 0;
    // Whether the session exists.
    virtual bool use(SessionKey session) = 0;
    // Removes the session with its models; false when there was none.
    virtual bool close(SessionKey session) = 0;
    // The login name of the session; none when there is no such session.
    virtual std::optional<std::string> loginName(SessionKey session) = 0;

    // Records model `modelID` as open in the session; false when the session
    // is gone.
    virtual bool addModel(SessionKey session, const std::string& modelID,
                          const std::string& modelName) = 0;
    // The name of model `modelID` open in the session; none when the session
    // or the model is not there.
    virtual std::optional<std::string> model(SessionKey session, const std::string& modelID) = 0;
    // Forgets model `modelID`; false when the session or the model is not there.
    virtual bool removeModel(SessionKey session, const std::string& modelID) = 0;

    // Around each call of the service on one thread: a store may then answer
    // the lookups of the call from what it read when the call found its
    // session, instead of asking again.
    virtual void beginCall() {}
    virtual void endCall() {}

    class CallScope {
    public:
        explicit CallScope(SessionStore& store) : m_store(store) { m_store.beginCall(); }
        ~CallScope() { m_store.endCall(); }
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        SessionStore& m_store;
    };
};

// A fresh random session ID, never 0; the seed comes from the system.
SessionKey newSessionKey();
// A fresh random model ID: 32 lower-case hex digits (128 random bits), so any
// process may hand one out without asking the others.
std::string newModelID();

// Sessions in this process, lost when it ends.
class MemorySessionStore : public SessionStore {
public:
    struct Session : SessionRecord {
        std::chrono::steady_clock::time_point lastUse;
        std::map<std::string, std::string> models;
    };

    // idle: how long an unused session lives; zero keeps it until its logout.
    explicit MemorySessionStore(std::chrono::seconds idle = std::chrono::seconds::zero());

    SessionKey open(const SessionRecord& record) override;
    bool use(SessionKey session) override;
    bool close(SessionKey session) override;
    std::optional<std::string> loginName(SessionKey session) override;
    bool addModel(SessionKey session, const std::string& modelID,
                  const std::string& modelName) override;
    std::optional<std::string> model(SessionKey session, const std::string& modelID) override;
    bool removeModel(SessionKey session, const std::string& modelID) override;

    // The sessions, for tests and the demo's owner; not to be read while
    // another thread logs in or out.
    const std::map<SessionKey, Session>& sessions() const { return m_sessions; }

private:
    // The live session, its last use now; null when there is none (an expired
    // one is removed). Called with m_lock held.
    Session* live(SessionKey session);

    const std::chrono::seconds m_idle;
    std::mutex m_lock;
    std::map<SessionKey, Session> m_sessions;
};

}  // namespace Serving
}  // namespace Quintorb

#endif
