/*
 * Answers query documents from a directory of model files and runs the server that carries them. A
 * call enters at StoreServer::answer, which parses the document and hands it to the
 * coarse-graining jobs or to answerRequest; that one finds the open model and calls the function
 * of its table row. Refusals travel as thrown Refusal values and become replies in answer. The
 * session store decides which model IDs are open, while m_files, under m_filesLock, merely saves
 * opening a file again. Large answers are shared through ReplyCache, which has its own lock.
 */
#include "StoreServer.h"

#include <fnmatch.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "CoarseGrainingJobs.h"
#include "Crono.h"
#include "EventServer.h"
#include "Helpers.h"
#include "ModelFile.h"
#include "QueryDocuments.h"
#include "ResultCode.h"
#include "StoreAnswers.h"
#include "StoreRequest.h"

namespace Quintorb {
namespace Store {

namespace {

void logRefusedFile(const std::string& what)
{
    logLine("Model file refused: " + callerText(what));
}

Refusal missing(Meaning meaning)
{
    return missingMember(keyOf(meaning));
}

using Answerer = std::string (*)(const ModelFile&, const Request&);

// One row of the table answerRequest searches. The flags decide how the answer is logged and
// whether it goes through the reply cache; with `kept` set, `binary` is not looked at, since
// keptAnswer makes a hex dump itself.
struct ModelQuery {
    const char* name;
    Answerer answer;
    bool binary;  // logged as a hex dump
    bool kept;    // large, and the same for every call: kept for the next
};

// Gives listOfAnalyses, which needs no request, the signature the table asks for.
std::string analysesOf(const ModelFile& model, const Request&)
{
    return listOfAnalyses(model);
}

// Names are compared whole and case-sensitively. A name must also be known to findQueryDocument,
// or answer refuses it before this table is searched.
const ModelQuery kModelQueries[] = {
    {"GetListOfAnalyses", analysesOf, false, false},
    {"GetListOfMeshes", listOfMeshes, false, false},
    {"GetListOfTimeSteps", listOfTimeSteps, true, false},
    {"GetListOfResults", listOfResults, false, false},
    {"GetMeshDrawData", meshDrawData, true, true},
    {"GetResultFromVerticesID", resultFromVerticesID, true, false},
    {"GetBoundingBox", boundingBox, true, false},
    {"GetBoundaryOfAMesh", boundaryOfAMesh, true, true},
};

}  // namespace

Refusal missingMember(const std::string& key)
{
    return Refusal{QAC_INVALID_QUERY_PARAMETERS, "member \"" + key + "\" missing"};
}

void refuse(QAC_Result code, const std::string& text)
{
    throw Refusal{code, text};
}

std::string inQuotes(const std::string& text)
{
    return "'" + text + "'";
}

// Takes one of three ways: returns the kept reply, waits for the call already building it, or
// builds it here. The lock is not held while `build` runs, so other keys stay available during a
// long build.
ReplyCache::Reply ReplyCache::obtain(const std::string& key,
                                     const std::function<std::string()>& build)
{
    std::promise<Reply> promise;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        const auto kept = m_entries.find(key);
        if (kept != m_entries.end()) {
            // Every hit takes a new, higher number, which is what makes the eviction in keepLocked
            // drop the least recently used entry.
            kept->second.lastUse = ++m_uses;
            return kept->second.reply;
        }
        const auto building = m_building.find(key);
        if (building != m_building.end()) {
            // The future is copied before the lock is released, because the building call erases
            // its map entry. get() then returns the same reply, or rethrows what the build threw.
            std::shared_future<Reply> pending = building->second;
            lock.unlock();
            return pending.get();
        }
        // Entered before waiting for a slot, so that calls for the same key join this one and do
        // not queue for slots of their own.
        m_building.emplace(key, promise.get_future().share());
        if (m_builders >= kMaxBuilding) {
            // The log line is written without the lock. A slot may become free meanwhile, which is
            // no loss: the wait below tests its condition before it sleeps.
            lock.unlock();
            logLine("Large answers: " + std::to_string(kMaxBuilding) +
                    " being built at once, the next waits for one of them");
            lock.lock();
            m_slotFree.wait(lock, [this] { return m_builders < kMaxBuilding; });
        }
        ++m_builders;
    }
    Reply reply;
    // The exception is held until the slot and the m_building entry are given up. Leaving earlier
    // would keep the slot taken for good and the key marked as being built.
    std::exception_ptr failure;
    try {
        reply = std::make_shared<const std::string>(build());
    } catch (...) {
        failure = std::current_exception();
    }
    {
        // Kept before it stops being built: a call in between builds it
        // again otherwise.
        std::lock_guard<std::mutex> lock(m_lock);
        --m_builders;
        if (!failure) keepLocked(key, reply);
        // A failed build is not kept, so once its entry is gone the next call for the key tries
        // again.
        m_building.erase(key);
    }
    m_slotFree.notify_one();
    if (failure) {
        // Calls that waited hold their own copies of the future, so they still get the outcome
        // although the entry is already erased.
        promise.set_exception(failure);
        std::rethrow_exception(failure);
    }
    promise.set_value(reply);
    return reply;
}

// The caller holds m_lock. The new entry has the highest use number and fits the bound by itself,
// so the loop ends before reaching it. With a bound of 100 and kept replies of 60 (older) and 30,
// adding 50 makes 140; dropping the 60 leaves 80. A dropped reply lives on for the calls that
// still hold it.
void ReplyCache::keepLocked(const std::string& key, const Reply& reply)
{
    // Replacing an entry of the same key would count its bytes twice in m_bytes.
    if (reply->size() > m_maxBytes || m_entries.count(key) != 0) return;
    m_bytes += reply->size();
    m_entries[key] = {reply, ++m_uses};
    while (m_bytes > m_maxBytes) {
        const auto oldest = std::min_element(
            m_entries.begin(), m_entries.end(),
            [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
        m_bytes -= oldest->second.reply->size();
        m_entries.erase(oldest);
    }
}

// The map is sorted, so the keys with this prefix lie side by side from lower_bound on, and the
// loop stops at the first key without it.
void ReplyCache::forget(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_entries.lower_bound(prefix);
         it != m_entries.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        // Subtracted before the erase, which ends the entry; m_bytes must stay the sum of the
        // sizes kept.
        m_bytes -= it->second.reply->size();
        it = m_entries.erase(it);
    }
}

// The function given to the jobs captures `this` and uses m_catalogue. m_jobs is declared last in
// the class and so destroyed first, while the catalogue still exists; keep that order.
StoreServer::StoreServer(std::string storeDirectory,
                         std::shared_ptr<Serving::SessionStore> sessions,
                         StoreCatalogue::Options catalogue, size_t cacheBytes,
                         std::shared_ptr<Serving::WorkBoard> board)
    : m_store(std::move(storeDirectory)),
      m_sessions(std::move(sessions)),
      m_catalogue(m_store, std::move(catalogue)),
      m_replies(cacheBytes),
      m_jobs(std::make_unique<CoarseGrainingJobs>(
          0, std::move(board), [this](const std::string& name) -> std::shared_ptr<const ModelFile> {
              // Jobs look a model up by name, not by session and ID, so the lookup does not depend
              // on the session that asked still being there.
              for (const Listed& listed : m_catalogue.models()) {
                  if (listed.name != name) continue;
                  try {
                      return openFile(listed);
                  } catch (const Refusal&) {
                      // A file that cannot be opened counts as a model not found: the job gets
                      // null instead of an exception.
                      return nullptr;
                  }
              }
              return nullptr;
          }))
{
}

// Defined here because the header only declares CoarseGrainingJobs, and destroying the unique_ptr
// needs the whole type.
StoreServer::~StoreServer() = default;

const char* StoreServer::statusText(bool stopped) const
{
    return stopped ? "quintorb_qm Stopped" : "quintorb_qm OK";
}

// Turns both kinds of file error into the same refusal code, so callers have one type to handle.
// Here only a FileError is logged.
std::shared_ptr<ModelFile> StoreServer::openFile(const Listed& listed)
{
    try {
        return m_catalogue.open(listed);
    } catch (const RefusedFile& e) {
        throw Refusal{QAC_MODEL_ID_NOT_FOUND, std::string("model cannot be read: ") + e.what()};
    } catch (const FileError& e) {
        logRefusedFile(e.what());
        throw Refusal{QAC_MODEL_ID_NOT_FOUND, std::string("model cannot be read: ") + e.what()};
    }
}

// Finds the file in three steps: the session must hold the ID, then m_files is tried, then the
// file is opened again by the name the session store gives.
std::shared_ptr<ModelFile> StoreServer::openedModel(Serving::SessionKey session,
                                                    const Request& request)
{
    if (!request.modelID) throw missing(Meaning::Model);
    const std::string& id = *request.modelID;
    // Asked on every call, before m_files: an ID closed through another process may still have its
    // file here and must not be answered.
    const std::optional<std::string> name = m_sessions->model(session, id);
    if (!name) {
        throw Refusal{QAC_MODEL_ID_NOT_FOUND,
                      "no model with ID '" + id + "' is open in this session"};
    }
    {
        std::lock_guard<std::mutex> lock(m_filesLock);
        const auto it = m_files.find(id);
        if (it != m_files.end()) {
            it->second.lastUse = ++m_uses;
            // The caller gets shared ownership, so its file stays usable if another call closes or
            // evicts the entry.
            return it->second.file;
        }
    }
    // Opened by another process that shares the sessions, or let go here.
    std::shared_ptr<ModelFile> file;
    // Opened without m_filesLock, so that a slow file does not hold up queries on other models.
    // Two calls may open the same ID at once; the later one replaces the entry.
    for (const Listed& listed : m_catalogue.models()) {
        if (listed.name == *name) file = openFile(listed);
    }
    if (!file) {
        throw Refusal{QAC_MODEL_ID_NOT_FOUND,
                      "model '" + *name + "' of ID '" + id + "' is no longer in the store"};
    }
    std::lock_guard<std::mutex> lock(m_filesLock);
    // Letting a file go does not close the model: its ID stays in the session, and the next query
    // for it comes through here and opens the file again.
    if (m_files.size() >= kMaxOpenFiles) {
        const auto oldest = std::min_element(
            m_files.begin(), m_files.end(),
            [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
        m_files.erase(oldest);
    }
    m_files[id] = {file, ++m_uses};
    return file;
}

// An empty store and a pattern without a match are refused with different codes, so a reply that
// succeeds lists at least one model.
std::string StoreServer::listOfModels(const Request& request)
{
    const std::vector<Listed> models = m_catalogue.models();
    if (models.empty())
        throw Refusal{QAC_NO_MODELS_IN_PLATFORM, "no models in the store " + m_store};
    // A glob, never a regular expression: "*" and "?" and bracket sets only.
    // No pattern, or an empty one, lists every model.
    std::string pattern = request.namePattern.value_or("");
    if (pattern.empty()) pattern = "*";
    size_t count = 0;
    std::string lines;
    for (const Listed& model : models) {
        // With flags 0 a "*" also matches slashes and a leading dot. The whole name must match:
        // "beam*" takes "beam_2" but not "old_beam".
        if (::fnmatch(pattern.c_str(), model.name.c_str(), 0) != 0) continue;
        ++count;
        lines += "Name: " + model.name + "\nFullPath: " + model.path + "\n";
    }
    if (count == 0) {
        throw Refusal{QAC_NO_MODEL_MATCHES_PATTERN,
                      "no model matches the pattern '" + pattern + "'"};
    }
    // The count stands first in the reply but is known last, so the lines are gathered separately.
    return "NumberOfModels: " + std::to_string(count) + "\n" + lines;
}

// Each call makes a new ID, even for a model that is already open, so one file can stand under
// several IDs.
std::string StoreServer::openModel(Serving::SessionKey session, const Request& request)
{
    if (!request.modelName) throw missing(Meaning::ModelName);
    for (const Listed& listed : m_catalogue.models()) {
        if (listed.name != *request.modelName) continue;
        std::shared_ptr<ModelFile> file = openFile(listed);
        const std::string id = Serving::newModelID();
        // The session is told before m_files is filled, so a session that has ended leaves no
        // entry behind.
        if (!m_sessions->addModel(session, id, listed.name)) {
            throw Refusal{QAC_INVALID_SESSION_ID, "the session ended while the model was opened"};
        }
        std::lock_guard<std::mutex> lock(m_filesLock);
        m_files[id] = {std::move(file), ++m_uses};
        return id;
    }
    // Reached when no listed model has the name. The catalogue may know why it left the file out,
    // which tells the caller more than "no model named".
    const std::string why = m_catalogue.refusal(*request.modelName);
    if (!why.empty()) {
        throw Refusal{QAC_MODEL_ID_NOT_FOUND,
                      "model '" + *request.modelName + "' cannot be served: " + why};
    }
    throw Refusal{QAC_MODEL_ID_NOT_FOUND,
                  "no model named '" + *request.modelName + "' in the store"};
}

std::string StoreServer::closeModel(Serving::SessionKey session, const Request& request)
{
    if (!request.modelID) throw missing(Meaning::Model);
    // The session store decides, and comes first: an ID that is not open in this session cannot
    // remove a file another session uses.
    if (!m_sessions->removeModel(session, *request.modelID)) {
        throw Refusal{QAC_MODEL_ID_NOT_FOUND,
                      "no model with ID '" + *request.modelID + "' is open in this session"};
    }
    std::lock_guard<std::mutex> lock(m_filesLock);
    const auto closed = m_files.find(*request.modelID);
    // Nothing is held here when another process opened the model or its file was let go; the
    // session has closed it all the same.
    if (closed == m_files.end()) return "";
    // Answers are kept by content, for every opening of it: forgotten with
    // the last one open here.
    const std::string content = closed->second.file->contentKey();
    m_files.erase(closed);
    const bool stillOpen = std::any_of(m_files.begin(), m_files.end(), [&](const auto& open) {
        return open.second.file->contentKey() == content;
    });
    // The newline ends the content key, so that forgetting "ab" leaves the answers of "abc" alone.
    if (!stillOpen) m_replies.forget(content + "\n");
    return "";
}

std::string StoreServer::keptAnswer(std::string (*answer)(const ModelFile&, const Request&),
                                    const ModelFile& model, const Request& request,
                                    std::string& rendered)
{
    // What a file's content answers never changes, whichever session opened
    // it. Steps are keyed by their six-digit text, as they are matched.
    const std::string key = model.contentKey() + "\n" + request.name + "\n" +
                            request.analysisID.value_or("") + "\n" + request.meshID.value_or("") +
                            "\n" + request.step.value_or("");
    // On a miss, `build` runs within obtain on this thread, so capturing the arguments by
    // reference is enough. The key has to hold each request member these answers depend on, or one
    // request would get the reply of another.
    ReplyCache::Reply reply = m_replies.obtain(key, [&] { return answer(model, request); });
    rendered = Hexdump(*reply, 128);
    // This gives up the reply, so the hex dump has to be made before it. The empty string returned
    // below stands for a payload already handed over.
    Serving::sendPayloadFrom(std::move(reply));
    return "";
}

// Fills `rendered` with the text form of the answer and returns the bytes to send. The three
// queries tested first do not go through openedModel; the table's queries all do.
std::string StoreServer::answerRequest(Serving::SessionKey sessionID, const Request& request,
                                       std::string& rendered)
{
    if (request.name == "GetListOfModels") return rendered = listOfModels(request);
    if (request.name == "OpenModel") return rendered = openModel(sessionID, request);
    if (request.name == "CloseModel") return rendered = closeModel(sessionID, request);
    for (const ModelQuery& query : kModelQueries) {
        if (request.name != query.name) continue;
        // Held to the end of the answer, so a CloseModel in another call cannot end the file while
        // it is read.
        const std::shared_ptr<ModelFile> model = openedModel(sessionID, request);
        try {
            if (query.kept) return keptAnswer(query.answer, *model, request, rendered);
            std::string data = query.answer(*model, request);
            rendered = query.binary ? Hexdump(data, 128) : data;
            return data;
        } catch (const FileError& e) {
            logRefusedFile(e.what());
            // Caught here, where the model is known, so that the refusal can name it; the handler
            // in answer cannot.
            throw Refusal{QAC_NO_RESULT_INFORMATION_FOUND,
                          "model '" + model->name() + "' cannot be read: " + e.what()};
        }
    }
    // The empty text is a mark: answer looks for this code with no text and replies as for an
    // unknown query.
    throw Refusal{QAC_INVALID_QUERY, ""};
}

// The one place where errors become replies. Functions below it throw a Refusal, RequestError or
// FileError, and each gets its result code here.
void StoreServer::answer(Query_Result& _return, Serving::SessionKey session,
                         const std::string& query)
{
    const Document document = parseDocument(query);
    try {
        const Request request = readRequest(document);
        // A query the table does not hold is unknown, whatever is named here.
        if (findQueryDocument(request.name) == nullptr) throw Refusal{QAC_INVALID_QUERY, ""};
        std::string rendered;
        // For a kept answer `data` is empty while `rendered` holds the dump; for a job both hold
        // the same text.
        std::string data =
            request.name == "GetDiscrete2Continuum"
                ? rendered = m_jobs->request(*openedModel(session, request), document.whole())
                : answerRequest(session, request, rendered);
        answerQuery(_return, std::move(data), rendered);
    } catch (const FileError& e) {
        logRefusedFile(e.what());
        refuseQuery(_return, QAC_NO_RESULT_INFORMATION_FOUND,
                    std::string("model cannot be read: ") + e.what());
    } catch (const RequestError& e) {
        refuseQuery(_return, QAC_INVALID_QUERY_PARAMETERS, e.what());
    } catch (const Refusal& refusal) {
        if (refusal.code == QAC_INVALID_QUERY && refusal.text.empty()) {
            refuseUnknownQuery(_return);
        } else {
            refuseQuery(_return, refusal.code, refusal.text);
        }
    }
}

// Members are destroyed from last to first: the server goes before the core it calls, and the core
// before the answers and sessions it was built on. The stop callback holds a plain pointer to the
// server, which is valid as long as this struct keeps it.
struct Server::Parts {
    ServingOptions options;
    std::shared_ptr<Serving::SessionStore> sessions;
    std::unique_ptr<StoreServer> answers;
    std::shared_ptr<Serving::ServiceCore> core;
    std::unique_ptr<Serving::EventServer> server;
};

namespace {

// Used at the start, where an unreadable file must end construction; reloadAccounts logs the same
// failure and goes on.
Serving::AccountList accountsOf(const std::string& path)
{
    std::string why;
    std::optional<Serving::AccountList> list = Serving::loadAccounts(path, true, why);
    if (!list) throw std::runtime_error("accounts file " + path + " cannot be read: " + why);
    return std::move(*list);
}

}  // namespace

// The accounts are read first, so a bad file throws before anything else is built. The rest
// follows by need: sessions, answers, core, server.
Server::Server(ServingOptions options) : m_parts(std::make_unique<Parts>())
{
    Parts& p = *m_parts;
    p.options = std::move(options);
    Serving::AccountList accounts = accountsOf(p.options.accountsFile);
    p.sessions = p.options.sessions;
    if (!p.sessions)
        p.sessions = std::make_shared<Serving::MemorySessionStore>(p.options.sessionIdle);
    p.answers = std::make_unique<StoreServer>(
        p.options.store, p.sessions,
        StoreCatalogue::Options{{p.options.checkProgram, p.options.checkLimit},
                                p.options.followSymlinks},
        p.options.replyCacheBytes, p.options.work);
    p.core = std::make_shared<Serving::ServiceCore>(std::move(accounts.accounts), *p.answers,
                                                    p.sessions);
    p.core->setAdministrators(std::move(accounts.administrators));
    p.core->guardLog();
    Serving::EventServerOptions serving;
    serving.host = p.options.host;
    serving.port = p.options.port;
    serving.workers = p.options.threads;
    serving.bounds = p.options.bounds;
    serving.maxConnectionsPerAddress = p.options.maxConnectionsPerAddress;
    serving.onListening = p.options.onListening;
    p.server = std::make_unique<Serving::EventServer>(
        std::make_shared<QueryManagerProcessor>(p.core), std::move(serving));
    // The reply to the stop call still goes out: serving ends once it has.
    p.core->onStop([server = p.server.get()] { server->stop(); });
}

Server::~Server() = default;

// Blocks until serving ends. The port logged is the one configured, so 0 is shown as 0;
// onListening is told the real one.
void Server::serve()
{
    const ServingOptions& options = m_parts->options;
    logLine("Starting quintorb_qm...");
    logLine("  store: " + callerText(options.store));
    logLine("  using port: " + std::to_string(options.port));
    logLine("  sessions: " + callerText(options.sessionsName));
    logLine("  before serving ...");
    m_parts->server->serve();
    logLine("  after serving ...");
}

void Server::stop()
{
    m_parts->server->stop();
}

void Server::reloadAccounts()
{
    const std::string& path = m_parts->options.accountsFile;
    std::string why;
    std::optional<Serving::AccountList> list = Serving::loadAccounts(path, true, why);
    // Returns before the core is touched, so a failed read changes neither accounts nor
    // administrators.
    if (!list) {
        logLine("Accounts file " + callerText(path) + " not read again: " + why +
                "; the accounts stay as they were");
        return;
    }
    logLine("Accounts file " + callerText(path) +
            " read again: " + std::to_string(list->accounts.size()) + " accounts");
    m_parts->core->setAccounts(std::move(list->accounts));
    m_parts->core->setAdministrators(std::move(list->administrators));
}

// Failures leave as exceptions from the constructor or from serve, so 0 is the only value
// returned.
int serve(const ServingOptions& options)
{
    Server server(options);
    server.serve();
    return 0;
}

}  // namespace Store
}  // namespace Quintorb
