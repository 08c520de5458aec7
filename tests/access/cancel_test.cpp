// Stopping and watching calls: qacCancel from another thread at every stage
// of a large reply, and the reports of the progress handler.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "AccessTestSupport.h"
#include "RawPeer.h"

using namespace QuintorbTest;

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// Overwrites bytes in place in the machine's own byte order and never grows the string, so offset
// plus the size of T must lie within it. T decides how many bytes are written, which is why some
// callers name it.
template <class T>
void put(std::string& out, size_t offset, T value)
{
    std::memcpy(&out[offset], &value, sizeof value);
}

// A text header, then 32 filler bytes per vertex and 28 per face. For 400000 of each that is 47
// header bytes plus 24,000,000, so 24,000,047 in all.
std::string boundaryBytes(uint64_t nv, uint64_t nf)
{
    const std::string header =
        "NumberOfVertices: " + std::to_string(nv) + "\nNumberOfFaces: " + std::to_string(nf) + "\n";
    return header + std::string(32 * nv + 28 * nf, '\1');
}

// A 96-byte header followed by 40 bytes per sphere; 600000 spheres give 24,000,096 bytes.
std::string drawDataBytes(uint64_t spheres)
{
    std::string out(96 + 40 * spheres, '\2');
    std::memcpy(&out[0], "Quintorb", 8);
    put<uint32_t>(out, 8, 100);
    // Clears the ten 64-bit header words at offsets 16 to 88. This must run before the next line,
    // which puts the byte size of the sphere block into the word at offset 32.
    for (size_t at = 16; at < 96; at += 8) put<uint64_t>(out, at, 0);
    put<uint64_t>(out, 32, 40 * spheres);
    return out;
}

// Two 64-bit counts, then 8 bytes per vertex for its ID and 8 for each component. A million
// vertices with three components make 16 + 8 * 1000000 * 4 = 32,000,016 bytes.
std::string vertexValueBytes(uint64_t vertices, uint64_t components)
{
    std::string out(16 + 8 * vertices * (1 + components), '\3');
    put(out, 0, vertices);
    put(out, 8, components);
    return out;
}

// Answers each query with the payload of its name.
class LargeReplies : virtual public Quintorb::QueryManagerIf {
public:
    std::map<std::string, std::string> payloads;

    void UserLogin(Quintorb::UserLogin_Result& r, const std::string&, const std::string&,
                   const std::string&) override
    {
        r.__set_sessionID(42);
    }
    void UserLogout(Quintorb::UserLogout_Result&, const Quintorb::SessionID) override {}
    void Query(Quintorb::Query_Result& r, const Quintorb::SessionID,
               const std::string& query) override
    {
        // The key only has to occur somewhere in the query text. A query that matches no key
        // leaves the data unset.
        for (const auto& [name, payload] : payloads)
            if (query.find(name) != std::string::npos) r.__set_data(payload);
    }
    void GetStatusDB(Quintorb::StatusDB_Result& r, const Quintorb::SessionID) override
    {
        r.__set_status("OK");
    }
    void StopQuintorb(Quintorb::StopQuintorb_Result&, const Quintorb::SessionID) override {}
};

