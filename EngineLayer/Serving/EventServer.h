// A server of the service whose workers only answer: one thread gathers the
// requests of every connection without blocking (a caller that trickles its
// bytes, or sends nothing, holds no worker), and hands each complete request
// to a worker, which answers it and writes the reply. Connections keep the
// bounds of ConnectionBounds; each address may hold only so many at once.
#ifndef QUINTORB_EVENTSERVER_H
#define QUINTORB_EVENTSERVER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BoundedServer.h"

namespace apache::thrift {
class TProcessor;
}

namespace Quintorb {
namespace Serving {

struct EventServerOptions {
    std::string host;  // empty: every interface
    int port = 0;      // 0: one the system chooses
    int workers = 8;   // calls answered at once
    ConnectionBounds bounds;
    size_t maxConnectionsPerAddress = 256;
    size_t maxConnections = 4096;
    // Called on the serving thread once the server listens, with its port.
    std::function<void(int port)> onListening;
};

// Sends the byte string of the reply being answered on this thread from
// `payload` itself, without a copy: it stands for the reply's (empty) binary
// field when the reply is written. Only for calls answered by an EventServer;
// a large answer kept for many calls is then sent as it is kept.
void sendPayloadFrom(std::shared_ptr<const std::string> payload);

class EventServer {
public:
    EventServer(std::shared_ptr<apache::thrift::TProcessor> processor, EventServerOptions options);
    ~EventServer();
    EventServer(const EventServer&) = delete;
    EventServer& operator=(const EventServer&) = delete;

    // Serves on the calling thread until stop(); the calls in progress are
    // answered before it returns. Throws when the port cannot be listened on.
    void serve();
    // Ends serve(): no new connection or request is taken. Safe from any
    // thread and from a signal handler.
    void stop();

    struct Connection;

private:
    void acceptAll();
    void readFrom(Connection& connection);
    void closeConnection(int fd, const std::string& why);
    void expire();
    void work();
    // Answers the requests gathered on `connection`; false when it must close.
    bool answer(Connection& connection);
    void rearm(Connection& connection);

    const std::shared_ptr<apache::thrift::TProcessor> m_processor;
    const EventServerOptions m_options;
    int m_listen = -1;
    int m_epoll = -1;
    int m_wake = -1;
    std::atomic<bool> m_stopping{false};

    std::mutex m_lock;
    std::map<int, std::unique_ptr<Connection>> m_connections;
    std::map<std::string, size_t> m_perAddress;
    std::condition_variable m_ready;
    std::deque<Connection*> m_queue;
    std::vector<std::thread> m_workers;
};

}  // namespace Serving
}  // namespace Quintorb

#endif
