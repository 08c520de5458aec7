// The C calls for reading answers, the version and the log handler, through
// the shared library's exported names.
#include <gtest/gtest.h>
#include <hox_quintorb/AccessLib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedQueryManager.h"

using QuintorbTest::reply;
using QuintorbTest::ScriptedServer;

namespace {

// Checks the C API from a caller's side by building raw reply bytes, passing them through the
// calls and comparing result codes and output values. The byte builders at the top feed the two
// reader tests: draw data comes back from a scripted server through a logged-in session, while
// boundary mesh bytes go straight to the reader. The tests also pin the error result for null
// pointers and out-of-range indexes. The log test installs a process-wide handler, runs one
// session, then removes the handler and runs another, so the order of its steps matters.
template <class T>
std::string bytesOf(const T& value)
{
    // The parameter is a reference, so an array keeps its type and sizeof covers all its elements;
    // bytesOf(spheres) yields both records, not a pointer.
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// A draw-data reply: the 96-byte header (version 100, a meta size that travels
// in the header only), a description and the vertex definitions.
std::string drawDataReply(const std::string& description, const std::string& vertices)
{
    std::string out = "Quintorb";
    out += bytesOf(uint32_t{100}) + bytesOf(uint32_t{0});
    // The seven sizes not given are zero. The header is 8 bytes of magic, two 4-byte words and ten
    // 8-byte sizes: 8 + 8 + 80 = 96.
    const uint64_t sizes[10] = {description.size(), 64, vertices.size()};
    for (uint64_t size : sizes) out += bytesOf(size);
    return out + description + vertices;
}

// One session on a scripted Query Manager.
class CApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed login skips the test body, but TearDown still runs and then passes the initial
        // sid of 0 to the logout.
        ASSERT_EQ(qacUserLogin(s.url().c_str(), "user", "pw", &sid), QAC_SUCCESS);
    }
    void TearDown() override { qacUserLogout(sid); }

    // Destroyed with the fixture, after TearDown, so the server is still there for the logout.
    ScriptedServer s;
    QAC_SessionID sid = 0;
};

}  // namespace

TEST(Version, IsTheProjectVersion)
{
    const char* version = nullptr;
    ASSERT_EQ(qacGetVersion(&version), QAC_SUCCESS);
    EXPECT_STREQ(version, QUINTORB_VERSION);
    EXPECT_EQ(qacGetVersion(nullptr), QAC_INVALID_QUERY_PARAMETERS);
}

