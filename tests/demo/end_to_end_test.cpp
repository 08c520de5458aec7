// The access library against the demo Query Manager started with
// qacStartTestServer on a thread, on a loopback port chosen at run time.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AccessLib.h"
#include "AccessLibCommon.h"
#include "BoundaryBinaryMesh.h"
#include "DemoServer.h"
#include "DemoTestSupport.h"
#include "RealTimeFormat.h"

using QuintorbTest::DemoServerThread;
using QuintorbTest::RawConnection;

namespace {

// The bytes of a literal, NULs included.
template <size_t N>
std::string bytes(const char (&literal)[N])
{
    return std::string(literal, N - 1);
}

long peakMemoryKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A session of the access library on a demo server of its own.
class DemoEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qacUserLogin(demo.url().c_str(), "alice", "secret", &sid), QAC_SUCCESS);
    }
    void TearDown() override { g_clients.erase(sid); }

    // Short enough that a silent connection ends soon.
    DemoServerThread demo{
        Quintorb::ConnectionBounds{std::chrono::seconds(1), std::chrono::seconds(10)}};
    QAC_SessionID sid = 0;
};

TEST_F(DemoEndToEnd, LoginsAndLogouts)
{
    QAC_SessionID second = 0;
    ASSERT_EQ(qacUserLogin(demo.url().c_str(), "bob", "pa:ss", &second), QAC_SUCCESS);
    EXPECT_NE(sid, 0);
    EXPECT_NE(second, 0);
    EXPECT_NE(sid, second);
    EXPECT_EQ(qacUserLogout(second), QAC_SUCCESS);

    QAC_SessionID refused = 99;
    EXPECT_EQ(qacUserLogin(demo.url().c_str(), "alice", "Secret", &refused), QAC_USER_NOT_ACCEPTED);
    EXPECT_EQ(refused, 0);

    // The server's own answer for a session it no longer knows.
    Quintorb::Client client;
    QAC_SessionID id = 0;
    ASSERT_EQ(client.UserLogin(demo.url(), "alice", "secret", id), QAC_SUCCESS);
    EXPECT_EQ(client.UserLogout(id), QAC_SUCCESS);
    EXPECT_EQ(client.UserLogout(id), QAC_INVALID_SESSION_ID);
}

