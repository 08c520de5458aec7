// The list readers' contract and the host-array conversions' size limits,
// checked in an interpreter of the test's own.
#undef USE_TCL_STUBS  // this program links Tcl itself; the package uses stubs
#include <gtest/gtest.h>
#include <tcl.h>

#include <cstring>
#include <string>
#include <vector>

#include "RealTimeFormat.h"
#include "quintorb_queries.h"

extern "C" int Hox_quintorb_Init(Tcl_Interp* interp);

namespace {

class Conversions : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tcl_FindExecutable(nullptr);
        interp = Tcl_CreateInterp();
        ASSERT_EQ(Hox_quintorb_Init(interp), TCL_OK) << Tcl_GetStringResult(interp);
    }
    void TearDown() override { Tcl_DeleteInterp(interp); }

    // Runs `reader` on the list text; outputs start as sentinels so that
    // "untouched" can be told from "cleared".
    template <class T, class Reader>
    int read(Reader reader, const char* text, int& length, T*& values)
    {
        static T sentinel[1];
        length = -1;
        values = sentinel;
        Tcl_Obj* list = Tcl_NewStringObj(text, -1);
        Tcl_IncrRefCount(list);
        int code = reader(interp, list, &length, &values);
        Tcl_DecrRefCount(list);
        return code;
    }

    std::string result() const { return Tcl_GetStringResult(interp); }

    Tcl_Interp* interp = nullptr;
};

TEST_F(Conversions, Int64ReaderEndsTheArrayWithAnUncountedZero)
{
    int length;
    int64_t* values;
    ASSERT_EQ(read(getInt64ArrayFromObjList, "5 0 7 -9000000000", length, values), TCL_OK);
    ASSERT_EQ(length, 4);
    EXPECT_EQ(std::vector<int64_t>(values, values + 5),
              (std::vector<int64_t>{5, 0, 7, -9000000000LL, 0}));
    delete[] values;
}

TEST_F(Conversions, ReadersOnEmptyAndBadLists)
{
    struct Case {
        const char* text;
        int code;
        const char* message;  // null: outputs untouched (not a list)
        bool cleared;         // length 0 and a null array
    };
    const Case cases[] = {
        {"", TCL_OK, "", true},
        {"1.5 x 3", TCL_ERROR, "expected", true},
        {"1 {2", TCL_ERROR, "unmatched open brace in list", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int dLength;
        double* dValues;
        int iLength;
        int64_t* iValues;
        int dCode = read(getDoubleArrayFromObjList, c.text, dLength, dValues);
        std::string dMessage = result();
        Tcl_ResetResult(interp);
        int iCode = read(getInt64ArrayFromObjList, c.text, iLength, iValues);
        std::string iMessage = result();
        EXPECT_EQ(dCode, c.code);
        EXPECT_EQ(iCode, c.code);
        EXPECT_NE(dMessage.find(c.message), std::string::npos) << dMessage;
        EXPECT_NE(iMessage.find(c.message), std::string::npos) << iMessage;
        if (c.cleared) {
            EXPECT_EQ(dLength, 0);
            EXPECT_EQ(dValues, nullptr);
            EXPECT_EQ(iLength, 0);
            EXPECT_EQ(iValues, nullptr);
        } else {
            EXPECT_EQ(dLength, -1);
            EXPECT_NE(dValues, nullptr);
            EXPECT_EQ(iLength, -1);
            EXPECT_NE(iValues, nullptr);
        }
    }
}

// Over the limit nothing may be read or sized: the records below do not exist,
// so any attempt would read far past them.
TEST_F(Conversions, DrawDataWithMoreSpheresThanHostArraysHoldIsRefused)
{
    char record[40] = {};
    Quintorb::RTFormat::File file{};
    file.header.vertexDefinitionsBytes = 40ull * (kMaxHostArrayVertices + 1);
    file.data.vertexDefinitions = record;
    EXPECT_EQ(getTclObjArraysFromMeshDrawData(interp, &file), nullptr);
    EXPECT_EQ(result(),
              "Too many sphere records in the draw data: 715827883 (at most 715827882 can be "
              "converted)");
}

TEST_F(Conversions, BoundaryMeshLargerThanHostArraysHoldIsRefused)
{
    struct Case {
        int64_t vertices, triangles;
        const char* message;
    };
    const Case cases[] = {
        {715827883, 1,
         "Too many vertices in the boundary mesh: 715827883 (at most 715827882 can be converted)"},
        {1, 715827883,
         "Too many triangles in the boundary mesh: 715827883 (at most 715827882 can be "
         "converted)"},
    };
    for (const Case& c : cases) {
        // Only the header exists; the size claims the records behind it.
        std::string header = "NumberOfVertices: " + std::to_string(c.vertices) +
                             "\nNumberOfFaces: " + std::to_string(c.triangles) + "\n";
        size_t claimed = header.size() + 32 * c.vertices + 28 * c.triangles;
        EXPECT_EQ(getTclObjArraysFromBinaryBoundaryMeshData(interp, header.data(), claimed),
                  nullptr);
        EXPECT_EQ(result(), c.message);
    }
}

}  // namespace