TEST_F(CApi, DrawDataReadsAndReleasesFromC)
{
    const QAC_Sphere spheres[2] = {{1, 2, 3, 0.5, 7}, {-1, -2, -3, 0.25, 8}};
    // Two whole sphere records and the start of a third, which is not counted.
    const std::string vertices = bytesOf(spheres) + std::string(20, '\x01');
    s.qm->setQuery(reply(0, drawDataReply("spheres", vertices)));
    const char* status = nullptr;
    const QAC_MeshDrawData* drawData = nullptr;
    ASSERT_EQ(qacGetMeshDrawData(sid, "m", "a", 0, "Body", &status, &drawData), QAC_SUCCESS);

    // Size and presence are separate expectations because a block can have a size in the header
    // and no bytes in the reply.
    struct Case {
        QAC_DrawDataBlock block;
        std::string bytes;  // the expected content
        uint64_t size;
        bool present;
    } cases[] = {{QAC_DRAW_DESCRIPTION, "spheres", 7, true},
                 {QAC_DRAW_META, "", 64, false},
                 {QAC_DRAW_VERTEX_DEFINITIONS, vertices, vertices.size(), true},
                 {QAC_DRAW_CELL_ATTRIBUTES, "", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        // The starting values differ from every expected result, so a call that returns success
        // without filling its outputs fails the checks.
        const char* bytes = "untouched";
        uint64_t size = 1;
        uint32_t version = 0;
        ASSERT_EQ(qacGetMeshDrawDataBlock(drawData, c.block, &bytes, &size, &version), QAC_SUCCESS);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(version, 100u);
        if (c.present) {
            ASSERT_NE(bytes, nullptr);
            EXPECT_EQ(std::string(bytes, size), c.bytes);
        } else {
            // The pointer, not the size, tells whether there is content: the meta block gives null
            // with size 64, the empty cell attributes null with size 0.
            EXPECT_EQ(bytes, nullptr);
        }
    }

    size_t count = 0;
    ASSERT_EQ(qacGetMeshDrawDataSphereCount(drawData, &count), QAC_SUCCESS);
    EXPECT_EQ(count, 2u);
    QAC_Sphere sphere{};
    ASSERT_EQ(qacGetMeshDrawDataSphere(drawData, 1, &sphere), QAC_SUCCESS);
    EXPECT_EQ(std::memcmp(&sphere, &spheres[1], sizeof sphere), 0);

    const char* bytes = nullptr;
    uint64_t size = 0;
    // Index 2 equals the count. The 20 trailing bytes lie there, but they don't make a readable
    // sphere.
    EXPECT_EQ(qacGetMeshDrawDataSphere(drawData, 2, &sphere), QAC_INVALID_QUERY_PARAMETERS);
    EXPECT_EQ(qacGetMeshDrawDataBlock(drawData, static_cast<QAC_DrawDataBlock>(10), &bytes, &size,
                                      nullptr),
              QAC_INVALID_QUERY_PARAMETERS);
    EXPECT_EQ(qacGetMeshDrawDataBlock(nullptr, QAC_DRAW_META, &bytes, &size, nullptr),
              QAC_INVALID_QUERY_PARAMETERS);
    EXPECT_EQ(qacGetMeshDrawDataSphereCount(nullptr, &count), QAC_INVALID_QUERY_PARAMETERS);

    // Under the sanitizers a leak or a double release of the blocks shows here.
    EXPECT_EQ(qacReleaseMeshDrawData(drawData), QAC_SUCCESS);
    EXPECT_EQ(qacReleaseMeshDrawData(nullptr), QAC_SUCCESS);
}

TEST(BoundaryMesh, RecordsAreReadAtAnyOffset)
{
    // The header's length puts the records at odd offsets.
    std::string bytes = "NumberOfVertices: 2\nNumberOfFaces: 1\n";
    // The two header lines take 20 + 17 = 37 bytes and a vertex record 32, so the vertices start
    // at 37 and 69 and the triangle at 101, for 129 bytes in all.
    bytes += bytesOf(int64_t{10}) + bytesOf(1.5) + bytesOf(2.5) + bytesOf(3.5);
    bytes += bytesOf(int64_t{11}) + bytesOf(-1.0) + bytesOf(-2.0) + bytesOf(-3.0);
    bytes +=
        bytesOf(int32_t{3}) + bytesOf(int64_t{10}) + bytesOf(int64_t{11}) + bytesOf(int64_t{10});

    QAC_BoundaryMesh mesh{};
    ASSERT_EQ(qacReadBoundaryMesh(bytes.data(), bytes.size(), &mesh), QAC_SUCCESS);
    EXPECT_EQ(mesh.numVertices, 2);
    EXPECT_EQ(mesh.numTriangles, 1);
    QAC_MeshPoint vertex{};
    ASSERT_EQ(qacGetBoundaryMeshVertex(&mesh, 1, &vertex), QAC_SUCCESS);
    EXPECT_EQ(vertex.id, 11);
    EXPECT_EQ(vertex.coords[0], -1.0);
    EXPECT_EQ(vertex.coords[2], -3.0);
    QAC_BoundaryTriangle triangle{};
    ASSERT_EQ(qacGetBoundaryMeshTriangle(&mesh, 0, &triangle), QAC_SUCCESS);
    EXPECT_EQ(triangle.numNodes, 3);
    EXPECT_EQ(triangle.nodes[0], 10);
    EXPECT_EQ(triangle.nodes[1], 11);
    EXPECT_EQ(triangle.nodes[2], 10);

    // The nearest indexes on either side of the valid range 0 to 1.
    for (int64_t index : {int64_t{-1}, int64_t{2}})
        EXPECT_EQ(qacGetBoundaryMeshVertex(&mesh, index, &vertex), QAC_INVALID_QUERY_PARAMETERS);
    EXPECT_EQ(qacGetBoundaryMeshTriangle(&mesh, 1, &triangle), QAC_INVALID_QUERY_PARAMETERS);

    // Bytes that are no boundary mesh leave the record untouched.
    const std::string bad[] = {bytes.substr(0, bytes.size() - 1), bytes + "x", "NumberOfFaces: 1\n",
                               ""};
    for (const std::string& b : bad) {
        // Starts as a copy of the good mesh, whose record pointer came from another buffer, so a
        // write by the failing call would show. The bad inputs are one byte short (128), one byte
        // long (130), without a vertex count, and empty.
        QAC_BoundaryMesh untouched = mesh;
        EXPECT_EQ(qacReadBoundaryMesh(b.data(), b.size(), &untouched),
                  QAC_INVALID_QUERY_PARAMETERS);
        EXPECT_EQ(untouched.vertexRecords, mesh.vertexRecords);
    }
    EXPECT_EQ(qacReadBoundaryMesh(nullptr, 0, &mesh), QAC_INVALID_QUERY_PARAMETERS);
}

// Lines kept by the handler; the library may call it from its server threads.
struct Buffer {
    std::mutex lock;
    std::vector<std::string> lines;
    // Static, so it can be passed as a plain function pointer; the user argument carries the
    // Buffer. The line is copied into a string, so its pointer isn't kept after the call.
    static void add(const char* line, void* user)
    {
        Buffer& buffer = *static_cast<Buffer*>(user);
        std::lock_guard<std::mutex> hold(buffer.lock);
        buffer.lines.emplace_back(line);
    }
};

TEST(LogHandler, TakesTheLinesOfASessionAndNullRestoresStandardError)
{
    ScriptedServer s;
    Buffer buffer;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(qacSetLogHandler(Buffer::add, &buffer), QAC_SUCCESS);
    QAC_SessionID sid = 0;
    ASSERT_EQ(qacUserLogin(s.url().c_str(), "user", "pw", &sid), QAC_SUCCESS);
    s.qm->setQuery(reply(0, "NumberOfModels: 0\n"));
    const char *status = nullptr, *models = nullptr;
    EXPECT_EQ(qacGetListOfModels(sid, "", "", &status, &models), QAC_SUCCESS);
    EXPECT_EQ(qacUserLogout(sid), QAC_SUCCESS);
    // Comes before the loop below, which reads the buffer's lines without taking its lock.
    ASSERT_EQ(qacSetLogHandler(nullptr, nullptr), QAC_SUCCESS);
    // Empty output shows that the handler replaces standard error rather than adding to it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Whole lines, without their line ends, in the order they were logged.
    std::vector<std::string> texts;
    for (const std::string& line : buffer.lines) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        ASSERT_EQ(line.rfind("[Quintorb] ", 0), 0u) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // "[Quintorb] YYYY.MM.DD hh:mm:ss " is 31 characters.
        texts.push_back(line.substr(31));
    }
    // Each text must equal a whole line after the prefix, so a longer line that merely contains
    // "Query" doesn't count.
    for (const char* text : {"Client", "UserLogin", "Query", "UserLogout", "~Client"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
    EXPECT_LT(std::find(texts.begin(), texts.end(), "UserLogin"),
              std::find(texts.begin(), texts.end(), "Query"));

    // Back on standard error; the buffer gets nothing more.
    const size_t kept = buffer.lines.size();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(qacUserLogin(s.url().c_str(), "user", "pw", &sid), QAC_SUCCESS);
    EXPECT_EQ(qacUserLogout(sid), QAC_SUCCESS);
    const std::string written = ::testing::internal::GetCapturedStderr();
    // The text is matched with its line end, which standard error gets and the handler's lines
    // lack.
    EXPECT_NE(written.find("UserLogin\n"), std::string::npos) << written;
    EXPECT_EQ(buffer.lines.size(), kept);
}
