// The store Query Manager end to end through the C calls, against the
// synthetic store of synthetic.py: 'cube' (2 x 2 x 2 cubes of tetrahedra,
// moved by the step value), 'grains' (dump particles), 'twins' (two steps
// that read the same with six digits); and the real runs of tests/fixtures:
// 'settling' and 'settling_vtk' (LIGGGHTS), 'cavity' (OpenFOAM).
#include <gtest/gtest.h>
#include <hdf5.h>
#include <poll.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AccessLib.h"
#include "AccessLibCommon.h"
#include "Loopback.h"
#include "QueryDocuments.h"
#include "QueryManager.h"
#include "ResultCode.h"
#include "StoreServer.h"

namespace fs = std::filesystem;

namespace {

// carol may stop the server, bob may not.
const char kAccounts[] = "@carol:pw\nbob:pw\n";
// Given to the server and used again by the test of the bound. It has to stay above the 32
// connections that SlowCallersHoldNoWorker holds open, plus those of its ordinary calls, because
// all of them come from the loopback address.
constexpr size_t kMaxPerAddress = 48;

// The synthetic store copied beside a damaged and a foreign file.
std::string makeStore()
{
    const char* source = std::getenv("QUINTORB_QM_STORE");
    // An empty name tells SetUpTestSuite that there is no store to test against.
    if (source == nullptr) return "";
    const fs::path store = fs::path(testing::TempDir()) / "qm_store";
    // Files left by an earlier run would otherwise appear in the listing, which is compared as a
    // whole.
    fs::remove_all(store);
    fs::create_directories(store);
    for (const auto& entry : fs::directory_iterator(source)) {
        fs::copy_file(entry.path(), store / entry.path().filename());
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the server looks at the file.
    std::ofstream(store / "broken.h5") << "not an HDF5 file";
    // A valid but empty HDF5 file. It passes as HDF5 and is refused for its missing
    // layout_version, a different refusal from that of broken.h5.
    const hid_t foreign =
        H5Fcreate((store / "foreign.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    H5Fclose(foreign);
    // Symbolic links are resolved because the tests compare this path, character by character,
    // with the paths in replies and log lines.
    return fs::canonical(store).string();
}

// The log lines of the process, kept for the tests that look at them.
std::mutex g_logLock;
// Read and written under g_logLock, since the server runs in this process and its threads log
// while a test is reading.
std::vector<std::string> g_log;

// Copies the line under the lock, so nothing here depends on how long the caller's text lives.
void keepLine(const char* line, void*)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    g_log.emplace_back(line);
}

// One server and one store serve the whole suite, while every test gets a session of its own from
// SetUp. Tests therefore share the log and the server's state, but not the models they have
// opened.
class StoreServerTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Set before the server thread starts, so the server's first lines are kept as well.
        qacSetLogHandler(keepLine, nullptr);
        s_store = makeStore();
        ASSERT_FALSE(s_store.empty()) << "QUINTORB_QM_STORE names no store";
        const std::string accounts = testing::TempDir() + "qm_accounts.txt";
        std::ofstream(accounts) << kAccounts;

        // Held by a shared pointer because a std::function must be copyable and a promise is not.
        // The callback is copied along with the options into the server thread.
        auto listening = std::make_shared<std::promise<int>>();
        std::future<int> port = listening->get_future();
        Quintorb::Store::ServingOptions options;
        options.store = s_store;
        options.accountsFile = accounts;
        options.host = "127.0.0.1";
        // Port 0 lets the system choose a free one. The real number is known only when onListening
        // reports it, and the URL is built from that.
        options.port = 0;
        options.threads = 4;
        options.maxConnectionsPerAddress = kMaxPerAddress;
        if (const char* checker = std::getenv("QUINTORB_QM")) options.checkProgram = checker;
        options.onListening = [listening](int p) { listening->set_value(p); };
        // The options are captured by copy, since the thread goes on using them after this
        // function has returned.
        s_thread = std::thread([options] { Quintorb::Store::serve(options); });
        ASSERT_EQ(port.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        s_url = QuintorbTest::loopbackUrl(port.get());
    }
    static void TearDownTestSuite()
    {
        QAC_SessionID sid = 0;
        const char* status = nullptr;
        if (qacUserLogin(s_url.c_str(), "carol", "pw", &sid) == QAC_SUCCESS) {
            EXPECT_EQ(qacStopQuintorb(sid, &status), QAC_SUCCESS);
            EXPECT_STREQ(status, "quintorb_qm Stopped");
            // Nobody is left to log out from.
            g_clients.erase(sid);
        }
        // serve() has to return before the suite ends, as destroying a joinable std::thread
        // terminates the process. The stop request above is what lets it return.
        if (s_thread.joinable()) s_thread.join();
        // Cleared after the join, so the server's last lines still reach keepLine.
        qacSetLogHandler(nullptr, nullptr);
    }

    void SetUp() override
    {
        ASSERT_EQ(qacUserLogin(s_url.c_str(), "carol", "pw", &sid), QAC_SUCCESS);
    }
    void TearDown() override { qacUserLogout(sid); }

    // Opens a model in this test's session and returns a copy of its ID, so the ID outlives the
    // library's text. A failure is recorded and gives an empty ID. The local status hides the
    // member of the same name, which keeps its value.
    std::string open(const char* name)
    {
        const char* status = nullptr;
        const char* id = nullptr;
        EXPECT_EQ(qacOpenModel(sid, name, "read", &status, &id), QAC_SUCCESS) << status;
        return id != nullptr ? id : "";
    }

    // Static because SetUpTestSuite fills them once, before any fixture object exists.
    static std::string s_store;
    static std::string s_url;
    static std::thread s_thread;
    QAC_SessionID sid = 0;
    const char* status = nullptr;
};

std::string StoreServerTest::s_store;
std::string StoreServerTest::s_url;
std::thread StoreServerTest::s_thread;

// The grid point of vertex ID `id` of the cube at step value `t`.
std::vector<double> cubePoint(int64_t id, double t)
{
    // IDs start at 1 and x runs fastest, then y, then z. ID 14 gives k = 13, so the indices are 1,
    // 1 and 1: the centre (0.5, 0.5, 0.5), moved by t along every axis. ID 27 gives (1, 1, 1) plus
    // t.
    const int64_t k = id - 1;
    return {(k % 3) * 0.5 + t, (k / 3 % 3) * 0.5 + t, (k / 9) * 0.5 + t};
}

TEST_F(StoreServerTest, ModelsAreListedByGlobAndDamagedFilesAreLeftOut)
{
    const char* list = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_logLock);
        // Emptied so that the refusals counted below come from this listing and not from an
        // earlier one.
        g_log.clear();
    }
    ASSERT_EQ(qacGetListOfModels(sid, "", "*", &status, &list), QAC_SUCCESS);
    std::string expected = "NumberOfModels: 6\n";
    // The names are in the order in which the listing must give them. The damaged and the foreign
    // file are missing from both the names and the count of 6.
    for (const char* name : {"cavity", "cube", "grains", "settling", "settling_vtk", "twins"}) {
        expected += std::string("Name: ") + name + "\nFullPath: " + s_store + "/" + name + ".h5\n";
    }
    EXPECT_EQ(std::string(list), expected);
    {
        std::lock_guard<std::mutex> lock(g_logLock);
        int refused = 0;
        for (const std::string& line : g_log) {
            if (line.find("Model file refused: " + s_store + "/broken.h5: not an HDF5 file") !=
                    std::string::npos ||
                line.find("Model file refused: " + s_store +
                          "/foreign.h5: not a model file (no layout_version)") !=
                    std::string::npos) {
                ++refused;
            }
        }
        // Exactly two: each bad file is logged once, with its own reason. More would mean that one
        // listing reports the same file repeatedly.
        EXPECT_EQ(refused, 2);
    }
    // The patterns are globs matched against the whole name without its extension. In "cube.*" the
    // dot is an ordinary character, so it matches neither as a regular expression nor through
    // "cube.h5", and ^ and $ have no special meaning.
    const struct {
        const char* pattern;
        QAC_Result code;
        const char* first;
    } cases[] = {
        {"", QAC_SUCCESS, "NumberOfModels: 6\nName: cavity\n"},
        {"[gt]*", QAC_SUCCESS, "NumberOfModels: 2\nName: grains\n"},
        {"c?be", QAC_SUCCESS, "NumberOfModels: 1\nName: cube\n"},
        {"cube.*", QAC_NO_MODEL_MATCHES_PATTERN, "no model matches the pattern 'cube.*'"},
        {"^cube$", QAC_NO_MODEL_MATCHES_PATTERN, "no model matches the pattern '^cube$'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Reset so that a call which leaves the pointer alone cannot pass with the text of the
        // case before.
        list = nullptr;
        ASSERT_EQ(qacGetListOfModels(sid, "", c.pattern, &status, &list), c.code);
        // A refusal puts its reason in status, a success its text in list. Only the beginning is
        // compared, as the full listing has been checked above.
        const std::string text = c.code == QAC_SUCCESS ? list : status;
        EXPECT_EQ(text.substr(0, std::strlen(c.first)), c.first);
    }
}

TEST_F(StoreServerTest, ListingsOfAModel)
{
    const std::string id = open("cube");
    EXPECT_EQ(id.size(), 32u);
    const char* text = nullptr;
    ASSERT_EQ(qacGetListOfAnalyses(sid, id.c_str(), &status, &text), QAC_SUCCESS);
    EXPECT_STREQ(text, "Time analysis\n");

    size_t count = 0;
    const double* steps = nullptr;
    ASSERT_EQ(qacGetListOfTimeSteps(sid, id.c_str(), "Time analysis", &status, &count, &steps),
              QAC_SUCCESS);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<double>(steps, steps + 3), (std::vector<double>{0.0, 0.5, 1.0}));

