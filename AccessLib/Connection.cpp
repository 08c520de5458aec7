#include "Connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thrift/transport/TSocket.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

using apache::thrift::TConfiguration;
using apache::thrift::transport::TSocket;

namespace Quintorb {

namespace {

// Keep-alive probes after a minute of silence, every ten seconds, six of them:
// a vanished host is noticed within about two minutes even when a call waits
// without a limit, instead of the system's default of over two hours.
constexpr int kKeepIdleSeconds = 60;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepProbes = 6;

void tuneKeepAlive(int fd)
{
    // Best effort: without these the system's own keep-alive times apply.
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds,
                 sizeof kKeepIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
}

void override(int& limit, const char* variable)
{
    const char* text = std::getenv(variable);
    if (text == nullptr) return;
    const int ms = limitMilliseconds(text);
    if (ms >= 0) limit = ms;
}

}  // namespace

int limitMilliseconds(const char* seconds)
{
    // from_chars reads the same text in every locale, and takes no sign,
    // blank or hexadecimal prefix in front.
    const char* end = seconds + std::strlen(seconds);
    double value = 0;
    const auto [stop, error] = std::from_chars(seconds, end, value);
    if (error != std::errc() || stop != end || !std::isfinite(value) || value < 0 ||
        seconds[0] == '-')
        return -1;
    const double ms = std::ceil(value * 1000);
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

ConnectionLimits ConnectionLimits::fromEnvironment()
{
    ConnectionLimits limits;
    override(limits.connectMs, "QAC_CONNECT_TIMEOUT");
    override(limits.ioMs, "QAC_IO_TIMEOUT");
    return limits;
}

Connection::Connection(const std::string& host, int port, const ConnectionLimits& limits,
                       std::shared_ptr<TConfiguration> config)
    : m_socket(std::make_shared<TSocket>(host, port, config))
{
    // The socket bounds each wait on its own: a connect (also one stuck
    // behind a full listen backlog) and every single send or receive, so a
    // large transfer that keeps moving is never cut short.
    m_socket->setConnTimeout(limits.connectMs);
    m_socket->setSendTimeout(limits.ioMs);
    m_socket->setRecvTimeout(limits.ioMs);
    m_socket->setKeepAlive(true);
    m_socket->open();
    tuneKeepAlive(m_socket->getSocketFD());
}

Connection::~Connection()
{
    m_socket->close();
}

}  // namespace Quintorb
