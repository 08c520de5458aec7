// The access library from several threads at once: sessions of their own in
// login/call/logout loops, two threads on one session, a logout while another
// thread is in a call, cancels racing calls. Built with ThreadSanitizer in CI
// as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AccessLib.h"
#include "ScriptedQueryManager.h"

using namespace QuintorbTest;

namespace {

void quietLog(const char*, void*) {}

// Runs `work(i)` on `n` threads and waits for all of them.
template <class Work>
void onThreads(int n, Work work)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(work, i);
    for (auto& t : threads) t.join();
}

class Threads : public ::testing::Test {
protected:
    void SetUp() override { qacSetLogHandler(quietLog, nullptr); }
    void TearDown() override { qacSetLogHandler(nullptr, nullptr); }
};

// A Query Manager of its own for each thread, each handing out its own
// session ID and answering its own text: any crossing of sessions shows.
TEST_F(Threads, SessionsOfTheirOwnInLoops)
{
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (int i = 0; i < kThreads; ++i) {
        servers.push_back(std::make_unique<ScriptedServer>());
        Answer login;
        login.sessionID = 100 + i;
        servers[i]->qm->setLogin(login);
        servers[i]->qm->setQuery(reply(0, "models of " + std::to_string(i)));
        servers[i]->qm->setStatus(reply(0, "status of " + std::to_string(i)));
    }
    std::atomic<int> failures{0};
    onThreads(kThreads, [&](int i) {
        const std::string url = servers[i]->url();
        const std::string models = "models of " + std::to_string(i);
        const std::string status = "status of " + std::to_string(i);
        for (int round = 0; round < 25; ++round) {
            QAC_SessionID sid = 0;
            const char* st = nullptr;
            const char* list = nullptr;
            const char* db = nullptr;
            bool ok = qacUserLogin(url.c_str(), "u", "p", &sid) == QAC_SUCCESS && sid == 100 + i &&
                      qacGetListOfModels(sid, "", "", &st, &list) == QAC_SUCCESS &&
                      list == models && qacGetStatusDB(sid, &db) == QAC_SUCCESS && db == status &&
                      qacUserLogout(sid) == QAC_SUCCESS;
            if (!ok) ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

// Calls on one session wait for each other: every one is answered, and the
// Query Manager receives each document whole.
TEST_F(Threads, TwoThreadsOnOneSession)
{
    ScriptedServer s;
    s.qm->setQuery(reply(0, "NumberOfModels: 0\n"));
    QAC_SessionID sid = 0;
    ASSERT_EQ(qacUserLogin(s.url().c_str(), "u", "p", &sid), QAC_SUCCESS);
    s.qm->clearCalls();
    std::atomic<int> failures{0};
    onThreads(2, [&](int) {
        for (int round = 0; round < 50; ++round) {
            const char* st = nullptr;
            const char* list = nullptr;
            if (qacGetListOfModels(sid, "", "", &st, &list) != QAC_SUCCESS) ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(s.qm->callCount(), 100u);
    EXPECT_EQ(qacUserLogout(sid), QAC_SUCCESS);
}

// A logout waits for the call in progress on its session, which finishes
// with its answer; afterwards the session is gone.
TEST_F(Threads, LogoutDuringACall)
{
    ScriptedServer s;
    std::promise<void> entered;
    std::atomic<bool> once{false};
    s.qm->setQuery([&](const std::string&) {
        if (!once.exchange(true)) {
            entered.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return reply(0, "slow answer");
    });
    QAC_SessionID sid = 0;
    ASSERT_EQ(qacUserLogin(s.url().c_str(), "u", "p", &sid), QAC_SUCCESS);
    QAC_Result callCode = QAC_UNKNOWN_ERROR;
    // Only the code: the answer's text lives until the session's next call or
    // its logout, which here follows at once.
    std::thread caller([&] {
        const char* st = nullptr;
        const char* list = nullptr;
        callCode = qacGetListOfModels(sid, "", "", &st, &list);
    });
    EXPECT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(qacUserLogout(sid), QAC_SUCCESS);
    caller.join();
    EXPECT_EQ(callCode, QAC_SUCCESS);
    const char* status = nullptr;
    EXPECT_EQ(qacGetStatusDB(sid, &status), QAC_INVALID_SESSION_ID);
}

// A cancel from another thread lands anywhere between before a call's start
// and after its end, with a progress handler installed and removed meanwhile:
// it ends that call or the next one, never both, and never a third.
TEST_F(Threads, CancelRacingTheStartAndEndOfCalls)
{
    ScriptedServer s;
    s.qm->setQuery(reply(0, "models"));
    QAC_SessionID sid = 0;
    ASSERT_EQ(qacUserLogin(s.url().c_str(), "u", "p", &sid), QAC_SUCCESS);
    auto noop = [](uint64_t, uint64_t, void*) { return 0; };
    auto call = [&] {
        const char* st = nullptr;
        const char* list = nullptr;
        return qacGetListOfModels(sid, "", "", &st, &list);
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::thread canceller([&, round] {
            // A different moment each round, from before the call to after it.
            for (volatile int spin = 0; spin < (round % 20) * 2000; spin = spin + 1) {
            }
            EXPECT_EQ(qacCancel(sid), QAC_SUCCESS);
            if (round % 2) qacSetProgressHandler(sid, nullptr, nullptr);
        });
        if (round % 3 == 0) qacSetProgressHandler(sid, noop, nullptr);
        const QAC_Result first = call();
        canceller.join();
        const QAC_Result second = call();
        EXPECT_TRUE(first == QAC_SUCCESS || first == QAC_CALL_CANCELLED) << first;
        EXPECT_TRUE(second == QAC_SUCCESS || second == QAC_CALL_CANCELLED) << second;
        EXPECT_FALSE(first == QAC_CALL_CANCELLED && second == QAC_CALL_CANCELLED);
        EXPECT_EQ(call(), QAC_SUCCESS);
    }
    EXPECT_EQ(qacUserLogout(sid), QAC_SUCCESS);
}

}  // namespace
