/*
 * Computes fields from a model's particles in the background and stores them step by step as a
 * derived analysis on disk. A request is checked into a JobPlan, matched to the directory of an
 * equal earlier one or given a new one, and queued; one worker thread takes the plans and writes
 * the steps still absent. With a work board the same worker also takes up jobs announced by other
 * processes, while a second thread renews the lease of the step in hand. The queue, the active
 * directories and the held claim are shared under m_lock; the step files show how far a job has
 * come.
 */
#include "CoarseGrainingJobs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "AccessLib.h"
#include "BoundedServer.h"
#include "CoarseGraining.h"
#include "Crono.h"
#include "DerivedResults.h"
#include "Helpers.h"
#include "ModelFile.h"
#include "QueryDocuments.h"
#include "SessionStore.h"
#include "StoreAnswers.h"
#include "StoreServer.h"
#include "WorkBoard.h"

namespace Quintorb {
namespace Store {

namespace fs = std::filesystem;
namespace cg = CoarseGraining;
using nlohmann::json;

// What a job computes, made from its request.
struct JobPlan {
    std::string modelPath;
    std::string modelName;
    json request;          // as asked, kept with the job for the other processes
    std::string job;       // its name on the work board: [model, derived analysis]
    // compute() compares it with the file before each step, so that one derived analysis does not
    // mix steps of two model files.
    std::string identity;  // of the model file when the job was asked for
    DerivedAnalysis analysis;
    cg::Settings settings;
    double density = 0;
    std::vector<std::string> particleMeshes;
    // A mesh without a velocity result has no entry; an empty map means that no particles have
    // one.
    std::map<std::string, std::string> velocityOf;  // particle mesh -> its velocity result
    std::vector<size_t> chosen;                     // source steps, ascending
    // Indices into the model's steps, not step values. With steps 0, 2 and 3 chosen: {{0}, {2},
    // {3}} without averaging, {{0, 2, 3}} for one average over all.
    std::vector<std::vector<size_t>> sources;       // per derived step, its source steps
};

namespace {

// The reference points into `document` and lives no longer than it.
const json& member(const json& document, const std::string& key)
{
    const auto it = document.find(key);
    if (it == document.end()) throw missingMember(key);
    return *it;
}

std::string text(const json& document, Meaning meaning)
{
    const std::string& key = keyOf(meaning);
    const json& value = member(document, key);
    if (!value.is_string())
        refuse(QAC_INVALID_QUERY_PARAMETERS, "member \"" + key + "\" is not a text");
    return value.get<std::string>();
}

// A number as the access library sends it: quoted, or bare.
double numberValue(const json& value, const std::string& key)
{
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const std::string& t = value.get_ref<const std::string&>();
        char* end = nullptr;
        const double v = std::strtod(t.c_str(), &end);
        // The whole text has to be the number: "12.5" passes, "12.5 mm" and "" are refused. strtod
        // also takes "inf" and "nan", so a caller that needs a finite value has to test for it.
        if (!t.empty() && end == t.c_str() + t.size()) return v;
    }
    refuse(QAC_INVALID_QUERY_PARAMETERS, "member \"" + key + "\" is not a number");
}

double numberMember(const json& document, Meaning meaning)
{
    const std::string& key = keyOf(meaning);
    return numberValue(member(document, key), key);
}

// Takes true and false, or 0 and 1 bare or quoted; any other number is refused rather than read as
// true.
bool flag(const json& document, Meaning meaning)
{
    const std::string& key = keyOf(meaning);
    const json& value = member(document, key);
    if (value.is_boolean()) return value.get<bool>();
    const double v = numberValue(value, key);
    if (v != 0 && v != 1)
        refuse(QAC_INVALID_QUERY_PARAMETERS, "member \"" + key + "\" is not 0 or 1");
    return v == 1;
}

// An absent list gives an empty one, not a refusal: step option All needs none, and Single and
// Interval refuse it by its length.
std::vector<double> stepList(const json& document)
{
    std::vector<double> out;
    const std::string& key = keyOf(Meaning::Steps);
    const auto it = document.find(key);
    if (it == document.end()) return out;
    if (!it->is_array())
        refuse(QAC_INVALID_QUERY_PARAMETERS, "member \"" + key + "\" is not a list");
    for (const json& value : *it) out.push_back(numberValue(value, key));
    return out;
}

bool isVelocityName(const std::string& name)
{
    return AreEqualNoCase(name, "v") || AreEqualNoCase(name, "vel") ||
           AreEqualNoCase(name, "velocity");
}

// An exclusive lock on a file, released when it goes out of scope.
class FileLock {
public:
    // A flock belongs to the opened file, and each FileLock opens its own, so two threads of one
    // process exclude each other just as two processes do.
    explicit FileLock(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_CREAT, 0644))
    {
        if (m_fd < 0) throw std::runtime_error(path + ": cannot be opened");
        // A signal can interrupt the wait; it is then taken up again.
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // Closing the descriptor gives up the lock. The file itself stays for the next user.
    ~FileLock() { ::close(m_fd); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd;
};

void writeFileAtomically(const fs::path& path, const std::string& content)
{
    // The process ID keeps two processes from writing into one temporary file, and the same
    // directory keeps the rename within one file system. For job.json and process 4711:
    // ".job.json.4711.part".
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + "." +
                                                std::to_string(::getpid()) + ".part");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content;
        out.flush();
        if (!out) throw std::runtime_error(temp.string() + ": cannot be written");
    }
    // The stream is closed by now, so the rename puts the whole content in place at once: a reader
    // finds the old file or the new one, not a part.
    fs::rename(temp, path);
}

// The plan of a request, every parameter checked against the model.
std::shared_ptr<JobPlan> planOf(const ModelFile& model, const json& document)
{
    auto plan = std::make_shared<JobPlan>();
    plan->modelPath = model.path();
    plan->modelName = model.name();
    plan->request = document;
    plan->identity = fileIdentity(model.path());
    std::string analysis = text(document, Meaning::AnalysisName);
    // "" names the only analysis of a model that has one, as in the other
    // queries.
    if (analysis.empty()) {
        // With no imported analysis, or several, the name stays empty and is left to the check
        // below.
        std::vector<std::string> stored;
        for (const std::string& name : model.analyses()) {
            if (model.imported(name)) stored.push_back(name);
        }
        if (stored.size() == 1) analysis = stored.front();
    }
    const std::string where =
        "analysis " + inQuotes(analysis) + " of model " + inQuotes(model.name());
    if (!model.imported(analysis)) {
        refuse(QAC_NO_ANALYSIS_INFORMATION_FOUND, "no analysis " + inQuotes(analysis) +
                                                      " of particles in model " +
                                                      inQuotes(model.name()));
    }
    const std::string mesh = text(document, Meaning::StaticMesh);
    const std::vector<std::string> meshes = model.meshNames(analysis);
    if (std::find(meshes.begin(), meshes.end(), mesh) == meshes.end())
        refuse(QAC_MESH_ID_NOT_FOUND, "no mesh " + inQuotes(mesh) + " in " + where);
    if (model.mesh(analysis, mesh).particles) {
        refuse(QAC_NO_MESH_INFORMATION_FOUND,
               "mesh " + inQuotes(mesh) + " holds particles: fields need a static mesh");
    }
    // A static mesh is looked at in step 0, the step compute() reads its points from. The refusal
    // here also lets compute() take an empty point list as "not read yet".
    if (model.vertexCount(analysis, mesh, 0) == 0)
        refuse(QAC_NO_MESH_INFORMATION_FOUND, "static mesh " + inQuotes(mesh) + " has no vertices");
    for (const std::string& name : meshes) {
        if (model.mesh(analysis, name).particles) plan->particleMeshes.push_back(name);
    }
    if (plan->particleMeshes.empty())
        refuse(QAC_NO_MESH_INFORMATION_FOUND, "no particles in " + where);

    const std::string method = text(document, Meaning::Method);
    if (AreEqualNoCase(method, "heaviside")) {
        plan->settings.kernel = cg::Kernel::Heaviside;
    } else if (AreEqualNoCase(method, "gaussian")) {
        plan->settings.kernel = cg::Kernel::Gaussian;
    } else {
        refuse(QAC_INVALID_QUERY_PARAMETERS,
               "coarse-graining method " + inQuotes(method) + " unknown: Heaviside or Gaussian");
    }
    // Both numbers have to be present, even the cut-off factor of a Heaviside request, which is
    // then replaced by 1. As the key below holds that 1, Heaviside requests that differ only in
    // cut-off share one derived analysis.
    plan->settings.width = numberMember(document, Meaning::Width);
    plan->settings.cutoffFactor = numberMember(document, Meaning::CutoffFactor);
    // A Heaviside kernel ends at its width: the cut-off plays no part.
    if (plan->settings.kernel == cg::Kernel::Heaviside) plan->settings.cutoffFactor = 1;
    // Called only for its check of the settings; the radius is not kept.
    try {
        cg::cutoffRadius(plan->settings);
    } catch (const cg::SettingsError& e) {
        refuse(QAC_INVALID_QUERY_PARAMETERS,
               std::string(e.what()) + ": width " + formatNumber(plan->settings.width) +
                   ", cut-off factor " + formatNumber(plan->settings.cutoffFactor));
    }

    const std::vector<double> steps = model.steps(analysis);
    const std::string options = text(document, Meaning::StepOptions);
    // Read before the option is looked at, so a list with a bad number is refused under All as
    // well.
    const std::vector<double> wanted = stepList(document);
    if (AreEqualNoCase(options, "all")) {
        for (size_t i = 0; i < steps.size(); ++i) plan->chosen.push_back(i);
    } else if (AreEqualNoCase(options, "single")) {
        if (wanted.size() != 1)
            refuse(QAC_INVALID_QUERY_PARAMETERS, "step option Single takes one step value");
        plan->chosen.push_back(matchStep(steps, formatNumber(wanted[0]), where));
    } else if (AreEqualNoCase(options, "interval")) {
        if (wanted.size() != 2)
            refuse(QAC_INVALID_QUERY_PARAMETERS, "step option Interval takes two step values");
        // The two bounds may come in either order: 5 and 2 select the same steps as 2 and 5.
        const double low = std::min(wanted[0], wanted[1]), high = std::max(wanted[0], wanted[1]);
        const std::string lowText = formatNumber(low), highText = formatNumber(high);
        for (size_t i = 0; i < steps.size(); ++i) {
            const std::string t = formatNumber(steps[i]);
            // Both ends belong to the interval. The comparison of texts adds a step that prints
            // like a bound but differs from it in the last digits, such as 0.30000000000000004
            // against 0.3 if both print as 0.3.
            if ((steps[i] >= low && steps[i] <= high) || t == lowText || t == highText)
                plan->chosen.push_back(i);
        }
    } else {
        refuse(QAC_INVALID_QUERY_PARAMETERS,
               "step option " + inQuotes(options) + " unknown: All, Single or Interval");
    }
    if (plan->chosen.empty())
        refuse(QAC_NO_STEP_INFORMATION_FOUND, "no steps selected in " + where);
    // Ascending order makes the front of each source list its smallest index, on which compute()
    // relies when it drops sums.
    std::sort(plan->chosen.begin(), plan->chosen.end());

    std::string averaging = "none";
    // Stays 0 unless a temporal window is asked for, so a DeltaT sent along without one does not
    // change the key.
    double deltaT = 0;
    if (flag(document, Meaning::TemporalAverage)) {
        const std::string temporal = text(document, Meaning::TemporalAverageOptions);
        if (AreEqualNoCase(temporal, "all")) {
            averaging = "all";
        } else if (AreEqualNoCase(temporal, "temporalwindow")) {
            averaging = "window";
            deltaT = numberMember(document, Meaning::DeltaT);
            // Written as a negation so that NaN, for which each comparison is false, is refused
            // too.
            if (!(deltaT > 0) || !std::isfinite(deltaT)) {
                refuse(QAC_INVALID_QUERY_PARAMETERS, "a temporal window needs " +
                                                         keyOf(Meaning::DeltaT) + " > 0, not " +
                                                         formatNumber(deltaT));
            }
        } else {
            refuse(QAC_INVALID_QUERY_PARAMETERS, "temporal averaging option " + inQuotes(temporal) +
                                                     " unknown: All or TemporalWindow");
        }
    }
    if (flag(document, Meaning::ProcessContacts)) {
        refuse(QAC_NO_RESULT_INFORMATION_FOUND,
               "model " + inQuotes(model.name()) + " stores no contact forces: " +
                   keyOf(Meaning::ProcessContacts) + "=1 cannot be honoured");
    }
    // The sums need a density for the particles' masses, so a model without one is refused here
    // and not later in the worker, where the caller would get no answer.
    const std::optional<double> density = model.particleDensity();
    if (!density || !(*density > 0)) {
        refuse(QAC_NO_RESULT_INFORMATION_FOUND,
               "model " + inQuotes(model.name()) +
                   " has no particle density for the masses: import it with "
                   "--particle-density");
    }
    plan->density = *density;

    // Velocities: the particles' vector result named v, vel or velocity.
    for (const std::string& particles : plan->particleMeshes) {
        // The steps are searched until one has a velocity, since a result may be stored at some
        // steps only. The break ends the search for this mesh; the next mesh is searched on its
        // own and may use another name.
        for (size_t step : plan->chosen) {
            for (const std::string& name : model.resultNames(analysis, particles, step)) {
                if (isVelocityName(name) &&
                    model.result(analysis, particles, step, name).components == 3) {
                    plan->velocityOf[particles] = name;
                }
            }
            if (plan->velocityOf.count(particles)) break;
        }
    }

    DerivedAnalysis& derived = plan->analysis;
    derived.sourceAnalysis = analysis;
    derived.mesh = mesh;
    // Velocity and KineticStress are offered as soon as one particle mesh has a velocity; the
    // particles of the others then count as at rest.
    for (const DerivedField& field : derivedFields()) {
        const bool moving =
            std::string(field.name) == "Velocity" || std::string(field.name) == "KineticStress";
        if (!moving || !plan->velocityOf.empty()) derived.fields.push_back(field.name);
    }
    if (averaging == "none") {
        for (size_t s : plan->chosen) {
            plan->sources.push_back({s});
            derived.steps.push_back(steps[s]);
        }
    } else if (averaging == "all") {
        // One average, at the mean of the steps it covers.
        double sum = 0;
        // Chosen steps at 1, 2 and 6 give a single derived step at 3.
        for (size_t s : plan->chosen) sum += steps[s];
        plan->sources.push_back(plan->chosen);
        derived.steps.push_back(sum / static_cast<double>(plan->chosen.size()));
    } else {
        // A moving average at each chosen step over the chosen steps within
        // deltaT / 2 of it.
        for (size_t s : plan->chosen) {
            // With steps at 0, 1, 2, 3 and deltaT 2, the window at 1 covers 0 to 2, while the one
            // at 0 has only 0 and 1, as nothing lies before it. A step is within its own window,
            // so none is empty and the division by its size in compute() holds.
            std::vector<size_t> window;
            for (size_t o : plan->chosen) {
                if (std::abs(steps[o] - steps[s]) <= deltaT / 2) window.push_back(o);
            }
            plan->sources.push_back(window);
            derived.steps.push_back(steps[s]);
        }
    }
    json chosenValues = json::array();
    for (size_t s : plan->chosen) chosenValues.push_back(steps[s]);
    // Two requests are the same job when these texts are equal. Hence the method in one fixed
    // spelling, whatever case the caller used, and the step values in place of the option that
    // selected them: All and an Interval over all steps give one key. The json object sorts its
    // members, so their order here does not matter.
    const json key = {
        {"analysis", analysis},
        {"mesh", mesh},
        {"method", plan->settings.kernel == cg::Kernel::Heaviside ? "Heaviside" : "Gaussian"},
        {"width", plan->settings.width},
        {"cutoffFactor", plan->settings.cutoffFactor},
        {"steps", chosenValues},
        {"averaging", averaging},
        {"deltaT", deltaT}};
    derived.key = key.dump();
    return plan;
}

// The derived analysis of the plan: the one made for the same request
// before, else a new one, "<analysis>-CG-<n>".
void findOrCreate(const ModelFile& model, JobPlan& plan)
{
    const fs::path root = derivedRoot(plan.modelPath);
    fs::create_directories(root);
    // Held from the search to the written job.json, so that two processes given the same request
    // cannot both miss it and make two directories, nor take the same number.
    FileLock lock((root / ".lock").string());
    for (const DerivedAnalysis& d : derivedAnalyses(plan.modelPath)) {
        // The fields are compared as well because the key does not hold them: they depend on
        // whether the model has velocities.
        if (d.key == plan.analysis.key && d.steps == plan.analysis.steps &&
            d.fields == plan.analysis.fields) {
            plan.analysis.name = d.name;
            plan.analysis.directory = d.directory;
            return;
        }
    }
    // Jobs of a model file since replaced (or cut short while made) are not
    // this file's: their names are taken again.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        // Names with a dot are passed over; the lock file held right now is one of them.
        if (name[0] == '.' || !entry.is_directory(error)) continue;
        // New directories are made and filled under the same lock, so a half-made one found here
        // is a leftover and not one in the making. A failed removal is ignored: the directory
        // still exists, and the numbering below goes past it.
        if (!derivedAnalysis(plan.modelPath, name)) fs::remove_all(entry.path(), error);
    }
    for (int n = 1;; ++n) {
        const std::string name = plan.analysis.sourceAnalysis + "-CG-" + std::to_string(n);
        const fs::path directory = root / name;
        // The name must clash neither with an imported analysis nor with a directory in use. If
        // "Flow-CG-1" exists and "Flow-CG-2" does not, the job becomes "Flow-CG-2".
        if (model.imported(name) || fs::exists(directory)) continue;
        fs::create_directory(directory);
        plan.analysis.name = name;
        plan.analysis.directory = directory.string();
        json outputs = json::array();
        for (size_t k = 0; k < plan.sources.size(); ++k)
            outputs.push_back({{"step", plan.analysis.steps[k]}, {"sources", plan.sources[k]}});
        // The request goes along so that another process can make the same plan from it; see
        // announcedJobs().
        const json job = {{"model", plan.identity},     {"analysis", plan.analysis.sourceAnalysis},
                          {"mesh", plan.analysis.mesh}, {"fields", plan.analysis.fields},
                          {"density", plan.density},    {"key", json::parse(plan.analysis.key)},
                          {"outputs", outputs},         {"request", plan.request}};
        // Comes last and in one piece, so no process reads a half-written job.
        writeFileAtomically(directory / "job.json", job.dump(1) + "\n");
        return;
    }
}

