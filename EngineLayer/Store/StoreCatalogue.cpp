/*
 * Lists the .h5 files of a store directory, decides which may be served and opens them. A listing
 * stats each file, tests where it really lies and takes its verdict from a map keyed by file
 * identity, starting a check only for an identity not met yet. Files that pass are grouped by the
 * model name in their verdict, and a name with several holders is refused. Opening repeats the
 * location and verdict tests on the open descriptor, so it does not rely on the listing still
 * being true. One mutex guards the verdicts, the logged refusals and the refused names, and is not
 * held while a check runs.
 */
#include "StoreCatalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "BoundedServer.h"
#include "Crono.h"
#include "ModelFile.h"

namespace Quintorb {
namespace Store {

namespace fs = std::filesystem;

namespace {

std::string refusalLine(const std::string& why)
{
    return "Model file refused: " + callerText(why);
}

// A refusal of one content of a file.
std::string aboutFile(const struct stat& status, const std::string& why)
{
    return why + "\n" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
           std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
           std::to_string(status.st_mtim.tv_nsec) + ":" + std::to_string(status.st_ctim.tv_sec) +
           "." + std::to_string(status.st_ctim.tv_nsec);
}

bool ready(const std::shared_future<Verdict>& verdict)
{
    // A zero wait only polls, so this can be called with the catalogue's lock held.
    return verdict.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// "a", "a and b", "a, b and c".
std::string namesList(const std::vector<StoreCatalogue::Model>& files)
{
    std::string out;
    for (size_t i = 0; i < files.size(); ++i) {
        if (i > 0) out += i + 1 == files.size() ? " and " : ", ";
        out += files[i].path;
    }
    return out;
}

}  // namespace

StoreCatalogue::StoreCatalogue(std::string store, Options options)
    : m_store(std::move(store)), m_options(std::move(options))
{
}

StoreCatalogue::~StoreCatalogue() = default;

std::string StoreCatalogue::misplaced(const std::string& path, const std::string& real) const
{
    if (m_options.followSymlinks) return "";
    std::error_code error;
    const std::string store = fs::canonical(m_store, error).string();
    // The comparison takes in the slash after the store path, so a sibling sharing the prefix does
    // not pass: with store "/data/m", the file "/data/m2/a.h5" compares "/data/m2" with "/data/m/"
    // and is refused. A path that could not be resolved arrives empty and is refused too.
    if (!error && real.compare(0, store.size() + 1, store + "/") == 0) return "";
    return path + ": its real path " + real +
           " is outside the store (served with --follow-symlinks)";
}

std::vector<StoreCatalogue::Model> StoreCatalogue::models()
{
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(m_store, error)) {
        const fs::path& path = entry.path();
        // Names starting with '.' are imports still being written.
        if (path.extension() != ".h5" || path.filename().string()[0] == '.') continue;
        files.push_back(path);
    }
    if (error) logLine("Store " + callerText(m_store) + " unreadable: " + error.message());

