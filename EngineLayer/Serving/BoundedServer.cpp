#include "BoundedServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/server/TServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TVirtualTransport.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "Crono.h"
#include "Helpers.h"

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;
using apache::thrift::transport::TVirtualTransport;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace Quintorb {

namespace {

// An accepted socket read and written with bounds: every wait for the peer
// is a poll with the time left, so no peer holds the serving thread longer
// than the bounds allow.
class BoundedConnection : public TVirtualTransport<BoundedConnection> {
public:
    BoundedConnection(std::shared_ptr<TSocket> socket, const ConnectionBounds& bounds)
        : m_socket(std::move(socket)), m_bounds(bounds)
    {
        const std::string address = m_socket->getPeerAddress();
        const std::string host =
            address.find(':') == std::string::npos ? address : "[" + address + "]";
        m_peer = host + ":" + std::to_string(m_socket->getPeerPort());
    }

    bool isOpen() const override { return m_socket->isOpen(); }
    void open() override { m_socket->open(); }
    void close() override { m_socket->close(); }
    const std::string getOrigin() const override { return m_peer; }

    // The request at hand has been read whole; the clock of the next one
    // starts with the next read.
    void requestRead() { m_inRequest = false; }

    uint32_t read(uint8_t* buf, uint32_t len)
    {
        if (!m_inRequest) {
            m_inRequest = true;
            m_requestDeadline = Clock::now() + m_bounds.perRequest;
        }
        for (;;) {
            // Checked before every wait: a request that keeps trickling in
            // never waits long, and still ends at its deadline.
            const auto left = m_requestDeadline - Clock::now();
            if (left <= Clock::duration::zero()) closeBecause(requestTooSlow());
            const bool requestBound = left < m_bounds.noProgress;
            const auto wait =
                requestBound ? std::chrono::ceil<milliseconds>(left) : m_bounds.noProgress;
            if (!ready(POLLIN, wait)) {
                closeBecause(requestBound
                                 ? requestTooSlow()
                                 : "nothing received for " + secondsText(m_bounds.noProgress));
            }
            const ssize_t n = ::recv(fd(), buf, len, MSG_DONTWAIT);
            if (n >= 0) return static_cast<uint32_t>(n);
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return 0;  // gone
        }
    }

    void write(const uint8_t* buf, uint32_t len)
    {
        uint32_t sent = 0;
        while (sent < len) {
            const ssize_t n = ::send(fd(), buf + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<uint32_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!ready(POLLOUT, m_bounds.noProgress)) {
                    closeBecause("reply not taken for " + secondsText(m_bounds.noProgress));
                }
            } else if (n < 0 && errno != EINTR) {
                // The peer left; the serve loop ends this connection quietly.
                throw TTransportException(TTransportException::END_OF_FILE, "peer gone");
            }
        }
    }

private:
    int fd() { return m_socket->getSocketFD(); }

    std::string requestTooSlow() const
    {
        return "no complete request within " + secondsText(m_bounds.perRequest);
    }

    bool ready(short events, milliseconds wait)
    {
        const auto until = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
            pollfd p{fd(), events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
            if (n > 0) return true;
            if (n == 0) return false;
            // Any other failure is for the read or write to report.
            if (errno != EINTR) return true;
        }
    }

    [[noreturn]] void closeBecause(const std::string& reason)
    {
        logLine("Connection from " + m_peer + " closed: " + reason);
        // Ends serving this connection without a word from Thrift's own log.
        throw TTransportException(TTransportException::TIMED_OUT, reason);
    }

    std::shared_ptr<TSocket> m_socket;
    const ConnectionBounds m_bounds;
    std::string m_peer;
    bool m_inRequest = false;
    Clock::time_point m_requestDeadline;
};

// Big requests are read straight into their storage instead of through
// small refills; replies are small.
constexpr uint32_t kReadBufferSize = 64 * 1024;
constexpr uint32_t kWriteBufferSize = 4 * 1024;

// The buffered transport of one connection. Its message size budget is
// counted per transport, and a connection may carry many requests: every
// request starts with a full budget. The protocol checks sizes itself.
class RequestTransport : public TBufferedTransport {
public:
    RequestTransport(std::shared_ptr<BoundedConnection> connection,
                     std::shared_ptr<TConfiguration> config)
        : TBufferedTransport(connection, kReadBufferSize, kWriteBufferSize, config),
          m_connection(std::move(connection))
    {
    }

    uint32_t readEnd() override
    {
        m_connection->requestRead();
        resetConsumedMessageSize();
        return TBufferedTransport::readEnd();
    }

private:
    std::shared_ptr<BoundedConnection> m_connection;
};

class BoundedTransportFactory : public TTransportFactory {
public:
    explicit BoundedTransportFactory(const ConnectionBounds& bounds) : m_bounds(bounds) {}

    std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> accepted) override
    {
        auto socket = std::dynamic_pointer_cast<TSocket>(accepted);
        if (!socket) throw TTransportException(TTransportException::NOT_OPEN, "not a socket");
        socket->setConfiguration(m_config);
        auto connection = std::make_shared<BoundedConnection>(socket, m_bounds);
        connection->setConfiguration(m_config);
        return std::make_shared<RequestTransport>(connection, m_config);
    }

private:
    const ConnectionBounds m_bounds;
    std::shared_ptr<TConfiguration> m_config = std::make_shared<TConfiguration>(INT_MAX);
};