TEST_F(DemoEndToEnd, TextQueriesAnswerTheSampleTexts)
{
    const char* status = nullptr;
    const char* text = nullptr;
    ASSERT_EQ(qacGetListOfModels(sid, "", "*", &status, &text), QAC_SUCCESS);
    EXPECT_STREQ(status, "Ok");
    EXPECT_STREQ(text,
                 "NumberOfModels: 2\n"
                 "Name: DEM_examples/FluidizedBed_small\n"
                 "FullPath: "
                 "/localfs/home/quintorb/common/simulation_files/DEM_examples/FluidizedBed_small\n"
                 "Name: fine_mesh-ascii_\n"
                 "FullPath: ../../../../../QUINTORB-Data/Telescope_128subdomains_ascii\n");

    ASSERT_EQ(qacOpenModel(sid, "fine_mesh-ascii_", "read", &status, &text), QAC_SUCCESS);
    const std::string modelID = text;
    EXPECT_EQ(modelID, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(qacCloseModel(sid, modelID.c_str(), &status), QAC_SUCCESS);
    EXPECT_STREQ(status, "Ok");

    ASSERT_EQ(qacGetListOfMeshes(sid, modelID.c_str(), "DEM", 0.0, &status, &text), QAC_SUCCESS);
    const std::string meshes = text;
    EXPECT_EQ(std::count(meshes.begin(), meshes.end(), '\n'), 19);
    EXPECT_EQ(meshes.rfind("NumberOfMeshes: 2\nName: Body\nElementType: Triangle\n", 0), 0u);
    EXPECT_NE(meshes.find("\nColor: #2277ee\nMeshNumber: 2\nCoordsName: c000001\n"),
              std::string::npos);

    ASSERT_EQ(qacGetListOfAnalyses(sid, modelID.c_str(), &status, &text), QAC_SUCCESS);
    EXPECT_STREQ(text, "DEM\nGeometry\nTime analysis\n");

    ASSERT_EQ(qacGetListOfResults(sid, modelID.c_str(), "DEM", 0.0, &status, &text), QAC_SUCCESS);
    EXPECT_STREQ(text,
                 "NumberOfResults: 3\n"
                 "Name: PartitionID\nResultType: Scalar\nNumberOfComponents: 1\n"
                 "ComponentNames: \"\"\nLocation: OnNodes\nGaussPointName: \"\"\nUnits: \"\"\n"
                 "ResultNumber: 1\n"
                 "Name: Velocity\nResultType: Vector\nNumberOfComponents: 3\n"
                 "ComponentNames: {v-x} {v-y} {v-z}\nLocation: OnNodes\nGaussPointName: \"\"\n"
                 "Units: \"m/s\"\nResultNumber: 2\n"
                 "Name: Vorticity\nResultType: Scalar\nNumberOfComponents: 1\n"
                 "ComponentNames: \"\"\nLocation: OnNodes\nGaussPointName: \"\"\n"
                 "Units: \"1/s\"\nResultNumber: 3\n");
}

TEST_F(DemoEndToEnd, NumericQueriesDecodeToTheSampleValues)
{
    const char* status = nullptr;
    size_t numSteps = 0;
    const double* steps = nullptr;
    ASSERT_EQ(qacGetListOfTimeSteps(sid, "m", "DEM", &status, &numSteps, &steps), QAC_SUCCESS);
    ASSERT_EQ(numSteps, 4u);
    EXPECT_EQ(std::vector<double>(steps, steps + 4),
              (std::vector<double>{0.0, 10000.0, 20000.0, 30000.0}));

    const double* box = nullptr;
    const char* error = nullptr;
    ASSERT_EQ(qacGetBoundingBox(sid, "m", nullptr, 0, "DEM", "All", nullptr, 0, &box, &error),
              QAC_SUCCESS);
    EXPECT_EQ(std::vector<double>(box, box + 6),
              (std::vector<double>{-0.5, -0.5, -0.5, 0.5, 0.5, 0.5}));

    const int64_t wanted[] = {6, 7, 0};
    const int64_t* ids = nullptr;
    const double* values = nullptr;
    size_t numVertices = 0;
    ASSERT_EQ(qacGetResultFromVerticesID(sid, "m", "Velocity", "DEM", wanted, 0.0, &status, &ids,
                                         &values, &numVertices),
              QAC_SUCCESS);
    ASSERT_EQ(numVertices, 2u);
    EXPECT_EQ(ids[0], 6);
    EXPECT_EQ(ids[1], 7);
    EXPECT_EQ(
        std::vector<double>(values, values + 6),
        (std::vector<double>{-0.105564, -0.287896, -0.377642, 0.259839, -0.366375, -0.377652}));
}

TEST_F(DemoEndToEnd, DrawDataIsTheCube)
{
    const char* status = nullptr;
    const QAC_MeshDrawData* drawData = nullptr;
    ASSERT_EQ(qacGetMeshDrawData(sid, "m", "DEM", 0.0, "Body", &status, &drawData), QAC_SUCCESS);
    std::unique_ptr<QAC_MeshDrawData, void (*)(QAC_MeshDrawData*)> owned(
        const_cast<QAC_MeshDrawData*>(drawData), Quintorb::RTFormat::release);
    const Quintorb::RTFormat::Header& h = drawData->header;
    EXPECT_EQ(std::string(h.magic, 8), "Quintorb");
    EXPECT_EQ(h.version, 100u);
    EXPECT_EQ(h.descriptionBytes, 145u);
    EXPECT_EQ(h.vertexDefinitionsBytes, 192u);
    EXPECT_EQ(h.faceDefinitionsBytes, 84u);
    EXPECT_EQ(h.metaBytes + h.vertexAttributesBytes + h.edgeDefinitionsBytes +
                  h.edgeAttributesBytes + h.faceAttributesBytes + h.cellDefinitionsBytes +
                  h.cellAttributesBytes,
              0u);
    EXPECT_EQ(std::string(drawData->data.description, 145),
              std::string("# TEST PLY DATA                    \n"
                          "VertexDefinition = position, normal\n"
                          "vertexDefinitionType = float       \n"
                          "OgLPrimitiveRestartIndex = -1      \n",
                          145));

    float vertices[8][6];
    std::memcpy(vertices, drawData->data.vertexDefinitions, sizeof vertices);
    for (const auto& v : vertices) {
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(std::fabs(v[axis]), 1.0f);
            EXPECT_EQ(v[axis + 3], std::copysign(0.57f, v[axis]));
        }
    }
    EXPECT_EQ(std::vector<float>(vertices[6], vertices[6] + 3), (std::vector<float>{1, 1, 1}));

    int32_t strips[21];
    std::memcpy(strips, drawData->data.faceDefinitions, sizeof strips);
    EXPECT_EQ(
        std::vector<int32_t>(strips, strips + 21),
        (std::vector<int32_t>{0, 4, 1, 5, 2, 6, 3, 7, 0, 4, -1, 0, 1, 3, 2, -1, 4, 5, 7, 6, -1}));
}

