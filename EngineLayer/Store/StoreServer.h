// A Query Manager that answers every query from a result store (a directory
// of model files, docs/store.md). The service core keeps the accounts,
// sessions and log; this server supplies the answers from the files, in the
// reply layouts of the demo server.
#ifndef QUINTORB_STORESERVER_H
#define QUINTORB_STORESERVER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AccessLib.h"
#include "BoundedServer.h"
#include "ServiceCore.h"
#include "StoreCatalogue.h"
#include "WorkBoard.h"

namespace Quintorb {
namespace Store {

class CoarseGrainingJobs;
class ModelFile;
struct Request;

// A query answered with a refusal code and a text naming what was missing.
struct Refusal {
    QAC_Result code;
    std::string text;
};

// The refusal of a query document without member `key`.
Refusal missingMember(const std::string& key);

// Throws the refusal of `code` with `text`.
[[noreturn]] void refuse(QAC_Result code, const std::string& text);

// A name as refusal texts show it: 'name'.
std::string inQuotes(const std::string& text);

// Large answers that never change for an open model (a mesh's boundary, a
// step's draw data), kept for the next call within a bound of bytes; the
// least recently used go first. Each is built once however many calls ask
// for it at once, and at most kMaxBuilding are built at a time: building one
// takes a few times its size, so that, the bound of bytes and the calls
// answered at once bound the memory of large answers.
class ReplyCache {
public:
    using Reply = std::shared_ptr<const std::string>;
    static constexpr int kMaxBuilding = 2;

    explicit ReplyCache(size_t maxBytes) : m_maxBytes(maxBytes) {}
    // The answer kept under `key`, else the one another call is building,
    // else the one `build` makes (kept when it fits). What `build` throws
    // goes to every call that waited for it.
    Reply obtain(const std::string& key, const std::function<std::string()>& build);
    // Forgets the answers whose key starts with `prefix` (a closed model's).
    void forget(const std::string& prefix);

private:
    struct Entry {
        Reply reply;
        uint64_t lastUse;
    };
    void keepLocked(const std::string& key, const Reply& reply);
    const size_t m_maxBytes;
    std::mutex m_lock;
    std::map<std::string, Entry> m_entries;
    std::map<std::string, std::shared_future<Reply>> m_building;
    size_t m_bytes = 0;
    uint64_t m_uses = 0;
    std::condition_variable m_slotFree;
    int m_builders = 0;
};

class StoreServer : public Serving::Answers {
public:
    // Open models are found through `sessions`, so that a model opened by
    // another process sharing them is served here too. Large answers are
    // kept up to `cacheBytes` and sent as they are kept (Serving::sendPayloadFrom:
    // the server must be an EventServer).
    // Coarse-graining jobs are shared with the processes that use `board`,
    // when there is one.
    StoreServer(std::string storeDirectory, std::shared_ptr<Serving::SessionStore> sessions,
                StoreCatalogue::Options catalogue, size_t cacheBytes = 0,
                std::shared_ptr<Serving::WorkBoard> board = nullptr);
    ~StoreServer() override;

    void answer(Query_Result& _return, Serving::SessionKey session,
                const std::string& query) override;
    const char* statusText(bool stopped) const override;

private:
    using Listed = StoreCatalogue::Model;
    // The file of the model `request` names, open in the session.
    std::shared_ptr<ModelFile> openedModel(Serving::SessionKey session, const Request& request);
    std::shared_ptr<ModelFile> openFile(const Listed& listed);

    std::string answerRequest(Serving::SessionKey session, const Request& request,
                              std::string& rendered);
    // An answer kept for the next call (empty: it is sent from where it is
    // kept).
    std::string keptAnswer(std::string (*answer)(const ModelFile&, const Request&),
                           const ModelFile& model, const Request& request, std::string& rendered);
    std::string listOfModels(const Request& request);
    std::string openModel(Serving::SessionKey session, const Request& request);
    std::string closeModel(Serving::SessionKey session, const Request& request);

    const std::string m_store;
    const std::shared_ptr<Serving::SessionStore> m_sessions;
    StoreCatalogue m_catalogue;
    ReplyCache m_replies;

    // Files of open models by model ID, as this process opened them. Another
    // process's logout or close is not seen here, so the oldest are let go
    // beyond kMaxOpenFiles; the sessions say which IDs are still open.
    static constexpr size_t kMaxOpenFiles = 256;
    struct OpenFile {
        std::shared_ptr<ModelFile> file;
        uint64_t lastUse;
    };
    std::mutex m_filesLock;
    std::map<std::string, OpenFile> m_files;
    uint64_t m_uses = 0;
    // GetDiscrete2Continuum's jobs, computed on a thread of their own.
    const std::unique_ptr<CoarseGrainingJobs> m_jobs;
};

struct ServingOptions {
    std::string store;
    // Lines "name:password"; "@name:password" for those who may stop the
    // server.
    std::string accountsFile;
    std::string host;  // empty: every interface
    int port = 9090;   // 0: one the system chooses
    int threads = 8;   // calls answered at once
    ConnectionBounds bounds;
    size_t maxConnectionsPerAddress = 256;
    // Bytes of large answers kept for the calls that ask for them again.
    size_t replyCacheBytes = size_t{512} << 20;
    // Where sessions live; null: in this process, gone after `sessionIdle`
    // unused.
    std::shared_ptr<Serving::SessionStore> sessions;
    std::string sessionsName = "in this process";  // for the log
    // Where the processes of one store share coarse-graining jobs; null: each
    // computes the jobs asked of it.
    std::shared_ptr<Serving::WorkBoard> work;
    std::chrono::seconds sessionIdle{8 * 3600};
    // Each model file is read whole by `checkProgram --check-model FILE` in a
    // child before the server reads it (ModelCheck.h); quintorb_qm is such a
    // program, and the default names the running one. A program that embeds
    // serve() and does not answer --check-model must name one that does.
    std::string checkProgram = "/proc/self/exe";
    std::chrono::milliseconds checkLimit{120000};
    // Serve files whose real path is outside the store too.
    bool followSymlinks = false;
    // Called once the server listens, with its port.
    std::function<void(int port)> onListening;
};

// The store served on a port: requests gathered without holding a worker,
// answered by `threads` workers.
class Server {
public:
    // Reads the accounts file; throws std::runtime_error naming it when it
    // cannot be read.
    explicit Server(ServingOptions options);
    ~Server();

    // Serves until a StopQuintorb of an administrator, or stop(); the calls
    // in progress are answered first. Throws when the port cannot be
    // listened on.
    void serve();
    // Safe from any thread and from a signal handler.
    void stop();
    // Reads the accounts file again for the logins to come; a file that
    // cannot be read keeps the accounts as they were. Logged either way.
    void reloadAccounts();

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

// Serves the store until a StopQuintorb with a valid session; returns 0.
// Throws when the port cannot be listened on or the accounts file cannot be
// read.
int serve(const ServingOptions& options);

}  // namespace Store
}  // namespace Quintorb

#endif
