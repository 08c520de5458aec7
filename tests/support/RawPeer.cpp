#include "RawPeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

using namespace apache::thrift;

namespace QuintorbTest {

RawPeer::RawPeer(std::shared_ptr<Quintorb::QueryManagerIf> handler, int port)
    : m_handler(std::move(handler))
{
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 8) != 0)
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { run(); });
}

RawPeer::~RawPeer()
{
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

void RawPeer::script(std::vector<Behaviour> behaviours)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_script = std::move(behaviours);
}

void RawPeer::run()
{
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0) continue;
        Behaviour next;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_script.empty()) {
                next = m_script.front();
                m_script.erase(m_script.begin());
            }
        }
        if (next) {
            next(fd);
            ::close(fd);
        } else {
            serve(fd);  // closes fd through the socket transport
        }
    }
}

void RawPeer::serve(int fd)
{
    auto socket = std::make_shared<transport::TSocket>(fd);
    auto trans = std::make_shared<transport::TBufferedTransport>(socket);
    auto proto = std::make_shared<protocol::TBinaryProtocol>(trans);
    Quintorb::QueryManagerProcessor processor(m_handler);
    try {
        while (processor.process(proto, proto, nullptr)) {
        }
    } catch (const std::exception&) {
        // the client closed the connection
    }
    socket->close();
}

std::string RawPeer::readCall(int fd)
{
    // Good enough for tests: a call is small and arrives in one piece.
    char buffer[65536];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return "";
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

std::string RawPeer::queryReplyBytes(int32_t result, const std::string& data)
{
    auto buffer = std::make_shared<transport::TMemoryBuffer>();
    protocol::TBinaryProtocol proto(buffer);
    Quintorb::QueryManager_Query_result r;
    std::memcpy(&r.success.result, &result, sizeof result);
    r.success.__set_data(data);
    r.__isset.success = true;
    proto.writeMessageBegin("Query", protocol::T_REPLY, 0);
    r.write(&proto);
    proto.writeMessageEnd();
    return buffer->getBufferAsString();
}

void RawPeer::sendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace QuintorbTest
