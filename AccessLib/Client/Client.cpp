#include "Client.h"

#include <poll.h>
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolDecorator.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <type_traits>

#include "Crono.h"
#include "Helpers.h"
#include "ResultCode.h"

using apache::thrift::TConfiguration;
using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolDecorator;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TTransportException;

namespace Quintorb {

// What a call writes to the log: its name, its full signature in the error
// line and the heading of its reply lines.
struct Operation {
    const char* name;
    const char* signature;
    const char* replyHeading;
};

namespace {

// Large meshes are the point of the platform: accept replies up to the
// largest message size Thrift allows instead of its 100 MB default.
std::shared_ptr<TConfiguration> replyConfiguration()
{
    auto config = std::make_shared<TConfiguration>();
    config->setMaxMessageSize(INT_MAX);
    return config;
}

// Big reads go straight to the socket at network speed instead of through
// 512-byte refills.
// Payloads are read from the socket in pieces of the same size: on loopback,
// larger reads measured slower.
constexpr uint32_t kReadBufferSize = 64 * 1024;
constexpr uint32_t kWriteBufferSize = 4 * 1024;

// Texts of a reply (the message name, status and exception texts) are short,
// and the binary protocol allocates a text's whole claimed length before
// reading it: a longer claim is refused. Payloads are binary and go through
// ReplyCheckingProtocol::readBinary_virt instead.
constexpr int32_t kMaxTextBytes = 16 * 1024 * 1024;
// Replies hold no containers: one in an unknown field is skipped element by
// element, and a larger claimed size would overflow the protocol's own check
// of the bytes it needs (a signed int product).
constexpr int32_t kMaxContainerElements = 16 * 1024 * 1024;

[[noreturn]] void throwCancelled()
{
    throw TTransportException(TTransportException::INTERRUPTED, "cancelled");
}

// The reports of one call to the session's progress handler. Waits for reply
// bytes are cut into slices that end when the next report is due, so the
// handler also hears from a call whose peer sends nothing; the I/O limit
// still counts the whole wait.
class ProgressReports {
public:
    ProgressReports(QAC_ProgressHandler handler, void* user, CancelSwitch& cancel, int fd, int ioMs)
        : m_handler(handler), m_user(user), m_cancel(cancel), m_fd(fd), m_ioMs(ioMs)
    {
    }

    void expect(uint64_t total) { m_expected = total; }

    // Before every read from the socket: returns once bytes (or the end) are
    // there.
    void waitReadable()
    {
        const Clock::time_point start = Clock::now();
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (m_ioMs > 0 && now - start >= std::chrono::milliseconds(m_ioMs))
                throw TTransportException(TTransportException::TIMED_OUT,
                                          "THRIFT_EAGAIN (timed out)");
            auto slice = std::chrono::ceil<std::chrono::milliseconds>(m_last + kInterval - now);
            if (m_ioMs > 0)
                slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(
                                            start + std::chrono::milliseconds(m_ioMs) - now));
            struct pollfd wanted {
                m_fd, POLLIN, 0
            };
            const int ready =
                ::poll(&wanted, 1, static_cast<int>(std::max<int64_t>(0, slice.count())));
            if (ready > 0) return;
            if (ready < 0 && errno != EINTR)
                throw TTransportException(TTransportException::UNKNOWN, "poll() failed", errno);
            // A signal reports at once: its handler may want to cancel.
            if (ready < 0 || Clock::now() >= m_last + kInterval) report();
        }
    }

    void received(size_t n)
    {
        m_received += n;
        // The report of the whole reply is finish()'s alone.
        if (m_received == m_expected) return;
        if (m_received - m_reportedBytes >= kBytes || Clock::now() >= m_last + kInterval) report();
    }

    // The reply is complete: its answer no longer cancels anything.
    void finish() const { m_handler(m_received, m_expected, m_user); }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{250};
    static constexpr uint64_t kBytes = uint64_t(64) << 20;

    void report()
    {
        m_last = Clock::now();
        m_reportedBytes = m_received;
        if (m_handler(m_received, m_expected, m_user) != 0) {
            m_cancel.cancel();
            throwCancelled();
        }
    }

