/*
 * Keeps login sessions and job claims in Redis, so that several processes can share them. A
 * session is one hash whose expiry is renewed by the scripts that use it; a claim is a key of its
 * own that holds its owner's text and lapses with its lease. Apart from the SELECT in connect,
 * commands go through run, which borrows a pooled connection, and runScript sends Lua scripts by
 * digest. Between beginCall and endCall a thread keeps the fields that use fetched, so lookups
 * need no round trip. Failures surface as SessionStoreUnavailable.
 */
#include "RedisSessionStore.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/uuid/detail/sha1.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include "BoundedServer.h"
#include "Crono.h"

namespace Quintorb {
namespace Serving {

namespace {

// Each script refreshes the session's expiry first and does nothing more when
// it has none (the session is gone): a logout or an expiry on another process
// can never be undone by a late call here. KEYS[1] is the session's hash,
// ARGV[1] the idle limit in seconds and ARGV[2] the time of this use.
// The whole session comes back, so that the lookups of the call that follow
// need no round trip of their own.
const char kUse[] =
    "if redis.call('EXPIRE', KEYS[1], ARGV[1]) == 0 then return false end "
    "redis.call('HSET', KEYS[1], 'last', ARGV[2]) return redis.call('HGETALL', KEYS[1])";
const char kAddModel[] =
    "if redis.call('EXPIRE', KEYS[1], ARGV[1]) == 0 then return 0 end "
    "redis.call('HSET', KEYS[1], 'last', ARGV[2], 'model:' .. ARGV[3], ARGV[4]) return 1";
// Lua's false reaches the client as a nil reply, and so does a field that HGET does not find, so a
// session that is gone and a missing field look alike to the caller.
const char kField[] =
    "if redis.call('EXPIRE', KEYS[1], ARGV[1]) == 0 then return false end "
    "redis.call('HSET', KEYS[1], 'last', ARGV[2]) "
    "return redis.call('HGET', KEYS[1], ARGV[3])";
const char kRemoveModel[] =
    "if redis.call('EXPIRE', KEYS[1], ARGV[1]) == 0 then return 0 end "
    "redis.call('HSET', KEYS[1], 'last', ARGV[2]) "
    "return redis.call('HDEL', KEYS[1], 'model:' .. ARGV[3])";
// A new session only where no key is: IDs are random, but never reused.
const char kOpen[] =
    "if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end "
    "redis.call('HSET', KEYS[1], 'login', ARGV[3], 'time', ARGV[4], 'last', ARGV[2]) "
    "redis.call('EXPIRE', KEYS[1], ARGV[1]) return 1";

// A claim is renewed or given up only by the process that holds it: one that
// lost it to an expiry must not cut short the claim of the process that took
// the part over. KEYS[1] is the claim, ARGV[1] the owner, ARGV[2] the lease
// in milliseconds.
const char kRenew[] =
    "if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end "
    "return redis.call('PEXPIRE', KEYS[1], ARGV[2])";
// Comparing and deleting in one script leaves no gap in which the lease could run out and another
// process take the claim.
const char kRelease[] =
    "if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end "
    "return redis.call('DEL', KEYS[1])";

// Host name and process ID can repeat, across containers or after a restart, so a random key is
// added. gethostname gets one byte less than the zeroed buffer, so a cut-off name still ends in a
// NUL.
std::string ownerText()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host) + ":" + std::to_string(::getpid()) + ":" +
           std::to_string(newSessionKey());
}

// The session as the call on this thread found it (see beginCall).
struct CallSnapshot {
    const RedisSessionStore* store = nullptr;
    bool found = false;
    SessionKey session = 0;
    std::map<std::string, std::string> fields;
};
thread_local CallSnapshot t_call;

bool inSnapshot(const RedisSessionStore* store, SessionKey session)
{
    return t_call.store == store && t_call.found && t_call.session == session;
}

std::string sha1Hex(const char* text)
{
    boost::uuids::detail::sha1 sha;
    sha.process_bytes(text, std::strlen(text));
    boost::uuids::detail::sha1::digest_type digest;
    sha.get_digest(digest);
    // Five words of eight hex digits make 40. Each snprintf also writes a NUL, which the next one
    // overwrites; the last lands in hex[40], hence 41 bytes.
    char hex[41];
    for (int i = 0; i < 5; ++i) std::snprintf(hex + 8 * i, 9, "%08x", digest[i]);
    return std::string(hex, 40);
}

std::string nowText()
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

// 1500 ms becomes 1 s and 500000 us.
struct timeval toTimeval(std::chrono::milliseconds span)
{
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(span.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((span.count() % 1000) * 1000);
    return tv;
}

bool parsePart(const std::string& text, long low, long high, int& value)
{
    // Nine digits at most keep the number within an int.
    if (text.empty() || text.size() > 9) return false;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    // strtol skips leading spaces and takes a sign, so the first character must itself be a digit:
    // +5 is refused, and so is 12x, where end stops at the x.
    if (errno != 0 || *end != '\0' || number < low || number > high || !std::isdigit(text[0]))
        return false;
    value = static_cast<int>(number);
    return true;
}

}  // namespace

// Owns one hiredis reply. Which members of a redisReply are set depends on its type, so integer
// and text check that first. Neither tests for null: run has ruled that out before it returns a
// reply.
struct RedisSessionStore::Reply {
    struct Free {
        void operator()(redisReply* reply) const { freeReplyObject(reply); }
    };
    std::unique_ptr<redisReply, Free> reply;