TEST_F(DemoEndToEnd, BoundaryMeshReadsBackWithItsNegativeZeros)
{
    const char* bytes = nullptr;
    size_t size = 0;
    const char* error = nullptr;
    ASSERT_EQ(qacGetBoundaryOfAMesh(sid, "m", "Body", "DEM", 0.0, &bytes, &size, &error),
              QAC_SUCCESS);
    ASSERT_EQ(size, 1511u);
    using Mesh = Quintorb::BoundaryBinaryMesh;
    Mesh mesh;
    ASSERT_TRUE(mesh.fromString(bytes, size, Mesh::NONE));
    ASSERT_EQ(mesh.getNumVertices(), 18);
    ASSERT_EQ(mesh.getNumTriangles(), 32);

    const Mesh::MeshPoint v3 = mesh.vertex(2);
    EXPECT_EQ(v3._id, 3);
    EXPECT_EQ(v3._coords[0], 0.0);
    EXPECT_TRUE(std::signbit(v3._coords[0]));
    EXPECT_EQ(v3._coords[1], 0.707107);
    const Mesh::MeshPoint v9 = mesh.vertex(8);
    EXPECT_EQ(v9._coords[0], -1.0);
    EXPECT_TRUE(std::signbit(v9._coords[1]) && std::signbit(v9._coords[2]));
    EXPECT_FALSE(std::signbit(mesh.vertex(17)._coords[0]));

    const struct {
        int index;
        int64_t a, b, c;
    } triangles[] = {{0, 17, 13, 16}, {8, 17, 16, 14}, {16, 17, 15, 13}, {31, 3, 1, 12}};
    for (const auto& t : triangles) {
        const Mesh::BoundaryTriangle tri = mesh.triangle(t.index);
        // Copied out: the packed fields cannot bind to references.
        const int32_t numNodes = tri._num_nodes;
        const std::vector<int64_t> nodes = {tri._nodes[0], tri._nodes[1], tri._nodes[2]};
        EXPECT_EQ(numNodes, 3);
        EXPECT_EQ(nodes, (std::vector<int64_t>{t.a, t.b, t.c})) << t.index;
    }
}

TEST_F(DemoEndToEnd, RefusedQueriesLeaveTheServerServing)
{
    const double step = 0.0;
    const char* outcome = nullptr;
    const char* error = nullptr;
    EXPECT_EQ(qacGetDiscrete2Continuum(sid, "m", "DEM", "Body", "All", &step, 0, "Gaussian", 1.0,
                                       3.0, true, false, "", 0.1, &outcome, &error),
              QAC_INVALID_QUERY);

    Quintorb::Client client;
    QAC_SessionID id = 0;
    ASSERT_EQ(client.UserLogin(demo.url(), "alice", "secret", id), QAC_SUCCESS);
    const Quintorb::MappedBytes* data = nullptr;
    EXPECT_EQ(client.Query(id, "{\"name\": \"getlistofmodels\"}", data), QAC_INVALID_QUERY);
    EXPECT_EQ(client.Query(id, "not json", data), QAC_SYSTEM_NOT_AVAILABLE);
    const std::string* stopStatus = nullptr;
    EXPECT_EQ(client.StopQuintorb(id + 1, stopStatus), QAC_INVALID_SESSION_ID);

    const char* status = nullptr;
    EXPECT_EQ(qacGetStatusDB(sid, &status), QAC_SUCCESS);
    EXPECT_STREQ(status, "Test_Server OK");
}

