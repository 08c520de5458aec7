/*
 * Keeps derived results on disk beside their model: one directory per analysis, holding a job.json
 * that describes it and one HDF5 file per output step. A model path leads to a root directory; a
 * subdirectory there becomes a DerivedAnalysis if its job.json carries the model file's present
 * identity, and that object then supplies the step paths for counting, reading and writing. Apart
 * from the constant field table no state stays in memory, so processes see each other's work
 * through the file system. Steps are written under a temporary name and renamed when complete, so
 * a step file's existence means it is finished.
 */
#include "DerivedResults.h"

#include <hdf5.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ModelFile.h"

namespace Quintorb {
namespace Store {

namespace fs = std::filesystem;

namespace {

// The component count is the second dimension of the field's dataset, checked on reading and used
// to shape the data on writing, so changing it makes existing step files unreadable.
const std::vector<DerivedField> kFields = {
    {"VolumeFraction", 1, {""}},
    {"Density", 1, {""}},
    {"Velocity", 3, {"Velocity-x", "Velocity-y", "Velocity-z"}},
    {"KineticStress", 6, {"xx", "yy", "zz", "xy", "yz", "xz"}},
};

std::string hostName()
{
    // One byte less than the buffer is offered to gethostname, so the text stays zero-terminated
    // even if a long name is cut.
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) != 0) return "host";
    std::string text(name);
    // The name becomes part of a file name.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '/' || c == '.'; }, '_');
    return text;
}

std::optional<DerivedAnalysis> readJob(const fs::path& directory, const std::string& identity)
{
    std::ifstream in(directory / "job.json");
    if (!in) return std::nullopt;
    try {
        const nlohmann::json job = nlohmann::json::parse(in);
        // A job computed from another state of the model file is treated as absent, so results
        // never outlive the data they came from.
        if (job.at("model").get<std::string>() != identity) return std::nullopt;
        DerivedAnalysis a;
        a.name = directory.filename().string();
        a.directory = directory.string();
        a.sourceAnalysis = job.at("analysis").get<std::string>();
        a.mesh = job.at("mesh").get<std::string>();
        a.fields = job.at("fields").get<std::vector<std::string>>();
        a.key = job.at("key").dump();
        if (const auto request = job.find("request"); request != job.end())
            a.request = request->dump();
        for (const auto& output : job.at("outputs")) a.steps.push_back(output.at("step"));
        return a;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // being written by another process, or damaged
    }
}

// HDF5 identifiers closed on every path.
struct Closer {
    hid_t id;
    herr_t (*close)(hid_t);
    ~Closer()
    {
        // HDF5 reports failure as a negative identifier, which must not be closed. Closers run in
        // reverse order of declaration, so datasets and dataspaces close before their file.
        if (id >= 0) close(id);
    }
};

}  // namespace

const std::vector<DerivedField>& derivedFields()
{
    return kFields;
}