    QAC_ProgressHandler m_handler;
    void* m_user;
    CancelSwitch& m_cancel;
    int m_fd;
    int m_ioMs;
    uint64_t m_received = 0;
    uint64_t m_expected = 0;
    uint64_t m_reportedBytes = 0;
    Clock::time_point m_last = Clock::now();
};

// The buffered transport of one call (a new one for each, so every call
// starts with empty buffers and a full message size budget).
class SessionTransport : public TBufferedTransport {
public:
    using TBufferedTransport::TBufferedTransport;

    // What may stop the call (checked between pieces: a transfer that keeps
    // arriving would not see the socket shut down until the buffers drain)
    // and the reports, when the session has a handler.
    void watch(const CancelSwitch* cancel, ProgressReports* progress)
    {
        m_cancel = cancel;
        m_progress = progress;
    }
    ProgressReports* progress() const { return m_progress; }

    // Reads between 1 and `n` bytes into `to`: the bytes already buffered
    // first, then straight from the socket, so a large payload crosses into
    // user space once instead of once more through the buffer.
    uint32_t readSome(uint8_t* to, uint32_t n)
    {
        if (m_cancel && m_cancel->cancelled()) throwCancelled();
        const auto buffered = static_cast<uint32_t>(rBound_ - rBase_);
        if (buffered > 0) {
            const uint32_t take = std::min(n, buffered);
            std::memcpy(to, rBase_, take);
            rBase_ += take;
            return take;
        }
        if (m_progress) m_progress->waitReadable();
        const uint32_t got = transport_->read(to, n);
        if (got == 0)
            throw TTransportException(TTransportException::END_OF_FILE, "No more data to read.");
        return got;
    }

    // Every other read from the socket (message header, fields) passes here.
    uint32_t readSlow(uint8_t* buf, uint32_t len) override
    {
        if (rBound_ == rBase_ && m_progress) m_progress->waitReadable();
        return TBufferedTransport::readSlow(buf, len);
    }

private:
    const CancelSwitch* m_cancel = nullptr;
    ProgressReports* m_progress = nullptr;
};

// Refuses a reply that is neither a reply nor an exception to the call just
// sent. The generated stub would skip such a message and then wait for a
// reply that may never come; failing here ends the call with 258 instead.
class ReplyCheckingProtocol : public TProtocolDecorator {
public:
    ReplyCheckingProtocol(const std::shared_ptr<TProtocol>& protocol, SessionTransport& transport)
        : TProtocolDecorator(protocol), m_transport(transport)
    {
    }

    // The binary field `field` of the replies to come is read into `storage`
    // instead; the field itself stays empty.
    void payloadInto(const std::string* field, MappedBytes* storage)
    {
        m_payloadField = field;
        m_payload = storage;
    }

    uint32_t writeMessageBegin_virt(const std::string& name, const TMessageType type,
                                    const int32_t seqid) override
    {
        m_sent = name;
        return TProtocolDecorator::writeMessageBegin_virt(name, type, seqid);
    }

    uint32_t readMessageBegin_virt(std::string& name, TMessageType& type, int32_t& seqid) override
    {
        uint32_t n = TProtocolDecorator::readMessageBegin_virt(name, type, seqid);
        // The peer may put any number in the type byte: read it as a number.
        std::underlying_type_t<TMessageType> raw;
        std::memcpy(&raw, &type, sizeof raw);
        if (raw != apache::thrift::protocol::T_EXCEPTION &&
            (raw != apache::thrift::protocol::T_REPLY || name != m_sent)) {
            throw TProtocolException(
                TProtocolException::INVALID_DATA,
                "unexpected message '" + name + "' of type " + std::to_string(raw));
        }
        return n;
    }

