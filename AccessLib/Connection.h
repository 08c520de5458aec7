// One TCP connection to a Query Manager for the duration of one call, with
// bounded waits, and the limits a session reads from the environment at
// login. The descriptor is released when the connection goes out of scope,
// on success and on every failure alike.
#ifndef QUINTORB_CONNECTION_H
#define QUINTORB_CONNECTION_H

#include <memory>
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

class Connection {
public:
    // Connects, or throws the transport's exception.
    Connection(const std::string& host, int port, const ConnectionLimits& limits,
               std::shared_ptr<apache::thrift::TConfiguration> config);
    // Closes the socket itself: a buffered transport's close() flushes first,
    // and a flush that throws would leave the descriptor open.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The connected socket, for the transport of the call to wrap.
    const std::shared_ptr<apache::thrift::transport::TSocket>& socket() const { return m_socket; }

private:
    std::shared_ptr<apache::thrift::transport::TSocket> m_socket;
};

}  // namespace Quintorb

#endif