    long long integer() const
    {
        if (reply->type != REDIS_REPLY_INTEGER)
            throw SessionStoreUnavailable("session store answered an unexpected reply");
        return reply->integer;
    }
    bool nil() const { return reply->type == REDIS_REPLY_NIL; }
    std::string text() const
    {
        if (reply->type != REDIS_REPLY_STRING)
            throw SessionStoreUnavailable("session store answered an unexpected reply");
        return std::string(reply->str, reply->len);
    }
};

namespace {

RedisSessionStore::Reply take(void* reply)
{
    RedisSessionStore::Reply taken;
    taken.reply.reset(static_cast<redisReply*>(reply));
    return taken;
}

}  // namespace

RedisAddress parseRedisUrl(const std::string& url)
{
    const std::string scheme = "redis://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        throw std::invalid_argument("not a redis:// address: " + url);
    std::string rest = url.substr(scheme.size());
    RedisAddress address;
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        if (!parsePart(rest.substr(slash + 1), 0, 1 << 20, address.database))
            throw std::invalid_argument("bad database number in " + url);
        rest.resize(slash);
    }
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw std::invalid_argument("no HOST:PORT in " + url);
    if (!parsePart(rest.substr(colon + 1), 1, 65535, address.port))
        throw std::invalid_argument("bad port in " + url);
    address.host = rest.substr(0, colon);
    // [::1]:6379
    if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']')
        address.host = address.host.substr(1, address.host.size() - 2);
    return address;
}

void RedisSessionStore::ContextFree::operator()(redisContext* context) const
{
    redisFree(context);
}

RedisSessionStore::RedisSessionStore(RedisAddress address, std::string prefix,
                                     std::chrono::seconds idle, std::chrono::milliseconds timeout)
    : m_address(std::move(address)),
      m_prefix(std::move(prefix)),
      m_idle(idle),
      m_timeout(timeout),
      m_owner(ownerText())
{
}

RedisSessionStore::~RedisSessionStore() = default;

std::string RedisSessionStore::key(SessionKey session) const
{
    return m_prefix + "session:" + std::to_string(session);
}

// Ends a failed operation by throwing. The exchange tells the first failure from those that
// follow, so an outage is logged once and not at each call; run resets the flag.
void RedisSessionStore::fail(const std::string& why)
{
    const std::string text = "session store unreachable: " + why;
    if (!m_down.exchange(true)) logLine("Session store unreachable: " + callerText(why));
    throw SessionStoreUnavailable(text);
}

// The timeout bounds connecting as well as each later read and write. The database is selected
// here because the choice belongs to the connection and lasts while it sits in the pool.
RedisSessionStore::Context RedisSessionStore::connect()
{
    const struct timeval limit = toTimeval(m_timeout);
    Context context(redisConnectWithTimeout(m_address.host.c_str(), m_address.port, limit));
    const std::string where = m_address.host + ":" + std::to_string(m_address.port);
    if (!context) fail("no memory for a connection to " + where);
    if (context->err) fail(where + ": " + context->errstr);
    if (redisSetTimeout(context.get(), limit) != REDIS_OK) fail(where + ": " + context->errstr);
    if (m_address.database != 0) {
        const Reply reply = take(redisCommand(context.get(), "SELECT %d", m_address.database));
        if (!reply.reply) fail(where + ": " + context->errstr);
        if (reply.reply->type == REDIS_REPLY_ERROR)
            fail(where + ": " + std::string(reply.reply->str, reply.reply->len));
    }
    return context;
}

