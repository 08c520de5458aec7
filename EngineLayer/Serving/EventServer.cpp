/*
 * One gathering thread and a pool of workers pass connections back and forth. serve() runs an
 * epoll loop that accepts, reads without blocking and asks scanMessage whether a whole request is
 * there; a complete one marks its connection busy and queues it. A worker answers what is complete
 * in the buffer, then re-arms the connection or closes it. m_lock guards the connection map, the
 * counts per address, the queue and the handover of the busy flag. The buffer has no lock, because
 * busy and the one-shot epoll registration leave it to one side at a time.
 */
#include "EventServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thrift/TConfiguration.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#include "Crono.h"
#include "MessageScanner.h"

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TVirtualTransport;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace Quintorb {
namespace Serving {

// Owned by m_connections. The queue holds plain pointers, which stay valid because a busy
// connection is closed only by the worker that has it.
struct EventServer::Connection {
    int fd = -1;
    std::string peer;     // "host:port", for the log
    std::string address;  // the host, for the count per address
    std::string buffer;   // received and not yet answered
    // Each scan starts at the front again, so this spares a scan per chunk while a long text
    // arrives. 0 means scan at once.
    size_t need = 0;      // the buffer's size at which a scan can tell more
    // Set when accepted and again after an answer, not by arriving bytes, so a peer that trickles
    // still runs out of time.
    Clock::time_point requestStart;
    Clock::time_point lastProgress;
    bool busy = false;   // with a worker; the gathering thread leaves it alone
    bool ended = false;  // the peer sends no more: closed once answered
};

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Read from one connection at a time before the others get their turn.
constexpr size_t kReadPerTurn = 1024 * 1024;
constexpr size_t kWriteBufferSize = 64 * 1024;
constexpr int kEvents = 64;
// How often the bounds of waiting connections are checked.
constexpr milliseconds kTick{100};

// When getpeername fails, both parts stay "?", and such connections share one count per address.
// An IPv6 host is bracketed to set its colons apart from the port: "::1" and 9090 become
// "[::1]:9090".
void peerOf(int fd, std::string& peer, std::string& address)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
        ::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    }
    address = host;
    const std::string shown =
        address.find(':') == std::string::npos ? address : "[" + address + "]";
    peer = shown + ":" + port;
}

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes a reply to a connection: every wait for the peer to take bytes is
// bounded by `noProgress`.
class ReplyWriter : public TVirtualTransport<ReplyWriter> {
public:
    ReplyWriter(int fd, milliseconds noProgress, const std::string& peer)
        : m_fd(fd), m_noProgress(noProgress), m_peer(peer)
    {
    }

    uint32_t read(uint8_t*, uint32_t)
    {
        throw TTransportException(TTransportException::NOT_OPEN, "replies are only written");
    }

    void write(const uint8_t* buf, uint32_t len)
    {
        uint32_t sent = 0;
        while (sent < len) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which
            // by default ends the process.
            const ssize_t n = ::send(m_fd, buf + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<uint32_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{m_fd, POLLOUT, 0};
                int ready;
                do {
                    // The time bounds one wait, not the whole reply: a slow peer that keeps taking
                    // bytes gets a new wait each time. A signal restarts the wait in full.
                    ready = ::poll(&p, 1, static_cast<int>(m_noProgress.count()));
                } while (ready < 0 && errno == EINTR);
                if (ready == 0) {
                    const std::string why = "reply not taken for " + secondsText(m_noProgress);
                    logLine("Connection from " + m_peer + " closed: " + why);
                    throw TTransportException(TTransportException::TIMED_OUT, why);
                }
            } else if (n < 0 && errno != EINTR) {
                throw TTransportException(TTransportException::END_OF_FILE, "peer gone");
            }
        }
    }

private:
    int m_fd;
    milliseconds m_noProgress;
    // Refers to the connection's own text, so a writer must not be used after its connection is
    // gone.
    const std::string& m_peer;
};

// One slot per thread: the call is processed and its reply written on the same worker, so no lock
// is needed.
thread_local std::shared_ptr<const std::string> t_payload;

