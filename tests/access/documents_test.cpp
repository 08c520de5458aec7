// The exact bytes of every query document, its number forms and escaping.
#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>

#include "AccessTestSupport.h"
#include "QueryDocument.h"
#include "QueryDocuments.h"
#include "RealTimeFormat.h"
#include "ServiceCore.h"

using namespace QuintorbTest;
using Quintorb::QueryDocument;

namespace {

TEST(QueryDocumentNumbers, PrintfGeneralFormWithSixDigits)
{
    const struct {
        double value;
        const char* text;
    } cases[] = {{0.5, "0.5"},
                 {2.0, "2"},
                 {30000.0, "30000"},
                 {12.345678, "12.3457"},
                 {1234000.0, "1.234e+06"},
                 {0.00001, "1e-05"},
                 {0.1234567, "0.123457"},
                 {1e-7, "1e-07"},
                 {-0.0, "-0"},
                 {123456.0, "123456"},
                 {1234567.0, "1.23457e+06"}};
    for (const auto& c : cases) EXPECT_EQ(QueryDocument::formatDouble(c.value), c.text) << c.value;
    for (double bad : {HUGE_VAL, -HUGE_VAL, std::nan("")})
        EXPECT_THROW(QueryDocument::formatDouble(bad), std::domain_error) << bad;
}

TEST(QueryDocumentStrings, RequiredEscapes)
{
    std::string out;
    QueryDocument::appendEscaped(out, "q\"b\\c\n\t\x01\x1f/\xc3\xa9");
    EXPECT_EQ(out, "q\\\"b\\\\c\\n\\t\\u0001\\u001f/\xc3\xa9");
}

class Documents : public SessionTest {};

TEST_F(Documents, EveryQueryWritesItsTableExactly)
{
    // 96 zero bytes answer every query well: an empty draw-data file, no vertices, a zero box.
    s.qm->setQuery(reply(0, std::string(96, '\0')));
    const char* st = nullptr;
    const char* text = nullptr;
    size_t n = 0;
    const double* steps = nullptr;
    const int64_t* ids = nullptr;
    const double* values = nullptr;
    const double* box = nullptr;
    const char* err = nullptr;
    const int64_t vertices[] = {6, 7, 0, 9};
    const int64_t boxVertices[] = {-3, 4};
    const double stepList[] = {0.1234567, 2.0, 1e-7};

    const struct {
        const char* what;
        std::function<QAC_Result()> call;
        std::string expected;
    } cases[] = {
        {"models", [&] { return qacGetListOfModels(sid, "", "a\"b\\c", &st, &text); },
         document({{"name", 11, "\"GetListOfModels\""},
                   {"groupQualifier", 1, "\"\""},
                   {"namePattern", 4, "\"a\\\"b\\\\c\""}})},
        {"open", [&] { return qacOpenModel(sid, "DEM/bed", "rw", &st, &text); },
         document({{"name", 12, "\"OpenModel\""},
                   {"uniqueName", 6, "\"DEM/bed\""},
                   {"requestedAccess", 1, "\"rw\""}})},
        {"close", [&] { return qacCloseModel(sid, "00ff", &st); },
         document({{"name", 12, "\"CloseModel\""}, {"modelID", 4, "\"00ff\""}})},
        {"meshes", [&] { return qacGetListOfMeshes(sid, "m", "", 0.0, &st, &text); },
         document({{"name", 7, "\"GetListOfMeshes\""},
                   {"modelID", 4, "\"m\""},
                   {"analysisID", 1, "\"\""},
                   {"stepValue", 1, "\"0\""}})},
        {"analyses", [&] { return qacGetListOfAnalyses(sid, "m", &st, &text); },
         document({{"name", 7, "\"GetListOfAnalyses\""}, {"modelID", 4, "\"m\""}})},
        {"steps", [&] { return qacGetListOfTimeSteps(sid, "m", "DEM", &st, &n, &steps); },
         document({{"name", 7, "\"GetListOfTimeSteps\""},
                   {"modelID", 4, "\"m\""},
                   {"analysisID", 1, "\"DEM\""}})},
        {"results", [&] { return qacGetListOfResults(sid, "m", "DEM", 0.1234567, &st, &text); },
         document({{"name", 7, "\"GetListOfResults\""},
                   {"modelID", 4, "\"m\""},
                   {"analysisID", 1, "\"DEM\""},
                   {"stepValue", 3, "0.123457"}})},
        {"draw data",
         [&] {
             const QAC_MeshDrawData* dd = nullptr;
             QAC_Result r = qacGetMeshDrawData(sid, "m", "DEM", 1e-7, "Body", &st, &dd);
             Quintorb::RTFormat::release(const_cast<QAC_MeshDrawData*>(dd));
             return r;
         },
         document({{"name", 7, "\"GetMeshDrawData\""},
                   {"modelID", 4, "\"m\""},
                   {"analysisID", 1, "\"DEM\""},
                   {"timeStep", 3, "1e-07"},
                   {"meshID", 0, "\"Body\""}})},
        {"vertices",
         [&] {
             return qacGetResultFromVerticesID(sid, "m", "Velocity", "DEM", vertices, 2.0, &st,
                                               &ids, &values, &n);
         },
         document({{"name", 7, "\"GetResultFromVerticesID\""},
                   {"modelID", 4, "\"m\""},
                   {"resultID", 3, "\"Velocity\""},
                   {"analysisID", 1, "\"DEM\""},
                   {"vertexIDs", 2, "[6,7]"},
                   {"timeStep", 3, "2"}})},
        {"box with steps",
         [&] {
             return qacGetBoundingBox(sid, "m", boxVertices, 2, "DEM", "set", stepList, 3, &box,
                                      &err);
         },
         document({{"name", 9, "\"GetBoundingBox\""},
                   {"modelID", 6, "\"m\""},
                   {"numVertexIDs", 1, "\"2\""},
                   {"lstVertexIDs", 1, "[-3,4]"},
                   {"analysisID", 1, "\"DEM\""},
                   {"stepOptions", 1, "\"set\""},
                   {"numSteps", 1, "\"3\""},
                   {"lstSteps", 1, "[0.123457,2,1e-07]"}})},
        {"box ALL ignores steps",
         [&] {
             return qacGetBoundingBox(sid, "m", nullptr, 0, "", "ALL", stepList, 2, &box, &err);
         },
         document({{"name", 9, "\"GetBoundingBox\""},
                   {"modelID", 6, "\"m\""},
                   {"numVertexIDs", 1, "\"0\""},
                   {"lstVertexIDs", 1, "[]"},
                   {"analysisID", 1, "\"\""},
                   {"stepOptions", 1, "\"ALL\""},
                   {"numSteps", 1, "\"2\""},
                   {"lstSteps", 1, "[]"}})},
        {"discrete to continuum",
         [&] {
             return qacGetDiscrete2Continuum(sid, "m", "DEM", "c0ffee", "interval", stepList, 2,
                                             "Gaussian", 0.5, 3.0, true, false, "All", 1e-7, &text,
                                             &err);
         },
         document({{"name", 9, "\"GetDiscrete2Continuum\""},
                   {"modelID", 6, "\"m\""},
                   {"analysisName", 1, "\"DEM\""},
                   {"staticMeshID", 1, "\"c0ffee\""},
                   {"stepOptions", 1, "\"interval\""},
                   {"numSteps", 1, "\"2\""},
                   {"lstSteps", 1, "[0.123457,2]"},
                   {"coarseGrainingMethod", 1, "\"Gaussian\""},
                   {"width", 1, "\"0.5\""},
                   {"cutoffFactor", 1, "\"3\""},
                   {"processContacts", 1, "\"1\""},
                   {"doTemporalAVG", 1, "\"0\""},
                   {"temporalAVGOptions", 1, "\"All\""},
                   {"deltaT", 1, "\"1e-07\""}})},
        {"boundary",
         [&] { return qacGetBoundaryOfAMesh(sid, "m", "Body", "DEM", 30000.0, &text, &n, &err); },
         document({{"name", 7, "\"GetBoundaryOfAMesh\""},
                   {"modelID", 4, "\"m\""},
                   {"meshID", 5, "\"Body\""},
                   {"analysisID", 1, "\"DEM\""},
                   {"stepValue", 2, "\"30000\""}})},
    };
    std::set<std::string> sent;
    for (const auto& c : cases) {
        s.qm->clearCalls();
        EXPECT_EQ(c.call(), QAC_SUCCESS) << c.what;
        EXPECT_EQ(sentDocument(), c.expected) << c.what;
        sent.insert(Quintorb::queryName(sentDocument()));
    }
    // Every query of the table is among the cases.
    for (const Quintorb::QueryDocumentForm& query : Quintorb::queryDocuments())
        EXPECT_EQ(sent.count(query.name), 1u) << query.name;
}

TEST_F(Documents, VertexListStopsAtFirstZero)
{
    s.qm->setQuery(reply(0, std::string(16, '\0')));
    const char* st;
    const int64_t* ids;
    const double* values;
    size_t n;
    const int64_t startsWithZero[] = {0, 5};
    ASSERT_EQ(
        qacGetResultFromVerticesID(sid, "m", "r", "a", startsWithZero, 0, &st, &ids, &values, &n),
        QAC_SUCCESS);
    EXPECT_NE(sentDocument().find("\"vertexIDs\"  : [],\n"), std::string::npos);
}

}  // namespace
