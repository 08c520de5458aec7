// Where sessions are kept: the same contract from the store in the process and
// from Redis (a real redis-server on a loopback port chosen here), two stores
// sharing one Redis as two processes would, a Redis that goes away and comes
// back, and the service core's answers while it is away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AccessLib.h"
#include "Loopback.h"
#include "RedisSessionStore.h"
#include "ResultCode.h"
#include "ServiceCore.h"

// Runs one set of contract checks through the SessionStore interface, first on the in-process
// store and then on Redis. The Redis tests share a fixture that owns a server process for the
// length of one test and skips the test when none can be started. Stores built on the same port
// and prefix stand in for separate processes, and stopping and restarting the server on its port
// plays an outage. The last test needs no server: it gives the service core a store that throws on
// each call and checks the codes and texts that come back.
extern char** environ;

using namespace Quintorb;
using Quintorb::Serving::MemorySessionStore;
using Quintorb::Serving::RedisSessionStore;
using Quintorb::Serving::SessionKey;
using Quintorb::Serving::SessionStore;
using Quintorb::Serving::SessionStoreUnavailable;
using std::chrono::seconds;

namespace {

// Upper limit for the server to begin listening and for the polling loops below; a normal run ends
// well before it.
constexpr std::chrono::seconds kWait{10};

// A redis-server of this test, without persistence, stopped by its PID.
class RedisProcess {
public:
    // The port is picked once and kept, so a server started again after stop() is found by stores
    // that already hold the address.
    RedisProcess() : m_port(QuintorbTest::freeLoopbackPort()) { start(); }
    ~RedisProcess() { stop(); }

    // A positive PID means the process was spawned and its port was seen listening; both failure
    // paths in start() leave -1.
    bool available() const { return m_pid > 0; }
    int port() const { return m_port; }

    void start()
    {
        // The empty word after --save turns snapshots off, and with the append-only file off too,
        // a restarted server comes up empty.
        const std::string port = std::to_string(m_port);
        std::vector<std::string> words = {"redis-server", "--port",     port,     "--bind",
                                          "127.0.0.1",    "--save",     "",       "--appendonly",
                                          "no",           "--loglevel", "warning"};
        // These pointers reach into the strings of words, which must therefore stay unchanged
        // until the spawn. The closing null marks the end of the list.
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // Its own log (start-up banners, warnings) would bury the test's.
        posix_spawn_file_actions_t quiet;
        ::posix_spawn_file_actions_init(&quiet);
        ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(&quiet, 1, 2);
        // The error comes back as the return value, not through errno. Some systems report a
        // missing program only by the child's early exit; then the wait for the listener below
        // fails instead.
        const int failed =
            ::posix_spawnp(&m_pid, "redis-server", &quiet, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&quiet);
        if (failed != 0) {
            m_pid = -1;
            return;
        }
        if (!QuintorbTest::waitForListener(m_port, kWait)) stop();
    }

