// Loopback TCP for tests, fuzz targets and benchmarks: listening on a port the
// kernel picks, connecting, moving bytes with bounded waits, and a listener
// that hands each accepted connection to a function on a thread of its own.
#ifndef QUINTORB_TESTS_LOOPBACK_H
#define QUINTORB_TESTS_LOOPBACK_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace QuintorbTest {

// A descriptor, closed on every way out.
class Socket {
public:
    explicit Socket(int fd = -1) noexcept : m_fd(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : m_fd(other.release()) {}
    Socket& operator=(Socket&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    int release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

private:
    int m_fd;
};

// "127.0.0.1:<port>", the address the library is given.
std::string loopbackUrl(int port);

// A socket listening on 127.0.0.1:`port` (0: one the kernel picks). The
// address is reused, so a server can be restarted on the port of one that
// was killed. Throws std::runtime_error when the port cannot be had.
Socket listenLoopback(int port = 0);
// The local port of a bound socket.
int localPort(int fd);
// A connection to 127.0.0.1:`port`; an empty Socket when nobody listens there.
Socket connectLoopback(int port);
// A loopback port nobody listened on a moment ago, for programs that are
// given a port number (and may lose it to another process: retry then).
int freeLoopbackPort();
// Waits until something accepts connections on `port`, at most `limit`.
bool waitForListener(int port, std::chrono::milliseconds limit);

// Sends every byte; false when the connection fails first.
bool sendAll(int fd, const char* bytes, size_t size);
bool sendAll(int fd, const std::string& bytes);
// Ends this side's sending; the peer reads end of file.
void finishSending(int fd);
// One read of what has arrived, waiting at most `limit` for it; empty on
// timeout, close or error.
std::string receiveSome(int fd, std::chrono::milliseconds limit);
// Reads and drops until the peer closes the connection (or resets it): true
// then, false when nothing came for `silence`.
bool waitForPeerClose(int fd, std::chrono::milliseconds silence);

// Accepts connections on a loopback port on a thread of its own and hands
// each, in turn, to `onConnection`. The destructor stops accepting and waits
// for the connection in hand.
class LoopbackListener {
public:
    using Handler = std::function<void(Socket connection)>;

    explicit LoopbackListener(Handler onConnection, int port = 0);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return m_port; }
    std::string url() const { return loopbackUrl(m_port); }

private:
    void run();

    Handler m_onConnection;
    Socket m_listen;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A connection made by hand, for bytes no client would send.
class RawConnection {
public:
    explicit RawConnection(int port) : m_socket(connectLoopback(port)) {}

    bool connected() const { return static_cast<bool>(m_socket); }
    int fd() const { return m_socket.get(); }
    bool send(const std::string& bytes) { return sendAll(m_socket.get(), bytes); }
    void finishSending() { QuintorbTest::finishSending(m_socket.get()); }
    // True once the peer has closed the connection, waiting at most `seconds`
    // for each read.
    bool closedByPeer(int seconds)
    {
        return waitForPeerClose(m_socket.get(), std::chrono::seconds(seconds));
    }

private:
    Socket m_socket;
};

}  // namespace QuintorbTest

#endif