// Sends one command and returns a reply that is never null, and is an error only for NOSCRIPT. The
// connection leaves the pool for the exchange, so no two threads share one and the lock is not
// held while waiting for Redis.
RedisSessionStore::Reply RedisSessionStore::run(const std::vector<std::string>& arguments)
{
    Context context;
    {
        std::lock_guard<std::mutex> lock(m_poolLock);
        if (!m_pool.empty()) {
            context = std::move(m_pool.back());
            m_pool.pop_back();
        }
    }
    // A pooled connection may have been closed by a restart of Redis since
    // its last use: one failure on it is retried once on a new connection.
    const bool pooled = static_cast<bool>(context);
    if (!context) context = connect();
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.data());
        lengths.push_back(argument.size());
    }
    for (int attempt = 0;; ++attempt) {
        Reply reply = take(redisCommandArgv(context.get(), static_cast<int>(argv.size()),
                                            argv.data(), lengths.data()));
        // No reply means the connection is broken, and hiredis cannot use such a context again: it
        // is replaced here or freed when fail throws, and does not return to the pool.
        if (!reply.reply) {
            const std::string why = context->errstr;
            if (pooled && attempt == 0) {
                context = connect();
                continue;
            }
            fail(m_address.host + ":" + std::to_string(m_address.port) + ": " + why);
        }
        const bool noScript = reply.reply->type == REDIS_REPLY_ERROR &&
                              std::strncmp(reply.reply->str, "NOSCRIPT", 8) == 0;
        if (reply.reply->type == REDIS_REPLY_ERROR && !noScript) {
            // The connection is sound; the store cannot do what was asked
            // (a Redis loading its data, out of memory, read-only).
            const std::string why(reply.reply->str, reply.reply->len);
            {
                std::lock_guard<std::mutex> lock(m_poolLock);
                m_pool.push_back(std::move(context));
            }
            fail(why);
        }
        if (m_down.exchange(false)) logLine("Session store reachable again");
        std::lock_guard<std::mutex> lock(m_poolLock);
        m_pool.push_back(std::move(context));
        return reply;
    }
}

// Puts the idle limit and the time first, so what the caller passes starts at ARGV[3]: for
// addModel the ID is ARGV[3] and the name ARGV[4].
RedisSessionStore::Reply RedisSessionStore::runScript(const char* body, SessionKey session,
                                                      std::initializer_list<std::string> more)
{
    std::vector<std::string> arguments{std::to_string(m_idle.count()), nowText()};
    arguments.insert(arguments.end(), more);
    return runScript(body, key(session), std::move(arguments));
}

RedisSessionStore::Reply RedisSessionStore::runScript(const char* body, const std::string& key,
                                                      std::vector<std::string> arguments)
{
    static std::mutex digestsLock;
    // Keyed by the address of the script text, not its content, so body has to be a constant array
    // that lives as long as the process.
    static std::map<const char*, std::string> digests;
    std::string digest;
    {
        std::lock_guard<std::mutex> lock(digestsLock);
        std::string& known = digests[body];
        if (known.empty()) known = sha1Hex(body);
        digest = known;
    }
    // The 1 is the number of keys: Redis takes key as KEYS[1] and what follows it as ARGV.
    arguments.insert(arguments.begin(), {"EVALSHA", digest, "1", key});
    Reply reply = run(arguments);
    // A Redis started afresh does not know the script yet.
    if (reply.reply->type != REDIS_REPLY_ERROR) return reply;
    // Both commands take the same arguments from the third on. EVAL also leaves the script in
    // Redis's cache, so the next EVALSHA finds it.
    arguments[0] = "EVAL";
    arguments[1] = body;
    return run(arguments);
}

// Starts with an empty snapshot, so lookups go to Redis until use has filled it. endCall has to
// run on the same thread, or later lookups there could answer from old fields.
void RedisSessionStore::beginCall()
{
    t_call = CallSnapshot{};
    t_call.store = this;
}

void RedisSessionStore::endCall()
{
    t_call = CallSnapshot{};
}

// kOpen answers 0 when the key exists, and another ID is drawn. A store that fails ends the loop
// by exception.
SessionKey RedisSessionStore::open(const SessionRecord& record)
{
    for (;;) {
        const SessionKey id = newSessionKey();
        if (runScript(kOpen, id, {record.loginName, record.loginTime}).integer() == 1) return id;
    }
}

