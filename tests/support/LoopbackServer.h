// Serves a Thrift processor on a loopback port chosen at run time, on a
// thread of its own, with the stack the library speaks (buffered transport,
// binary protocol, simple server). The constructor returns once the server
// is listening; the destructor stops and joins it.
#ifndef QUINTORB_TESTS_LOOPBACKSERVER_H
#define QUINTORB_TESTS_LOOPBACKSERVER_H

#include <thrift/TProcessor.h>
#include <thrift/server/TSimpleServer.h>

#include <memory>
#include <string>
#include <thread>

namespace QuintorbTest {

class LoopbackServer {
public:
    explicit LoopbackServer(std::shared_ptr<apache::thrift::TProcessor> processor, int port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return m_port; }
    std::string url() const { return "127.0.0.1:" + std::to_string(m_port); }
    void stop();

private:
    std::shared_ptr<apache::thrift::server::TSimpleServer> m_server;
    std::thread m_thread;
    int m_port = 0;
};

}  // namespace QuintorbTest

#endif