    ASSERT_EQ(qacGetListOfMeshes(sid, id.c_str(), "", 0.5, &status, &text), QAC_SUCCESS);
    // The numbers follow from the grid: 3 x 3 x 3 points are 27 vertices, and 8 cubes of 6
    // tetrahedra each are 48 elements.
    EXPECT_STREQ(text,
                 "NumberOfMeshes: 1\nName: Mesh\nElementType: Tetrahedra\n"
                 "NumberOfVerticesPerElement: 4\nNumberOfVertices: 27\nNumberOfElements: 48\n"
                 "Units: m\nColor: #bbbbbb\nMeshNumber: 1\nCoordsName: c000001\n");

    ASSERT_EQ(qacGetListOfResults(sid, id.c_str(), "Time analysis", 1.0, &status, &text),
              QAC_SUCCESS);
    // Empty texts are written as a pair of quotes, so every line keeps a value. The component
    // names of a vector stand in braces, separated by spaces.
    EXPECT_STREQ(text,
                 "NumberOfResults: 3\n"
                 "Name: Pressure\nResultType: Scalar\nNumberOfComponents: 1\nComponentNames: \"\"\n"
                 "Location: OnNodes\nGaussPointName: \"\"\nUnits: \"\"\nResultNumber: 1\n"
                 "Name: Temperature\nResultType: Scalar\nNumberOfComponents: 1\n"
                 "ComponentNames: \"\"\nLocation: OnNodes\nGaussPointName: \"\"\nUnits: \"\"\n"
                 "ResultNumber: 2\n"
                 "Name: Velocity\nResultType: Vector\nNumberOfComponents: 3\n"
                 "ComponentNames: {Velocity-x} {Velocity-y} {Velocity-z}\nLocation: OnNodes\n"
                 "GaussPointName: \"\"\nUnits: \"\"\nResultNumber: 3\n");
    EXPECT_EQ(qacCloseModel(sid, id.c_str(), &status), QAC_SUCCESS);
    // The same ID that worked above is refused after closing, and the refusal speaks of this
    // session.
    EXPECT_EQ(qacGetListOfAnalyses(sid, id.c_str(), &status, &text), QAC_MODEL_ID_NOT_FOUND);
    EXPECT_EQ(std::string(status), "no model with ID '" + id + "' is open in this session");
}

