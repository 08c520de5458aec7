// A Query Manager that misbehaves on purpose: every fault ends the call with
// a code, and the next call on the same session succeeds once the peer
// behaves again.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "AccessTestSupport.h"
#include "Connection.h"
#include "RawPeer.h"

using namespace QuintorbTest;
using Behaviour = RawPeer::Behaviour;

namespace {

const std::string kGood = "NumberOfModels: 0\n";

struct Fault {
    const char* name;
    Behaviour behaviour;
};

std::vector<Fault> faults()
{
    const std::string reply = RawPeer::queryReplyBytes(0, std::string(4096, 'x'));
    return {
        {"closes at once", [](int) {}},
        {"closes after the call", [](int fd) { RawPeer::readCall(fd); }},
        {"closes in the middle of the reply",
         [reply](int fd) {
             RawPeer::readCall(fd);
             RawPeer::sendAll(fd, reply.substr(0, reply.size() / 2));
         }},
        {"truncated header",
         [reply](int fd) {
             RawPeer::readCall(fd);
             RawPeer::sendAll(fd, reply.substr(0, 6));
         }},
        {"garbage, connection left open",
         [](int fd) {
             RawPeer::readCall(fd);
             RawPeer::sendAll(fd, std::string("\x00\x00\x7f\xff garbage that goes on", 24));
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
         }},
        {"unknown message type, connection left open",
         [reply](int fd) {
             RawPeer::readCall(fd);
             std::string odd = reply;
             odd[3] = 9;  // message type byte of the versioned header
             RawPeer::sendAll(fd, odd);
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
         }},
        {"reply to another method, connection left open",
         [](int fd) {
             RawPeer::readCall(fd);
             std::string other = RawPeer::queryReplyBytes(0, "x");
             other.replace(8, 5, "Other");  // same length as "Query"
             RawPeer::sendAll(fd, other);
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
         }},
        {"a 2 GB length prefix",
         [reply](int fd) {
             RawPeer::readCall(fd);
             std::string forged = reply.substr(0, reply.size() - 4096 - 2);
             forged.replace(forged.size() - 4, 4, "\x7f\xff\xff\xf0");
             RawPeer::sendAll(fd, forged + "short");
         }},
    };
}

TEST(Faults, EveryFaultEndsTheCallAndTheSessionSurvives)
{
    auto qm = std::make_shared<ScriptedQueryManager>();
    qm->setQuery(reply(0, kGood));
    RawPeer peer(qm);
    QAC_SessionID sid = 0;
    ASSERT_EQ(qacUserLogin(peer.url().c_str(), "u", "p", &sid), QAC_SUCCESS);
    for (const Fault& f : faults()) {
        peer.script({f.behaviour});
        const char* st = nullptr;
        const char* list = nullptr;
        EXPECT_EQ(qacGetListOfModels(sid, "", "", &st, &list), QAC_SYSTEM_NOT_AVAILABLE) << f.name;
        EXPECT_STREQ(st, "Error undefined") << f.name;
        EXPECT_EQ(qacGetListOfModels(sid, "", "", &st, &list), QAC_SUCCESS) << f.name;
        EXPECT_STREQ(list, kGood.c_str()) << f.name;
    }
    g_clients.clear();
}

// ---- Bounded waits and what a failed call leaves behind ------------------------

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sets the connection limits (read at each login) for one test.
class Limits {
public:
    Limits(const char* connectSeconds, const char* ioSeconds)
    {
        setenv("QAC_CONNECT_TIMEOUT", connectSeconds, 1);
        setenv("QAC_IO_TIMEOUT", ioSeconds, 1);
    }
    ~Limits()
    {
        unsetenv("QAC_CONNECT_TIMEOUT");
        unsetenv("QAC_IO_TIMEOUT");
    }
};

// True when the client closed the connection within `limit` (it sends
// nothing after its call, so the descriptor turns readable only then).
bool clientGone(int fd, milliseconds limit)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) != 0;
}