const DerivedField* derivedField(const std::string& name)
{
    for (const DerivedField& f : kFields) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

// Counts the unbroken run of step files from 0: with 0.h5, 1.h5 and 3.h5 present the result is 2,
// since the search stops at the missing 2.h5.
size_t DerivedAnalysis::finished() const
{
    size_t k = 0;
    struct stat info;
    while (k < steps.size() && ::stat(stepFile(k).c_str(), &info) == 0) ++k;
    return k;
}

std::string DerivedAnalysis::stepFile(size_t k) const
{
    return directory + "/" + std::to_string(k) + ".h5";
}

// Swaps the extension of the model path, so runs/a.h5 gives runs/a.derived.
std::string derivedRoot(const std::string& modelPath)
{
    fs::path path(modelPath);
    path.replace_extension(".derived");
    return path.string();
}

// Built from device, inode, size and modification time, so replacing or rewriting the model
// changes the identity without its contents being read.
std::string fileIdentity(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return "";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
}

std::vector<DerivedAnalysis> derivedAnalyses(const std::string& modelPath)
{
    std::vector<DerivedAnalysis> out;
    std::error_code error;
    const fs::path root = derivedRoot(modelPath);
    if (!fs::is_directory(root, error)) return out;
    const std::string identity = fileIdentity(modelPath);
    for (const auto& entry : fs::directory_iterator(root, error)) {
        // Names with a leading dot are not analyses; derivedAnalysis refuses them too.
        if (entry.path().filename().string()[0] == '.' || !entry.is_directory(error)) continue;
        if (auto job = readJob(entry.path(), identity)) out.push_back(std::move(*job));
    }
    // Directory iteration has no defined order; sorting makes the list repeatable.
    std::sort(out.begin(), out.end(),
              [](const DerivedAnalysis& a, const DerivedAnalysis& b) { return a.name < b.name; });
    return out;
}

std::optional<DerivedAnalysis> derivedAnalysis(const std::string& modelPath,
                                               const std::string& name)
{
    // The name is joined to a path, so it must denote a direct child of the root: no separator,
    // and no leading dot, which also rules out "..".
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return std::nullopt;
    return readJob(fs::path(derivedRoot(modelPath)) / name, fileIdentity(modelPath));
}

// Values come back row by row, one row per point: for Velocity, component c of point p is at index
// 3 * p + c, and 10 points give 30 values. Every failure throws FileError.
std::vector<double> readDerivedValues(const DerivedAnalysis& analysis, size_t step,
                                      const std::string& field)
{
    const DerivedField* f = derivedField(field);
    const std::string path = analysis.stepFile(step);
    if (f == nullptr) throw FileError(path + ": no field " + field);
    Closer file{H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose};
    if (file.id < 0) throw FileError(path + ": cannot be opened");
    Closer set{H5Dopen2(file.id, f->name, H5P_DEFAULT), H5Dclose};
    if (set.id < 0) throw FileError(path + ": dataset " + field + " missing");
    Closer space{H5Dget_space(set.id), H5Sclose};
    hsize_t dims[2] = {0, 0};
    // The rank is checked first because the next call writes one entry per dimension into dims,
    // which has room for two.
    if (H5Sget_simple_extent_ndims(space.id) != 2 ||
        H5Sget_simple_extent_dims(space.id, dims, nullptr) != 2 ||
        dims[1] != static_cast<hsize_t>(f->components)) {
        throw FileError(path + ": dataset " + field + " has an unexpected shape");
    }
    std::vector<double> values(dims[0] * dims[1]);
    if (!values.empty() &&
        H5Dread(set.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
        throw FileError(path + ": dataset " + field + " unreadable");
    }
    return values;
}

// Each field name must be in kFields and each value count a multiple of its components: 30
// Velocity values become a 10 by 3 dataset. Failures throw std::runtime_error.
void writeDerivedStep(const DerivedAnalysis& analysis, size_t k,
                      const std::vector<FieldValues>& fields)
{
    const std::string final = analysis.stepFile(k);
    // Host and process id keep concurrent writers of one step apart: step 3 written by process 42
    // on node1 uses ".3.h5.node1-42.part". Being in the same directory, it can be renamed in one
    // atomic step.
    const std::string temp = analysis.directory + "/." + std::to_string(k) + ".h5." + hostName() +
                             "-" + std::to_string(::getpid()) + ".part";
    {
        Closer file{H5Fcreate(temp.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose};
        if (file.id < 0) throw std::runtime_error(temp + ": cannot be created");
        for (const FieldValues& v : fields) {
            const DerivedField* f = derivedField(v.name);
            const hsize_t dims[2] = {v.values->size() / static_cast<size_t>(f->components),
                                     static_cast<hsize_t>(f->components)};
            Closer space{H5Screate_simple(2, dims, nullptr), H5Sclose};
            Closer set{H5Dcreate2(file.id, f->name, H5T_IEEE_F64LE, space.id, H5P_DEFAULT,
                                  H5P_DEFAULT, H5P_DEFAULT),
                       H5Dclose};
            if (set.id < 0 || (dims[0] > 0 && H5Dwrite(set.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL,
                                                       H5P_DEFAULT, v.values->data()) < 0)) {
                ::unlink(temp.c_str());
                throw std::runtime_error(temp + ": " + v.name + " cannot be written");
            }
        }
        // Closer discards the result of closing, so write errors have to surface here, before the
        // rename makes the step visible.
        if (H5Fflush(file.id, H5F_SCOPE_GLOBAL) < 0) {
            ::unlink(temp.c_str());
            throw std::runtime_error(temp + ": cannot be written");
        }
    }
    // The inner block has closed the file by now. An existing step file of that name is replaced.
    if (::rename(temp.c_str(), final.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int error = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error(final + ": " + std::strerror(error));
    }
}

void removeStaleParts(const DerivedAnalysis& analysis)
{
    // Only this host's files are considered, since a process id can be tested only on the machine
    // it belongs to.
    const std::string mark = ".h5." + hostName() + "-";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(analysis.directory, error)) {
        const std::string name = entry.path().filename().string();
        const size_t at = name.find(mark);
        if (name[0] != '.' || at == std::string::npos || name.size() < 5 ||
            name.compare(name.size() - 5, 5, ".part") != 0) {
            continue;
        }
        // Parsing stops at the dot of ".part", so "42.part" yields 42.
        const long pid = std::strtol(name.c_str() + at + mark.size(), nullptr, 10);
        // Signal 0 only tests whether the process exists. Errors other than ESRCH, such as a lack
        // of permission, leave the file alone because its writer may be alive. Ids of 0 or below
        // never reach kill, where they would address process groups.
        if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
            fs::remove(entry.path(), error);
        }
    }
}

}  // namespace Store
}  // namespace Quintorb