TEST_F(StoreServerTest, ResultsAtVerticesAreTheFieldsOfTheStep)
{
    const std::string id = open("cube");
    // The call takes no length, so the 0 ends the list and is not counted. The IDs are out of
    // order on purpose, since the reply must keep the order of the request.
    const int64_t ids[] = {27, 1, 14, 0};
    const int64_t* outIDs = nullptr;
    const double* values = nullptr;
    size_t count = 0;
    ASSERT_EQ(qacGetResultFromVerticesID(sid, id.c_str(), "Temperature", "Time analysis", ids, 1.0,
                                         &status, &outIDs, &values, &count),
              QAC_SUCCESS);
    ASSERT_EQ(count, 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(outIDs[i], ids[i]);
        const std::vector<double> p = cubePoint(ids[i], 1.0);
        // The field is x + 2y + 3z at the moved point. ID 14 at step 1 lies at (1.5, 1.5, 1.5),
        // which gives 1.5 + 3 + 4.5 = 9. All coordinates are multiples of 0.5, so comparing
        // without a tolerance is exact.
        EXPECT_EQ(values[i], p[0] + 2 * p[1] + 3 * p[2]) << ids[i];
    }
    ASSERT_EQ(qacGetResultFromVerticesID(sid, id.c_str(), "Velocity", "Time analysis", ids, 0.5,
                                         &status, &outIDs, &values, &count),
              QAC_SUCCESS);
    ASSERT_EQ(count, 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Velocity equals the point itself. The components of a vertex lie side by side, so the
        // third vertex has values 6 to 8.
        EXPECT_EQ(std::vector<double>(values + 3 * i, values + 3 * i + 3), cubePoint(ids[i], 0.5));
    }

    // The cube ends at ID 27, so 28 and 99 are unknown. The refusal counts them against the whole
    // request and names the first one in the order asked.
    const int64_t unknown[] = {5, 28, 99, 0};
    EXPECT_EQ(qacGetResultFromVerticesID(sid, id.c_str(), "Temperature", "Time analysis", unknown,
                                         1.0, &status, &outIDs, &values, &count),
              QAC_SOME_VERTEX_IDS_NOT_AVAILABLE);
    EXPECT_STREQ(status,
                 "2 of 3 vertex IDs not found in result 'Temperature' at step 1 of analysis "
                 "'Time analysis' of model 'cube', the first: 28");
    EXPECT_EQ(qacGetResultFromVerticesID(sid, id.c_str(), "Density", "Time analysis", ids, 1.0,
                                         &status, &outIDs, &values, &count),
              QAC_RESULT_ID_NOT_AVAILABLE);
    EXPECT_STREQ(status,
                 "no result 'Density' at step 1 of analysis 'Time analysis' of model 'cube'");
}

