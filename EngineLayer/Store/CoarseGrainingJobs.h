// GetDiscrete2Continuum: a request to coarse-grain the particles of an
// analysis onto the vertices of a static mesh. The request is checked and
// answered at once with an outcome text naming the derived analysis; the
// steps are computed on a thread of the server and written beside the model
// (DerivedResults.h), where every server of the store finds them. The same
// request again names the same analysis, reports its progress, and finishes
// a job that an earlier process left unfinished.
#ifndef QUINTORB_COARSEGRAININGJOBS_H
#define QUINTORB_COARSEGRAININGJOBS_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <thread>

namespace Quintorb {
namespace Store {

class ModelFile;
struct JobPlan;

class CoarseGrainingJobs {
public:
    // `threads`: those of one step's computation (0: one per core).
    explicit CoarseGrainingJobs(unsigned threads = 0);
    // Stops the job in progress between points; its finished steps stay.
    ~CoarseGrainingJobs();
    CoarseGrainingJobs(const CoarseGrainingJobs&) = delete;
    CoarseGrainingJobs& operator=(const CoarseGrainingJobs&) = delete;

    // The outcome text of the request `document` on `model`; throws Refusal
    // for parameters that name nothing or make no sense.
    std::string request(const ModelFile& model, const nlohmann::json& document);

private:
    void run();
    void compute(const JobPlan& plan);

    const unsigned m_threads;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<JobPlan>> m_queue;
    std::set<std::string> m_active;  // directories queued or in progress here
    std::atomic<bool> m_stop{false};
    std::thread m_worker;
};

}  // namespace Store
}  // namespace Quintorb

#endif
