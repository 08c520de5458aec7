// Decoding of the result queries and the parameter checks of the analysis queries.
#include <cstring>

#include "AccessLibInternal.h"
#include "AccessTestSupport.h"
#include "RealTimeFormat.h"

using namespace QuintorbTest;
namespace RTFormat = Quintorb::RTFormat;

namespace {

class Results : public SessionTest {};

TEST_F(Results, TimeStepCountIsLengthOverEight)
{
    std::vector<double> four = {0, 10000, 20000, 30000};
    const struct {
        std::string bytes;
        size_t count;
    } cases[] = {{"", 0}, {std::string(12, '\0'), 1}, {bytesOf(four), 4}, {bytesOf(four) + "x", 4}};
    for (const auto& c : cases) {
        s.qm->setQuery(reply(0, c.bytes));
        const char* st = nullptr;
        size_t n = 99;
        const double* steps = nullptr;
        ASSERT_EQ(qacGetListOfTimeSteps(sid, "m", "a", &st, &n, &steps), QAC_SUCCESS);
        EXPECT_EQ(n, c.count);
        EXPECT_NE(steps, nullptr);
        EXPECT_STREQ(st, "Ok");
        if (n == 4) {
            EXPECT_EQ(std::vector<double>(steps, steps + 4), four);
        }
    }
    const char* st = nullptr;
    const double* steps = nullptr;
    EXPECT_EQ(qacGetListOfTimeSteps(sid, "m", "a", &st, nullptr, &steps),
              QAC_INVALID_QUERY_PARAMETERS);
}

std::string vertexReply(uint64_t nv, uint64_t ne, const std::vector<int64_t>& ids,
                        const std::vector<double>& values)
{
    return bytesOf(std::vector<uint64_t>{nv, ne}) + bytesOf(ids) + bytesOf(values);
}

TEST_F(Results, VertexResults)
{
    const int64_t ask[] = {6, 7, 0};
    const char* st = nullptr;
    const int64_t* ids = nullptr;
    const double* values = nullptr;
    size_t n = 99;

    std::vector<double> six = {-0.105564, -0.287896, -0.377642, 0.259839, -0.366375, -0.377652};
    s.qm->setQuery(reply(0, vertexReply(2, 3, {6, 7}, six)));
    ASSERT_EQ(qacGetResultFromVerticesID(sid, "m", "r", "a", ask, 0, &st, &ids, &values, &n),
              QAC_SUCCESS);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(ids[0], 6);
    EXPECT_EQ(ids[1], 7);
    EXPECT_EQ(std::vector<double>(values, values + 6), six);
    EXPECT_EQ(Quintorb::lastVertexResultElementCount(sid), 3u);

    // A zero count means no vertices, whatever follows.
    s.qm->setQuery(reply(0, vertexReply(0, 3, {6, 7}, six)));
    ASSERT_EQ(qacGetResultFromVerticesID(sid, "m", "r", "a", ask, 0, &st, &ids, &values, &n),
              QAC_SUCCESS);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(values, nullptr);
    EXPECT_STREQ(st, "Ok");

    // Counts claiming more than the reply holds never yield pointers past it.
    const std::string truncated[] = {
        std::string(15, '\0'),
        vertexReply(2, 3, {6, 7}, {1, 2, 3, 4, 5}),
        vertexReply(UINT64_MAX / 8, 1, {6}, {1}),
        vertexReply(3, UINT64_MAX, {6}, {1}),
    };
    for (const auto& bytes : truncated) {
        s.qm->setQuery(reply(0, bytes));
        ids = reinterpret_cast<const int64_t*>(&n);
        EXPECT_EQ(qacGetResultFromVerticesID(sid, "m", "r", "a", ask, 0, &st, &ids, &values, &n),
                  QAC_UNKNOWN_ERROR);
        EXPECT_STREQ(st, "Error undefined");
        EXPECT_EQ(ids, reinterpret_cast<const int64_t*>(&n));  // untouched
    }
}

TEST_F(Results, BoundingBoxDecodingAndShortReply)
{
    std::vector<double> box = {-0.5, -0.5, -0.5, 0.5, 0.5, 0.5};
    const double* bbox = nullptr;
    const char* err = "stale";
    s.qm->setQuery(reply(0, bytesOf(box)));
    ASSERT_EQ(qacGetBoundingBox(sid, "m", nullptr, 0, "", "all", nullptr, 0, &bbox, &err),
              QAC_SUCCESS);
    EXPECT_EQ(std::vector<double>(bbox, bbox + 6), box);
    EXPECT_EQ(err, nullptr);

    s.qm->setQuery(reply(0, bytesOf(box).substr(0, 47)));
    EXPECT_EQ(qacGetBoundingBox(sid, "m", nullptr, 0, "", "all", nullptr, 0, &bbox, &err),
              QAC_UNKNOWN_ERROR);
    EXPECT_EQ(bbox, nullptr);
    EXPECT_STREQ(err, "Error undefined");

    s.qm->setQuery(reply(QAC_MODEL_ID_NOT_FOUND, "unknown model"));
    EXPECT_EQ(qacGetBoundingBox(sid, "m", nullptr, 0, "", "all", nullptr, 0, &bbox, &err),
              QAC_MODEL_ID_NOT_FOUND);
    EXPECT_EQ(bbox, nullptr);
    EXPECT_STREQ(err, "unknown model");
}

TEST_F(Results, BoundingBoxOptionChecks)
{
    s.qm->setQuery(reply(0, std::string(48, '\0')));
    const int64_t ids[] = {1, 2, 3};
    const double steps[] = {1, 2, 3};
    const struct {
        const char* options;
        int numSteps;
        const double* list;
        int64_t numIds;
        const int64_t* idList;
        QAC_Result expected;
    } cases[] = {
        {"All", 0, nullptr, 0, nullptr, QAC_SUCCESS},
        {"all", 5, nullptr, 0, nullptr, QAC_SUCCESS},
        {"single", 2, steps, 0, nullptr, QAC_INVALID_QUERY_PARAMETERS},
        {"SINGLE", 1, steps, 0, nullptr, QAC_SUCCESS},
        {"Interval", 1, steps, 0, nullptr, QAC_INVALID_QUERY_PARAMETERS},
        {"interval", 2, steps, 0, nullptr, QAC_SUCCESS},
        {"set", 0, steps, 0, nullptr, QAC_INVALID_QUERY_PARAMETERS},
        {"set", 3, steps, 0, nullptr, QAC_SUCCESS},
        {"set", 3, nullptr, 0, nullptr, QAC_INVALID_QUERY_PARAMETERS},
        {"all", 0, nullptr, 3, nullptr, QAC_INVALID_QUERY_PARAMETERS},
        {"all", 0, nullptr, 3, ids, QAC_SUCCESS},
    };
    for (const auto& c : cases) {
        s.qm->clearCalls();
        const double* bbox = reinterpret_cast<const double*>(&c);
        const char* err = "stale";
        QAC_Result r = qacGetBoundingBox(sid, "m", c.idList, c.numIds, "", c.options, c.list,
                                         c.numSteps, &bbox, &err);
        EXPECT_EQ(r, c.expected) << c.options << " " << c.numSteps;
        if (r == QAC_INVALID_QUERY_PARAMETERS) {
            EXPECT_EQ(s.qm->callCount(), 0u);
            EXPECT_STREQ(err, "stale");  // outputs untouched before the reset
        }
    }
}

TEST_F(Results, DiscreteToContinuum)
{
    const double steps[] = {1, 2, 3};
    const char* outcome = "stale";
    const char* err = "stale";
    auto call = [&](const char* options, const double* list, int n) {
        return qacGetDiscrete2Continuum(sid, "m", "a", "mesh", options, list, n, "Heaviside", 1, 2,
                                        false, true, "All", 0.5, &outcome, &err);
    };
    s.qm->setQuery(reply(0, "queued"));
    EXPECT_EQ(call("single", steps, 3), QAC_INVALID_QUERY_PARAMETERS);
    EXPECT_EQ(call("set", nullptr, 2), QAC_INVALID_QUERY_PARAMETERS);
    EXPECT_EQ(s.qm->callCount(), 0u);
    EXPECT_EQ(call("ALL", nullptr, 0), QAC_SUCCESS);
    EXPECT_STREQ(outcome, "queued");
    EXPECT_EQ(err, nullptr);
    EXPECT_NE(
        s.qm->lastCall().query.find("\"processContacts\" : \"0\",\n  \"doTemporalAVG\" : \"1\""),
        std::string::npos);

    s.qm->setQuery(reply(QAC_INVALID_QUERY, "no such query"));
    EXPECT_EQ(call("set", nullptr, 0), QAC_INVALID_QUERY);
    EXPECT_EQ(outcome, nullptr);
    EXPECT_STREQ(err, "no such query");
}

TEST_F(Results, BoundaryMeshIsHandedOutInPlace)
{
    std::string mesh = "NumberOfVertices: 0\nNumberOfFaces: 0\n";
    s.qm->setQuery(reply(0, mesh));
    const char* bytes = nullptr;
    const char* err = "stale";
    size_t size = 0;
    ASSERT_EQ(qacGetBoundaryOfAMesh(sid, "m", "b", "", 0, &bytes, &size, &err), QAC_SUCCESS);
    EXPECT_EQ(std::string(bytes, size), mesh);
    EXPECT_EQ(err, nullptr);

    s.qm->setQuery(reply(QAC_MESH_ID_NOT_FOUND, "no mesh"));
    size = 123;
    EXPECT_EQ(qacGetBoundaryOfAMesh(sid, "m", "b", "", 0, &bytes, &size, &err),
              QAC_MESH_ID_NOT_FOUND);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(size, 123u);
    EXPECT_STREQ(err, "no mesh");
}

std::string drawData(uint64_t description, uint64_t vertices, size_t actualBody)
{
    RTFormat::Header h{};
    std::memcpy(h.magic, "Quintorb", 8);
    h.version = 100;
    h.descriptionBytes = description;
    h.metaBytes = 64;  // travels in the header only
    h.vertexDefinitionsBytes = vertices;
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    for (size_t i = 0; i < actualBody; ++i) out += static_cast<char>('a' + i % 26);
    return out;
}

TEST_F(Results, DrawDataIsCheckedAndOwnedByTheCaller)
{
    const char* st = nullptr;
    const QAC_MeshDrawData* dd = nullptr;
    s.qm->setQuery(reply(0, drawData(5, 40, 45)));
    ASSERT_EQ(qacGetMeshDrawData(sid, "m", "a", 0, "Body", &st, &dd), QAC_SUCCESS);
    ASSERT_NE(dd, nullptr);
    EXPECT_STREQ(st, "Ok");
    // Later queries on the session leave the caller's object alone.
    const char* list = nullptr;
    s.qm->setQuery(reply(0, "other"));
    ASSERT_EQ(qacGetListOfAnalyses(sid, "m", &st, &list), QAC_SUCCESS);
    EXPECT_EQ(dd->header.vertexDefinitionsBytes, 40u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dd->data.description), 5), "abcde");
    EXPECT_EQ(dd->data.meta, nullptr);
    EXPECT_EQ(dd->data.faceDefinitions, nullptr);
    RTFormat::release(const_cast<QAC_MeshDrawData*>(dd));

    // Short replies and absurd sizes fail cleanly, nothing handed out.
    const std::string bad[] = {std::string(95, '\0'), drawData(5, 40, 44),
                               drawData(0, uint64_t(1) << 40, 10), drawData(UINT64_MAX, 2, 10)};
    for (const auto& bytes : bad) {
        s.qm->setQuery(reply(0, bytes));
        dd = nullptr;
        EXPECT_EQ(qacGetMeshDrawData(sid, "m", "a", 0, "Body", &st, &dd), QAC_UNKNOWN_ERROR);
        EXPECT_EQ(dd, nullptr);
        EXPECT_STREQ(st, "Error undefined");
    }

    s.qm->setQuery(reply(QAC_NO_MESH_INFORMATION_FOUND, "no mesh"));
    EXPECT_EQ(qacGetMeshDrawData(sid, "m", "a", 0, "Body", &st, &dd),
              QAC_NO_MESH_INFORMATION_FOUND);
    EXPECT_STREQ(st, "no mesh");
}

TEST_F(Results, ListingsAreTextInPlace)
{
    s.qm->setQuery(reply(0, "DEM\nGeometry\nTime analysis\n"));
    const char* st = nullptr;
    const char* meshes = nullptr;
    const char* analyses = nullptr;
    ASSERT_EQ(qacGetListOfAnalyses(sid, "m", &st, &analyses), QAC_SUCCESS);
    EXPECT_STREQ(analyses, "DEM\nGeometry\nTime analysis\n");
    s.qm->setQuery(reply(QAC_NO_MESH_INFORMATION_FOUND, "none"));
    EXPECT_EQ(qacGetListOfMeshes(sid, "m", "", 0, &st, &meshes), QAC_NO_MESH_INFORMATION_FOUND);
    EXPECT_EQ(meshes, nullptr);
    EXPECT_STREQ(st, "none");
}

}  // namespace