std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace

// The worker starts within the initialiser list and enters run() at once, so m_worker has to be
// declared after the members that run() uses. The keeper is needed only with a board, as there are
// no leases to renew without one.
CoarseGrainingJobs::CoarseGrainingJobs(unsigned threads, std::shared_ptr<Serving::WorkBoard> board,
                                       ModelByName modelByName)
    : m_threads(threads),
      m_board(std::move(board)),
      m_modelByName(std::move(modelByName)),
      m_worker([this] { run(); })
{
    if (m_board) m_keeper = std::thread([this] { keepClaims(); });
}

CoarseGrainingJobs::~CoarseGrainingJobs()
{
    {
        // Set under the lock, or a thread between its test of m_stop and its wait would miss the
        // wake-up. Jobs still queued are not computed, but their directories remain and a later
        // request resumes them.
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_worker.join();
    if (m_keeper.joinable()) m_keeper.join();
}

// Runs on the caller's thread and only plans and queues; the reply names the derived analysis
// before its steps exist. A repeated request finds the same analysis and so serves to ask for its
// progress.
std::string CoarseGrainingJobs::request(const ModelFile& model, const json& document)
{
    std::shared_ptr<JobPlan> plan = planOf(model, document);
    try {
        findOrCreate(model, *plan);
    } catch (const std::exception& e) {
        logLine("Coarse-graining job not stored: " + callerText(e.what()));
        refuse(QAC_UNKNOWN_ERROR,
               "the derived results of model " + inQuotes(model.name()) + " cannot be stored");
    }
    const DerivedAnalysis& derived = plan->analysis;
    // A JSON array keeps the two names apart whatever characters they contain, e.g.
    // ["Silo","Flow-CG-1"]; announcedJobs() splits it again.
    plan->job = json::array({plan->modelName, derived.name}).dump();
    const size_t finished = derived.finished();
    std::string state = "complete";
    if (finished < derived.steps.size()) {
        if (m_board) {
            try {
                // Done before m_lock is taken, so a slow board does not hold up the worker.
                m_board->announce(plan->job);
            } catch (const Serving::SessionStoreUnavailable&) {
                // Logged by the board; this process computes the job alone.
            }
        }
        std::lock_guard<std::mutex> lock(m_lock);
        // A directory already in the set is queued or being computed here, and is not queued
        // twice. Otherwise, with 3 of 10 steps written, the reply says "resumed" and "Finished:
        // 3".
        if (m_active.insert(derived.directory).second) {
            m_queue.push_back(plan);
            // The keeper waits on the same condition, so waking just one thread might wake it and
            // leave the worker asleep.
            m_wake.notify_all();
            state = finished == 0 ? "started" : "resumed";
        } else {
            state = "running";
        }
    }
    return "Analysis: " + derived.name + "\nSourceAnalysis: " + derived.sourceAnalysis +
           "\nMesh: " + derived.mesh + "\nFields: " + joined(derived.fields) +
           "\nSteps: " + std::to_string(derived.steps.size()) +
           "\nFinished: " + std::to_string(finished) + "\nState: " + state + "\n";
}

void CoarseGrainingJobs::run()
{
    // Without a board only this process's requests make work; with one, the
    // board is looked at again after each pause.
    constexpr std::chrono::milliseconds kPause{1000};
    for (;;) {
        std::vector<std::shared_ptr<JobPlan>> plans;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // The test guards against wake-ups without cause. It runs under m_lock, as does each
            // change of the queue.
            const auto ready = [this] { return m_stop || !m_queue.empty(); };
            if (m_board) {
                m_wake.wait_for(lock, kPause, ready);
            } else {
                m_wake.wait(lock, ready);
            }
            if (m_stop) return;
            if (!m_queue.empty()) {
                plans.push_back(m_queue.front());
                m_queue.pop_front();
            }
        }
        // Requests made to this process go first, one per round; the board is asked only when the
        // queue was empty.
        if (plans.empty() && m_board) plans = announcedJobs();
        for (const std::shared_ptr<JobPlan>& plan : plans) {
            try {
                // Caught here because an exception leaving the thread's function would end the
                // whole process; one failed job must not stop the others.
                compute(*plan);
            } catch (const std::exception& e) {
                logLine("Coarse-graining " + callerText(plan->analysis.name) +
                        " stopped: " + callerText(e.what()));
            }
            std::lock_guard<std::mutex> lock(m_lock);
            // Freed whether the job finished, failed or left steps to other processes, so that it
            // can be queued again. Each plan from announcedJobs() has entered its directory too
            // and depends on this line.
            m_active.erase(plan->analysis.directory);
        }
    }
}

