// The demo Query Manager's connections: clients that stall are closed within
// the bounds while the others are served, the stop call's connection is
// served to its end, and large requests are read and answered.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "AccessLib.h"
#include "AccessLibCommon.h"
#include "DemoServer.h"
#include "DemoTestSupport.h"
#include "ResultCode.h"

using namespace std::chrono;
using QuintorbTest::DemoServerThread;
using QuintorbTest::RawConnection;

namespace {

// The bytes a client sends for one call.
std::string callBytes(const std::function<void(Quintorb::QueryManagerClient&)>& send)
{
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    Quintorb::QueryManagerClient client(
        std::make_shared<apache::thrift::protocol::TBinaryProtocol>(buffer));
    send(client);
    return buffer->getBufferAsString();
}

int openDescriptors()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

// Bytes in use on the heap (0 under the sanitizers, whose allocator keeps
// its own books).
size_t heapInUse()
{
    return mallinfo2().uordblks;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(DemoConnections, StalledClientsAreClosedWhileOthersAreServed)
{
    const Quintorb::ConnectionBounds bounds{milliseconds(250), milliseconds(1000)};
    const std::string login =
        callBytes([](auto& client) { client.send_UserLogin("h:1", "alice", "secret"); });
    const struct {
        const char* what;
        std::string sent;  // at once, after connecting
        bool trickle;      // then the login call, one byte every 40 ms
        const char* reason;
    } cases[] = {
        {"idle", "", false, "nothing received for 0.25 s"},
        {"half-sent request", login.substr(0, login.size() / 2), false,
         "nothing received for 0.25 s"},
        {"trickling request", "", true, "no complete request within 1 s"},
    };
    const int rounds = 2;

    testing::internal::CaptureStderr();
    int descriptorsBefore = 0;
    size_t heapBefore = 0;
    {
        DemoServerThread demo(bounds);
        for (int round = 0; round < rounds; ++round) {
            if (round == 1) {  // after the first round has set up what stays
                descriptorsBefore = openDescriptors();
                heapBefore = heapInUse();
            }
            for (const auto& c : cases) {
                RawConnection stalled(demo.port());
                ASSERT_TRUE(stalled.connected()) << c.what;
                if (!c.sent.empty()) {
                    ASSERT_TRUE(stalled.send(c.sent)) << c.what;
                }
                std::atomic<bool> stop{false};
                std::thread trickler;
                if (c.trickle) {
                    trickler = std::thread([&] {
                        for (size_t i = 0; i < login.size() && !stop; ++i) {
                            if (!stalled.send(login.substr(i, 1))) break;
                            std::this_thread::sleep_for(milliseconds(40));
                        }
                    });
                }
                // Another client is answered within the bound, not after the
                // stalled one gives up (never, or seconds later).
                const auto start = steady_clock::now();
                QAC_SessionID sid = 0;
                EXPECT_EQ(qacUserLogin(demo.url().c_str(), "bob", "pa:ss", &sid), QAC_SUCCESS)
                    << c.what;
                const char* status = nullptr;
                EXPECT_EQ(qacGetStatusDB(sid, &status), QAC_SUCCESS) << c.what;
                EXPECT_LT(steady_clock::now() - start, bounds.perRequest + seconds(2)) << c.what;
                EXPECT_EQ(qacUserLogout(sid), QAC_SUCCESS) << c.what;
                EXPECT_TRUE(stalled.closedByPeer(5)) << c.what;
                stop = true;
                if (trickler.joinable()) trickler.join();
            }
        }
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
        EXPECT_LT(heapInUse(), heapBefore + 256 * 1024);
    }
    const std::string log = QuintorbTest::maskTimes(testing::internal::GetCapturedStderr());
    // One line for each closed connection, and nothing else from the closing.
    EXPECT_EQ(occurrences(log, "] T Connection from 127.0.0.1:"), rounds * std::size(cases));
    for (const auto& c : cases) {
        size_t sameReason = 0;
        for (const auto& other : cases) sameReason += std::string(other.reason) == c.reason;
        EXPECT_EQ(occurrences(log, std::string(" closed: ") + c.reason + "\n"), rounds * sameReason)
            << c.what;
    }
    EXPECT_EQ(log.find("Thrift:"), std::string::npos) << log;
}

TEST(DemoConnections, StopConnectionIsServedToItsEndWhileOthersWait)
{
    DemoServerThread demo;  // the default bounds: a waiting client could hold it 5 s
    using namespace apache::thrift;
    auto socket = std::make_shared<transport::TSocket>("127.0.0.1", demo.port());
    socket->setRecvTimeout(10000);
    auto transport = std::make_shared<transport::TBufferedTransport>(socket);
    Quintorb::QueryManagerClient client(std::make_shared<protocol::TBinaryProtocol>(transport));
    transport->open();

    Quintorb::UserLogin_Result login;
    client.UserLogin(login, demo.url(), "alice", "secret");
    ASSERT_EQ(Quintorb::resultCode(login), QAC_SUCCESS);
    Quintorb::StopQuintorb_Result stop;
    client.StopQuintorb(stop, login.sessionID);
    EXPECT_EQ(Quintorb::resultCode(stop), QAC_SUCCESS);
    EXPECT_EQ(stop.status, "Test_Server Stopped");

    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<RawConnection>(demo.port()));

    // The same connection goes on being served after the stop.
    Quintorb::StatusDB_Result status;
    client.GetStatusDB(status, login.sessionID);
    EXPECT_EQ(Quintorb::resultCode(status), QAC_SUCCESS);
    EXPECT_EQ(status.status, "Test_Server OK");
    EXPECT_FALSE(demo.doneWithin(milliseconds(200)));

    // Its end ends serving; the clients still waiting to connect are not
    // served first.
    transport->close();
    EXPECT_TRUE(demo.doneWithin(seconds(3)));
    EXPECT_EQ(demo.join(), QAC_SUCCESS);
}

TEST(DemoConnections, MillionsOfVertexIDsAreAnswered)
{
    DemoServerThread demo;
    QAC_SessionID sid = 0;
    ASSERT_EQ(qacUserLogin(demo.url().c_str(), "alice", "secret", &sid), QAC_SUCCESS);
    // Eight digits and a comma each: a document of about 19 MB.
    std::vector<int64_t> wanted(2100000);
    std::iota(wanted.begin(), wanted.end(), int64_t(10000000));
    wanted.push_back(0);

    testing::internal::CaptureStderr();
    const char* status = nullptr;
    const int64_t* ids = nullptr;
    const double* values = nullptr;
    size_t numVertices = 0;
    EXPECT_EQ(qacGetResultFromVerticesID(sid, "m", "Velocity", "DEM", wanted.data(), 0.0, &status,
                                         &ids, &values, &numVertices),
              QAC_SUCCESS);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(numVertices, 2u);
    EXPECT_EQ(ids[0], 6);
    EXPECT_EQ(ids[1], 7);
    // The document is logged whole, then the answer.
    EXPECT_GT(log.size(), wanted.size() * 9);
    EXPECT_NE(log.find(",12099999]"), std::string::npos);
    EXPECT_NE(log.find("  result : 0\n"), std::string::npos);
    EXPECT_EQ(qacUserLogout(sid), QAC_SUCCESS);
}

}  // namespace
