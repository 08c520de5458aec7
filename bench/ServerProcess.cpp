#include "ServerProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "AccessLib.h"
#include "BenchQueryManager.h"

namespace QuintorbBench {

namespace {

// Closes a descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int connectLoopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening loopback socket on a port the kernel picks; its port in `port`.
int listenLoopback(int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool sendAll(int fd, const char* bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One connection at a time: a model ID line in, its payload out, close.
void serveRawStreams(int listener, BenchQueryManager& handler)
{
    for (;;) {
        Fd connection(::accept(listener, nullptr, nullptr));
        if (connection.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::string modelID;
        char c;
        while (modelID.size() < 256 && ::recv(connection.get(), &c, 1, 0) == 1 && c != '\n')
            modelID.push_back(c);
        handler.withPayload(modelID, [&](const std::string& payload) {
            sendAll(connection.get(), payload.data(), payload.size());
        });
    }
}

class ReadySignal : public apache::thrift::server::TServerEventHandler {
public:
    void preServe() override { m_ready.set_value(); }
    std::future<void> ready() { return m_ready.get_future(); }

private:
    std::promise<void> m_ready;
};

// A port that was free a moment ago, for a server that takes a port number.
int freePort()
{
    int port = 0;
    Fd probe(listenLoopback(port));
    return port;
}

bool waitForListener(int port)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Fd fd(connectLoopback(port));
        if (fd.get() >= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The child: starts the three servers, reports their ports and serves until
// the parent closes the control pipe. Never returns.
[[noreturn]] void runServers(int reportFd, int controlFd, const std::string& accountsFile)
{
    using namespace apache::thrift;
    ServerPorts ports;
    try {
        ::setenv("QAC_DEMO_ACCOUNTS", accountsFile.c_str(), 1);
        auto handler = std::make_shared<BenchQueryManager>();

        auto socket = std::make_shared<transport::TServerSocket>("127.0.0.1", 0);
        auto server = std::make_shared<server::TSimpleServer>(
            BenchQueryManager::processor(handler), socket,
            std::make_shared<transport::TBufferedTransportFactory>(),
            std::make_shared<protocol::TBinaryProtocolFactory>());
        auto signal = std::make_shared<ReadySignal>();
        auto ready = signal->ready();
        server->setServerEventHandler(signal);
        std::thread([server] { server->serve(); }).detach();
        if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            throw std::runtime_error("benchmark Query Manager did not start");
        ports.bench = socket->getPort();

        int rawListener = listenLoopback(ports.raw);
        std::thread([rawListener, handler] { serveRawStreams(rawListener, *handler); }).detach();

        ports.demo = freePort();
        std::thread([port = ports.demo] { qacStartTestServer(port); }).detach();
        if (!waitForListener(ports.demo)) throw std::runtime_error("demo server did not start");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark servers: %s\n", e.what());
        ports = ServerPorts();
    }
    if (::write(reportFd, &ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) _exit(1);
    for (char byte;;) {
        ssize_t n = ::read(controlFd, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    // The serving threads are ended with the process.
    _exit(0);
}

}  // namespace

ServerProcess::ServerProcess(const std::string& demoAccountsFile)
{
    int report[2], control[2];
    if (::pipe(report) != 0) throw std::runtime_error("pipe failed");
    if (::pipe(control) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error("pipe failed");
    }
    m_child = ::fork();
    if (m_child == 0) {
        ::close(report[0]);
        ::close(control[1]);
        runServers(report[1], control[0], demoAccountsFile);
    }
    ::close(report[1]);
    ::close(control[0]);
    m_control = control[1];
    Fd reportFd(report[0]);
    if (m_child < 0) {
        ::close(m_control);
        throw std::runtime_error("fork failed");
    }
    ssize_t n;
    do {
        n = ::read(reportFd.get(), &m_ports, sizeof m_ports);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof m_ports) || m_ports.bench == 0 || m_ports.demo == 0) {
        stop();
        throw std::runtime_error("benchmark servers did not start (see the log)");
    }
}

ServerProcess::~ServerProcess()
{
    stop();
}

void ServerProcess::stop()
{
    if (m_control >= 0) ::close(m_control);
    m_control = -1;
    if (m_child > 0) {
        int status;
        while (::waitpid(m_child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    m_child = -1;
}

uint64_t readRawStream(int port, const std::string& modelID, char* piece, size_t pieceBytes)
{
    Fd fd(connectLoopback(port));
    if (fd.get() < 0) throw std::runtime_error("cannot connect to the raw stream server");
    const std::string line = modelID + "\n";
    if (!sendAll(fd.get(), line.data(), line.size()))
        throw std::runtime_error("cannot send to the raw stream server");
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::recv(fd.get(), piece, pieceBytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("raw stream read failed");
        if (n == 0) return total;
        total += static_cast<uint64_t>(n);
    }
}

}  // namespace QuintorbBench