TEST_F(StoreServerTest, BoundingBoxes)
{
    const std::string id = open("cube");
    // A box is the three minima followed by the three maxima. An empty list of IDs stands for the
    // whole mesh. In the "set" case vertex 2 is at (0.5, 0, 0) at step 0 and at (1.5, 1, 1) at
    // step 1, and the box spans both. The option words appear in either case of letters.
    const struct {
        const char* options;
        std::vector<double> steps;
        std::vector<int64_t> ids;
        std::vector<double> box;
    } cases[] = {
        {"all", {}, {}, {0, 0, 0, 2, 2, 2}},
        {"SINGLE", {0.5}, {}, {0.5, 0.5, 0.5, 1.5, 1.5, 1.5}},
        {"INTERVAL", {0, 0.5}, {}, {0, 0, 0, 1.5, 1.5, 1.5}},
        {"set", {0, 1}, {2}, {0.5, 0, 0, 1.5, 1, 1}},
        {"SINGLE", {1}, {1, 27}, {1, 1, 1, 2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const double* box = nullptr;
        const char* error = nullptr;
        ASSERT_EQ(qacGetBoundingBox(sid, id.c_str(), c.ids.data(),
                                    static_cast<int64_t>(c.ids.size()), "Time analysis", c.options,
                                    c.steps.data(), static_cast<int>(c.steps.size()), &box, &error),
                  QAC_SUCCESS)
            << error;
        EXPECT_EQ(std::vector<double>(box, box + 6), c.box);
    }
}

TEST_F(StoreServerTest, BoundaryOfTheCubeIsItsSurface)
{
    const std::string id = open("cube");
    const char* bytes = nullptr;
    size_t size = 0;
    const char* error = nullptr;
    ASSERT_EQ(
        qacGetBoundaryOfAMesh(sid, id.c_str(), "Mesh", "Time analysis", 0.5, &bytes, &size, &error),
        QAC_SUCCESS);
    QAC_BoundaryMesh mesh{};
    ASSERT_EQ(qacReadBoundaryMesh(bytes, size, &mesh), QAC_SUCCESS);
    // Every grid point but the centre; 12 n^2 triangles for n = 2.
    EXPECT_EQ(mesh.numVertices, 26);
    ASSERT_EQ(mesh.numTriangles, 48);
    std::map<int64_t, std::vector<double>> points;
    for (int64_t i = 0; i < mesh.numVertices; ++i) {
        QAC_MeshPoint p{};
        ASSERT_EQ(qacGetBoundaryMeshVertex(&mesh, i, &p), QAC_SUCCESS);
        // Each vertex carries its own ID, from which the expected place at step 0.5 is computed,
        // so the order of the vertices does not matter here.
        EXPECT_EQ(std::vector<double>(p.coords, p.coords + 3), cubePoint(p.id, 0.5));
        // The place at step 0 is kept rather than the one served. There the faces lie at exactly 0
        // and 1, which the test of the triangles relies on.
        points[p.id] = cubePoint(p.id, 0.0);
    }
    for (int64_t t = 0; t < mesh.numTriangles; ++t) {
        QAC_BoundaryTriangle tri{};
        ASSERT_EQ(qacGetBoundaryMeshTriangle(&mesh, t, &tri), QAC_SUCCESS);
        bool onOneFace = false;
        for (int axis = 0; axis < 3; ++axis) {
            // A triangle belongs to the surface if its three nodes share a coordinate of 0 or 1 on
            // some axis. One with corners at x = 0, 0.5 and 0 fails on the x axis and needs y or z
            // to pass. The nodes are vertex IDs, and at() throws on an ID that was not among the
            // vertices.
            const double v = points.at(tri.nodes[0])[axis];
            onOneFace |= (v == 0 || v == 1) && points.at(tri.nodes[1])[axis] == v &&
                         points.at(tri.nodes[2])[axis] == v;
        }
        EXPECT_TRUE(onOneFace) << t;
    }

    // Kept for the next call: the same bytes, and each step its own.
    const std::string first(bytes, size);
    // The lambda overwrites bytes and size, which it holds by reference, and returns a copy. This
    // is why the first reply was copied before any further call.
    const auto boundary = [&](double step) {
        EXPECT_EQ(qacGetBoundaryOfAMesh(sid, id.c_str(), "Mesh", "Time analysis", step, &bytes,
                                        &size, &error),
                  QAC_SUCCESS);
        return std::string(bytes, size);
    };
    EXPECT_EQ(boundary(0.5), first);
    EXPECT_NE(boundary(0.0), first) << "the vertices move with the step";
    // Asked again after another step came between, so a kept result must be told apart by its step
    // and not merely be the latest.
    EXPECT_EQ(boundary(0.5), first);
}

TEST_F(StoreServerTest, ParticlesAsSpheres)
{
    const std::string id = open("grains");
    const QAC_MeshDrawData* data = nullptr;
    ASSERT_EQ(qacGetMeshDrawData(sid, id.c_str(), "DEM", 1000, "Particles", &status, &data),
              QAC_SUCCESS);
    size_t count = 0;
    ASSERT_EQ(qacGetMeshDrawDataSphereCount(data, &count), QAC_SUCCESS);
    ASSERT_EQ(count, 4u);
    for (size_t i = 0; i < count; ++i) {
        QAC_Sphere s{};
        ASSERT_EQ(qacGetMeshDrawDataSphere(data, i, &s), QAC_SUCCESS);
        // synthetic.particles(1): IDs 40, 30, 20, 10, served in ascending order.
        const int64_t vertex = static_cast<int64_t>(i + 1) * 10;
        // Sphere i = 0 is vertex 10, with x = 0.1, z = 1.3 and radius 0.01. The dump lists the IDs
        // in descending order, so passing them on unsorted would fail here.
        EXPECT_EQ(s.vertexID, vertex);
        EXPECT_DOUBLE_EQ(s.x, vertex / 100.0);
        EXPECT_DOUBLE_EQ(s.z, vertex / 100.0 * 3 + 1);
        EXPECT_DOUBLE_EQ(s.radius, vertex / 1000.0);
    }
    // The draw data stays in use until it is released, so this must come after the last sphere has
    // been read.
    qacReleaseMeshDrawData(data);

    // IDs with gaps: found by search, and an ID in a gap is refused.
    const int64_t ids[] = {40, 10, 30, 0};
    const int64_t* outIDs = nullptr;
    const double* values = nullptr;
    ASSERT_EQ(qacGetResultFromVerticesID(sid, id.c_str(), "v", "DEM", ids, 1000, &status, &outIDs,
                                         &values, &count),
              QAC_SUCCESS);
    ASSERT_EQ(count, 3u);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(outIDs[i], ids[i]);
        // The velocity depends on the ID, so a value taken from a neighbouring row is noticed:
        // vertex 40 must give 20 in x, vertex 10 must give 5.
        EXPECT_EQ(std::vector<double>(values + 3 * i, values + 3 * i + 3),
                  (std::vector<double>{ids[i] * 0.5, 0, -1}));
    }
    // 25 lies between the stored 20 and 30. A check of the smallest and largest ID alone would let
    // it through.
    const int64_t gap[] = {20, 25, 0};
    EXPECT_EQ(qacGetResultFromVerticesID(sid, id.c_str(), "v", "DEM", gap, 1000, &status, &outIDs,
                                         &values, &count),
              QAC_SOME_VERTEX_IDS_NOT_AVAILABLE);
}

TEST_F(StoreServerTest, StepsMatchByTheirSixDigitText)
{
    const std::string cube = open("cube");
    const std::string twins = open("twins");
    const char* text = nullptr;
    // 0.5000001 is sent as 0.5.
    EXPECT_EQ(qacGetListOfResults(sid, cube.c_str(), "", 0.5000001, &status, &text), QAC_SUCCESS);
    EXPECT_EQ(qacGetListOfResults(sid, cube.c_str(), "", 0.25, &status, &text),
              QAC_NO_STEP_INFORMATION_FOUND);
    EXPECT_STREQ(status, "no step 0.25 in analysis 'Time analysis' of model 'cube'");
    const QAC_MeshDrawData* data = nullptr;
    // Two stored steps share the text 0.1, so the server cannot know which one is meant. It
    // refuses and names both rather than serving either.
    EXPECT_EQ(qacGetMeshDrawData(sid, twins.c_str(), "DEM", 0.1, "Particles", &status, &data),
              QAC_NO_STEP_INFORMATION_FOUND);
    EXPECT_STREQ(status,
                 "step 0.1 is ambiguous in analysis 'DEM' of model 'twins': the stored steps "
                 "0.1000001 and 0.1000002 both read 0.1");
}

// The store answers every query of the table, whatever members a document
// lacks, and a name the table does not hold is unknown to it.
TEST(StoreQueries, TheStoreAnswersTheQueriesOfTheTable)
{
    const fs::path store = fs::path(testing::TempDir()) / "qm_empty_store";
    fs::remove_all(store);
    fs::create_directories(store);
    // Built directly and asked through answer(), without a network or a login. The store is empty,
    // which is enough to see whether a query name is known.
    Quintorb::Store::StoreServer server(
        store.string(), std::make_shared<Quintorb::Serving::MemorySessionStore>(), {});
    auto code = [&](const std::string& name) {
        Quintorb::Query_Result reply;
        // The document has nothing but a name, so most calls cannot succeed. Any code other than
        // QAC_INVALID_QUERY counts as a known query here.
        server.answer(reply, 1, R"({"name":")" + name + R"("})");
        return Quintorb::resultCode(reply);
    };
    for (const Quintorb::QueryDocumentForm& query : Quintorb::queryDocuments())
        EXPECT_NE(code(query.name), QAC_INVALID_QUERY) << query.name;
    // A missing letter and a different case of letters are both unknown, so names must match
    // exactly.
    EXPECT_EQ(code("GetListOfModel"), QAC_INVALID_QUERY);
    EXPECT_EQ(code("getlistofmodels"), QAC_INVALID_QUERY);
}

TEST_F(StoreServerTest, RefusalsNameWhatIsMissing)
{
    const std::string cube = open("cube");
    const char* text = nullptr;
    const char* id = nullptr;
    EXPECT_EQ(qacOpenModel(sid, "sphere", "read", &status, &id), QAC_MODEL_ID_NOT_FOUND);
    EXPECT_STREQ(status, "no model named 'sphere' in the store");
    // The damaged file is in the store directory, yet opening it gives the same code as a name
    // that does not exist.
    EXPECT_EQ(qacOpenModel(sid, "broken", "read", &status, &id), QAC_MODEL_ID_NOT_FOUND);
    EXPECT_EQ(qacGetListOfMeshes(sid, cube.c_str(), "DEM", 0, &status, &text),
              QAC_NO_ANALYSIS_INFORMATION_FOUND);
    EXPECT_STREQ(status, "no analysis 'DEM' in model 'cube'");
    const QAC_MeshDrawData* data = nullptr;
    // The analysis is left empty in the request, but the refusal names the one that was used.
    EXPECT_EQ(qacGetMeshDrawData(sid, cube.c_str(), "", 0, "Body", &status, &data),
              QAC_MESH_ID_NOT_FOUND);
    EXPECT_STREQ(status, "no mesh 'Body' in analysis 'Time analysis' of model 'cube'");
    const char* outcome = nullptr;
    const char* error = nullptr;
    const double steps[] = {0.5};
    // The mesh exists, but the cube has tetrahedra and no particles, so there is nothing to build
    // a continuum from. This call returns its refusal through error, not through status.
    EXPECT_EQ(qacGetDiscrete2Continuum(sid, cube.c_str(), "", "Mesh", "SINGLE", steps, 1, "Gauss",
                                       1.0, 2.0, false, false, "", 0.0, &outcome, &error),
              QAC_NO_MESH_INFORMATION_FOUND);
    EXPECT_STREQ(error, "no particles in analysis 'Time analysis' of model 'cube'");
    EXPECT_EQ(qacGetStatusDB(sid, &text), QAC_SUCCESS);
    EXPECT_STREQ(text, "quintorb_qm OK");
}

TEST_F(StoreServerTest, SeveralClientsAtOnce)
{
    constexpr int kClients = 6;
    std::vector<std::future<int>> results;
    for (int c = 0; c < kClients; ++c) {
        // Each client logs in for itself and counts its good replies instead of asserting in its
        // own thread. The count tells the failures apart: -1 is a failed login, 0 a model that did
        // not open or no good reply.
        results.push_back(std::async(std::launch::async, [c] {
            QAC_SessionID own = 0;
            const char* st = nullptr;
            const char* id = nullptr;
            if (qacUserLogin(s_url.c_str(), "carol", "pw", &own) != QAC_SUCCESS) return -1;
            int good = 0;
            if (qacOpenModel(own, "cube", "read", &st, &id) == QAC_SUCCESS) {
                const std::string model = id;
                for (int round = 0; round < 20; ++round) {
                    // In the same round the clients ask for different vertices: in round 0 client
                    // 0 asks for ID 1 and client 5 for ID 6. A reply delivered to the wrong client
                    // would therefore carry the wrong point.
                    const int64_t ids[] = {1 + (c + round) % 27, 0};
                    const int64_t* outIDs = nullptr;
                    const double* values = nullptr;
                    size_t count = 0;
                    // The order of the conditions matters: values is read only after the call has
                    // succeeded and returned one vertex.
                    if (qacGetResultFromVerticesID(own, model.c_str(), "Velocity", "", ids, 1.0,
                                                   &st, &outIDs, &values, &count) == QAC_SUCCESS &&
                        count == 1 &&
                        std::vector<double>(values, values + 3) == cubePoint(ids[0], 1.0)) {
                        ++good;
                    }
                }
            }
            qacUserLogout(own);
            return good;
        }));
    }
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(result.get(), 20);
    }
}

