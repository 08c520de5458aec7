// The benchmark Query Manager: the generated processor with a handler that
// answers a query with a synthetic payload named by the query's model ID
// (Payloads.h), built once and then served from a cache, so that a benchmark
// measures the client side and the transport, not the server's work.
#ifndef QUINTORB_BENCH_BENCHQUERYMANAGER_H
#define QUINTORB_BENCH_BENCHQUERYMANAGER_H

#include <thrift/TProcessor.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "QueryManager.h"

namespace QuintorbBench {

class BenchQueryManager : virtual public Quintorb::QueryManagerIf {
public:
    void UserLogin(Quintorb::UserLogin_Result& r, const std::string& url, const std::string& name,
                   const std::string& password) override;
    void UserLogout(Quintorb::UserLogout_Result& r, const Quintorb::SessionID sessionID) override;
    void Query(Quintorb::Query_Result& r, const Quintorb::SessionID sessionID,
               const std::string& query) override;
    void GetStatusDB(Quintorb::StatusDB_Result& r, const Quintorb::SessionID sessionID) override;
    void StopQuintorb(Quintorb::StopQuintorb_Result& r,
                      const Quintorb::SessionID sessionID) override;

    // The generated processor wired to give lent payloads back after each
    // reply is written.
    static std::shared_ptr<apache::thrift::TProcessor> processor(
        std::shared_ptr<BenchQueryManager> handler);

    // Runs `use` on the cached payload of `modelID` (built on first use),
    // waiting while it is lent to a reply in flight.
    template <class Use>
    void withPayload(const std::string& modelID, Use&& use)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        waitUntilReturned(lock);
        use(static_cast<const std::string&>(cached(modelID)));
    }

    // Called once the reply holding a lent payload has been written.
    void takeBack();

private:
    void waitUntilReturned(std::unique_lock<std::mutex>& lock);
    std::string& cached(const std::string& modelID);

    std::mutex m_lock;
    std::condition_variable m_returned;
    std::map<std::string, std::string> m_cache;
    // The reply that holds a payload swapped out of the cache, and its key:
    // copying hundreds of megabytes per call would be the server's cost.
    Quintorb::Query_Result* m_lentTo = nullptr;
    std::string m_lentKey;
};

}  // namespace QuintorbBench

#endif
