// Fixtures for the access-library tests: a scripted Query Manager with a
// logged-in session, and a capture of the trace file.
#ifndef QUINTORB_TESTS_ACCESSTESTSUPPORT_H
#define QUINTORB_TESTS_ACCESSTESTSUPPORT_H

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AccessLib.h"
#include "AccessLibCommon.h"
#include "ScriptedQueryManager.h"

namespace QuintorbTest {

inline int openDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// The process's descriptors once the peer's side of a connection, closed on
// the peer's thread, has caught up with the client's: waits a moment for
// `expected`, then gives the count as it is.
inline int descriptorsSettlingAt(int expected)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int n = openDescriptors();
    while (n != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = openDescriptors();
    }
    return n;
}

// A session on a scripted Query Manager; logged out (if still there) at the end.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qacUserLogin(s.url().c_str(), "user", "pw", &sid), QAC_SUCCESS);
        s.qm->clearCalls();
    }
    void TearDown() override { g_clients.erase(sid); }

    // The document of the only query sent since the last clearCalls().
    std::string sentDocument() const
    {
        auto calls = s.qm->calls();
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? "" : calls.back().query;
    }

    ScriptedServer s;
    QAC_SessionID sid = 0;
};

// Points the trace stream at a fresh file for the test's lifetime.
class TraceCapture {
public:
    TraceCapture() : m_path(::testing::TempDir() + "trace_capture.txt")
    {
        g_apiTraceFile.close();
        g_apiTraceFile.clear();
        g_apiTraceFile.open(m_path, std::ios::out | std::ios::trunc);
    }
    ~TraceCapture()
    {
        g_apiTraceFile.close();
        g_apiTraceFile.clear();
    }
    std::vector<std::string> lines() const
    {
        std::ifstream in(m_path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// A document built from its table: one (key, blanks before the colon, JSON
// value) row per member, in order.
struct Member {
    const char* key;
    int blanks;
    std::string value;
};

inline std::string document(const std::vector<Member>& members)
{
    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
        out += "  \"" + std::string(members[i].key) + "\"" + std::string(members[i].blanks, ' ') +
               ": " + members[i].value + (i + 1 < members.size() ? ",\n" : "\n");
    }
    return out + "}\n";
}

template <class T>
std::string bytesOf(const std::vector<T>& values)
{
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

}  // namespace QuintorbTest

#endif
