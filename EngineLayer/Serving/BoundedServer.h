// What keeps a server of the service fair when it serves one connection at a
// time, and its log its own: every accepted connection is bounded in time,
// request texts grow with the bytes that arrive instead of with the length a
// caller claims, and texts that come from a caller are escaped for the log.
#ifndef QUINTORB_BOUNDEDSERVER_H
#define QUINTORB_BOUNDEDSERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace apache::thrift::transport {
class TServerSocket;
class TTransportFactory;
}  // namespace apache::thrift::transport
namespace apache::thrift::protocol {
class TProtocolFactory;
}  // namespace apache::thrift::protocol
namespace apache::thrift::server {
class TServerEventHandler;
}  // namespace apache::thrift::server

namespace Quintorb {

// Longer login names and addresses are cut in the log.
constexpr size_t kMaxLoggedCallerText = 4096;

// A caller's text made fit for one log line: line breaks and other control
// characters are written as escapes ("\n", "\r", "\t", "\x1b"); a text longer
// than `maxBytes` is cut there, and the line says how many bytes were left
// out. Printable texts come back unchanged.
std::string callerText(const std::string& text, size_t maxBytes = kMaxLoggedCallerText);

// A query document for the log, whole: its line breaks stay line breaks (they
// are the document's layout), except one followed by '[' that would start a
// line looking like a log line; every other control character is escaped.
std::string callerDocument(const std::string& document);

// How long an accepted connection may take. A connection that receives
// nothing for `noProgress`, or whose request is not complete `perRequest`
// after the server began waiting for it, is closed with one log line; so is
// one that takes no byte of its reply for `noProgress`.
struct ConnectionBounds {
    std::chrono::milliseconds noProgress{5000};
    std::chrono::milliseconds perRequest{30000};
};

// A bound for the log: "5 s", or "0.25 s" for the short bounds of tests.
std::string secondsText(std::chrono::milliseconds span);

// Buffered transports over bounded connections, for a server's accepted
// sockets.
std::shared_ptr<apache::thrift::transport::TTransportFactory> boundedTransportFactory(
    const ConnectionBounds& bounds);

// The binary protocol, reading texts and byte strings of up to
// kMaxRequestTextBytes with storage that grows with the bytes received.
constexpr int32_t kMaxRequestTextBytes = 512 * 1024 * 1024;
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> requestProtocolFactory();

// A listening socket on `host` (empty: every interface) and `port` (0: one
// the system chooses) whose server serves the connection at hand to its end
// when it is stopped, instead of cutting it.
std::shared_ptr<apache::thrift::transport::TServerSocket> servingSocket(const std::string& host,
                                                                        int port);

// The port a listening socket is bound to (the chosen one after port 0), or
// 0 when it is not listening.
int boundPort(apache::thrift::transport::TServerSocket& socket);

// A server's event handler that, once the server listens on `socket`, logs
// the port when the system chose it (`requestedPort` 0), so that a caller
// can find the server, then calls `onListening` with the port.
std::shared_ptr<apache::thrift::server::TServerEventHandler> announceWhenListening(
    apache::thrift::transport::TServerSocket& socket, int requestedPort,
    std::function<void(int port)> onListening);

}  // namespace Quintorb

#endif
