// Helpers for the demo Query Manager tests: log capture with the time stamps
// masked, and a demo server running on a loopback port on a thread.
#ifndef QUINTORB_TESTS_DEMOTESTSUPPORT_H
#define QUINTORB_TESTS_DEMOTESTSUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "AccessLib.h"
#include "Client.h"
#include "DemoServer.h"
#include "Loopback.h"

namespace QuintorbTest {

// Log text with every "[Quintorb] <time> " prefix turned into "[Quintorb] T ".
inline std::string maskTimes(const std::string& log)
{
    static const std::regex stamp(R"(\[Quintorb\] \d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2} )");
    return std::regex_replace(log, stamp, "[Quintorb] T ");
}

// The masked log lines for the given texts.
inline std::string logBlock(std::initializer_list<std::string> texts)
{
    std::string out;
    for (const std::string& t : texts) out += "[Quintorb] T " + t + "\n";
    return out;
}

// Accounts every demo server of these tests accepts; "stopper" ends serving.
inline const char* demoAccounts()
{
    return "# accounts of the demo tests\n"
           "\n"
           "alice:secret\n"
           "bob:pa:ss\n"
           "stopper:stop\n";
}

// qacStartTestServer on a thread of its own, on a port the system chooses
// (port 0; the server reports it once it listens), with the accounts above
// and the given connection bounds. Stopped and joined at the end of the test.
class DemoServerThread {
public:
    explicit DemoServerThread(const Quintorb::ConnectionBounds& bounds = {})
    {
        const std::string path = ::testing::TempDir() + "demo_accounts.txt";
        std::ofstream(path) << demoAccounts();
        setenv("QAC_DEMO_ACCOUNTS", path.c_str(), 1);
        auto listening = std::make_shared<std::promise<int>>();
        std::future<int> port = listening->get_future();
        Quintorb::DemoServingOptions options;
        options.bounds = bounds;
        options.onListening = [listening](int p) { listening->set_value(p); };
        Quintorb::setDemoServingOptions(options);
        m_thread = std::thread([this] {
            m_result = qacStartTestServer(0);
            m_done = true;
        });
        m_serving = port.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // Later starts in this process get the defaults again.
        Quintorb::setDemoServingOptions({});
        if (m_serving) {
            m_port = port.get();
            m_server = G_DemoServer;
        }
        EXPECT_TRUE(m_serving) << "the demo server did not start";
    }
    ~DemoServerThread() { stop(); }
    DemoServerThread(const DemoServerThread&) = delete;
    DemoServerThread& operator=(const DemoServerThread&) = delete;

    int port() const { return m_port; }
    // The server this thread started (what G_DemoServer pointed at then).
    apache::thrift::server::TSimpleServer* server() const { return m_server; }
    std::string url() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Ends serving through the service, as a client would; returns what
    // qacStartTestServer returned.
    QAC_Result stop()
    {
        if (m_thread.joinable()) {
            if (!m_done) {
                Quintorb::Client client;
                QAC_SessionID id = 0;
                const std::string* status = nullptr;
                if (client.UserLogin(url(), "stopper", "stop", id) == QAC_SUCCESS) {
                    client.StopQuintorb(id, status);
                }
            }
            m_thread.join();
        }
        return m_result;
    }
    // Waits for qacStartTestServer to return after a stop sent by the test.
    QAC_Result join()
    {
        if (m_thread.joinable()) m_thread.join();
        return m_result;
    }
    // True once qacStartTestServer has returned, waiting at most `limit`.
    bool doneWithin(std::chrono::milliseconds limit) const
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!m_done && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_done;
    }

private:
    int m_port = 0;
    apache::thrift::server::TSimpleServer* m_server = nullptr;
    bool m_serving = false;
    std::atomic<bool> m_done{false};
    QAC_Result m_result = QAC_SUCCESS;
    std::thread m_thread;
};

}  // namespace QuintorbTest

#endif