// A one-shot event between threads; every wait is bounded.
class Signal {
public:
    void raise()
    {
        // The flag changes under the lock, so a waiter cannot test it and then miss the
        // notification.
        std::lock_guard<std::mutex> guard(m_lock);
        m_raised = true;
        m_changed.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The predicate lets a wait that starts after raise() return at once and ignores spurious
        // wake-ups. The result is false if 30 seconds pass, so a stuck test fails instead of
        // hanging.
        return m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_raised; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_raised = false;
};

// One large call: its code, and on success the bytes it handed out.
struct LargeCall {
    const char* name;
    std::function<QAC_Result(QAC_SessionID, size_t&)> run;
    // Size of the payload alone, without the bytes that wrap it in the reply message.
    size_t replyBytes;
};

std::vector<LargeCall> largeCalls()
{
    return {
        {"boundary mesh",
         [](QAC_SessionID sid, size_t& got) {
             const char *mesh = nullptr, *error = nullptr;
             return qacGetBoundaryOfAMesh(sid, "m", "Body", "", 0, &mesh, &got, &error);
         },
         boundaryBytes(400000, 400000).size()},
        {"draw data",
         [](QAC_SessionID sid, size_t& got) {
             const char* status = nullptr;
             const QAC_MeshDrawData* data = nullptr;
             QAC_Result code = qacGetMeshDrawData(sid, "m", "", 0, "Body", &status, &data);
             size_t spheres = 0;
             qacGetMeshDrawDataSphereCount(data, &spheres);
             // The size is worked back from the sphere count with the formula of drawDataBytes(),
             // so it matches only if the whole block was understood. No data counts as 0 bytes,
             // not as a bare header.
             got = data ? 96 + 40 * spheres : 0;
             qacReleaseMeshDrawData(data);
             return code;
         },
         drawDataBytes(600000).size()},
        {"vertex values",
         [](QAC_SessionID sid, size_t& got) {
             const int64_t ask[] = {1, 0};
             const char* status = nullptr;
             const int64_t* ids = nullptr;
             const double* values = nullptr;
             size_t n = 0, components = 0;
             QAC_Result code =
                 qacGetResultFromVerticesID(sid, "m", "r", "", ask, 0, &status, &ids, &values, &n);
             qacGetResultComponentCount(sid, &components);
             // Rebuilt from the decoded counts as in vertexValueBytes(): 1000000 vertices and 3
             // components give 32,000,016.
             got = 16 + 8 * n * (1 + components);
             return code;
         },
         vertexValueBytes(1000000, 3).size()},
    };
}

class Cancel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These sizes must stay equal to the ones in largeCalls(), which computes the expected
        // reply bytes separately.
        handler->payloads = {{"GetBoundaryOfAMesh", boundaryBytes(400000, 400000)},
                             {"GetMeshDrawData", drawDataBytes(600000)},
                             {"GetResultFromVerticesID", vertexValueBytes(1000000, 3)}};
        ASSERT_EQ(qacUserLogin(peer.url().c_str(), "user", "pw", &sid), QAC_SUCCESS);
    }
    void TearDown() override { qacUserLogout(sid); }

    // Declared before the peer, whose initializer uses it.
    std::shared_ptr<LargeReplies> handler = std::make_shared<LargeReplies>();
    RawPeer peer{handler};
    QAC_SessionID sid = 0;
};

// Where the cancel from the other thread meets the call.
enum class Stage {
    BeforeTheCall,
    WaitingForTheFirstByte,
    HalfWayThroughTheReply,
    AfterTheLastByte
};

// The stage is reached when the peer has read the call or sent half its
// reply (it then waits for the client to close), or when the progress
// handler reports the whole reply (it then waits for the cancel).
struct Meeting {
    Signal reached;
    Signal cancelled;
};

int meetAtTheEnd(uint64_t received, uint64_t expected, void* user)
{
    auto* m = static_cast<Meeting*>(user);
    // A report may come with an expected size of 0, as for a status call, and must not be taken
    // for a finished reply. Waiting here holds the call open, with the reply in but not yet handed
    // out, until the cancel has been made.
    if (expected > 0 && received == expected) {
        m->reached.raise();
        EXPECT_TRUE(m->cancelled.wait());
    }
    return 0;
}

