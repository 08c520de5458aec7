// Sessions in a Redis server, so that several Query Manager processes answer
// the calls of one session: one hash per session (login name, login time,
// last use, and "model:<ID>" -> model name for each open model) that expires
// when the session has been idle for its limit. Every change is one command
// or one script, so a logout or close on one process is seen by all at once.
// The same Redis holds the board of shared work: a set of announced jobs and
// one key per claimed part, holding its owner and expiring with its lease.
#ifndef QUINTORB_REDISSESSIONSTORE_H
#define QUINTORB_REDISSESSIONSTORE_H

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SessionStore.h"
#include "WorkBoard.h"

struct redisContext;

namespace Quintorb {
namespace Serving {

struct RedisAddress {
    std::string host;
    int port = 6379;
    int database = 0;
};

// "redis://HOST:PORT[/DB]"; throws std::invalid_argument saying what is wrong.
RedisAddress parseRedisUrl(const std::string& url);

class RedisSessionStore : public SessionStore, public WorkBoard {
public:
    // `prefix` starts every key, so that several services can share one
    // Redis; `idle` is how long an unused session lives; `timeout` bounds
    // each connection attempt and each command. Nothing is connected yet.
    RedisSessionStore(RedisAddress address, std::string prefix, std::chrono::seconds idle,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    ~RedisSessionStore() override;

    SessionKey open(const SessionRecord& record) override;
    bool use(SessionKey session) override;
    bool close(SessionKey session) override;
    std::optional<std::string> loginName(SessionKey session) override;
    bool addModel(SessionKey session, const std::string& modelID,
                  const std::string& modelName) override;
    std::optional<std::string> model(SessionKey session, const std::string& modelID) override;
    bool removeModel(SessionKey session, const std::string& modelID) override;
    void beginCall() override;
    void endCall() override;

    void announce(const std::string& job) override;
    void withdraw(const std::string& job) override;
    std::vector<std::string> jobs() override;
    bool claim(const std::string& job, size_t part, std::chrono::milliseconds lease) override;
    bool renew(const std::string& job, size_t part, std::chrono::milliseconds lease) override;
    void release(const std::string& job, size_t part) override;

    // The key of a session's hash.
    std::string key(SessionKey session) const;

    // One reply of Redis (defined where it is used).
    struct Reply;

private:
    struct ContextFree {
        void operator()(redisContext* context) const;
    };
    using Context = std::unique_ptr<redisContext, ContextFree>;

    // Runs one command on a pooled connection (a new one when none is idle).
    // Throws SessionStoreUnavailable when Redis cannot be reached or answers
    // with an error (but NOSCRIPT, which the caller answers); the first
    // failure of an outage and the first success
    // after it are logged once each.
    Reply run(const std::vector<std::string>& arguments);
    // Runs a script by its digest (EVALSHA), sending it whole only when
    // Redis does not have it yet (after a restart).
    Reply runScript(const char* body, SessionKey session, std::initializer_list<std::string> more);
    Reply runScript(const char* body, const std::string& key, std::vector<std::string> arguments);
    std::string claimKey(const std::string& job, size_t part) const;
    Context connect();
    // A field of the session's hash, the session refreshed; none when the
    // session or the field is not there.
    std::optional<std::string> field(SessionKey session, const std::string& name);
    [[noreturn]] void fail(const std::string& why);

    const RedisAddress m_address;
    const std::string m_prefix;
    const std::chrono::seconds m_idle;
    const std::chrono::milliseconds m_timeout;
    std::mutex m_poolLock;
    std::vector<Context> m_pool;
    std::atomic<bool> m_down{false};
    const std::string m_owner;  // of this process's claims: host, PID and a random part
};

}  // namespace Serving
}  // namespace Quintorb

#endif
