#include "StoreServer.h"

#include <fnmatch.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TServerSocket.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <filesystem>
#include <sstream>

#include "Crono.h"
#include "Helpers.h"
#include "ModelFile.h"
#include "ResultCode.h"
#include "StoreAnswers.h"
#include "StoreRequest.h"

namespace Quintorb {
namespace Store {

namespace {

std::string newModelID()
{
    static const char digits[] = "0123456789abcdef";
    boost::uuids::random_generator generator;
    const boost::uuids::uuid id = generator();
    std::string text;
    for (uint8_t byte : id) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

void logRefusedFile(const std::string& what)
{
    logLine("Model file refused: " + callerText(what));
}

void refuse(Query_Result& _return, QAC_Result code, const std::string& text)
{
    setResultCode(_return, code);
    _return.__set_data(text);
    logLine("");
    logLine("Output:");
    logLine("  result : " + std::to_string(code));
    logLine("  data   : " + callerText(text));
}

using Answerer = std::string (*)(const ModelFile&, const Request&);

struct ModelQuery {
    const char* name;
    Answerer answer;
    bool binary;  // logged as a hex dump
};

std::string analysesOf(const ModelFile& model, const Request&)
{
    return listOfAnalyses(model);
}

const ModelQuery kModelQueries[] = {
    {"GetListOfAnalyses", analysesOf, false},
    {"GetListOfMeshes", listOfMeshes, false},
    {"GetListOfTimeSteps", listOfTimeSteps, true},
    {"GetListOfResults", listOfResults, false},
    {"GetMeshDrawData", meshDrawData, true},
    {"GetResultFromVerticesID", resultFromVerticesID, true},
    {"GetBoundingBox", boundingBox, true},
    {"GetBoundaryOfAMesh", boundaryOfAMesh, true},
};

}  // namespace

StoreServer::StoreServer(std::vector<Account> accounts, std::string storeDirectory)
    : QM_DemoServer(std::move(accounts)), m_store(std::move(storeDirectory))
{
}

void StoreServer::UserLogout(UserLogout_Result& _return, const SessionID sessionID)
{
    QM_DemoServer::UserLogout(_return, sessionID);
    if (resultCode(_return) != QAC_SUCCESS) return;
    std::lock_guard<std::mutex> lock(m_modelsLock);
    m_models.erase(sessionID);
}

const char* StoreServer::StatusText(bool stopped) const
{
    return stopped ? "quintorb_qm Stopped" : "quintorb_qm OK";
}

void StoreServer::StopServing()
{
    if (apache::thrift::server::TServer* server = m_server.exchange(nullptr)) server->stop();
}

std::vector<StoreServer::Listed> StoreServer::listModels() const
{
    std::vector<Listed> models;
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(m_store, error)) {
        const std::filesystem::path& path = entry.path();
        // Names starting with '.' are imports still being written.
        if (path.extension() != ".h5" || path.filename().string()[0] == '.') continue;
        if (entry.is_regular_file(error)) files.push_back(path);
    }
    if (error) logLine("Store " + callerText(m_store) + " unreadable: " + error.message());
    for (const std::filesystem::path& path : files) {
        const std::string full = std::filesystem::absolute(path, error).string();
        try {
            models.push_back({modelName(full), full});
        } catch (const FileError& e) {
            logRefusedFile(e.what());
        }
    }
    std::sort(models.begin(), models.end(),
              [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return models;
}

std::shared_ptr<ModelFile> StoreServer::openedModel(SessionID sessionID,
                                                    const Request& request) const
{
    if (!request.modelID) throw Refusal{QAC_INVALID_QUERY_PARAMETERS, "member \"modelID\" missing"};
    std::lock_guard<std::mutex> lock(m_modelsLock);
    const auto session = m_models.find(sessionID);
    if (session != m_models.end()) {
        const auto model = session->second.find(*request.modelID);
        if (model != session->second.end()) return model->second;
    }
    throw Refusal{QAC_MODEL_ID_NOT_FOUND,
                  "no model with ID '" + *request.modelID + "' is open in this session"};
}

std::string StoreServer::listOfModels(const Request& request) const
{
    const std::vector<Listed> models = listModels();
    if (models.empty())
        throw Refusal{QAC_NO_MODELS_IN_PLATFORM, "no models in the store " + m_store};
    // A glob, never a regular expression: "*" and "?" and bracket sets only.
    // No pattern, or an empty one, lists every model.
    std::string pattern = request.namePattern.value_or("");
    if (pattern.empty()) pattern = "*";
    std::ostringstream out;
    size_t count = 0;
    std::string lines;
    for (const Listed& model : models) {
        if (::fnmatch(pattern.c_str(), model.name.c_str(), 0) != 0) continue;
        ++count;
        lines += "Name: " + model.name + "\nFullPath: " + model.path + "\n";
    }
    if (count == 0) {
        throw Refusal{QAC_NO_MODEL_MATCHES_PATTERN,
                      "no model matches the pattern '" + pattern + "'"};
    }
    return "NumberOfModels: " + std::to_string(count) + "\n" + lines;
}

std::string StoreServer::openModel(SessionID sessionID, const Request& request)
{
    if (!request.modelName)
        throw Refusal{QAC_INVALID_QUERY_PARAMETERS, "member \"uniqueName\" missing"};
    for (const Listed& listed : listModels()) {
        if (listed.name != *request.modelName) continue;
        std::shared_ptr<ModelFile> model;
        try {
            model = std::make_shared<ModelFile>(listed.path);
        } catch (const FileError& e) {
            logRefusedFile(e.what());
            throw Refusal{QAC_MODEL_ID_NOT_FOUND, std::string("model cannot be read: ") + e.what()};
        }
        const std::string id = newModelID();
        std::lock_guard<std::mutex> lock(m_modelsLock);
        m_models[sessionID][id] = std::move(model);
        return id;
    }
    throw Refusal{QAC_MODEL_ID_NOT_FOUND,
                  "no model named '" + *request.modelName + "' in the store"};
}

std::string StoreServer::closeModel(SessionID sessionID, const Request& request)
{
    openedModel(sessionID, request);
    std::lock_guard<std::mutex> lock(m_modelsLock);
    m_models[sessionID].erase(*request.modelID);
    return "";
}

std::string StoreServer::answerRequest(SessionID sessionID, const Request& request,
                                       std::string& rendered)
{
    if (request.name == "GetListOfModels") return rendered = listOfModels(request);
    if (request.name == "OpenModel") return rendered = openModel(sessionID, request);
    if (request.name == "CloseModel") return rendered = closeModel(sessionID, request);
    for (const ModelQuery& query : kModelQueries) {
        if (request.name != query.name) continue;
        const std::shared_ptr<ModelFile> model = openedModel(sessionID, request);
        try {
            std::string data = query.answer(*model, request);
            rendered = query.binary ? Hexdump(data, 128) : data;
            return data;
        } catch (const FileError& e) {
            logRefusedFile(e.what());
            throw Refusal{QAC_NO_RESULT_INFORMATION_FOUND,
                          "model '" + model->name() + "' cannot be read: " + e.what()};
        }
    }
    throw Refusal{QAC_INVALID_QUERY, ""};
}

void StoreServer::Answer(Query_Result& _return, SessionID sessionID, const std::string& name,
                         const std::string& query)
{
    if (name == "GetDiscrete2Continuum") {
        refuse(_return, QAC_INVALID_QUERY, "GetDiscrete2Continuum is not supported by this server");
        return;
    }
    try {
        const Request request = readRequest(query);
        std::string rendered;
        std::string data = answerRequest(sessionID, request, rendered);
        answerQuery(_return, std::move(data), rendered);
    } catch (const RequestError& e) {
        refuse(_return, QAC_INVALID_QUERY_PARAMETERS, e.what());
    } catch (const Refusal& refusal) {
        if (refusal.code == QAC_INVALID_QUERY && refusal.text.empty()) {
            RefuseUnknownQuery(_return);
        } else {
            refuse(_return, refusal.code, refusal.text);
        }
    }
}

namespace {

// Tells the caller the port once the server listens; logs a chosen one.
class AnnounceWhenListening : public apache::thrift::server::TServerEventHandler {
public:
    AnnounceWhenListening(apache::thrift::transport::TServerSocket& socket, int requestedPort,
                          std::function<void(int)> onListening)
        : m_socket(socket), m_requestedPort(requestedPort), m_onListening(std::move(onListening))
    {
    }
    void preServe() override
    {
        const int port = boundPort(m_socket);
        if (m_requestedPort == 0) logLine("  listening on port: " + std::to_string(port));
        if (m_onListening) m_onListening(port);
    }

private:
    apache::thrift::transport::TServerSocket& m_socket;
    int m_requestedPort;
    std::function<void(int)> m_onListening;
};

}  // namespace

int serve(const ServingOptions& options)
{
    using namespace apache::thrift;

    logLine("Starting quintorb_qm...");
    logLine("  store: " + callerText(options.store));
    logLine("  using port: " + std::to_string(options.port));

    auto handler = std::make_shared<StoreServer>(
        QM_DemoServer::accountsFromFile(options.accountsFile), options.store);
    auto processor = std::make_shared<QueryManagerProcessor>(handler);
    auto socket = servingSocket(options.host, options.port);
    auto threads = concurrency::ThreadManager::newSimpleThreadManager(
        static_cast<size_t>(std::max(1, options.threads)));
    threads->threadFactory(std::make_shared<concurrency::ThreadFactory>());
    threads->start();
    server::TThreadPoolServer server(processor, socket, boundedTransportFactory(options.bounds),
                                     requestProtocolFactory(), threads);
    server.setServerEventHandler(
        std::make_shared<AnnounceWhenListening>(*socket, options.port, options.onListening));
    handler->setServer(&server);
    struct Forget {
        StoreServer& handler;
        ~Forget() { handler.setServer(nullptr); }
    } forget{*handler};

    logLine("  before serving ...");
    server.serve();
    logLine("  after serving ...");
    return 0;
}

}  // namespace Store
}  // namespace Quintorb