// Copies the spheres of the "Particles" mesh at a step and releases the draw data before
// returning, so callers have nothing to free.
std::vector<QAC_Sphere> spheres(QAC_SessionID sid, const std::string& model, double step)
{
    const char* status = nullptr;
    const QAC_MeshDrawData* data = nullptr;
    std::vector<QAC_Sphere> out;
    EXPECT_EQ(qacGetMeshDrawData(sid, model.c_str(), "DEM", step, "Particles", &status, &data),
              QAC_SUCCESS);
    size_t count = 0;
    qacGetMeshDrawDataSphereCount(data, &count);
    out.resize(count);
    for (size_t i = 0; i < count; ++i) qacGetMeshDrawDataSphere(data, i, &out[i]);
    qacReleaseMeshDrawData(data);
    return out;
}

std::vector<double> box(QAC_SessionID sid, const std::string& model, const char* analysis,
                        double step)
{
    const double* values = nullptr;
    const char* error = nullptr;
    // No IDs and a count of 0 ask for the box of all vertices. The single step is passed as an
    // array of one.
    EXPECT_EQ(qacGetBoundingBox(sid, model.c_str(), nullptr, 0, analysis, "SINGLE", &step, 1,
                                &values, &error),
              QAC_SUCCESS);
    return values != nullptr ? std::vector<double>(values, values + 6) : std::vector<double>();
}