std::vector<std::shared_ptr<JobPlan>> CoarseGrainingJobs::announcedJobs()
{
    std::vector<std::shared_ptr<JobPlan>> plans;
    std::vector<std::string> jobs;
    try {
        jobs = m_board->jobs();
    } catch (const Serving::SessionStoreUnavailable&) {
        return plans;  // logged by the board
    }
    for (const std::string& job : jobs) {
        if (m_stop) break;
        // Whatever is found here came from another process: each part is
        // checked as a request's would be, and nothing but a served model
        // of this store is opened.
        const json name = json::parse(job, nullptr, false);
        if (!name.is_array() || name.size() != 2 || !name[0].is_string() || !name[1].is_string())
            continue;
        try {
            const std::shared_ptr<const ModelFile> model = m_modelByName(name[0]);
            if (!model) continue;
            const std::optional<DerivedAnalysis> derived =
                derivedAnalysis(model->path(), name[1].get<std::string>());
            if (!derived || derived->finished() == derived->steps.size()) {
                // Finished, or made for a file since replaced.
                m_board->withdraw(job);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // An early way out that saves planning a job already at work here. It does not
                // replace the insertion below, as the lock is given up in between.
                if (m_active.count(derived->directory)) continue;
            }
            const json request = json::parse(derived->request, nullptr, false);
            if (!request.is_object()) continue;
            std::shared_ptr<JobPlan> plan = planOf(*model, request);
            // The plan is made anew from the stored request. If the model now leads to another
            // key, for instance through other steps, its results do not belong in this directory.
            if (plan->analysis.key != derived->key) continue;
            // planOf() leaves name and directory open; they are those of the existing analysis, so
            // findOrCreate() is not needed.
            plan->analysis.name = derived->name;
            plan->analysis.directory = derived->directory;
            plan->job = job;
            std::lock_guard<std::mutex> lock(m_lock);
            // While the plan was made, a request may have queued the same directory; only the one
            // that inserts it computes it.
            if (m_active.insert(derived->directory).second) plans.push_back(plan);
        } catch (const Refusal&) {
            continue;  // a request this model no longer answers
        } catch (const std::exception& e) {
            logLine("Coarse-graining job " + callerText(job) +
                    " not taken up: " + callerText(e.what()));
        }
    }
    return plans;
}