// Sends `reply` in `pieces` parts `gap` apart; stops early once the client
// has given up.
Behaviour trickle(std::string reply, size_t pieces, milliseconds gap)
{
    return [reply, pieces, gap](int fd) {
        RawPeer::readCall(fd);
        const size_t step = (reply.size() + pieces - 1) / pieces;
        for (size_t at = 0; at < reply.size(); at += step) {
            if (at > 0 && clientGone(fd, gap)) return;
            RawPeer::sendAll(fd, reply.substr(at, step));
        }
        clientGone(fd, std::chrono::seconds(5));
    };
}

// Reads a little of the call, then drops the connection with a reset.
void resetDuringTheCall(int fd)
{
    char some[1024];
    (void)::recv(fd, some, sizeof some, 0);
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

struct PeerFault {
    const char* name;
    Behaviour behaviour;
    size_t requestBytes;  // the size of the name pattern sent
};

// The limit is 1 s; every fault that waits would wait far longer.
std::vector<PeerFault> peerFaults()
{
    const std::string reply = RawPeer::queryReplyBytes(0, kGood);
    return {
        {"silent after accept", [](int fd) { clientGone(fd, std::chrono::seconds(10)); }, 0},
        {"silent after the login reply (the call read, never answered)",
         [](int fd) {
             RawPeer::readCall(fd);
             clientGone(fd, std::chrono::seconds(10));
         },
         0},
        {"trickling a reply slower than the limit", trickle(reply, 4, std::chrono::seconds(3)), 0},
        {"closing during an 8 KiB send", resetDuringTheCall, 8 << 10},
        {"closing during a 1 MiB send", resetDuringTheCall, 1 << 20},
        {"closing during a 20 MiB send", resetDuringTheCall, 20 << 20},
    };
}

TEST(Faults, MisbehavingPeerEndsTheCallAndLeavesNothingBehind)
{
    Limits limits("2", "1");
    auto qm = std::make_shared<ScriptedQueryManager>();
    qm->setQuery(reply(0, kGood));
    RawPeer peer(qm);
    for (const PeerFault& f : peerFaults()) {
        const int before = openDescriptors();
        QAC_SessionID sid = 0;
        ASSERT_EQ(qacUserLogin(peer.url().c_str(), "u", "p", &sid), QAC_SUCCESS) << f.name;
        peer.script({f.behaviour});
        const std::string pattern(f.requestBytes, 'p');
        const char* st = nullptr;
        const char* list = nullptr;
        const auto start = Clock::now();
        EXPECT_EQ(qacGetListOfModels(sid, "", pattern.c_str(), &st, &list),
                  QAC_SYSTEM_NOT_AVAILABLE)
            << f.name;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << f.name;
        EXPECT_EQ(descriptorsSettlingAt(before), before) << f.name << ": after the failed call";
        EXPECT_EQ(qacGetListOfModels(sid, "", "", &st, &list), QAC_SUCCESS) << f.name;
        EXPECT_STREQ(list, kGood.c_str()) << f.name;
        EXPECT_EQ(qacUserLogout(sid), QAC_SUCCESS) << f.name;
        EXPECT_EQ(descriptorsSettlingAt(before), before) << f.name << ": after the logout";
    }
}

TEST(Faults, ManyFailedSendsLeaveNoDescriptorOpen)
{
    auto qm = std::make_shared<ScriptedQueryManager>();
    qm->setQuery(reply(0, kGood));
    RawPeer peer(qm);
    // Counted before the login: the peer closes its side of each connection
    // on its own thread, a moment after the client.
    const int before = openDescriptors();
    QAC_SessionID sid = 0;
    ASSERT_EQ(qacUserLogin(peer.url().c_str(), "u", "p", &sid), QAC_SUCCESS);
    const std::string pattern(64 << 10, 'p');
    const char* st = nullptr;
    const char* list = nullptr;
    for (int i = 0; i < 50; ++i) {
        peer.script({resetDuringTheCall});
        EXPECT_EQ(qacGetListOfModels(sid, "", pattern.c_str(), &st, &list),
                  QAC_SYSTEM_NOT_AVAILABLE);
    }
    EXPECT_EQ(descriptorsSettlingAt(before), before);
    EXPECT_EQ(qacGetListOfModels(sid, "", "", &st, &list), QAC_SUCCESS);
    EXPECT_EQ(qacUserLogout(sid), QAC_SUCCESS);
}

// The limit is on waiting without progress, not on the whole reply.
TEST(Faults, TricklingReplyWithinTheLimitSucceeds)
{
    Limits limits("2", "1");
    auto qm = std::make_shared<ScriptedQueryManager>();
    RawPeer peer(qm);
    QAC_SessionID sid = 0;
    ASSERT_EQ(qacUserLogin(peer.url().c_str(), "u", "p", &sid), QAC_SUCCESS);
    peer.script({trickle(RawPeer::queryReplyBytes(0, kGood), 10, milliseconds(150))});
    const char* st = nullptr;
    const char* list = nullptr;
    const auto start = Clock::now();
    EXPECT_EQ(qacGetListOfModels(sid, "", "", &st, &list), QAC_SUCCESS);
    EXPECT_GT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_STREQ(list, kGood.c_str());
    EXPECT_EQ(qacUserLogout(sid), QAC_SUCCESS);
}

// A listener whose backlog is full drops new connection requests; the
// connect limit ends the login long before the system's own (minutes).
TEST(Faults, ConnectLimitCoversAFullListenBacklog)
{
    Limits limits("0.5", "30");
    Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    address.sin_port = htons(static_cast<uint16_t>(localPort(listener.get())));
    std::vector<Socket> queued;
    for (int i = 0; i < 3; ++i) {
        queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        (void)::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    const int before = openDescriptors();
    QAC_SessionID sid = 0;
    const auto start = Clock::now();
    EXPECT_EQ(qacUserLogin(loopbackUrl(localPort(listener.get())).c_str(), "u", "p", &sid),
              QAC_SYSTEM_NOT_AVAILABLE);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(openDescriptors(), before);
}

// The library's log lines while it lives.
class LogCapture {
public:
    LogCapture() { qacSetLogHandler(&LogCapture::add, this); }
    ~LogCapture() { qacSetLogHandler(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    const std::string& text() const { return m_text; }

private:
    static void add(const char* line, void* self)
    {
        static_cast<LogCapture*>(self)->m_text.append(line).append(1, '\n');
    }
    std::string m_text;
};

// Logins that cannot connect: each ends with 258 at once, names what failed
// in its log line, and leaves no descriptor behind.
TEST(Faults, LoginThatCannotConnect)
{
    Limits limits("5", "5");
    int closedPort = 0;
    {
        Socket probe(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        closedPort = localPort(probe.get());
    }  // nothing listens there any more
    struct Row {
        std::string url;
        const char* logged;
    } rows[] = {
        {loopbackUrl(closedPort), "connect() failed: Connection refused"},
        {"localhost:" + std::to_string(closedPort), "connect() failed"},
        {"no-such-host.invalid:" + std::to_string(closedPort), "Could not resolve host"},
    };
    for (const Row& r : rows) {
        LogCapture log;
        const int before = openDescriptors();
        QAC_SessionID sid = 0;
        const auto start = Clock::now();
        EXPECT_EQ(qacUserLogin(r.url.c_str(), "u", "p", &sid), QAC_SYSTEM_NOT_AVAILABLE) << r.url;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << r.url;
        EXPECT_EQ(openDescriptors(), before) << r.url;
        EXPECT_NE(log.text().find(r.logged), std::string::npos) << r.url << "\n" << log.text();
    }
}

TEST(Limits, SecondsFromTheEnvironment)
{
    struct Row {
        const char* text;
        int ms;  // -1: ignored, the default applies
    } rows[] = {
        {"0", 0},         {"10", 10000}, {"0.25", 250}, {"1.5", 1500}, {".5", 500},  {"0.0001", 1},
        {"1e9", INT_MAX}, {"", -1},      {"-1", -1},    {"-0", -1},    {"abc", -1},  {"5s", -1},
        {" 5", -1},       {"inf", -1},   {"nan", -1},   {"+3", -1},    {"0x10", -1},
    };
    for (const Row& r : rows) EXPECT_EQ(Quintorb::limitMilliseconds(r.text), r.ms) << r.text;

    Limits limits("junk", "2.5");
    const Quintorb::ConnectionLimits read = Quintorb::ConnectionLimits::fromEnvironment();
    EXPECT_EQ(read.connectMs, 10000);
    EXPECT_EQ(read.ioMs, 2500);
}

}  // namespace