TEST_F(StoreServerTest, LiggghtsSettlingRun)
{
    const std::string text = open("settling");
    const std::string vtk = open("settling_vtk");
    size_t count = 0;
    const double* steps = nullptr;
    ASSERT_EQ(qacGetListOfTimeSteps(sid, text.c_str(), "DEM", &status, &count, &steps),
              QAC_SUCCESS);
    EXPECT_EQ(std::vector<double>(steps, steps + count),
              (std::vector<double>{4500, 9000, 13500, 18000}));

    const std::vector<QAC_Sphere> settled = spheres(sid, text, 18000);
    ASSERT_EQ(settled.size(), 2000u);
    for (size_t i = 0; i < settled.size(); ++i) {
        const QAC_Sphere& s = settled[i];
        // The beads are numbered from 1 without gaps and served in ascending order, so the index
        // gives the ID.
        EXPECT_EQ(s.vertexID, static_cast<int64_t>(i + 1));
        EXPECT_EQ(s.radius, 0.0025);
        EXPECT_TRUE(std::abs(s.x) <= 0.05 && std::abs(s.y) <= 0.05 && s.z >= 0 && s.z <= 0.2)
            << s.vertexID;
    }
    // The beads fall: the top of the heap comes down.
    EXPECT_LT(box(sid, text, "DEM", 18000)[5], box(sid, text, "DEM", 4500)[5]);

    // The VTK dump of a step holds the same beads as the text dump (written
    // with six digits there, as floats here).
    const std::vector<QAC_Sphere> fromText = spheres(sid, text, 9000);
    const std::vector<QAC_Sphere> fromVtk = spheres(sid, vtk, 9000);
    ASSERT_EQ(fromText.size(), fromVtk.size());
    for (size_t i = 0; i < fromText.size(); ++i) {
        // Both lists are in ID order, so equal indices must be the same bead. If they were not,
        // comparing heights below would mean nothing.
        EXPECT_EQ(fromText[i].vertexID, fromVtk[i].vertexID);
        // A value below 1 rounded to six digits is off by at most 5e-7, and a float of that size
        // by less, so 2e-6 leaves room for both.
        EXPECT_NEAR(fromText[i].z, fromVtk[i].z, 2e-6);
    }
}