// The binary protocol whose first empty byte string of a reply is the
// payload set by the answer, written straight from where it is kept.
class PayloadProtocol : public TBinaryProtocol {
public:
    using TBinaryProtocol::TBinaryProtocol;

    uint32_t writeBinary_virt(const std::string& str) override
    {
        if (!t_payload || !str.empty()) return TBinaryProtocol::writeBinary(str);
        // Taken out of the slot before writing, so that a second empty string in the reply is sent
        // as empty. The wire form is a 32-bit length and then the bytes: a payload of 5 bytes goes
        // out as 00 00 00 05 and the 5, and the result is 9.
        const std::shared_ptr<const std::string> payload = std::move(t_payload);
        t_payload.reset();
        const auto size = static_cast<uint32_t>(payload->size());
        const uint32_t n = writeI32(static_cast<int32_t>(size));
        trans_->write(reinterpret_cast<const uint8_t*>(payload->data()), size);
        return n + size;
    }
};

// One configuration for all requests. Thrift's default message size is smaller than the scanner's
// 512 MiB for a single text, so without this a long request that passed the scan would be refused.
std::shared_ptr<TConfiguration> requestConfiguration()
{
    // The request is already whole and within the scanner's limits.
    static const auto config = std::make_shared<TConfiguration>(INT_MAX);
    return config;
}

}  // namespace

void sendPayloadFrom(std::shared_ptr<const std::string> payload)
{
    t_payload = std::move(payload);
}

EventServer::EventServer(std::shared_ptr<apache::thrift::TProcessor> processor,
                         EventServerOptions options)
    : m_processor(std::move(processor)), m_options(std::move(options))
{
}

// m_wake and m_epoll stay open after serve() returns, so a stop() that comes late still has its
// descriptor; -1 means they were never opened.
EventServer::~EventServer()
{
    for (auto& entry : m_connections) ::close(entry.first);
    if (m_wake >= 0) ::close(m_wake);
    if (m_epoll >= 0) ::close(m_epoll);
}

void EventServer::stop()
{
    // The flag is set before the wake-up, so the loop that wakes finds it. A stop() that comes
    // before serve() is kept: the loop is then not entered.
    m_stopping.store(true);
    if (m_wake >= 0) {
        const uint64_t one = 1;
        // Async-signal-safe; a full counter already wakes the loop.
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    }
}

void EventServer::serve()
{
    auto socket = servingSocket(m_options.host, m_options.port);
    socket->listen();
    m_listen = socket->getSocketFD();
    // acceptAll() takes connections until accept4 has none left; a blocking socket would hold the
    // whole loop there.
    if (!setNonBlocking(m_listen))
        throw TTransportException(TTransportException::NOT_OPEN, "listening socket");
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0)
        throw TTransportException(TTransportException::NOT_OPEN, "no event descriptors");
    for (int fd : {m_listen, m_wake}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    // At least one worker, even for an option of 0 or less: with none, queued requests would never
    // be answered.
    for (int i = 0; i < std::max(1, m_options.workers); ++i)
        m_workers.emplace_back([this] { work(); });
    announceWhenListening(*socket, m_options.port, m_options.onListening)->preServe();

    auto nextTick = Clock::now() + kTick;
    epoll_event events[kEvents];
    while (!m_stopping.load()) {
        // The timeout lets expire() run about every 100 ms even when no event comes.
        const int n = ::epoll_wait(m_epoll, events, kEvents, static_cast<int>(kTick.count()));
        for (int i = 0; i < n && !m_stopping.load(); ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_listen) {
                acceptAll();
            } else if (fd == m_wake) {
                uint64_t count;
                [[maybe_unused]] const ssize_t r = ::read(m_wake, &count, sizeof count);
            } else {
                Connection* connection = nullptr;
                {
                    // The event may be stale: a connection closed since epoll_wait returned is no
                    // longer in the map. Once found and not busy, the pointer is used without the
                    // lock, because only this thread closes connections that are not busy.
                    std::lock_guard<std::mutex> lock(m_lock);
                    const auto it = m_connections.find(fd);
                    if (it != m_connections.end() && !it->second->busy)
                        connection = it->second.get();
                }
                if (connection != nullptr) readFrom(*connection);
            }
        }
        if (Clock::now() >= nextTick) {
            expire();
            nextTick = Clock::now() + kTick;
        }
    }

    // No new connection; the requests already gathered are answered.
    socket->close();
    m_listen = -1;
    {
        // stop() sets the flag without the lock. Taking it here means that no worker is between
        // its check of the flag and its wait, where the notification would be lost.
        std::lock_guard<std::mutex> lock(m_lock);
        m_ready.notify_all();
    }
    for (std::thread& worker : m_workers) worker.join();
    m_workers.clear();
    // With the workers joined, no connection is in use any more, so the idle and half-received
    // ones can be closed here.
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& entry : m_connections) ::close(entry.first);
    m_connections.clear();
    m_perAddress.clear();
}