TEST_F(Cancel, FromAnotherThreadAtEveryStageOfALargeCall)
{
    struct Case {
        Stage stage;
        const char* name;
        QAC_Result expected;  // a reply complete before the cancel is handed out
    };
    const Case cases[] = {
        {Stage::BeforeTheCall, "before the call", QAC_CALL_CANCELLED},
        {Stage::WaitingForTheFirstByte, "waiting for the first byte", QAC_CALL_CANCELLED},
        {Stage::HalfWayThroughTheReply, "half-way through the reply", QAC_CALL_CANCELLED},
        {Stage::AfterTheLastByte, "after the last byte", QAC_SUCCESS},
    };
    // Counted once the peer has closed its side of the login's connection.
    const char* status = nullptr;
    ASSERT_EQ(qacGetStatusDB(sid, &status), QAC_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The baseline for the leak check at the end of each round.
    const int descriptors = openDescriptors();
    for (const LargeCall& call : largeCalls()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(call.name) + ", cancelled " + c.name);
            Meeting meeting;
            // Only these two stages need a peer that stalls. In the other two the ordinary handler
            // answers in full.
            if (c.stage == Stage::WaitingForTheFirstByte ||
                c.stage == Stage::HalfWayThroughTheReply) {
                const size_t sent =
                    c.stage == Stage::HalfWayThroughTheReply ? call.replyBytes / 2 : 0;
                // The count is captured by value because it goes out of scope with this block,
                // before the peer runs the script. The meeting and the handler outlive the call
                // and are captured by reference.
                peer.script({[&, sent](int fd) {
                    const std::string query = RawPeer::readCall(fd);
                    std::string payload;
                    for (const auto& [name, bytes] : handler->payloads)
                        if (query.find(name) != std::string::npos) payload = bytes;
                    // The reply is built whole and then cut, so what the client receives is the
                    // true beginning of a full reply. For the boundary mesh the cut falls after
                    // 12,000,023 bytes.
                    RawPeer::sendAll(fd, RawPeer::queryReplyBytes(0, payload).substr(0, sent));
                    meeting.reached.raise();
                    // The connection is kept open so that the call ends through the cancel, not
                    // because the peer hung up.
                    waitForPeerClose(fd, std::chrono::seconds(30));
                }});
            }
            if (c.stage == Stage::AfterTheLastByte) {
                ASSERT_EQ(qacSetProgressHandler(sid, meetAtTheEnd, &meeting), QAC_SUCCESS);
            }
            std::thread other([&] {
                if (c.stage != Stage::BeforeTheCall) {
                    EXPECT_TRUE(meeting.reached.wait());
                }
                // The cancel itself reports success at each stage, even when it comes too late to
                // stop the call.
                EXPECT_EQ(qacCancel(sid), QAC_SUCCESS);
                // Raised only after qacCancel() has returned, so meetAtTheEnd() cannot let the
                // call go on before the cancel is in place.
                meeting.cancelled.raise();
            });
            // Joining first guarantees that the cancel is already pending when the call starts. In
            // the other stages the thread runs alongside the call and is joined after it.
            if (c.stage == Stage::BeforeTheCall) other.join();
            size_t got = 0;
            EXPECT_EQ(call.run(sid, got), c.expected);
            if (c.expected == QAC_SUCCESS) {
                EXPECT_EQ(got, call.replyBytes);
            }
            if (other.joinable()) other.join();

            // The handler points at this round's meeting, which is destroyed at the end of the
            // loop body, so it has to be removed before then.
            ASSERT_EQ(qacSetProgressHandler(sid, nullptr, nullptr), QAC_SUCCESS);
            got = 0;
            // The session must remain usable after a cancel, and one that arrived after the last
            // byte must not carry over and stop this call.
            EXPECT_EQ(call.run(sid, got), QAC_SUCCESS) << "the next call";
            EXPECT_EQ(got, call.replyBytes);
            EXPECT_EQ(descriptorsSettlingAt(descriptors), descriptors);
        }
    }
}

TEST_F(Cancel, ReachesOnlyOneCall)
{
    const char* status = nullptr;
    // Two cancels with no call running do not add up: the next call fails and the one after it
    // succeeds.
    EXPECT_EQ(qacCancel(sid), QAC_SUCCESS);
    EXPECT_EQ(qacCancel(sid), QAC_SUCCESS);
    EXPECT_EQ(qacGetStatusDB(sid, &status), QAC_CALL_CANCELLED);
    EXPECT_STREQ(status, "Error undefined");
    EXPECT_EQ(qacGetStatusDB(sid, &status), QAC_SUCCESS);
    EXPECT_STREQ(status, "OK");

    const char* message = nullptr;
    qacErrorMessage(QAC_CALL_CANCELLED, &message);
    EXPECT_STREQ(message, "Call cancelled.");
    EXPECT_EQ(qacCancel(sid + 1), QAC_INVALID_SESSION_ID);
    EXPECT_EQ(qacSetProgressHandler(sid + 1, nullptr, nullptr), QAC_INVALID_SESSION_ID);
}

// Every report of a call, in order.
struct Reports {
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    int answer = 0;  // what the handler returns
    // Static, so that it can be passed as a plain function pointer; the object to fill arrives
    // through the user pointer.
    static int record(uint64_t received, uint64_t expected, void* user)
    {
        auto* r = static_cast<Reports*>(user);
        r->seen.emplace_back(received, expected);
        return r->answer;
    }
};

