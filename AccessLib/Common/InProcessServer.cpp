/*
 * Keeps two pieces of process-wide state: the registered server function, held in an atomic, and a
 * count of stop calls in progress, which StopCallInFlight raises and lowers under a lock.
 */
#include "InProcessServer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Quintorb {

namespace {

std::atomic<InProcessServe> g_serve{nullptr};

std::mutex g_stopCallsLock;
std::condition_variable g_stopCallsDone;
int g_stopCallsInFlight = 0;

}  // namespace

void registerInProcessServer(InProcessServe serve)
{
    g_serve.store(serve);
}

InProcessServe inProcessServer()
{
    return g_serve.load();
}

StopCallInFlight::StopCallInFlight()
{
    std::lock_guard<std::mutex> lock(g_stopCallsLock);
    ++g_stopCallsInFlight;
}

StopCallInFlight::~StopCallInFlight()
{
    {
        std::lock_guard<std::mutex> lock(g_stopCallsLock);
        --g_stopCallsInFlight;
    }
    g_stopCallsDone.notify_all();
}

void waitForStopCallsInFlight(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(g_stopCallsLock);
    // Rechecks the count on each wake-up, so spurious ones do no harm; the caller is not told
    // whether the limit ran out.
    g_stopCallsDone.wait_for(lock, limit, [] { return g_stopCallsInFlight == 0; });
}

}  // namespace Quintorb