void EventServer::acceptAll()
{
    for (;;) {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // EAGAIN: all taken. Out of descriptors: the waiting ones stay in
            // the backlog until a connection closes.
            return;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        peerOf(fd, connection->peer, connection->address);
        connection->requestStart = connection->lastProgress = Clock::now();
        std::unique_lock<std::mutex> lock(m_lock);
        // operator[] makes a zero entry for a new address; a refusal takes it out again below, so
        // that addresses holding nothing leave no entry. With the default of 256, the 257th
        // connection finds 256 and is refused.
        size_t& fromHere = m_perAddress[connection->address];
        std::string refused;
        if (m_connections.size() >= m_options.maxConnections) {
            refused = std::to_string(m_connections.size()) + " connections open";
        } else if (fromHere >= m_options.maxConnectionsPerAddress) {
            refused = std::to_string(fromHere) + " connections open from this address";
        }
        if (!refused.empty()) {
            if (fromHere == 0) m_perAddress.erase(connection->address);
            lock.unlock();
            logLine("Connection from " + connection->peer + " refused: " + refused);
            ::close(fd);
            continue;
        }
        ++fromHere;
        epoll_event event{};
        // One-shot: after one event the descriptor is silent until it is re-armed, so no event
        // comes for a connection that a worker has.
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        event.data.fd = fd;
        m_connections[fd] = std::move(connection);
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
}

void EventServer::closeConnection(int fd, const std::string& why)
{
    // Closing and erasing share one hold of the lock: the system may give the number to the next
    // accept4 at once, and acceptAll() must not meet the old entry under it.
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_connections.find(fd);
    if (it == m_connections.end()) return;
    if (!why.empty()) logLine("Connection from " + it->second->peer + " closed: " + why);
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    const auto count = m_perAddress.find(it->second->address);
    if (count != m_perAddress.end() && --count->second == 0) m_perAddress.erase(count);
    m_connections.erase(it);
}

void EventServer::readFrom(Connection& connection)
{
    size_t taken = 0;
    char chunk[kReadChunk];
    // Ends after 1 MiB even if more is waiting; the re-arm below then reports the connection
    // again, so other events get their turn between.
    while (taken < kReadPerTurn) {
        const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            connection.buffer.append(chunk, static_cast<size_t>(n));
            connection.lastProgress = Clock::now();
            taken += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0) {
            connection.ended = true;
            break;
        }
        // The connection failed: nothing to answer.
        closeConnection(connection.fd, "");
        return;
    }
    if (connection.ended) {
        // A peer that ends its side after a whole request still takes the
        // reply; one that ends it before has nothing to answer.
        const ScanResult scan = scanMessage(
            reinterpret_cast<const uint8_t*>(connection.buffer.data()), connection.buffer.size());
        if (scan.kind != ScanResult::Complete) {
            closeConnection(connection.fd, "");
            return;
        }
        connection.need = 0;
    }
    if (connection.buffer.size() >= connection.need) {
        const ScanResult scan = scanMessage(
            reinterpret_cast<const uint8_t*>(connection.buffer.data()), connection.buffer.size());
        if (scan.kind == ScanResult::Invalid) {
            closeConnection(connection.fd, "not a request of the service: " + scan.why);
            return;
        }
        if (scan.kind == ScanResult::Complete) {
            std::lock_guard<std::mutex> lock(m_lock);
            // Set under the lock before a worker can see the pointer; from here on this thread
            // leaves the connection alone. It is not re-armed now: rearm() does that after the
            // answer.
            connection.busy = true;
            m_queue.push_back(&connection);
            m_ready.notify_one();
            return;
        }
        connection.need = scan.bytes;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.fd = connection.fd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event);
}