TEST_F(StoreServerTest, OpenFoamCavity)
{
    const std::string id = open("cavity");
    size_t count = 0;
    const double* steps = nullptr;
    ASSERT_EQ(qacGetListOfTimeSteps(sid, id.c_str(), "", &status, &count, &steps), QAC_SUCCESS);
    ASSERT_EQ(count, 6u);
    EXPECT_NEAR(steps[5], 0.5, 1e-7);
    const char* text = nullptr;
    ASSERT_EQ(qacGetListOfMeshes(sid, id.c_str(), "", 0.5, &status, &text), QAC_SUCCESS);
    // A grid of 20 x 20 x 1 cells has 21 x 21 x 2 = 882 points and 400 hexahedra.
    EXPECT_NE(std::string(text).find("ElementType: Hexahedra\nNumberOfVerticesPerElement: 8\n"
                                     "NumberOfVertices: 882\nNumberOfElements: 400\n"),
              std::string::npos)
        << text;
    // The coordinates are floats in the files.
    const std::vector<double> cavityBox = box(sid, id, "", 0.5);
    const double expected[6] = {0, 0, 0, 0.1, 0.1, 0.01};
    // Stops the test before the loop below could index into an empty box.
    ASSERT_EQ(cavityBox.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(cavityBox[i], expected[i], 1e-7);

    // One cell thick: every vertex is on the boundary, 2 x 400 + 4 x 20 faces.
    const char* bytes = nullptr;
    size_t size = 0;
    const char* error = nullptr;
    ASSERT_EQ(qacGetBoundaryOfAMesh(sid, id.c_str(), "Mesh", "", 0.5, &bytes, &size, &error),
              QAC_SUCCESS);
    QAC_BoundaryMesh mesh{};
    ASSERT_EQ(qacReadBoundaryMesh(bytes, size, &mesh), QAC_SUCCESS);
    EXPECT_EQ(mesh.numVertices, 882);
    // The 880 outer faces are quadrilaterals, each split into two triangles.
    EXPECT_EQ(mesh.numTriangles, 2 * 880);
    // The lid moves at 1 m/s: its vertices away from the corners carry U = (1, 0, 0).
    std::vector<int64_t> lid;
    for (int64_t i = 0; i < mesh.numVertices; ++i) {
        QAC_MeshPoint p{};
        qacGetBoundaryMeshVertex(&mesh, i, &p);
        // Picks the vertices at the top, y = 0.1, leaving out both ends of the x range. Of 21
        // points along x, 19 remain, on two layers in z, which makes the 38 expected below.
        if (std::abs(p.coords[1] - 0.1) < 1e-7 && p.coords[0] > 0.001 && p.coords[0] < 0.099) {
            lid.push_back(p.id);
        }
    }
    ASSERT_EQ(lid.size(), 2u * 19u);
    // The terminating 0 is added after the size was checked, hence the size() - 1 in the check of
    // count.
    lid.push_back(0);
    const int64_t* outIDs = nullptr;
    const double* values = nullptr;
    ASSERT_EQ(qacGetResultFromVerticesID(sid, id.c_str(), "U", "", lid.data(), 0.5, &status,
                                         &outIDs, &values, &count),
              QAC_SUCCESS);
    ASSERT_EQ(count, lid.size() - 1);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_NEAR(values[3 * i], 1.0, 1e-6) << outIDs[i];
        EXPECT_NEAR(values[3 * i + 1], 0.0, 1e-6) << outIDs[i];
    }
}

// The lines logged since `from`.
std::vector<std::string> logSince(size_t from)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    // The bound by size() matters because the log can be cleared: a position taken before that
    // could lie past the end. The lines are copied while the lock is held, so the caller can read
    // them freely.
    return {g_log.begin() + static_cast<std::ptrdiff_t>(std::min(from, g_log.size())), g_log.end()};
}

// Gives the position to hand to logSince later, so that a test sees the lines written after this
// point.
size_t logSize()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    return g_log.size();
}

TEST_F(StoreServerTest, OnlyAnAdministratorStopsTheServer)
{
    QAC_SessionID bob = 0;
    ASSERT_EQ(qacUserLogin(s_url.c_str(), "bob", "pw", &bob), QAC_SUCCESS);
    EXPECT_EQ(qacStopQuintorb(bob, &status), QAC_USER_NOT_ACCEPTED);
    EXPECT_STREQ(status, "only an administrator may stop this server");
    // The refused stop must leave the server running, which a second call on the same session
    // shows.
    EXPECT_EQ(qacGetStatusDB(bob, &status), QAC_SUCCESS) << "still serving";
    EXPECT_EQ(qacUserLogout(bob), QAC_SUCCESS);
}

// What a caller sends can neither fill the log nor start a line of it.
TEST_F(StoreServerTest, CallerTextsInTheLogAreEscapedAndBounded)
{
    // Raw control characters, as no client of the library would send them.
    const std::string forged = "\n[Quintorb] 2026.01.01 00:00:00 ----- UserLogin() -----\r\t\x1b";
    // The line break and the other control characters go into the JSON text unescaped. The 50 KB
    // of x make the document far longer than the 8 KB allowed for a log line below.
    const std::string document = R"({"name": "GetListOfModels", "namePattern": "*)" + forged +
                                 std::string(50 * 1024, 'x') + "\"}";
    // The port is whatever follows the last colon of the URL.
    const int port = std::stoi(s_url.substr(s_url.rfind(':') + 1));
    const size_t from = logSize();
    for (const Quintorb::SessionID session : {sid + 1, sid}) {
        // Speaks to the server through the generated Thrift client, so the document arrives as
        // written here, without the library in between.
        auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
        auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
        Quintorb::QueryManagerClient client(
            std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
        transport->open();
        Quintorb::Query_Result reply;
        if (session == sid) {
            // Raw control characters in a text are not JSON.
            EXPECT_THROW(client.Query(reply, session, document),
                         apache::thrift::TApplicationException);
        } else {
            // A session nobody holds: the document is not logged at all.
            client.Query(reply, session, document);
            EXPECT_EQ(Quintorb::resultCode(reply), QAC_INVALID_SESSION_ID);
        }
    }
    const std::vector<std::string> lines = logSince(from);
    size_t logged = 0;
    for (const std::string& line : lines) {
        // No raw line break: the forged text cannot start a line of its own.
        EXPECT_EQ(line.find_first_of("\n\r\t\x1b"), std::string::npos) << line;
        EXPECT_LT(line.size(), 8u * 1024) << "a line of " << line.size() << " bytes";
        if (line.find("query     :") != std::string::npos) {
            ++logged;
            // Looks for a backslash followed by the letter n, the escaped form of the line break.
            // Finding it shows that the text was logged escaped and not dropped.
            EXPECT_NE(line.find("\\n[Quintorb] 2026.01.01"), std::string::npos) << line;
            EXPECT_NE(line.find("more bytes not logged"), std::string::npos) << line;
        }
    }
    // Two queries were sent, but the one with the unknown session must leave no query line.
    // Counting also keeps the checks inside the loop from passing because no line was found.
    EXPECT_EQ(logged, 1u) << "only the query of the known session";
}