bool RedisSessionStore::use(SessionKey session)
{
    const Reply reply = runScript(kUse, session, {});
    if (reply.nil()) return false;
    if (reply.reply->type != REDIS_REPLY_ARRAY)
        throw SessionStoreUnavailable("session store answered an unexpected reply");
    if (t_call.store == this) {
        t_call.found = true;
        t_call.session = session;
        t_call.fields.clear();
        for (size_t i = 0; i + 1 < reply.reply->elements; i += 2) {
            const redisReply* name = reply.reply->element[i];
            const redisReply* value = reply.reply->element[i + 1];
            if (name->type != REDIS_REPLY_STRING || value->type != REDIS_REPLY_STRING) continue;
            t_call.fields[std::string(name->str, name->len)] = std::string(value->str, value->len);
        }
    }
    return true;
}

bool RedisSessionStore::close(SessionKey session)
{
    // Otherwise lookups later in this call would still answer from the closed session.
    if (inSnapshot(this, session)) t_call.found = false;
    return run({"DEL", key(session)}).integer() == 1;
}

bool RedisSessionStore::addModel(SessionKey session, const std::string& modelID,
                                 const std::string& modelName)
{
    const bool added = runScript(kAddModel, session, {modelID, modelName}).integer() == 1;
    // Done only once Redis has confirmed it, so a session that is gone gains no model here.
    if (added && inSnapshot(this, session)) t_call.fields["model:" + modelID] = modelName;
    return added;
}

// A field absent from the snapshot counts as missing without asking Redis, so a model that another
// process adds during the call is not seen. Answers from the snapshot do not renew the expiry.
std::optional<std::string> RedisSessionStore::field(SessionKey session, const std::string& name)
{
    if (inSnapshot(this, session)) {
        const auto it = t_call.fields.find(name);
        if (it == t_call.fields.end()) return std::nullopt;
        return it->second;
    }
    const Reply reply = runScript(kField, session, {name});
    if (reply.nil()) return std::nullopt;
    return reply.text();
}

std::optional<std::string> RedisSessionStore::loginName(SessionKey session)
{
    return field(session, "login");
}

std::optional<std::string> RedisSessionStore::model(SessionKey session, const std::string& modelID)
{
    return field(session, "model:" + modelID);
}

bool RedisSessionStore::removeModel(SessionKey session, const std::string& modelID)
{
    if (inSnapshot(this, session)) t_call.fields.erase("model:" + modelID);
    return runScript(kRemoveModel, session, {modelID}).integer() == 1;
}

std::string RedisSessionStore::claimKey(const std::string& job, size_t part) const
{
    return m_prefix + "claim:" + job + ":" + std::to_string(part);
}

// The jobs form a Redis set, so announcing one twice leaves a single entry.
void RedisSessionStore::announce(const std::string& job)
{
    run({"SADD", m_prefix + "jobs", job});
}

void RedisSessionStore::withdraw(const std::string& job)
{
    run({"SREM", m_prefix + "jobs", job});
}

std::vector<std::string> RedisSessionStore::jobs()
{
    const Reply reply = run({"SMEMBERS", m_prefix + "jobs"});
    if (reply.reply->type != REDIS_REPLY_ARRAY)
        throw SessionStoreUnavailable("session store answered an unexpected reply");
    std::vector<std::string> out;
    for (size_t i = 0; i < reply.reply->elements; ++i) {
        const redisReply* job = reply.reply->element[i];
        if (job->type == REDIS_REPLY_STRING) out.emplace_back(job->str, job->len);
    }
    return out;
}

// SET with NX writes only where no key is and answers nil otherwise, so one process wins the part.
// PX lets the claim lapse after the lease unless renew extends it, which frees the part of a
// process that died.
bool RedisSessionStore::claim(const std::string& job, size_t part, std::chrono::milliseconds lease)
{
    const Reply reply =
        run({"SET", claimKey(job, part), m_owner, "NX", "PX", std::to_string(lease.count())});
    return !reply.nil();
}

// False once the lease has run out, even if nobody has taken the part since: a lapsed claim is not
// revived but has to be claimed anew.
bool RedisSessionStore::renew(const std::string& job, size_t part, std::chrono::milliseconds lease)
{
    return runScript(kRenew, claimKey(job, part), {m_owner, std::to_string(lease.count())})
               .integer() == 1;
}

void RedisSessionStore::release(const std::string& job, size_t part)
{
    runScript(kRelease, claimKey(job, part), {m_owner});
}

}  // namespace Serving
}  // namespace Quintorb
