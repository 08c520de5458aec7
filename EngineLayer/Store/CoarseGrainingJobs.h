// GetDiscrete2Continuum: a request to coarse-grain the particles of an
// analysis onto the vertices of a static mesh. The request is checked and
// answered at once with an outcome text naming the derived analysis; the
// steps are computed on a thread of the server and written beside the model
// (DerivedResults.h), where every server of the store finds them. The same
// request again names the same analysis, reports its progress, and finishes
// a job that an earlier process left unfinished.
//
// With a work board shared by the processes of one store (Serving/WorkBoard.h),
// a job is announced there and each process computes the steps it claims; a
// step whose process died is claimed again once its lease has run out.
#ifndef QUINTORB_COARSEGRAININGJOBS_H
#define QUINTORB_COARSEGRAININGJOBS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Quintorb {
namespace Serving {
class WorkBoard;
}
namespace Store {

class ModelFile;
struct JobPlan;

class CoarseGrainingJobs {
public:
    // The served model of a name; null when there is none now.
    using ModelByName = std::function<std::shared_ptr<const ModelFile>(const std::string& name)>;

    // `threads`: those of one step's computation (0: one per core). With a
    // `board`, jobs are shared with the other processes that use it, and
    // `modelByName` finds the models of the jobs they announce.
    explicit CoarseGrainingJobs(unsigned threads = 0,
                                std::shared_ptr<Serving::WorkBoard> board = nullptr,
                                ModelByName modelByName = nullptr);
    // Stops the job in progress between points; its finished steps stay.
    ~CoarseGrainingJobs();
    CoarseGrainingJobs(const CoarseGrainingJobs&) = delete;
    CoarseGrainingJobs& operator=(const CoarseGrainingJobs&) = delete;

    // The outcome text of the request `document` on `model`; throws Refusal
    // for parameters that name nothing or make no sense.
    std::string request(const ModelFile& model, const nlohmann::json& document);

    // How long a claimed step stays claimed without being renewed.
    static constexpr std::chrono::milliseconds kLease{5000};

private:
    struct Claim;
    void run();
    void compute(const JobPlan& plan);
    // The announced jobs that no thread of this process works on.
    std::vector<std::shared_ptr<JobPlan>> announcedJobs();
    // Renews the claim of the step in progress until the jobs end.
    void keepClaims();

    const unsigned m_threads;
    const std::shared_ptr<Serving::WorkBoard> m_board;
    const ModelByName m_modelByName;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<JobPlan>> m_queue;
    std::set<std::string> m_active;  // directories queued or in progress here
    std::atomic<bool> m_stop{false};
    // The step this process holds a claim on: job and step.
    std::optional<std::pair<std::string, size_t>> m_held;
    std::thread m_worker;
    std::thread m_keeper;
};

}  // namespace Store
}  // namespace Quintorb

#endif