    // Reply payloads: a length prefix is only a claim. Up to kTrustedSize is
    // taken at once; beyond, unless the storage already has room from an
    // earlier reply, it grows with the bytes actually received (never past the
    // claim), so a lying peer cannot make us take gigabytes before it closes.
    // Growing remaps pages and copies nothing.
    uint32_t readBinary_virt(std::string& str) override
    {
        int32_t size = 0;
        uint32_t n = TProtocolDecorator::readI32_virt(size);
        if (size < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        m_transport.checkReadBytesAvailable(size);
        const size_t total = static_cast<size_t>(size);
        if (&str == m_payloadField) {
            if (m_transport.progress()) m_transport.progress()->expect(total);
            receive(*m_payload, total, m_transport.progress());
        } else {  // a field the stub skips
            MappedBytes scratch;
            receive(scratch, total, nullptr);
            str.assign(scratch.data(), scratch.size());
        }
        return n + static_cast<uint32_t>(size);
    }

private:
    void receive(MappedBytes& storage, size_t total, ProgressReports* progress)
    {
        storage.clear();
        storage.reserve(std::min(total, kTrustedSize));
        size_t got = 0;
        while (got < total) {
            if (got == storage.capacity() - 1)
                storage.reserve(std::min(total, std::max(2 * got, kTrustedSize)));
            const size_t room =
                std::min<size_t>(kReadBufferSize, std::min(total, storage.capacity() - 1) - got);
            const uint32_t n = m_transport.readSome(
                reinterpret_cast<uint8_t*>(storage.data()) + got, static_cast<uint32_t>(room));
            got += n;
            if (progress) progress->received(n);
        }
        storage.resize(total);
    }

    static constexpr size_t kTrustedSize = size_t(64) << 20;
    SessionTransport& m_transport;
    const std::string* m_payloadField = nullptr;
    MappedBytes* m_payload = nullptr;
    std::string m_sent;
};

const Operation kUserLogin{"UserLogin",
                           "QAC_Result Quintorb::Client::UserLogin(const std::string&, const "
                           "std::string&, const std::string&, QAC_SessionID&)",
                           "UserLogin_Result: "};
const Operation kUserLogout{"UserLogout", "QAC_Result Quintorb::Client::UserLogout(QAC_SessionID)",
                            "UserLogout_Result: "};
const Operation kQuery{"Query",
                       "QAC_Result Quintorb::Client::Query(Quintorb::SessionID, const "
                       "std::string&, const std::string*&)",
                       "Query_Result: "};
const Operation kGetStatusDB{
    "GetStatusDB",
    "QAC_Result Quintorb::Client::GetStatusDB(Quintorb::SessionID, const std::string*&)",
    "StatusDB_Result: "};
const Operation kStopQuintorb{
    "StopQuintorb",
    "QAC_Result Quintorb::Client::StopQuintorb(Quintorb::SessionID, const std::string*&)",
    "StopQuintorb_Result: "};

}  // namespace

Client::Client()
{
    logLine("Client");
}

Client::~Client()
{
    logLine("~Client");
}

// Runs one service call on a connection of its own: connect, call, close. A
// Thrift failure (a timeout included) is logged and becomes 258, anything
// else 1; a watched call that a cancel reached before its reply was complete
// becomes 259, whatever it failed with. Whatever happened, the connection is
// gone when this returns: the next call connects anew, and a session between
// calls holds no descriptor and no transport buffer.
template <class Call>
QAC_Result Client::guardedCall(const char* signature, bool watched, Call&& call)
{
    CancelSwitch unwatched;  // login and logout: nothing reaches it
    CancelSwitch& cancel = watched ? m_cancel : unwatched;
    QAC_Result code = attemptCall(signature, cancel, watched ? m_progress : nullptr, call);
    // Spent by this call whatever its outcome: a cancel that came after the
    // last byte does not reach the next call.
    if (cancel.consume() && code != QAC_SUCCESS) {
        logLine(std::string(signature) + " CANCELLED");
        return QAC_CALL_CANCELLED;
    }
    return code;
}

template <class Call>
QAC_Result Client::attemptCall(const char* signature, CancelSwitch& cancel,
                               QAC_ProgressHandler handler, Call& call)
{
    try {
        auto config = replyConfiguration();
        Connection connection(m_host, m_port, m_limits, config, cancel);
        auto transport = std::make_shared<SessionTransport>(connection.socket(), kReadBufferSize,
                                                            kWriteBufferSize, config);
        std::unique_ptr<ProgressReports> progress;
        if (handler)
            progress = std::make_unique<ProgressReports>(
                handler, m_progressUser, cancel, connection.socket()->getSocketFD(), m_limits.ioMs);
        transport->watch(&cancel, progress.get());
        // Strict reads: every server of this stack sends versioned headers, and
        // a header without the version is garbage to refuse at once.
        auto protocol = std::make_shared<ReplyCheckingProtocol>(
            std::make_shared<TBinaryProtocol>(transport, kMaxTextBytes, kMaxContainerElements, true,
                                              true),
            *transport);
        protocol->payloadInto(&m_queryResult.data, &m_queryData);
        QueryManagerClient client(protocol);
        call(client);
        if (progress) progress->finish();
        return QAC_SUCCESS;
    } catch (const TException& e) {
        // A cancelled call logs one line of its own instead.
        if (!cancel.cancelled()) logLine(std::string(signature) + " ERROR: " + e.what());
        return QAC_SYSTEM_NOT_AVAILABLE;
    } catch (...) {
        return QAC_UNKNOWN_ERROR;
    }
}

