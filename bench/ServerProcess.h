// The benchmark's servers, in a child process of their own so that the
// client's memory figures and its core are not shared with them: the
// benchmark Query Manager, a raw TCP stream of its cached payloads, and the
// demo Query Manager. All listen on 127.0.0.1 ports chosen at start.
#ifndef QUINTORB_BENCH_SERVERPROCESS_H
#define QUINTORB_BENCH_SERVERPROCESS_H

#include <sys/types.h>

#include <string>

namespace QuintorbBench {

struct ServerPorts {
    int bench = 0;  // benchmark Query Manager (generated processor)
    int raw = 0;    // raw stream: send a model ID line, receive its payload, EOF
    int demo = 0;   // demo Query Manager (qacStartTestServer)
};

class ServerProcess {
public:
    // Forks; call it before the process starts any thread. The demo server
    // accepts the accounts of `demoAccountsFile` (name:password lines).
    explicit ServerProcess(const std::string& demoAccountsFile);
    // Ends the child (it leaves when its control pipe closes) and reaps it.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const ServerPorts& ports() const { return m_ports; }

private:
    void stop();

    pid_t m_child = -1;
    int m_control = -1;
    ServerPorts m_ports;
};

// Reads the whole payload of `modelID` from the raw stream server, each read
// into the same `piece` of `pieceBytes`; returns the byte count.
uint64_t readRawStream(int port, const std::string& modelID, char* piece, size_t pieceBytes);
// Reads it in pieces of `pieceBytes` one after the other into `to`, which
// holds `capacity` bytes; returns the byte count (at most `capacity`).
uint64_t readRawStreamInto(int port, const std::string& modelID, char* to, uint64_t capacity,
                           size_t pieceBytes);
// The same for any server: sends `request` as it is (for a Thrift server, an
// encoded call), then reads the reply until the server closes.
uint64_t readReplyInto(int port, const std::string& request, char* to, uint64_t capacity,
                       size_t pieceBytes);

}  // namespace QuintorbBench

#endif