TEST_F(DemoEndToEnd, BadBytesEndOnlyTheirConnection)
{
    // A Query call up to the length of its document.
    const std::string queryCall = bytes(
        "\x80\x01\x00\x01\x00\x00\x00\x05Query\x00\x00\x00\x01"
        "\x0a\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01"
        "\x0b\x00\x02");
    const struct {
        const char* what;
        std::string bytes;
        bool closeFirst;  // garbage that only ends with the connection
    } cases[] = {
        {"garbage", bytes("\x00\x01hello\xff\xfe"), true},
        {"not this protocol", "GET / HTTP/1.0\r\n\r\n", true},
        {"connect and close", "", true},
        {"2 GB method name", bytes("\x7f\xff\xff\xff"), false},
        {"2 GB method name, strict", bytes("\x80\x01\x00\x01\x7f\xff\xff\xf0"), false},
        {"2 GB query document, a few bytes sent", queryCall + bytes("\x7f\xff\xff\xff{\"na"),
         false},
        // Under the size limit: storage grows only with what arrives, and the
        // silence that follows ends the connection.
        {"400 MiB query document, a few bytes sent", queryCall + bytes("\x19\x00\x00\x00{\"na"),
         false},
    };
    const long peakBefore = peakMemoryKiB();
    for (const auto& c : cases) {
        RawConnection raw(demo.port());
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.send(c.bytes)) << c.what;
        if (c.closeFirst) raw.finishSending();
        EXPECT_TRUE(raw.closedByPeer(20)) << c.what;
    }
    // No forged length got its allocation.
    EXPECT_LT(peakMemoryKiB() - peakBefore, 64 * 1024) << peakBefore << " " << peakMemoryKiB();
    const char* status = nullptr;
    EXPECT_EQ(qacGetStatusDB(sid, &status), QAC_SUCCESS);
}

std::vector<std::string> fileLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The stop call's own lines, then the server's end: in every run, whatever
// the scheduling of the two threads.
TEST(DemoStartAndStop, StopEndsServingAfterTheStopCallsLines)
{
    const std::string tracePath = testing::TempDir() + "stop_trace.txt";
    for (int round = 0; round < 3; ++round) {
        g_apiTraceFile.open(tracePath, std::ios::trunc);
        testing::internal::CaptureStderr();
        int port = 0;
        {
            DemoServerThread demo;
            port = demo.port();
            QAC_SessionID sid = 0;
            ASSERT_EQ(qacUserLogin(demo.url().c_str(), "alice", "secret", &sid), QAC_SUCCESS);
            ASSERT_NE(G_DemoServer, nullptr);
            const char* status = nullptr;
            EXPECT_EQ(qacStopQuintorb(sid, &status), QAC_SUCCESS);
            EXPECT_STREQ(status, "Test_Server Stopped");
            ASSERT_TRUE(demo.doneWithin(std::chrono::seconds(10)));
            EXPECT_EQ(demo.join(), QAC_SUCCESS);
            EXPECT_EQ(G_DemoServer, nullptr);
            g_clients.erase(sid);
        }
        g_apiTraceFile.close();

        const std::string log = QuintorbTest::maskTimes(testing::internal::GetCapturedStderr());
        // Port 0: the port the system chose is logged.
        EXPECT_EQ(
            log.rfind(QuintorbTest::logBlock({"before StartServer", "Starting Quintorb Server...",
                                              "  using port: 0", "  before serving ...",
                                              "  listening on port: " + std::to_string(port)}),
                      0),
            0u);
        size_t at = 0;
        for (const char* line : {"  status    : Test_Server Stopped",
                                 "StopQuintorb_Result: ", "        status : Test_Server Stopped",
                                 "  after serving ...", "after StartServer"}) {
            at = log.find(std::string("[Quintorb] T ") + line + "\n", at);
            EXPECT_NE(at, std::string::npos) << line << " (round " << round << ")\n" << log;
        }
        const std::vector<std::string> trace = fileLines(tracePath);
        ASSERT_GE(trace.size(), 2u);
        EXPECT_EQ(trace[trace.size() - 2].rfind("qacStopQuintorb; ", 0), 0u) << round;
        EXPECT_EQ(trace.back().rfind("qacStartTestServer; ", 0), 0u) << round;
    }
}

TEST(DemoStartAndStop, PortInUseFailsAndKeepsTheRunningServer)
{
    DemoServerThread demo;
    ASSERT_NE(demo.server(), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qacStartTestServer(demo.port()), QAC_UNKNOWN_ERROR);
    const std::string log = QuintorbTest::maskTimes(testing::internal::GetCapturedStderr());
    EXPECT_NE(log.find(QuintorbTest::logBlock({"before StartServer", "Starting Quintorb Server...",
                                               "  using port: " + std::to_string(demo.port()),
                                               "  before serving ..."})),
              std::string::npos);
    EXPECT_NE(log.find("[Quintorb] T CATCH_ERROR\n"), std::string::npos);
    EXPECT_EQ(log.find("after"), std::string::npos);

    const bool kept = G_DemoServer == demo.server();
    EXPECT_TRUE(kept) << "the failed start replaced the serving server";
    if (!kept) G_DemoServer = demo.server();  // so that the stop below still ends it
    EXPECT_EQ(demo.stop(), QAC_SUCCESS);
}

}  // namespace