QAC_Result Client::UserLogin(const std::string& url, const std::string& name,
                             const std::string& password, QAC_SessionID& sessionID)
{
    logLine(kUserLogin.name);
    URL parsed(url);
    std::string host = parsed.Host();
    std::string portText = parsed.Port();
    int port = portText.empty() ? 0 : std::stoi(portText);
    if (host.empty() || port == 0) return QAC_WRONG_URL;

    m_host = host;
    m_port = port;
    // Read at every login, so that a script may change them between sessions.
    m_limits = ConnectionLimits::fromEnvironment();

    UserLogin_Result reply;
    QAC_Result code = guardedCall(kUserLogin.signature, false, [&](QueryManagerClient& c) {
        c.UserLogin(reply, url, name, password);
    });
    if (code != QAC_SUCCESS) return code;

    logLine(kUserLogin.replyHeading);
    logLine("    result    : " + std::to_string(resultCode(reply)));
    logLine("    sessionID : " + std::to_string(reply.sessionID));
    sessionID = reply.sessionID;
    return static_cast<QAC_Result>(resultCode(reply));
}

QAC_Result Client::UserLogout(QAC_SessionID sessionID)
{
    logLine(kUserLogout.name);
    UserLogout_Result reply;
    QAC_Result code = guardedCall(kUserLogout.signature, false,
                                  [&](QueryManagerClient& c) { c.UserLogout(reply, sessionID); });
    if (code != QAC_SUCCESS) return code;
    logLine(kUserLogout.replyHeading);
    logLine("    result : " + std::to_string(resultCode(reply)));
    return static_cast<QAC_Result>(resultCode(reply));
}

// The calls whose reply stays in a member, read in place by the access
// library: Query (whose data is not logged) and the two status calls.
template <class Reply, class Payload, class Call>
QAC_Result Client::replyCall(const Operation& operation, Reply& reply, Payload& payload,
                             const Payload*& out, Call&& call)
{
    logLine(operation.name);
    // A reply without its payload means none: an earlier reply's bytes must
    // not show up as this call's answer or error text. clear() keeps the
    // storage.
    payload.clear();
    reply.__isset = {};
    QAC_Result code =
        guardedCall(operation.signature, true, [&](QueryManagerClient& c) { call(c, reply); });
    if (code != QAC_SUCCESS) return code;
    const std::string result = std::to_string(resultCode(reply));
    logLine(operation.replyHeading);
    if constexpr (std::is_same<Reply, Query_Result>::value) {
        logLine("    result : " + result);
    } else {
        logLine("        result : " + result);
        logLine("        status : " + payload);
    }
    out = &payload;
    return static_cast<QAC_Result>(resultCode(reply));
}

QAC_Result Client::Query(SessionID sessionID, const std::string& query, const MappedBytes*& data)
{
    m_vertexComponents = 0;
    return replyCall(kQuery, m_queryResult, m_queryData, data,
                     [&](QueryManagerClient& c, Query_Result& r) { c.Query(r, sessionID, query); });
}

QAC_Result Client::GetStatusDB(SessionID sessionID, const std::string*& status)
{
    return replyCall(
        kGetStatusDB, m_getStatusDBResult, m_getStatusDBResult.status, status,
        [&](QueryManagerClient& c, StatusDB_Result& r) { c.GetStatusDB(r, sessionID); });
}

QAC_Result Client::StopQuintorb(SessionID sessionID, const std::string*& status)
{
    return replyCall(
        kStopQuintorb, m_stopQuintorbResult, m_stopQuintorbResult.status, status,
        [&](QueryManagerClient& c, StopQuintorb_Result& r) { c.StopQuintorb(r, sessionID); });
}

}  // namespace Quintorb