void EventServer::expire()
{
    const auto now = Clock::now();
    const ConnectionBounds& bounds = m_options.bounds;
    // Collected first, because closeConnection() takes m_lock itself and erases from the map being
    // walked.
    std::vector<std::pair<int, std::string>> late;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& entry : m_connections) {
            const Connection& connection = *entry.second;
            if (connection.busy) continue;
            // A connection that idles between requests falls under both bounds too, counted from
            // its last answer.
            if (now - connection.requestStart >= bounds.perRequest) {
                late.emplace_back(entry.first,
                                  "no complete request within " + secondsText(bounds.perRequest));
            } else if (now - connection.lastProgress >= bounds.noProgress) {
                late.emplace_back(entry.first,
                                  "nothing received for " + secondsText(bounds.noProgress));
            }
        }
    }
    for (const auto& [fd, why] : late) closeConnection(fd, why);
}

void EventServer::work()
{
    for (;;) {
        Connection* connection = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_ready.wait(lock, [this] { return !m_queue.empty() || m_stopping.load(); });
            // The queue is looked at before leaving, so requests gathered before stop() are still
            // answered.
            if (m_queue.empty()) return;
            connection = m_queue.front();
            m_queue.pop_front();
        }
        // A peer that has ended its side gets its replies and is then closed, as no further
        // request can come.
        if (answer(*connection) && !connection->ended && !m_stopping.load()) {
            rearm(*connection);
        } else {
            closeConnection(connection->fd, "");
        }
    }
}

bool EventServer::answer(Connection& connection)
{
    // Several requests may sit in the buffer, sent without waiting for replies. They are answered
    // in order until it is empty or ends in a part of one, whose need is kept for readFrom().
    for (;;) {
        const ScanResult scan = scanMessage(
            reinterpret_cast<const uint8_t*>(connection.buffer.data()), connection.buffer.size());
        if (scan.kind == ScanResult::Invalid) {
            logLine("Connection from " + connection.peer +
                    " closed: not a request of the service: " + scan.why);
            return false;
        }
        if (scan.kind == ScanResult::NeedMore) {
            connection.need = scan.bytes;
            return true;
        }
        // OBSERVE reads the connection's buffer without copying or owning it, so the buffer must
        // not change until process() returns. The length is scan.bytes, which keeps the call from
        // reading into the next request.
        auto in = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&connection.buffer[0]),
                                                  static_cast<uint32_t>(scan.bytes),
                                                  TMemoryBuffer::OBSERVE, requestConfiguration());
        auto writer = std::make_shared<ReplyWriter>(connection.fd, m_options.bounds.noProgress,
                                                    connection.peer);
        auto out = std::make_shared<TBufferedTransport>(writer, kWriteBufferSize, kWriteBufferSize);
        // A payload left from a call whose reply had no empty string must not land in this one.
        t_payload.reset();
        try {
            m_processor->process(std::make_shared<TBinaryProtocol>(in),
                                 std::make_shared<PayloadProtocol>(out), nullptr);
        } catch (const apache::thrift::TException&) {
            // A reply not taken is logged where it happened; a peer that left
            // needs no line.
            t_payload.reset();
            // The reply may be partly written, so the stream cannot carry another one; false makes
            // work() close it.
            return false;
        }
        t_payload.reset();
        connection.buffer.erase(0, scan.bytes);
        connection.need = 0;
        if (connection.buffer.empty()) return true;
    }
}

void EventServer::rearm(Connection& connection)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // busy is cleared before the descriptor is armed. The other way round, an event could come
        // while it is still set, serve() would skip it, and the one-shot registration would stay
        // silent.
        connection.busy = false;
        connection.requestStart = connection.lastProgress = Clock::now();
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.fd = connection.fd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event);
}

}  // namespace Serving
}  // namespace Quintorb
