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
#include "StoreAnswers.h"
#include "StoreServer.h"

namespace Quintorb {
namespace Store {

namespace fs = std::filesystem;
namespace cg = CoarseGraining;
using nlohmann::json;

// What a job computes, made from its request.
struct JobPlan {
    std::string modelPath;
    std::string identity;  // of the model file when the job was asked for
    DerivedAnalysis analysis;
    cg::Settings settings;
    double density = 0;
    std::vector<std::string> particleMeshes;
    std::map<std::string, std::string> velocityOf;  // particle mesh -> its velocity result
    std::vector<size_t> chosen;                     // source steps, ascending
    std::vector<std::vector<size_t>> sources;       // per derived step, its source steps
};

namespace {

[[noreturn]] void refuse(QAC_Result code, const std::string& text)
{
    throw Refusal{code, text};
}

std::string inQuotes(const std::string& text)
{
    return "'" + text + "'";
}

const json& member(const json& document, const char* key)
{
    const auto it = document.find(key);
    if (it == document.end())
        refuse(QAC_INVALID_QUERY_PARAMETERS, std::string("member \"") + key + "\" missing");
    return *it;
}

std::string text(const json& document, const char* key)
{
    const json& value = member(document, key);
    if (!value.is_string())
        refuse(QAC_INVALID_QUERY_PARAMETERS, std::string("member \"") + key + "\" is not a text");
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
        if (!t.empty() && end == t.c_str() + t.size()) return v;
    }
    refuse(QAC_INVALID_QUERY_PARAMETERS, "member \"" + key + "\" is not a number");
}

double numberMember(const json& document, const char* key)
{
    return numberValue(member(document, key), key);
}

bool flag(const json& document, const char* key)
{
    const json& value = member(document, key);
    if (value.is_boolean()) return value.get<bool>();
    const double v = numberValue(value, key);
    if (v != 0 && v != 1)
        refuse(QAC_INVALID_QUERY_PARAMETERS, std::string("member \"") + key + "\" is not 0 or 1");
    return v == 1;
}

std::vector<double> stepList(const json& document)
{
    std::vector<double> out;
    const auto it = document.find("lstSteps");
    if (it == document.end()) return out;
    if (!it->is_array()) refuse(QAC_INVALID_QUERY_PARAMETERS, "member \"lstSteps\" is not a list");
    for (const json& value : *it) out.push_back(numberValue(value, "lstSteps"));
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
    explicit FileLock(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_CREAT, 0644))
    {
        if (m_fd < 0) throw std::runtime_error(path + ": cannot be opened");
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { ::close(m_fd); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd;
};

void writeFileAtomically(const fs::path& path, const std::string& content)
{
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + "." +
                                                std::to_string(::getpid()) + ".part");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content;
        out.flush();
        if (!out) throw std::runtime_error(temp.string() + ": cannot be written");
    }
    fs::rename(temp, path);
}

// The plan of a request, every parameter checked against the model.
std::shared_ptr<JobPlan> planOf(const ModelFile& model, const json& document)
{
    auto plan = std::make_shared<JobPlan>();
    plan->modelPath = model.path();
    plan->identity = fileIdentity(model.path());
    std::string analysis = text(document, "analysisName");
    // "" names the only analysis of a model that has one, as in the other
    // queries.
    if (analysis.empty()) {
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
    const std::string mesh = text(document, "staticMeshID");
    const std::vector<std::string> meshes = model.meshNames(analysis);
    if (std::find(meshes.begin(), meshes.end(), mesh) == meshes.end())
        refuse(QAC_MESH_ID_NOT_FOUND, "no mesh " + inQuotes(mesh) + " in " + where);
    if (model.mesh(analysis, mesh).particles) {
        refuse(QAC_NO_MESH_INFORMATION_FOUND,
               "mesh " + inQuotes(mesh) + " holds particles: fields need a static mesh");
    }
    if (model.vertexCount(analysis, mesh, 0) == 0)
        refuse(QAC_NO_MESH_INFORMATION_FOUND, "static mesh " + inQuotes(mesh) + " has no vertices");
    for (const std::string& name : meshes) {
        if (model.mesh(analysis, name).particles) plan->particleMeshes.push_back(name);
    }
    if (plan->particleMeshes.empty())
        refuse(QAC_NO_MESH_INFORMATION_FOUND, "no particles in " + where);

    const std::string method = text(document, "coarseGrainingMethod");
    if (AreEqualNoCase(method, "heaviside")) {
        plan->settings.kernel = cg::Kernel::Heaviside;
    } else if (AreEqualNoCase(method, "gaussian")) {
        plan->settings.kernel = cg::Kernel::Gaussian;
    } else {
        refuse(QAC_INVALID_QUERY_PARAMETERS,
               "coarse-graining method " + inQuotes(method) + " unknown: Heaviside or Gaussian");
    }
    plan->settings.width = numberMember(document, "width");
    plan->settings.cutoffFactor = numberMember(document, "cutoffFactor");
    // A Heaviside kernel ends at its width: the cut-off plays no part.
    if (plan->settings.kernel == cg::Kernel::Heaviside) plan->settings.cutoffFactor = 1;
    try {
        cg::cutoffRadius(plan->settings);
    } catch (const cg::SettingsError& e) {
        refuse(QAC_INVALID_QUERY_PARAMETERS,
               std::string(e.what()) + ": width " + formatNumber(plan->settings.width) +
                   ", cut-off factor " + formatNumber(plan->settings.cutoffFactor));
    }

    const std::vector<double> steps = model.steps(analysis);
    const std::string options = text(document, "stepOptions");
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
        const double low = std::min(wanted[0], wanted[1]), high = std::max(wanted[0], wanted[1]);
        const std::string lowText = formatNumber(low), highText = formatNumber(high);
        for (size_t i = 0; i < steps.size(); ++i) {
            const std::string t = formatNumber(steps[i]);
            if ((steps[i] >= low && steps[i] <= high) || t == lowText || t == highText)
                plan->chosen.push_back(i);
        }
    } else {
        refuse(QAC_INVALID_QUERY_PARAMETERS,
               "step option " + inQuotes(options) + " unknown: All, Single or Interval");
    }
    if (plan->chosen.empty())
        refuse(QAC_NO_STEP_INFORMATION_FOUND, "no steps selected in " + where);
    std::sort(plan->chosen.begin(), plan->chosen.end());

    std::string averaging = "none";
    double deltaT = 0;
    if (flag(document, "doTemporalAVG")) {
        const std::string temporal = text(document, "temporalAVGOptions");
        if (AreEqualNoCase(temporal, "all")) {
            averaging = "all";
        } else if (AreEqualNoCase(temporal, "temporalwindow")) {
            averaging = "window";
            deltaT = numberMember(document, "deltaT");
            if (!(deltaT > 0) || !std::isfinite(deltaT)) {
                refuse(QAC_INVALID_QUERY_PARAMETERS,
                       "a temporal window needs deltaT > 0, not " + formatNumber(deltaT));
            }
        } else {
            refuse(QAC_INVALID_QUERY_PARAMETERS, "temporal averaging option " + inQuotes(temporal) +
                                                     " unknown: All or TemporalWindow");
        }
    }
    if (flag(document, "processContacts")) {
        refuse(QAC_NO_RESULT_INFORMATION_FOUND,
               "model " + inQuotes(model.name()) +
                   " stores no contact forces: processContacts=1 cannot be honoured");
    }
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
        for (size_t s : plan->chosen) sum += steps[s];
        plan->sources.push_back(plan->chosen);
        derived.steps.push_back(sum / static_cast<double>(plan->chosen.size()));
    } else {
        // A moving average at each chosen step over the chosen steps within
        // deltaT / 2 of it.
        for (size_t s : plan->chosen) {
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
    FileLock lock((root / ".lock").string());
    for (const DerivedAnalysis& d : derivedAnalyses(plan.modelPath)) {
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
        if (name[0] == '.' || !entry.is_directory(error)) continue;
        if (!derivedAnalysis(plan.modelPath, name)) fs::remove_all(entry.path(), error);
    }
    for (int n = 1;; ++n) {
        const std::string name = plan.analysis.sourceAnalysis + "-CG-" + std::to_string(n);
        const fs::path directory = root / name;
        if (model.imported(name) || fs::exists(directory)) continue;
        fs::create_directory(directory);
        plan.analysis.name = name;
        plan.analysis.directory = directory.string();
        json outputs = json::array();
        for (size_t k = 0; k < plan.sources.size(); ++k)
            outputs.push_back({{"step", plan.analysis.steps[k]}, {"sources", plan.sources[k]}});
        const json job = {{"model", plan.identity},     {"analysis", plan.analysis.sourceAnalysis},
                          {"mesh", plan.analysis.mesh}, {"fields", plan.analysis.fields},
                          {"density", plan.density},    {"key", json::parse(plan.analysis.key)},
                          {"outputs", outputs}};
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

CoarseGrainingJobs::CoarseGrainingJobs(unsigned threads)
    : m_threads(threads), m_worker([this] { run(); })
{
}

CoarseGrainingJobs::~CoarseGrainingJobs()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_worker.join();
}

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
    const size_t finished = derived.finished();
    std::string state = "complete";
    if (finished < derived.steps.size()) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_active.insert(derived.directory).second) {
            m_queue.push_back(plan);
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
    for (;;) {
        std::shared_ptr<JobPlan> plan;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop) return;
            plan = m_queue.front();
            m_queue.pop_front();
        }
        try {
            compute(*plan);
        } catch (const std::exception& e) {
            logLine("Coarse-graining " + callerText(plan->analysis.name) +
                    " stopped: " + callerText(e.what()));
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_active.erase(plan->analysis.directory);
    }
}

void CoarseGrainingJobs::compute(const JobPlan& plan)
{
    const DerivedAnalysis& derived = plan.analysis;
    const ModelFile model(plan.modelPath);
    removeStaleParts(derived);
    const std::string& source = derived.sourceAnalysis;
    const std::vector<double> points = model.coordinates(source, derived.mesh, 0);
    const size_t count = points.size() / 3;
    cg::Settings settings = plan.settings;
    settings.threads = m_threads;

    // The sums of the steps a moving window still needs.
    std::map<size_t, cg::Sums> kept;
    auto sumsOf = [&](size_t step) -> const cg::Sums& {
        auto it = kept.find(step);
        if (it != kept.end()) return it->second;
        std::vector<double> xyz, radius, velocity;
        for (const std::string& mesh : plan.particleMeshes) {
            const std::vector<double> c = model.coordinates(source, mesh, step);
            const std::vector<double> r = model.radius(source, mesh, step);
            if (c.size() != 3 * r.size())
                throw FileError(plan.modelPath + ": coordinates and radii of " + mesh + " differ");
            xyz.insert(xyz.end(), c.begin(), c.end());
            radius.insert(radius.end(), r.begin(), r.end());
            if (plan.velocityOf.empty()) continue;
            std::vector<double> v;
            const auto name = plan.velocityOf.find(mesh);
            if (name != plan.velocityOf.end()) {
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
        particles.velocity = plan.velocityOf.empty() ? nullptr : velocity.data();
        particles.count = radius.size();
        particles.density = plan.density;
        while (kept.size() >= 8) kept.erase(kept.begin());
        return kept
            .emplace(step, cg::accumulate(settings, particles, points.data(), count, &m_stop))
            .first->second;
    };

    for (size_t k = derived.finished(); k < derived.steps.size(); ++k) {
        if (m_stop) return;
        if (fileIdentity(plan.modelPath) != plan.identity) {
            logLine("Coarse-graining " + callerText(derived.name) +
                    " stopped: its model file was replaced");
            return;
        }
        if (fs::exists(derived.stepFile(k))) continue;  // written by another server
        cg::Sums total(count);
        for (size_t step : plan.sources[k]) total += sumsOf(step);
        if (m_stop) return;
        total *= 1.0 / static_cast<double>(plan.sources[k].size());
        const cg::Fields fields = cg::fieldsOf(total);
        std::vector<FieldValues> out;
        for (const std::string& name : derived.fields) {
            const std::vector<double>* values = name == "VolumeFraction" ? &fields.volumeFraction
                                                : name == "Density"      ? &fields.density
                                                : name == "Velocity"     ? &fields.velocity
                                                                         : &fields.kineticStress;
            out.push_back({name, values});
        }
        writeDerivedStep(derived, k, out);
        // Steps before the earliest one still to come are not needed again.
        if (k + 1 < plan.sources.size()) {
            const size_t first = plan.sources[k + 1].front();
            kept.erase(kept.begin(), kept.lower_bound(first));
        }
    }
}

}  // namespace Store
}  // namespace Quintorb
