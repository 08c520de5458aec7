/*
 * Wraps the POSIX socket calls behind Socket, so that a descriptor is closed however its scope
 * ends. The free functions listen, connect and move bytes on plain descriptors, and each read is
 * preceded by a poll with a time limit. LoopbackListener builds on them: its thread polls the
 * listening socket, accepts and passes ownership of each connection to the handler. The stop flag
 * is what the owner and that thread share while it runs.
 */
#include "Loopback.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace QuintorbTest {

namespace {

sockaddr_in loopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Waits until `fd` can be read, at most `limit`.
bool readable(int fd, std::chrono::milliseconds limit)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    // A hang-up or a socket error counts as readable too, so the recv that follows is what tells
    // data from close.
    return n > 0;
}

}  // namespace

// Closes the old descriptor before taking the new one, so `fd` must not be the one already held.
void Socket::reset(int fd) noexcept
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

std::string loopbackUrl(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

Socket listenLoopback(int port)
{
    Socket fd(::socket(AF_INET, SOCK_STREAM, 0));
    const int on = 1;
    sockaddr_in address = loopbackAddress(port);
    // SO_REUSEADDR has to be set before bind to have an effect on it. On a throw, the Socket
    // closes what was opened.
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0)
        throw std::runtime_error("cannot listen on loopback port " + std::to_string(port));
    return fd;
}

int localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

Socket connectLoopback(int port)
{
    Socket fd(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopbackAddress(port);
    if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

int freeLoopbackPort()
{
    // The temporary Socket lives until the end of the full expression, so the port is read while
    // still bound and given up right after.
    return localPort(listenLoopback(0).get());
}

bool waitForListener(int port, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A successful probe is closed at once, so the server sees one connection without any
        // bytes. Trying before looking at the clock gives one attempt even with a limit of 0.
        if (connectLoopback(port)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool sendAll(int fd, const char* bytes, size_t size)
{
    while (size > 0) {
        // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and end the
        // process instead of returning an error.
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // send may take only part: of 10 bytes with 4 taken, the next round sends the remaining 6.
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const std::string& bytes)
{
    return sendAll(fd, bytes.data(), bytes.size());
}

std::string receiveSome(int fd, std::chrono::milliseconds limit)
{
    char buffer[65536];
    if (!readable(fd, limit)) return "";
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

bool waitForPeerClose(int fd, std::chrono::milliseconds silence)
{
    char buffer[4096];
    for (;;) {
        // The limit starts anew with each read, so it bounds a silence and not the whole wait.
        if (!readable(fd, silence)) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR) return errno == ECONNRESET;
    }
}

void finishSending(int fd)
{
    ::shutdown(fd, SHUT_WR);
}

LoopbackListener::LoopbackListener(Handler onConnection, int port)
    : m_onConnection(std::move(onConnection)), m_listen(listenLoopback(port))
{
    // Asked of the socket because `port` may be 0. The thread starts last, when the members run()
    // uses are ready.
    m_port = localPort(m_listen.get());
    m_thread = std::thread([this] { run(); });
}

LoopbackListener::~LoopbackListener()
{
    m_stop = true;
    m_thread.join();
}

void LoopbackListener::run()
{
    // Short polls, so that the destructor is never kept waiting on accept.
    while (!m_stop) {
        if (!readable(m_listen.get(), std::chrono::milliseconds(20))) continue;
        Socket connection(::accept(m_listen.get(), nullptr, nullptr));
        // The handler runs on this thread, so further connections wait in the listen backlog until
        // it returns.
        if (connection) m_onConnection(std::move(connection));
    }
}

}  // namespace QuintorbTest
