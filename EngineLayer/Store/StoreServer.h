// A Query Manager that answers every query from a result store (a directory
// of model files, docs/store.md). Sessions, accounts, connection bounds and
// the log are the demo server's; the answers come from the files, in the same
// reply layouts.
#ifndef QUINTORB_STORESERVER_H
#define QUINTORB_STORESERVER_H

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BoundedServer.h"
#include "DemoServer.h"

namespace apache::thrift::server {
class TServer;
}

namespace Quintorb {
namespace Store {

class ModelFile;
struct Request;

// A query answered with a refusal code and a text naming what was missing.
struct Refusal {
    QAC_Result code;
    std::string text;
};

class StoreServer : public QM_DemoServer {
public:
    StoreServer(std::vector<Account> accounts, std::string storeDirectory);

    void UserLogout(Quintorb::UserLogout_Result& _return,
                    const Quintorb::SessionID sessionID) override;

    // The server that StopQuintorb stops; null: none.
    void setServer(apache::thrift::server::TServer* server) { m_server = server; }

protected:
    void Answer(Quintorb::Query_Result& _return, Quintorb::SessionID sessionID,
                const std::string& name, const std::string& query) override;
    const char* StatusText(bool stopped) const override;
    void StopServing() override;

private:
    struct Listed {
        std::string name;
        std::string path;
    };
    // The readable models of the store, by name; each refused file logged.
    std::vector<Listed> listModels() const;
    std::shared_ptr<ModelFile> openedModel(Quintorb::SessionID sessionID,
                                           const Request& request) const;

    std::string answerRequest(Quintorb::SessionID sessionID, const Request& request,
                              std::string& rendered);
    std::string listOfModels(const Request& request) const;
    std::string openModel(Quintorb::SessionID sessionID, const Request& request);
    std::string closeModel(Quintorb::SessionID sessionID, const Request& request);

    const std::string m_store;
    std::atomic<apache::thrift::server::TServer*> m_server{nullptr};
    mutable std::mutex m_modelsLock;
    // Open models per session, by model ID.
    std::map<Quintorb::SessionID, std::map<std::string, std::shared_ptr<ModelFile>>> m_models;
};

struct ServingOptions {
    std::string store;
    std::string accountsFile;
    std::string host;  // empty: every interface
    int port = 9090;   // 0: one the system chooses
    int threads = 8;   // connections served at once
    ConnectionBounds bounds;
    // Called once the server listens, with its port.
    std::function<void(int port)> onListening;
};

// Serves the store until a StopQuintorb with a valid session; returns 0.
// Throws when the port cannot be listened on.
int serve(const ServingOptions& options);

}  // namespace Store
}  // namespace Quintorb

#endif
