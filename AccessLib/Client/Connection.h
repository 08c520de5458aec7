// One TCP connection to a Query Manager for the duration of one call, with
// bounded waits, and the limits a session reads from the environment at
// login. The descriptor is released when the connection goes out of scope,
// on success and on every failure alike.
#ifndef QUINTORB_CONNECTION_H
#define QUINTORB_CONNECTION_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace apache::thrift {
class TConfiguration;
}
namespace apache::thrift::transport {
class TSocket;
}

namespace Quintorb {

// How long a call may wait, in milliseconds; 0 means no limit.
struct ConnectionLimits {
    int connectMs = 10 * 1000;  // for the TCP connection to be made
    int ioMs = 300 * 1000;      // for any progress while sending or receiving

    // The defaults, overridden by QAC_CONNECT_TIMEOUT and QAC_IO_TIMEOUT
    // (seconds, decimals allowed, 0 for no limit) when they hold a
    // non-negative number; any other value is ignored.
    static ConnectionLimits fromEnvironment();
};

// Milliseconds for a text of seconds, or -1 when the text is not a
// non-negative number. A positive value never rounds down to "no limit".
int limitMilliseconds(const char* seconds);

// Ends a session's call from any thread. A cancel shuts the socket of the
// connection in progress down, so a blocked connect, send or receive returns
// at once; with no connection in progress it waits for the next one, which
// then fails before it connects. Only the connection closes its descriptor: a
// cancel never reaches a descriptor number the process has given out again.
class CancelSwitch {
public:
    void cancel();
    bool cancelled() const { return m_cancelled.load(std::memory_order_relaxed); }
    // Whether a cancel came, which the call that ends now has answered.
    bool consume();

    // The connection's side: its socket from creation to close. attach()
    // throws when a cancel is already waiting.
    void attach(int fd);
    void detach();

private:
    std::mutex m_lock;  // pairs the flag with the socket it shuts
    std::atomic<bool> m_cancelled{false};
    int m_fd = -1;
};

class Connection {
public:
    // Connects, or throws the transport's exception; `cancel` can end the
    // connect and every transfer on the connection.
    Connection(const std::string& host, int port, const ConnectionLimits& limits,
               std::shared_ptr<apache::thrift::TConfiguration> config, CancelSwitch& cancel);
    // Closes the socket itself: a buffered transport's close() flushes first,
    // and a flush that throws would leave the descriptor open.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The connected socket, for the transport of the call to wrap.
    const std::shared_ptr<apache::thrift::transport::TSocket>& socket() const { return m_socket; }

private:
    CancelSwitch& m_cancel;
    std::shared_ptr<apache::thrift::transport::TSocket> m_socket;
};

}  // namespace Quintorb

#endif