// Method names and skipped fields go through the binary protocol's own
// reader, which allocates a claimed length at once: those stay short.
constexpr int32_t kMaxShortTextBytes = 64 * 1024;
constexpr int32_t kMaxContainerElements = 16 * 1024 * 1024;
// Up to this much of a claimed length is allocated before it arrives.
constexpr size_t kFirstChunkBytes = 64 * 1024;

class RequestProtocol : public TBinaryProtocol {
public:
    explicit RequestProtocol(std::shared_ptr<TTransport> transport)
        : TBinaryProtocol(std::move(transport), kMaxShortTextBytes, kMaxContainerElements, false,
                          true)
    {
    }

    uint32_t readString_virt(std::string& str) override { return readGrowing(str); }
    uint32_t readBinary_virt(std::string& str) override { return readGrowing(str); }

private:
    // A length prefix is only a claim: storage doubles as the bytes arrive,
    // so a caller that claims gigabytes and sends a few gets kilobytes.
    uint32_t readGrowing(std::string& str)
    {
        int32_t size = 0;
        const uint32_t n = readI32(size);
        if (size < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        if (size > kMaxRequestTextBytes) throw TProtocolException(TProtocolException::SIZE_LIMIT);
        const size_t total = static_cast<size_t>(size);
        str.clear();
        size_t got = 0;
        while (got < total) {
            const size_t next = std::min(total, std::max(got * 2, kFirstChunkBytes));
            str.resize(next);
            trans_->readAll(reinterpret_cast<uint8_t*>(&str[got]),
                            static_cast<uint32_t>(next - got));
            got = next;
        }
        return n + static_cast<uint32_t>(size);
    }
};

class RequestProtocolFactory : public TProtocolFactory {
public:
    std::shared_ptr<TProtocol> getProtocol(std::shared_ptr<TTransport> transport) override
    {
        return std::make_shared<RequestProtocol>(std::move(transport));
    }
};

}  // namespace

std::string secondsText(milliseconds span)
{
    const long long ms = span.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
        std::string f = fraction;
        while (f.back() == '0') f.pop_back();
        text += f;
    }
    return text + " s";
}

std::string callerText(const std::string& text, size_t maxBytes)
{
    size_t shown = text.size();
    if (maxBytes != 0 && shown > maxBytes) {
        shown = maxBytes;
        // Not in the middle of a UTF-8 sequence.
        for (int i = 0;
             i < 3 && shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xc0) == 0x80; ++i) {
            --shown;
        }
    }
    const auto end = text.begin() + static_cast<std::ptrdiff_t>(shown);
    if (shown == text.size() &&
        std::none_of(text.begin(), end, [](char c) { return needsEscape(c, Escapes::Log); })) {
        return text;
    }
    std::string out;
    out.reserve(shown + 16);
    for (auto it = text.begin(); it != end; ++it) {
        appendEscaped(out, static_cast<unsigned char>(*it), Escapes::Log);
    }
    if (shown < text.size()) {
        out += " ... (" + std::to_string(text.size() - shown) + " more bytes not logged)";
    }
    return out;
}

std::string callerDocument(const std::string& document)
{
    const size_t size = document.size();
    auto kept = [&](size_t i) {
        return document[i] == '\n' && (i + 1 == size || document[i + 1] != '[');
    };
    size_t first = 0;
    while (first < size && (!needsEscape(document[first], Escapes::Log) || kept(first))) ++first;
    if (first == size) return document;
    std::string out(document, 0, first);
    out.reserve(size + 16);
    for (size_t i = first; i < size; ++i) {
        if (kept(i)) {
            out += document[i];
        } else {
            appendEscaped(out, static_cast<unsigned char>(document[i]), Escapes::Log);
        }
    }
    return out;
}

std::shared_ptr<TTransportFactory> boundedTransportFactory(const ConnectionBounds& bounds)
{
    return std::make_shared<BoundedTransportFactory>(bounds);
}

std::shared_ptr<TProtocolFactory> requestProtocolFactory()
{
    return std::make_shared<RequestProtocolFactory>();
}

std::shared_ptr<TServerSocket> servingSocket(const std::string& host, int port)
{
    auto socket = host.empty() ? std::make_shared<TServerSocket>(port)
                               : std::make_shared<TServerSocket>(host, port);
    // A stop then only ends the accepting; the connection that asked for it
    // gets its reply and is served until it closes.
    socket->setInterruptableChildren(false);
    return socket;
}

int boundPort(TServerSocket& socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.getSocketFD(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return 0;
}

namespace {

class AnnounceWhenListening : public apache::thrift::server::TServerEventHandler {
public:
    AnnounceWhenListening(TServerSocket& socket, int requestedPort,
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
    TServerSocket& m_socket;
    int m_requestedPort;
    std::function<void(int)> m_onListening;
};

}  // namespace

std::shared_ptr<apache::thrift::server::TServerEventHandler> announceWhenListening(
    TServerSocket& socket, int requestedPort, std::function<void(int port)> onListening)
{
    return std::make_shared<AnnounceWhenListening>(socket, requestedPort, std::move(onListening));
}

}  // namespace Quintorb
