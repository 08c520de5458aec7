// The models of a result store as a server serves them. Each model file is
// checked in a child once per identity (ModelCheck.h) and its verdict kept,
// so that listing the store stats its entries and opens none of them, and
// the server reads only files that passed.
#ifndef QUINTORB_STORECATALOGUE_H
#define QUINTORB_STORECATALOGUE_H

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModelCheck.h"

namespace Quintorb {
namespace Store {

class ModelFile;

// A model file the catalogue refused; the refusal is already logged.
class RefusedFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StoreCatalogue {
public:
    struct Options {
        CheckOptions check;
        // Serve files whose real path is outside the store too.
        bool followSymlinks = false;
    };
    struct Model {
        std::string name;
        std::string path;  // absolute, as listed (not resolved)
    };

    StoreCatalogue(std::string store, Options options);
    ~StoreCatalogue();

    // The served models, by name. A file met for the first time, or changed,
    // is checked first. Not served: files whose check failed, files whose
    // real path is outside the store, and every file of a model name that
    // more than one file holds; each refusal is logged once while it lasts.
    std::vector<Model> models();

    // Why files are refused that a model named `name` would be served from
    // (by their file name or the name they hold), as of the last listing;
    // empty when none is.
    std::string refusal(const std::string& name) const;

    // The file of a listed model, open for reading; its check is made first
    // when it changed since. Throws RefusedFile, or FileError when it cannot
    // be opened.
    std::shared_ptr<ModelFile> open(const Model& model);

private:
    // The verdict of the file at `path`, seen with `listed`: kept, or
    // checked now (a check already running is waited for).
    Verdict verdictOf(const FileIdentity& listed, const std::string& path);
    Verdict verdictOf(const FileIdentity& identity, int fd, const std::string& path);
    // Why the file at real path `real` is not served from where it lies;
    // empty when it is.
    std::string misplaced(const std::string& path, const std::string& real) const;
    // Logs the refusal lines (by what each is about: a file's content, a
    // link, a name) not logged before, and keeps them with the refused
    // names: in place of the last listing's (`whole`) or beside them.
    void report(const std::map<std::string, std::string>& lines,
                std::map<std::string, std::string> refusedNames, bool whole);

    const std::string m_store;
    const Options m_options;

    mutable std::mutex m_lock;
    std::map<FileIdentity, std::shared_future<Verdict>> m_verdicts;
    std::set<std::string> m_reported;
    std::map<std::string, std::string> m_refusedNames;
};

}  // namespace Store
}  // namespace Quintorb

#endif