void CoarseGrainingJobs::keepClaims()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) {
        // Five rounds fit into one lease, so a single failed renewal does not lose the claim.
        // Other wake-ups of m_wake merely renew early.
        m_wake.wait_for(lock, kLease / 5);
        if (m_stop || !m_held) continue;
        // Copied so that the lock can be given up during the call to the board; requests and the
        // worker would otherwise wait for it. The claim may be released meanwhile; renew() then
        // answers false, and nothing depends on that.
        const std::pair<std::string, size_t> held = *m_held;
        lock.unlock();
        try {
            m_board->renew(held.first, held.second, kLease);
        } catch (const Serving::SessionStoreUnavailable&) {
            // Logged by the board; the step goes on being computed.
        }
        lock.lock();
    }
}

// A claim on one step of a job for as long as it is computed here, renewed
// by keepClaims(). Without a board every step is this process's; with a board
// that cannot be reached, too (the worst is a step computed twice, each
// written whole).
struct CoarseGrainingJobs::Claim {
    // Three outcomes: without a board, or with one out of reach, `held` stays true and `claimed`
    // false, so the step is computed with nothing to give back; a claim granted sets both; a claim
    // refused clears both, and compute() skips the step.
    Claim(CoarseGrainingJobs& jobs, const std::string& job, size_t step)
        : jobs(jobs), job(job), step(step)
    {
        if (!jobs.m_board) return;
        try {
            held = jobs.m_board->claim(job, step, kLease);
        } catch (const Serving::SessionStoreUnavailable&) {
            return;  // logged by the board
        }
        claimed = held;
        if (claimed) {
            std::lock_guard<std::mutex> lock(jobs.m_lock);
            // One slot is enough, as the single worker computes one step at a time.
            jobs.m_held.emplace(job, step);
        }
    }
    ~Claim()
    {
        if (!claimed) return;
        {
            // Cleared before the release, so that the keeper starts no further renewal of a claim
            // being given up.
            std::lock_guard<std::mutex> lock(jobs.m_lock);
            jobs.m_held.reset();
        }
        try {
            jobs.m_board->release(job, step);
        } catch (const Serving::SessionStoreUnavailable&) {
            // Its lease runs out instead.
        }
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    CoarseGrainingJobs& jobs;
    const std::string job;
    const size_t step;
    // Whether this process may compute the step, which is also so without a claim on the board.
    bool held = true;
    bool claimed = false;  // on the board, to be given up
};

void CoarseGrainingJobs::compute(const JobPlan& plan)
{
    const DerivedAnalysis& derived = plan.analysis;
    const ModelFile model(plan.modelPath);
    removeStaleParts(derived);
    const std::string& source = derived.sourceAnalysis;
    // Read at the first step this process computes: with a board, the others
    // may have all of them.
    std::vector<double> points;
    size_t count = 0;
    cg::Settings settings = plan.settings;
    // Set here rather than in the plan: the thread count belongs to this process, not to the
    // request, and is not part of the key.
    settings.threads = m_threads;

    // The sums of the steps a moving window still needs.
    std::map<size_t, cg::Sums> kept;
    // Gives the sums of one source step, from `kept` if they are there. At most eight are kept,
    // the lowest step going first; a wider window stays correct but computes some again. The
    // reference lasts only until its entry is dropped, so it has to be used before the next call.
    auto sumsOf = [&](size_t step) -> const cg::Sums& {
        auto it = kept.find(step);
        if (it != kept.end()) return it->second;
        std::vector<double> xyz, radius, velocity;
        for (const std::string& mesh : plan.particleMeshes) {
            const std::vector<double> c = model.coordinates(source, mesh, step);
            const std::vector<double> r = model.radius(source, mesh, step);
            // Three coordinates belong to each radius: 100 particles have 300 coordinates. Unequal
            // lengths would shift the particles of the meshes appended after this one.
            if (c.size() != 3 * r.size())
                throw FileError(plan.modelPath + ": coordinates and radii of " + mesh + " differ");
            xyz.insert(xyz.end(), c.begin(), c.end());
            radius.insert(radius.end(), r.begin(), r.end());
            if (plan.velocityOf.empty()) continue;
            std::vector<double> v;
            const auto name = plan.velocityOf.find(mesh);
            if (name != plan.velocityOf.end()) {
                // Looked up at each step, since planOf() only made sure that some chosen step has
                // this result.
                const std::vector<std::string> have = model.resultNames(source, mesh, step);
                if (std::find(have.begin(), have.end(), name->second) != have.end())
                    v = model.values(source, mesh, step, name->second);
            }
            // A step that stores no velocity counts its particles as at rest.
            v.resize(c.size(), 0.0);
            velocity.insert(velocity.end(), v.begin(), v.end());
        }
        cg::Particles particles;
        particles.xyz = xyz.data();
        particles.radius = radius.data();
        // Null tells accumulate() that there are no velocities at all, unlike an array of zeros
        // for particles at rest.
        particles.velocity = plan.velocityOf.empty() ? nullptr : velocity.data();
        particles.count = radius.size();
        particles.density = plan.density;
        while (kept.size() >= 8) kept.erase(kept.begin());
        return kept
            .emplace(step, cg::accumulate(settings, particles, points.data(), count, &m_stop))
            .first->second;
    };

    for (size_t k = derived.finished(); k < derived.steps.size(); ++k) {
        // A stop leaves the written steps in place; the job goes on from them when it is next
        // taken up.
        if (m_stop) return;
        if (fileIdentity(plan.modelPath) != plan.identity) {
            logLine("Coarse-graining " + callerText(derived.name) +
                    " stopped: its model file was replaced");
            return;
        }
        if (fs::exists(derived.stepFile(k))) continue;  // written by another server
        // Lives to the end of this round, thus until the step file is written. Whoever gets the
        // claim next finds the file and skips the step.
        const Claim claim(*this, plan.job, k);
        // Another process has this step, and the loop goes on to the next, which is how several
        // processes divide a job. Should that process die, the step stays unwritten and the job
        // stays announced, so a later look at the board takes it up again.
        if (!claim.held) continue;
        // Written by the process that held the claim until just now.
        if (fs::exists(derived.stepFile(k))) continue;
        // The mesh is static, so its points are read once and serve all steps of the job.
        if (points.empty()) {
            points = model.coordinates(source, derived.mesh, 0);
            count = points.size() / 3;
        }
        cg::Sums total(count);
        for (size_t step : plan.sources[k]) total += sumsOf(step);
        // accumulate() is handed m_stop and may end early, so after a stop the total can be
        // incomplete and must not be written.
        if (m_stop) return;
        // The sums are averaged first and the fields made from the mean, which is not the same as
        // averaging the fields of each step. Three source steps give a factor of 1/3.
        total *= 1.0 / static_cast<double>(plan.sources[k].size());
        const cg::Fields fields = cg::fieldsOf(total);
        std::vector<FieldValues> out;
        for (const std::string& name : derived.fields) {
            // Names other than the first three end up as the kinetic stress, so a field added to
            // derivedFields() needs a branch of its own here. The pointers refer to `fields`,
            // which outlives the writing below.
            const std::vector<double>* values = name == "VolumeFraction" ? &fields.volumeFraction
                                                : name == "Density"      ? &fields.density
                                                : name == "Velocity"     ? &fields.velocity
                                                                         : &fields.kineticStress;
            out.push_back({name, values});
        }
        writeDerivedStep(derived, k, out);
        logLine("Coarse-graining " + callerText(derived.name) + " of model " +
                callerText(inQuotes(plan.modelName)) + ": step " + std::to_string(k + 1) + " of " +
                std::to_string(derived.steps.size()) + " written");
        // Steps before the earliest one still to come are not needed again.
        if (k + 1 < plan.sources.size()) {
            const size_t first = plan.sources[k + 1].front();
            // If the next window is {4, 5, 6}, the sums of steps 0 to 3 go, and 4 and above stay
            // for it.
            kept.erase(kept.begin(), kept.lower_bound(first));
        }
    }
    // The end of the loop does not mean that the job is done: steps claimed by others may still be
    // in work. Only with all files there is the job taken off the board.
    if (m_board && derived.finished() == derived.steps.size()) {
        try {
            m_board->withdraw(plan.job);
        } catch (const Serving::SessionStoreUnavailable&) {
            // Withdrawn by whichever process next finds it finished.
        }
    }
}

}  // namespace Store
}  // namespace Quintorb
