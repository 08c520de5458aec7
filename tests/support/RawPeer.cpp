/*
 * Answers each connection either with a scripted function working on the bare descriptor or with a
 * real Thrift processor around the handler. The listener's thread calls handle(), which takes the
 * next behaviour off the script; the test's thread replaces the script under the same lock.
 * queryReplyBytes builds a reply in memory, which a behaviour can send whole, cut or altered.
 */
#include "RawPeer.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <cstring>

using namespace apache::thrift;

namespace QuintorbTest {

RawPeer::RawPeer(std::shared_ptr<Quintorb::QueryManagerIf> handler, int port)
    : m_handler(std::move(handler)),
      m_listener([this](Socket connection) { handle(std::move(connection)); }, port)
{
}

void RawPeer::script(std::vector<Behaviour> behaviours)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_script = std::move(behaviours);
}

void RawPeer::handle(Socket connection)
{
    Behaviour next;
    {
        // Held only while taking the behaviour, so a running behaviour can call script() itself
        // without deadlock.
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_script.empty()) {
            next = m_script.front();
            m_script.erase(m_script.begin());
        }
    }
    if (next) {
        // The descriptor is only lent: `connection` closes it when this method returns.
        next(connection.get());
    } else {
        serve(connection.release());  // closed through the socket transport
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
    return receiveSome(fd, std::chrono::seconds(5));
}

std::string RawPeer::queryReplyBytes(int32_t result, const std::string& data)
{
    auto buffer = std::make_shared<transport::TMemoryBuffer>();
    protocol::TBinaryProtocol proto(buffer);
    Quintorb::QueryManager_Query_result r;
    // Copies the raw bits, so that codes outside the enum can be sent too.
    std::memcpy(&r.success.result, &result, sizeof result);
    r.success.__set_data(data);
    // Thrift writes the success field only when this flag is set; otherwise the reply would carry
    // no result.
    r.__isset.success = true;
    proto.writeMessageBegin("Query", protocol::T_REPLY, 0);
    r.write(&proto);
    proto.writeMessageEnd();
    return buffer->getBufferAsString();
}

}  // namespace QuintorbTest