    std::map<std::string, std::string> lines;         // what it is about -> log line
    std::map<std::string, std::string> refusedNames;  // model or file name -> why
    std::map<std::string, std::vector<Model>> byName;
    auto refuse = [&](const std::string& name, const std::string& why, const std::string& about) {
        lines[about] = refusalLine(why);
        refusedNames[name] = why;
    };
    for (const fs::path& path : files) {
        const std::string full = fs::absolute(path, error).string();
        struct stat status;
        // stat follows links, so a link to a regular file is listed, while dangling links and
        // directories are skipped without a log line.
        if (::stat(full.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        // Tested before the verdict, so that a file outside the store is not opened for a check.
        const std::string why = misplaced(full, fs::canonical(full, error).string());
        if (!why.empty()) {
            refuse(path.stem().string(), why, why);
            continue;
        }
        const Verdict verdict = verdictOf(FileIdentity(status), full);
        if (!verdict.served) {
            // Damaged again in another way that reads the same: said again.
            refuse(path.stem().string(), verdict.reason, aboutFile(status, verdict.reason));
            continue;
        }
        // Grouped by the name the verdict gives, not the file name: a.h5 and b.h5 can both hold
        // model "x", and then neither is served.
        byName[verdict.name].push_back({verdict.name, full});
    }
    std::vector<Model> models;
    for (const auto& [name, holders] : byName) {
        if (holders.size() == 1) {
            models.push_back(holders.front());
            continue;
        }
        // Which one a client would get is not for the server to guess.
        const std::string why = namesList(holders) + (holders.size() == 2 ? " both" : " all") +
                                " hold model '" + name + "'";
        lines[why] = "Model files refused: " + callerText(why);
        refusedNames[name] = why;
    }
    report(lines, std::move(refusedNames), true);

    // Verdicts of files no longer here are let go.
    std::set<FileIdentity> seen;
    for (const fs::path& path : files) {
        struct stat status;
        // Stats again, because a file may have been replaced while checks ran and its verdict is
        // then kept under the newer identity.
        if (::stat(path.c_str(), &status) == 0) seen.insert(FileIdentity(status));
    }
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_verdicts.begin(); it != m_verdicts.end();) {
        // An entry whose check is still running stays, otherwise another caller could start a
        // second check of the same file.
        if (!seen.count(it->first) && ready(it->second)) {
            it = m_verdicts.erase(it);
        } else {
            ++it;
        }
    }
    return models;
}

void StoreCatalogue::report(const std::map<std::string, std::string>& lines,
                            std::map<std::string, std::string> refusedNames, bool whole)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::set<std::string> abouts;
    for (const auto& [about, line] : lines) {
        if (!m_reported.count(about)) logLine(line);
        abouts.insert(about);
    }
    if (whole) {
        // Replacing the set forgets refusals that have ended, so one that comes back later is
        // logged again.
        m_reported = std::move(abouts);
        m_refusedNames = std::move(refusedNames);
    } else {
        m_reported.insert(abouts.begin(), abouts.end());
        // insert leaves an existing name alone, so a reason already kept for it stays.
        m_refusedNames.insert(refusedNames.begin(), refusedNames.end());
    }
}

std::string StoreCatalogue::refusal(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_refusedNames.find(name);
    return it == m_refusedNames.end() ? std::string() : it->second;
}

Verdict StoreCatalogue::verdictOf(const FileIdentity& listed, const std::string& path)
{
    {
        std::unique_lock<std::mutex> lock(m_lock);
        const auto it = m_verdicts.find(listed);
        if (it != m_verdicts.end()) {
            // The future is copied because the entry may be erased once the lock is released, and
            // the lock is released because get() can block for a whole check.
            const std::shared_future<Verdict> known = it->second;
            lock.unlock();
            return known.get();
        }
    }
    // The check reads what the server would open: the file as it is now.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        // This verdict is not put in the map, so the next call tries to open the file again.
        return {false, "", path + ": cannot be opened: " + std::strerror(errno)};
    }
    // Keyed by what fstat saw on the descriptor, so a file swapped since the listing does not
    // leave its verdict under the old identity.
    return verdictOf(FileIdentity(status), fd.get(), path);
}

Verdict StoreCatalogue::verdictOf(const FileIdentity& identity, int fd, const std::string& path)
{
    std::promise<Verdict> promise;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The caller whose insertion succeeds runs the check, and others with the same identity
        // wait on its future. That future is stored before the lock is released, so no one finds
        // an empty one.
        const auto [it, added] = m_verdicts.try_emplace(identity);
        if (!added) {
            const std::shared_future<Verdict> known = it->second;
            lock.unlock();
            return known.get();
        }
        it->second = promise.get_future().share();
    }
    try {
        const Verdict verdict = checkInChild(m_options.check, fd, path);
        promise.set_value(verdict);
        return verdict;
    } catch (...) {
        // Callers already waiting get the same exception; erasing the entry then lets a later call
        // check afresh instead of meeting the old failure.
        promise.set_exception(std::current_exception());
        std::lock_guard<std::mutex> lock(m_lock);
        m_verdicts.erase(identity);
        throw;
    }
}

std::shared_ptr<ModelFile> StoreCatalogue::open(const Model& model)
{
    const Descriptor fd(::open(model.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        throw FileError(model.path + ": cannot be opened: " + std::strerror(errno));
    }
    // Where the open file lies, whatever was swapped since the listing.
    const std::string opened = "/proc/self/fd/" + std::to_string(fd.get());
    std::error_code error;
    std::string why = misplaced(model.path, fs::read_symlink(opened, error).string());
    if (why.empty()) {
        const Verdict verdict = verdictOf(FileIdentity(status), fd.get(), model.path);
        if (!verdict.served) why = verdict.reason;
    }
    if (!why.empty()) {
        // Reported as an addition, since one failed open says nothing about the other refusals of
        // the last listing.
        report({{aboutFile(status, why), refusalLine(why)}}, {{model.name, why}}, false);
        throw RefusedFile(why);
    }
    // Goes through the descriptor's /proc entry rather than the model's path, which could name
    // another file by now. The descriptor must stay open until the ModelFile is constructed, as
    // that entry vanishes with it.
    return std::make_shared<ModelFile>(opened, model.path);
}

}  // namespace Store
}  // namespace Quintorb