    void stop()
    {
        // This makes a second stop harmless, as when the destructor follows an explicit stop. It
        // also keeps -1 away from kill, which would take it as every process this user may signal.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        // Once the child is reaped its PID may be given to another process, so it is forgotten at
        // once.
        m_pid = -1;
    }

private:
    int m_port;
    pid_t m_pid = -1;
};

std::unique_ptr<RedisSessionStore> redisStore(int port, const std::string& prefix = "test:",
                                              seconds idle = seconds(3600))
{
    // Each call makes a separate store. Two with the same port and prefix see the same sessions,
    // while a different prefix separates them.
    return std::make_unique<RedisSessionStore>(
        Serving::parseRedisUrl("redis://127.0.0.1:" + std::to_string(port)), prefix, idle);
}

// The contract every store keeps.
void checkContract(SessionStore& store)
{
    const SessionKey a = store.open({"alice", "2026-Dec-16 10:00:00"});
    const SessionKey b = store.open({"bob", "2026-Dec-16 10:00:01"});
    EXPECT_NE(a, 0);
    EXPECT_NE(a, b);
    EXPECT_TRUE(store.use(a));
    EXPECT_EQ(store.loginName(b), std::optional<std::string>("bob"));
    EXPECT_FALSE(store.use(0));
    // Flipping the lowest bit gives a key right beside a live one, for example 7 for 6, and it
    // must not be accepted.
    EXPECT_FALSE(store.use(a ^ 1));

    const std::string id = Serving::newModelID();
    // 32 hexadecimal digits of four bits each make 128 bits.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(store.addModel(a, id, "settling"));
    EXPECT_EQ(store.model(a, id), std::optional<std::string>("settling"));
    EXPECT_EQ(store.model(b, id), std::nullopt) << "a model belongs to its session";
    EXPECT_EQ(store.model(a, Serving::newModelID()), std::nullopt);
    // The refused removal must also leave the model in place, which the owner's successful removal
    // on the next line proves.
    EXPECT_FALSE(store.removeModel(b, id));
    EXPECT_TRUE(store.removeModel(a, id));
    EXPECT_FALSE(store.removeModel(a, id));
    EXPECT_EQ(store.model(a, id), std::nullopt);

    // The model is added again so that the session has one open when it is closed.
    EXPECT_TRUE(store.addModel(a, id, "cavity"));
    EXPECT_TRUE(store.close(a));
    EXPECT_FALSE(store.close(a));
    EXPECT_FALSE(store.use(a));
    EXPECT_EQ(store.loginName(a), std::nullopt);
    EXPECT_EQ(store.model(a, id), std::nullopt) << "a logout takes the open models with it";
    EXPECT_FALSE(store.addModel(a, id, "cavity")) << "nothing revives a closed session";
    // Asked again because the refused addModel could have left an entry behind that makes the key
    // look alive. The other session must still work after this.
    EXPECT_FALSE(store.use(a));
    EXPECT_TRUE(store.use(b));
}

TEST(SessionStores, InTheProcess)
{
    MemorySessionStore store;
    checkContract(store);
}

TEST(SessionStores, IdleSessionsEnd)
{
    MemorySessionStore store(seconds(1));
    const SessionKey kept = store.open({"alice", "t"});
    const SessionKey idle = store.open({"bob", "t"});
    // Four rounds of 500 ms make two seconds, twice the idle limit, yet kept is never unused for
    // much more than half a second. The other session goes unused the whole time and must have
    // ended.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(store.use(kept)) << "each use starts the idle time again";
    }
    EXPECT_FALSE(store.use(idle));
}

TEST(SessionStores, RedisAddresses)
{
    const struct {
        const char* url;
        const char* host;
        int port;
        int database;
    } good[] = {{"redis://127.0.0.1:6379", "127.0.0.1", 6379, 0},
                {"redis://cache.example:7000/3", "cache.example", 7000, 3},
                {"redis://[::1]:6380/0", "::1", 6380, 0}};
    for (const auto& c : good) {
        const Serving::RedisAddress address = Serving::parseRedisUrl(c.url);
        EXPECT_EQ(address.host, c.host) << c.url;
        EXPECT_EQ(address.port, c.port) << c.url;
        EXPECT_EQ(address.database, c.database) << c.url;
    }
    // Ports must lie in 1 to 65535, and a number has to use up its whole text: "12x" is refused,
    // as is a slash with no database after it.
    for (const char* bad : {"", "127.0.0.1:6379", "http://h:1", "redis://h", "redis://:6379",
                            "redis://h:0", "redis://h:65536", "redis://h:-1", "redis://h:12x",
                            "redis://h:1/", "redis://h:1/x", "redis://h:1/-2"}) {
        EXPECT_THROW(Serving::parseRedisUrl(bad), std::invalid_argument) << bad;
    }
}

class RedisSessions : public testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so the tests below may take a
        // listening server for granted.
        if (!m_redis.available()) GTEST_SKIP() << "redis-server cannot be started here";
    }
    RedisProcess m_redis;
};

TEST_F(RedisSessions, Contract)
{
    // The temporary store lives until the end of this full expression, so the reference stays
    // valid throughout the check.
    checkContract(*redisStore(m_redis.port()));
}

TEST_F(RedisSessions, ProcessesSharingOneRedisSeeEachOther)
{
    const auto first = redisStore(m_redis.port());
    const auto second = redisStore(m_redis.port());
    const auto otherService = redisStore(m_redis.port(), "other:");

    const SessionKey session = first->open({"alice", "t"});
    const std::string id = Serving::newModelID();
    EXPECT_TRUE(second->use(session));
    EXPECT_FALSE(otherService->use(session)) << "a prefix keeps services apart";
    EXPECT_TRUE(second->addModel(session, id, "settling"));
    EXPECT_EQ(first->model(session, id), std::optional<std::string>("settling"));
    EXPECT_TRUE(first->removeModel(session, id));
    EXPECT_EQ(second->model(session, id), std::nullopt);
    EXPECT_TRUE(second->close(session));
    EXPECT_FALSE(first->use(session));
}

