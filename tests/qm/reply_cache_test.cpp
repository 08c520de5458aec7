// Large answers kept for the next call: each built once however many calls
// ask for it at once, a bounded number built at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "StoreServer.h"

namespace {

using Quintorb::Store::ReplyCache;
using namespace std::chrono_literals;

// A build that waits until released, counting how many ran.
struct Gate {
    // Must stay above `opened`: members are initialised in the order declared, and `opened` takes
    // its future from this promise.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> started{0};

    // Counts itself before waiting, so a test can see that it runs while it is held. The wait ends
    // after 20 seconds with an exception, and an empty text makes the build fail once released.
    std::string build(const std::string& text)
    {
        ++started;
        if (opened.wait_for(20s) != std::future_status::ready) throw std::runtime_error("stuck");
        if (text.empty()) throw std::runtime_error("no answer");
        return text;
    }
    bool waitStarted(int count)
    {
        for (int i = 0; i < 2000 && started < count; ++i) std::this_thread::sleep_for(10ms);
        return started >= count;
    }
};

TEST(ReplyCache, CallsAtOnceShareOneBuildAndItsFailure)
{
    for (const std::string answer : {"the answer", ""}) {
        SCOPED_TRACE(answer.empty() ? "a build that fails" : "a build that succeeds");
        ReplyCache cache(1 << 20);
        Gate gate;
        std::vector<std::future<ReplyCache::Reply>> calls;
        for (int i = 0; i < 6; ++i) {
            // The futures come from std::async, whose destructors wait for their threads. `calls`
            // is declared after the cache and the gate, so it is destroyed first and the captured
            // references stay valid even when an assertion returns early.
            calls.push_back(std::async(std::launch::async, [&] {
                return cache.obtain("model\nGetBoundaryOfAMesh",
                                    [&] { return gate.build(answer); });
            }));
        }
        ASSERT_TRUE(gate.waitStarted(1));
        std::this_thread::sleep_for(50ms);  // the other calls find it being built
        gate.open.set_value();
        ReplyCache::Reply first;
        for (auto& call : calls) {
            ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
            if (answer.empty()) {
                EXPECT_THROW(call.get(), std::runtime_error);
                continue;
            }
            const ReplyCache::Reply reply = call.get();
            EXPECT_EQ(*reply, answer);
            if (!first) first = reply;
            // Compares the handles and not the texts: the callers must have got one shared answer.
            EXPECT_EQ(reply, first);
        }
        // A kept answer needs no build; a failed one is built again.
        int builds = 0;
        const ReplyCache::Reply again = cache.obtain("model\nGetBoundaryOfAMesh", [&] {
            ++builds;
            return std::string("rebuilt");
        });
        // The gate counts just the builds of the six calls; the later call uses a builder of its
        // own.
        EXPECT_EQ(gate.started, 1);
        EXPECT_EQ(builds, answer.empty() ? 1 : 0);
        EXPECT_EQ(*again, answer.empty() ? "rebuilt" : answer);
    }
}

TEST(ReplyCache, AtMostTwoAnswersAreBuiltAtATime)
{
    ReplyCache cache(0);  // nothing kept: every call builds
    Gate gate;
    std::vector<std::future<ReplyCache::Reply>> calls;
    for (int i = 0; i < 3; ++i) {
        // Each call has its own key, so none can join another's build.
        calls.push_back(std::async(std::launch::async, [&, i] {
            return cache.obtain("model " + std::to_string(i),
                                [&] { return gate.build(std::to_string(i)); });
        }));
    }
    ASSERT_TRUE(gate.waitStarted(ReplyCache::kMaxBuilding));
    std::this_thread::sleep_for(100ms);
    // The pause above gives the third call time to start a build if nothing held it back.
    EXPECT_EQ(gate.started, ReplyCache::kMaxBuilding);
    // One release serves the third build too, as the shared future stays ready for builds that
    // start later.
    gate.open.set_value();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(calls[i].wait_for(20s), std::future_status::ready);
        EXPECT_EQ(*calls[i].get(), std::to_string(i));
    }
    EXPECT_EQ(gate.started, 3);
}

}  // namespace