TEST_F(Cancel, ProgressRisesAtLeastEvery64MiBAndEndsAtTheReplySize)
{
    const std::string mesh = boundaryBytes(3 * kMiB, 2 * kMiB);  // 152 MiB
    handler->payloads["GetBoundaryOfAMesh"] = mesh;
    Reports reports;
    ASSERT_EQ(qacSetProgressHandler(sid, Reports::record, &reports), QAC_SUCCESS);
    const char *bytes = nullptr, *error = nullptr;
    size_t size = 0;
    ASSERT_EQ(qacGetBoundaryOfAMesh(sid, "m", "Body", "", 0, &bytes, &size, &error), QAC_SUCCESS);
    ASSERT_EQ(size, mesh.size());

    // With reports no more than about 64 MiB apart, 152 MiB needs at least three: near 64, near
    // 128, and at the end.
    ASSERT_GE(reports.seen.size(), 3u);
    // Progress is measured in payload bytes, so the last report equals the size handed to the
    // caller.
    EXPECT_EQ(reports.seen.back(), std::make_pair(uint64_t(size), uint64_t(size)));
    uint64_t before = 0;
    for (size_t i = 0; i < reports.seen.size(); ++i) {
        const auto [received, expected] = reports.seen[i];
        EXPECT_GE(received, before) << "report " << i;
        // One piece of at most 64 KiB may pass the 64 MiB mark.
        EXPECT_LE(received - before, 64 * kMiB + 64 * 1024) << "report " << i;
        // The total may still be unknown before the first byte, so it is checked only once
        // something has arrived.
        if (received > 0) {
            EXPECT_EQ(expected, size) << "report " << i;
        }
        if (i + 1 < reports.seen.size()) {
            EXPECT_LT(received, size) << "only the last is whole";
        }
        before = received;
    }
}

// A peer that sends half its reply, then nothing until the client has been
// heard from three times meanwhile: the reports go on while no byte comes.
TEST_F(Cancel, ProgressGoesOnWhileThePeerIsSilent)
{
    const std::string reply = RawPeer::queryReplyBytes(0, std::string(4 * kMiB, 'x'));
    // Atomic because the progress handler increments it while the peer's thread polls it.
    std::atomic<int> silentReports{0};
    struct Watch {
        std::atomic<int>* silent;
        uint64_t last = 0;
    } watch{&silentReports};
    peer.script({[&](int fd) {
        RawPeer::readCall(fd);
        RawPeer::sendAll(fd, reply.substr(0, reply.size() / 2));
        // Gives up after about 30 seconds (3000 waits of 10 ms) and sends the rest anyway, so
        // missing reports show up as a failed expectation below rather than a hang.
        for (int i = 0; i < 3000 && silentReports < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        RawPeer::sendAll(fd, reply.substr(reply.size() / 2));
        waitForPeerClose(fd, std::chrono::seconds(10));
    }});
    auto handlerFn = [](uint64_t received, uint64_t expected, void* user) {
        auto* w = static_cast<Watch*>(user);
        // A silent report is one that repeats the previous byte count while the total is already
        // known.
        if (expected > 0 && received == w->last) ++*w->silent;
        w->last = received;
        return 0;
    };
    ASSERT_EQ(qacSetProgressHandler(sid, handlerFn, &watch), QAC_SUCCESS);
    const char *status = nullptr, *list = nullptr;
    // The pause must not count as a failure: once the second half arrives, the call completes
    // normally.
    EXPECT_EQ(qacGetListOfModels(sid, "", "", &status, &list), QAC_SUCCESS);
    EXPECT_GE(silentReports.load(), 3);
}

TEST_F(Cancel, AHandlerThatAnswersNonZeroCancelsButNotAtTheEnd)
{
    Reports reports;
    reports.answer = 1;
    ASSERT_EQ(qacSetProgressHandler(sid, Reports::record, &reports), QAC_SUCCESS);
    // Silent until the client gives up: the first report cancels.
    peer.script({[](int fd) {
        RawPeer::readCall(fd);
        waitForPeerClose(fd, std::chrono::seconds(30));
    }});
    const char* status = nullptr;
    EXPECT_EQ(qacGetStatusDB(sid, &status), QAC_CALL_CANCELLED);
    // Exactly one report shows that the call stopped at the first non-zero answer and did not ask
    // the handler again.
    EXPECT_EQ(reports.seen.size(), 1u);
    // A reply that arrives whole: only the last report comes, and it is ignored.
    reports.seen.clear();
    EXPECT_EQ(qacGetStatusDB(sid, &status), QAC_SUCCESS);
    // The handler still answers 1 here, yet the call succeeds. A status reply has no sized
    // payload, so its final report is a pair of zeros.
    EXPECT_EQ(reports.seen.back(), std::make_pair(uint64_t(0), uint64_t(0)));
}

}  // namespace