TEST_F(RedisSessions, IdleSessionsExpireInRedis)
{
    const auto store = redisStore(m_redis.port(), "test:", seconds(1));
    const SessionKey session = store->open({"alice", "t"});
    EXPECT_TRUE(store->use(session));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The condition itself uses the session and restarts its one-second expiry, so the pause has
    // to be longer than that. Polling every 100 ms, say, would keep the session alive until the
    // deadline.
    while (store->use(session) && std::chrono::steady_clock::now() < deadline) {
        // Each use refreshes the expiry: wait without using it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    EXPECT_FALSE(store->use(session));
}

// Two processes' boards on one Redis: a part is held by one claimant at a
// time, only its holder renews or gives it up, and a claim whose holder
// stopped renewing it is free once its lease has run out.
TEST_F(RedisSessions, WorkBoardClaimsAreExclusiveAndLeased)
{
    const auto first = redisStore(m_redis.port());
    const auto second = redisStore(m_redis.port());
    const auto otherService = redisStore(m_redis.port(), "other:");
    // The long lease outlasts the whole test, so a claim held under it changes hands only by
    // release; the short one is meant to run out.
    const std::chrono::milliseconds lease(60000), shortLease(300);

    first->announce("job-a");
    second->announce("job-a");
    second->announce("job-b");
    std::vector<std::string> jobs = first->jobs();
    // Sorted because the order in which jobs are listed is not part of what is checked. Job-a was
    // announced twice and must appear once.
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(jobs, (std::vector<std::string>{"job-a", "job-b"}));
    EXPECT_TRUE(otherService->jobs().empty()) << "a prefix keeps services apart";
    // The job was announced through the other store, so withdrawing is not tied to the announcer.
    first->withdraw("job-b");
    EXPECT_EQ(second->jobs(), std::vector<std::string>{"job-a"});

    EXPECT_TRUE(first->claim("job-a", 0, lease));
    EXPECT_FALSE(second->claim("job-a", 0, lease));
    EXPECT_FALSE(first->claim("job-a", 0, lease)) << "a claim is not taken twice";
    EXPECT_TRUE(second->claim("job-a", 1, lease)) << "each part is claimed on its own";
    EXPECT_FALSE(second->renew("job-a", 0, lease)) << "only the holder renews";
    // A release by someone who does not hold the part has no result to check; the claim that still
    // fails on the next line shows it changed nothing.
    second->release("job-a", 0);
    EXPECT_FALSE(second->claim("job-a", 0, lease)) << "only the holder gives a claim up";
    EXPECT_TRUE(first->renew("job-a", 0, lease));
    first->release("job-a", 0);
    EXPECT_TRUE(second->claim("job-a", 0, shortLease)) << "given up, a part is free";

    // Its holder gone quiet, the part is free after the lease.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    bool taken = false;
    // The 300 ms lease should run out after about six tries. A failed claim must not prolong it,
    // or the loop would go on to the deadline.
    while (!(taken = first->claim("job-a", 0, lease)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(taken);
    // The part now belongs to the first store, so a late renewal by the former holder must not
    // take it back.
    EXPECT_FALSE(second->renew("job-a", 0, lease)) << "a lapsed claim is not renewed";
}

TEST_F(RedisSessions, AnOutageIsReportedOnceAndServiceResumes)
{
    const auto store = redisStore(m_redis.port());
    const SessionKey session = store->open({"alice", "t"});

    m_redis.stop();
    // Capturing starts before the first failing call, so the single outage line is caught, and it
    // goes on past the restart to include the recovery line.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        try {
            store->use(session);
            ADD_FAILURE() << "a stopped Redis answered";
        } catch (const SessionStoreUnavailable& e) {
            // Searching backwards from position 0 can match only at the very start, so this tests
            // for a prefix.
            EXPECT_EQ(std::string(e.what()).rfind("session store unreachable: ", 0), 0u)
                << e.what();
        }
    }
    EXPECT_THROW(store->open({"bob", "t"}), SessionStoreUnavailable);

    // Restarted without its data: the old session is gone, a new login works.
    m_redis.start();
    // Without a server the remaining checks mean nothing, so the test ends here if the restart
    // failed.
    ASSERT_TRUE(m_redis.available());
    // This same store object must connect again by itself and answer false; an exception here
    // would mean it still counts Redis as away.
    EXPECT_FALSE(store->use(session));
    EXPECT_TRUE(store->use(store->open({"bob", "t"})));
    const std::string log = testing::internal::GetCapturedStderr();
    const auto count = [&log](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    // Four calls failed, three uses and one open, yet one line is expected. The capital S matters,
    // since the exception text begins with a small one and the count is case-sensitive.
    EXPECT_EQ(count("Session store unreachable: "), 1u) << log;
    EXPECT_EQ(count("Session store reachable again"), 1u) << log;
}

// A store that cannot be reached, for the core's answers.
class UnreachableStore : public SessionStore {
public:
    // These overrides need no return statement because fail() is declared never to return.
    SessionKey open(const Serving::SessionRecord&) override { fail(); }
    bool use(SessionKey) override { fail(); }
    bool close(SessionKey) override { fail(); }
    std::optional<std::string> loginName(SessionKey) override { fail(); }
    bool addModel(SessionKey, const std::string&, const std::string&) override { fail(); }
    std::optional<std::string> model(SessionKey, const std::string&) override { fail(); }
    bool removeModel(SessionKey, const std::string&) override { fail(); }

private:
    [[noreturn]] static void fail()
    {
        throw SessionStoreUnavailable("session store unreachable: 127.0.0.1:1: refused");
    }
};

class NoAnswers : public Serving::Answers {
public:
    void answer(Query_Result&, SessionKey, const std::string&) override
    {
        ADD_FAILURE() << "answered without a session";
    }
    // If the core used this text during the outage, the status reply would read "ok" instead of
    // the store's message expected below.
    const char* statusText(bool) const override { return "ok"; }
};

TEST(ServiceCore, EveryCallSays258WhileTheSessionStoreIsAway)
{
    NoAnswers answers;
    Serving::ServiceCore core({{"alice", "secret"}}, answers, std::make_shared<UnreachableStore>());
    testing::internal::CaptureStderr();

    UserLogin_Result login;
    core.UserLogin(login, "127.0.0.1:9090", "alice", "secret");
    EXPECT_EQ(resultCode(login), QAC_SYSTEM_NOT_AVAILABLE);
    // 0 is never a valid session key, so a caller cannot mistake the failed login for an open
    // session.
    EXPECT_EQ(login.sessionID, 0);
    // The password must be checked before the store is touched, otherwise this login would also
    // report the outage. The same result object is reused, so the earlier code has to be
    // overwritten.
    core.UserLogin(login, "127.0.0.1:9090", "alice", "wrong");
    EXPECT_EQ(resultCode(login), QAC_USER_NOT_ACCEPTED) << "a wrong password needs no store";

    Query_Result query;
    // The store throws while the session is being checked, so the query must not reach NoAnswers,
    // which would fail the test.
    core.Query(query, 42, R"({"name": "GetListOfModels"})");
    EXPECT_EQ(resultCode(query), QAC_SYSTEM_NOT_AVAILABLE);
    EXPECT_EQ(query.data, "session store unreachable: 127.0.0.1:1: refused");

    UserLogout_Result logout;
    core.UserLogout(logout, 42);
    EXPECT_EQ(resultCode(logout), QAC_SYSTEM_NOT_AVAILABLE);
    StatusDB_Result status;
    core.GetStatusDB(status, 42);
    EXPECT_EQ(resultCode(status), QAC_SYSTEM_NOT_AVAILABLE);
    EXPECT_EQ(status.status, "session store unreachable: 127.0.0.1:1: refused");
    bool stopped = false;
    // The callback only sets a flag, which shows whether a stop request gets through when its
    // session cannot be verified.
    core.onStop([&stopped] { stopped = true; });
    StopQuintorb_Result stop;
    core.StopQuintorb(stop, 42);
    EXPECT_EQ(resultCode(stop), QAC_SYSTEM_NOT_AVAILABLE);
    EXPECT_FALSE(stopped);
    // Ends the capture and drops the text; googletest allows one stderr capture at a time, so
    // leaving it open would break a later test that starts another.
    testing::internal::GetCapturedStderr();
}

}  // namespace
