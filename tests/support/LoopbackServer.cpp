/*
 * Runs a Thrift TSimpleServer on its own thread and holds the constructor back until the outcome
 * of the start is known. Two promises carry that outcome: ReadySignal fulfils one when the server
 * is about to serve, and the thread fulfils the other when serve() returns or throws.
 */
#include "LoopbackServer.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include <future>
#include <stdexcept>

using namespace apache::thrift;

namespace QuintorbTest {

namespace {
class ReadySignal : public server::TServerEventHandler {
public:
    // Thrift calls this once the server socket is listening, before the first accept. A promise
    // can be set only once, so one signal covers one serve().
    void preServe() override { m_ready.set_value(); }
    std::future<void> ready() { return m_ready.get_future(); }

private:
    std::promise<void> m_ready;
};
}  // namespace

LoopbackServer::LoopbackServer(std::shared_ptr<TProcessor> processor, int port)
{
    auto socket = std::make_shared<transport::TServerSocket>("127.0.0.1", port);
    m_server = std::make_shared<server::TSimpleServer>(
        processor, socket, std::make_shared<transport::TBufferedTransportFactory>(),
        std::make_shared<protocol::TBinaryProtocolFactory>());
    auto signal = std::make_shared<ReadySignal>();
    auto ready = signal->ready();
    m_server->setServerEventHandler(signal);
    std::promise<void> failed;
    auto failure = failed.get_future();
    m_thread = std::thread([this, f = std::move(failed)]() mutable {
        try {
            m_server->serve();
            f.set_value();
        } catch (...) {
            f.set_exception(std::current_exception());
        }
    });
    // Either the server is listening, or serve() failed (port taken).
    while (ready.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        if (failure.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
            // Joined before throwing: the destructor does not run for a half-built object, and
            // destroying a joinable std::thread terminates the program.
            m_thread.join();
            // Rethrows what serve() threw; the line below is reached only when it returned
            // normally.
            failure.get();
            throw std::runtime_error("server ended before serving");
        }
    }
    m_port = socket->getPort();
}

void LoopbackServer::stop()
{
    // After the first stop the thread is no longer joinable, so the destructor may call this
    // again.
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

LoopbackServer::~LoopbackServer()
{
    stop();
}

}  // namespace QuintorbTest
