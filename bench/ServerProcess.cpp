/*
 * Forks a child that runs the benchmark's three servers, and holds the client side of the raw
 * stream. The child sends its ports once through the report pipe, then waits on the control pipe,
 * whose closing by the parent is the signal to leave. The public readers share readStream, which
 * runs the connection, and differ in where they let each piece land.
 */
#include "ServerProcess.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "AccessLib.h"
#include "BenchQueryManager.h"
#include "Loopback.h"
#include "LoopbackServer.h"

namespace QuintorbBench {

namespace {

using QuintorbTest::Socket;

// One connection: a model ID line in, its payload out, close.
void serveRawStream(Socket connection, BenchQueryManager& handler)
{
    std::string modelID;
    char c;
    // Reads byte by byte up to the newline; a closed connection, an error or 256 characters also
    // end the ID.
    while (modelID.size() < 256 && ::recv(connection.get(), &c, 1, 0) == 1 && c != '\n')
        modelID.push_back(c);
    handler.withPayload(modelID, [&](const std::string& payload) {
        QuintorbTest::sendAll(connection.get(), payload);
    });
}

// The child: starts the three servers, reports their ports and serves until
// the parent closes the control pipe. Never returns.
[[noreturn]] void runServers(int reportFd, int controlFd, const std::string& accountsFile)
{
    ServerPorts ports;
    // Served until the process ends.
    std::unique_ptr<QuintorbTest::LoopbackServer> benchServer;
    std::unique_ptr<QuintorbTest::LoopbackListener> rawServer;
    try {
        ::setenv("QAC_DEMO_ACCOUNTS", accountsFile.c_str(), 1);
        auto handler = std::make_shared<BenchQueryManager>();
        benchServer =
            std::make_unique<QuintorbTest::LoopbackServer>(BenchQueryManager::processor(handler));
        ports.bench = benchServer->port();

        rawServer = std::make_unique<QuintorbTest::LoopbackListener>(
            [handler](Socket connection) { serveRawStream(std::move(connection), *handler); });
        ports.raw = rawServer->port();

        // The port is picked before the demo server exists, so the listener has to be awaited;
        // otherwise the parent could connect too early.
        ports.demo = QuintorbTest::freeLoopbackPort();
        std::thread([port = ports.demo] { qacStartTestServer(port); }).detach();
        if (!QuintorbTest::waitForListener(ports.demo, std::chrono::seconds(10)))
            throw std::runtime_error("demo server did not start");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark servers: %s\n", e.what());
        // Zero ports tell the parent that the start failed, and clear those already set.
        ports = ServerPorts();
    }
    // The struct travels as raw bytes, which works because both ends are the same forked program.
    if (::write(reportFd, &ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) _exit(1);
    // Only end of file or a real error ends the wait; received bytes are ignored and interrupted
    // reads are repeated.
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
        // Never returns, so the child cannot run on into the parent's code. It has closed its own
        // copy of the control pipe's write end, without which it would never see end of file.
        runServers(report[1], control[0], demoAccountsFile);
    }
    ::close(report[1]);
    ::close(control[0]);
    m_control = control[1];
    Socket reportFd(report[0]);
    if (m_child < 0) {
        ::close(m_control);
        throw std::runtime_error("fork failed");
    }
    // The parent has closed its write end, so a child that dies early yields 0 bytes here instead
    // of a read that blocks.
    ssize_t n;
    do {
        n = ::read(reportFd.get(), &m_ports, sizeof m_ports);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof m_ports) || m_ports.bench == 0 || m_ports.demo == 0) {
        // Called by hand because the destructor does not run when a constructor throws.
        stop();
        throw std::runtime_error("benchmark servers did not start (see the log)");
    }
}

ServerProcess::~ServerProcess()
{
    stop();
}

// The pipe must close before waitpid, as the child leaves only on that signal and the wait would
// not end. Resetting both members makes a second call do nothing.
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

namespace {

// Connects, sends `request`, ends its sending side and reads until the server
// closes; `place` gives where the next piece goes.
template <class Place>
uint64_t readStream(int port, const std::string& request, size_t pieceBytes, Place&& place)
{
    Socket fd(QuintorbTest::connectLoopback(port));
    if (!fd) throw std::runtime_error("cannot connect to the raw stream's server");
    // A Thrift server closes a connection that ends after a reply.
    if (!QuintorbTest::sendAll(fd.get(), request) || ::shutdown(fd.get(), SHUT_WR) != 0)
        throw std::runtime_error("cannot send to the raw stream's server");
    uint64_t total = 0;
    for (;;) {
        size_t want = pieceBytes;
        // `place` sees the bytes received so far and may lower `want`; 0 ends the read before the
        // server closes.
        char* to = place(total, want);
        if (want == 0) return total;
        ssize_t n = ::recv(fd.get(), to, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("raw stream read failed");
        if (n == 0) return total;
        total += static_cast<uint64_t>(n);
    }
}

}  // namespace

uint64_t readRawStream(int port, const std::string& modelID, char* piece, size_t pieceBytes)
{
    // Leaves `want` alone and returns the same address each time, so every read starts at the
    // front of `piece`.
    return readStream(port, modelID + "\n", pieceBytes, [&](uint64_t, size_t&) { return piece; });
}

uint64_t readRawStreamInto(int port, const std::string& modelID, char* to, uint64_t capacity,
                           size_t pieceBytes)
{
    return readReplyInto(port, modelID + "\n", to, capacity, pieceBytes);
}

uint64_t readReplyInto(int port, const std::string& request, char* to, uint64_t capacity,
                       size_t pieceBytes)
{
    return readStream(port, request, pieceBytes, [&](uint64_t at, size_t& want) {
        // Keeps the last read within `to`: with a capacity of 100 and full 64-byte pieces, the
        // reads ask for 64, then 36, then 0, which stops.
        want = static_cast<size_t>(std::min<uint64_t>(want, capacity - at));
        return to + at;
    });
}

}  // namespace QuintorbBench