// Callers that trickle their request, or send nothing, hold no worker: a
// normal call is answered while four times as many such connections as
// there are workers wait.
TEST_F(StoreServerTest, SlowCallersHoldNoWorker)
{
    const int port = std::stoi(s_url.substr(s_url.rfind(':') + 1));
    std::vector<QuintorbTest::Socket> silent, trickling;
    // Sixteen of each kind against four worker threads. Together they are 32 connections, below
    // the limit of 48, so none is turned away for its number.
    for (int i = 0; i < 16; ++i) {
        silent.push_back(QuintorbTest::connectLoopback(port));
        trickling.push_back(QuintorbTest::connectLoopback(port));
        ASSERT_TRUE(silent.back() && trickling.back());
    }
    // The start of a Query whose document claims 100 MB.
    const std::string start(
        "\x80\x01\x00\x01\x00\x00\x00\x05Query\x00\x00\x00\x01"
        "\x0a\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01"
        "\x0b\x00\x02\x05\xf5\xe1\x00",
        35);
    // Atomic because the test thread sets it while the trickling thread reads it.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // One byte goes to each connection every 50 ms. After the 35 bytes of the start the same
        // bytes are sent again, and these count towards the 100 MB the document claims, so the
        // request never completes while the test runs.
        for (size_t at = 0; !done; at = (at + 1) % start.size()) {
            for (auto& connection : trickling) {
                QuintorbTest::sendAll(connection.get(), at < start.size() ? &start[at] : "x", 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Gives the slow connections time to reach the server and send a few bytes before the normal
    // call has to compete with them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Runs in a thread of its own so that the wait for it can be limited to ten seconds.
    auto call = std::async(std::launch::async, [this] {
        const char* text = nullptr;
        return qacGetStatusDB(sid, &text);
    });
    const bool answered = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    done = true;
    // The thread is stopped and joined before the assertion. A failing ASSERT leaves the function,
    // and destroying a thread that is still joinable would end the whole process.
    trickle.join();
    ASSERT_TRUE(answered) << "a normal call waited behind slow callers";
    EXPECT_EQ(call.get(), QAC_SUCCESS);
}

TEST_F(StoreServerTest, ACallerThatEndsItsSideAfterARequestIsAnswered)
{
    const int port = std::stoi(s_url.substr(s_url.rfind(':') + 1));
    // GetStatusDB of this session, as the generated client writes it.
    std::string request(
        "\x80\x01\x00\x01\x00\x00\x00\x0bGetStatusDB\x00\x00\x00\x01"
        "\x0a\x00\x01",
        26);
    // Thrift's binary protocol sends the session ID as eight bytes with the highest first, so the
    // shift runs from 56 down to 0.
    for (int shift = 56; shift >= 0; shift -= 8)
        request += static_cast<char>((static_cast<uint64_t>(sid) >> shift) & 0xff);
    // A zero byte ends the list of arguments. Without it the server would still be waiting for
    // another field.
    request += '\0';
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "a whole request" : "half a request");
        QuintorbTest::Socket connection = QuintorbTest::connectLoopback(port);
        ASSERT_TRUE(connection);
        // 20 bytes end just after the method name, inside the sequence number, so the server
        // cannot have a complete call.
        const std::string sent = whole ? request : request.substr(0, 20);
        ASSERT_TRUE(QuintorbTest::sendAll(connection.get(), sent));
        // Ends the sending direction alone. The connection must still be able to receive, or the
        // reply could not be read below.
        QuintorbTest::finishSending(connection.get());
        std::string reply;
        // The reply may arrive in several pieces, so they are joined until an empty one comes.
        for (std::string piece;
             !(piece = QuintorbTest::receiveSome(connection.get(), std::chrono::seconds(10)))
                  .empty();) {
            reply += piece;
        }
        // Closed after the reply, or at once with nothing to answer.
        EXPECT_EQ(reply.find("quintorb_qm OK") != std::string::npos, whole) << reply.size();
    }
}

TEST_F(StoreServerTest, ConnectionsPerAddressAreBounded)
{
    const int port = std::stoi(s_url.substr(s_url.rfind(':') + 1));
    const size_t from = logSize();
    std::vector<QuintorbTest::Socket> held;
    // Four more than the server accepts from one address, so at least four of these must be
    // closed.
    for (size_t i = 0; i < kMaxPerAddress + 4; ++i) {
        held.push_back(QuintorbTest::connectLoopback(port));
    }
    // Those past the bound (whichever the server took last) are closed at
    // once, each with a line.
    std::vector<pollfd> waiting;
    for (const auto& connection : held) waiting.push_back({connection.get(), POLLIN, 0});
    size_t closed = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (closed < 4 && std::chrono::steady_clock::now() < limit) {
        ::poll(waiting.data(), waiting.size(), 100);
        for (pollfd& p : waiting) {
            // These connections have sent nothing, so there is no reply to read. Becoming readable
            // or hung up means that the server has closed its end.
            if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP)) != 0) {
                ++closed;
                // poll() skips entries with a negative descriptor, so each closed connection is
                // counted once and no longer wakes the loop.
                p.fd = -1;
            }
        }
    }
    EXPECT_EQ(closed, 4u);
    size_t refusals = 0;
    for (const std::string& line : logSince(from)) {
        if (line.find("refused: " + std::to_string(kMaxPerAddress) +
                      " connections open from this address") != std::string::npos)
            ++refusals;
    }
    // At least four and not exactly four, since other connections from this address may be refused
    // and logged in the same time.
    EXPECT_GE(refusals, 4u);
    held.clear();
    // Freed again once they close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    QAC_Result code;
    // The server needs a moment to notice that the connections are gone, and until then a call may
    // still be refused. It is therefore repeated every 50 ms for up to ten seconds, and the last
    // code decides.
    while ((code = qacGetStatusDB(sid, &status)) != QAC_SUCCESS &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(code, QAC_SUCCESS);
}

}  // namespace
