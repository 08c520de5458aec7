#include "Connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

using apache::thrift::TConfiguration;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

namespace Quintorb {

namespace {

// Keep-alive probes after a minute of silence, every ten seconds, six of them:
// a vanished host is noticed within about two minutes even when a call waits
// without a limit, instead of the system's default of over two hours.
constexpr int kKeepIdleSeconds = 60;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepProbes = 6;

// Closes a descriptor that has not been handed to a socket object yet.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

void setOption(int fd, int level, int name, const void* value, socklen_t size)
{
    if (::setsockopt(fd, level, name, value, size) != 0)
        throw TTransportException(TTransportException::NOT_OPEN, "setsockopt() failed", errno);
}

void setInt(int fd, int level, int name, int value)
{
    setOption(fd, level, name, &value, sizeof value);
}

void setTimeout(int fd, int name, int ms)
{
    struct timeval limit {
        ms / 1000, (ms % 1000) * 1000
    };
    setOption(fd, SOL_SOCKET, name, &limit, sizeof limit);
}

// The options every call's socket carries, set before the connect.
void prepare(int fd, const ConnectionLimits& limits)
{
    setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    // Best effort: without these the system's own keep-alive times apply.
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds,
                 sizeof kKeepIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
    // A reset on close: one connection per call must not leave a TIME_WAIT
    // entry per call behind.
    const struct linger reset {
        1, 0
    };
    setOption(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setTimeout(fd, SO_RCVTIMEO, limits.ioMs);
    // A blocking connect waits at most the send limit: the connect limit
    // first, the I/O limit once connected.
    setTimeout(fd, SO_SNDTIMEO, limits.connectMs);
}

// Waits for a connect that a signal interrupted to finish, within what is
// left of the limit (0: no limit).
int finishInterruptedConnect(int fd, int leftMs)
{
    struct pollfd wanted {
        fd, POLLOUT, 0
    };
    int ready;
    do {
        ready = ::poll(&wanted, 1, leftMs > 0 ? leftMs : -1);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0) return errno;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

// 0, or the reason the connect to `address` failed within the connect limit.
int connectWithin(int fd, const struct addrinfo& address, int connectMs)
{
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    // A blocking connect that runs out of its send limit reports EINPROGRESS.
    if (errno == EINPROGRESS) return ETIMEDOUT;
    if (errno != EINTR && errno != EALREADY) return errno;
    return finishInterruptedConnect(fd, connectMs);
}

// The addresses of `host`; a numeric address needs no lookup (and no query
// of the machine's own interfaces).
struct AddressList {
    struct addrinfo* first = nullptr;
    AddressList(const std::string& host, int port)
    {
        const std::string service = std::to_string(port);
        struct addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &first);
        if (error == EAI_NONAME) {
            hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
            error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &first);
        }
        if (error != 0)
            throw TTransportException(
                TTransportException::NOT_OPEN,
                std::string("Could not resolve host for client socket: ") + ::gai_strerror(error));
    }
    ~AddressList()
    {
        if (first) ::freeaddrinfo(first);
    }
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
};

// A descriptor the cancel switch can shut down until it is closed or handed
// on; detached before its Descriptor closes it.
class Attachment {
public:
    Attachment(CancelSwitch& cancel, int fd) : m_cancel(cancel) { m_cancel.attach(fd); }
    ~Attachment()
    {
        if (m_attached) m_cancel.detach();
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    void keep() { m_attached = false; }

private:
    CancelSwitch& m_cancel;
    bool m_attached = true;
};

// A connected descriptor with the call's options, tried on each address of
// the host in turn; on return it stays attached to `cancel`.
int connectedDescriptor(const std::string& host, int port, const ConnectionLimits& limits,
                        CancelSwitch& cancel)
{
    const AddressList addresses(host, port);
    int error = ENOTCONN;
    for (const struct addrinfo* a = addresses.first; a != nullptr; a = a->ai_next) {
        Descriptor fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (fd.get() < 0) {
            error = errno;
            continue;
        }
        Attachment attached(cancel, fd.get());
        prepare(fd.get(), limits);
        error = connectWithin(fd.get(), *a, limits.connectMs);
        if (error != 0) {
            if (cancel.cancelled()) break;
            continue;
        }
        if (limits.ioMs != limits.connectMs) setTimeout(fd.get(), SO_SNDTIMEO, limits.ioMs);
        attached.keep();
        return fd.release();
    }
    if (error == ETIMEDOUT)
        throw TTransportException(TTransportException::NOT_OPEN, "open() timed out");
    throw TTransportException(TTransportException::NOT_OPEN, "connect() failed", error);
}

// A socket over a descriptor that is already connected and configured; it
// knows its limits without setting them again, so that its reads tell a
// timeout from a transient shortage as a socket it opened itself would.
class ConnectedSocket : public TSocket {
public:
    ConnectedSocket(int fd, const ConnectionLimits& limits, std::shared_ptr<TConfiguration> config)
        : TSocket(fd, std::move(config))
    {
        connTimeout_ = limits.connectMs;
        sendTimeout_ = limits.ioMs;
        recvTimeout_ = limits.ioMs;
        keepAlive_ = true;
    }
};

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

void CancelSwitch::cancel()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_cancelled.store(true, std::memory_order_relaxed);
    // Wakes whatever waits on the socket; the owner still closes it.
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

bool CancelSwitch::consume()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cancelled.exchange(false, std::memory_order_relaxed);
}

void CancelSwitch::attach(int fd)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_cancelled.load(std::memory_order_relaxed))
        throw TTransportException(TTransportException::INTERRUPTED, "cancelled");
    m_fd = fd;
}

void CancelSwitch::detach()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_fd = -1;
}

ConnectionLimits ConnectionLimits::fromEnvironment()
{
    ConnectionLimits limits;
    override(limits.connectMs, "QAC_CONNECT_TIMEOUT");
    override(limits.ioMs, "QAC_IO_TIMEOUT");
    return limits;
}

Connection::Connection(const std::string& host, int port, const ConnectionLimits& limits,
                       std::shared_ptr<TConfiguration> config, CancelSwitch& cancel)
    // The socket bounds each wait on its own: a connect (also one stuck
    // behind a full listen backlog) and every single send or receive, so a
    // large transfer that keeps moving is never cut short. The descriptor is
    // set up here rather than by the socket object, with a blocking connect
    // and no option set twice: a small call is mostly system calls.
    : m_cancel(cancel),
      m_socket(std::make_shared<ConnectedSocket>(connectedDescriptor(host, port, limits, cancel),
                                                 limits, std::move(config)))
{
}

Connection::~Connection()
{
    m_cancel.detach();
    m_socket->close();
}

}  // namespace Quintorb
