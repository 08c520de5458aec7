// The fixed sample data of the demo Query Manager and its output blocks.
#include <cstring>
#include <initializer_list>

#include "BoundaryBinaryMesh.h"
#include "Crono.h"
#include "DemoServer.h"
#include "Helpers.h"
#include "QueryDocuments.h"
#include "RealTimeFormat.h"
#include "ResultCode.h"

using Quintorb::BoundaryBinaryMesh;
using Quintorb::Hexdump;
using Quintorb::logLine;
using Quintorb::Query_Result;
using Quintorb::SessionID;

namespace {

// Copies the object's own bytes, so numbers go out in the host's byte order and without any count
// in front. Taking the value by reference keeps an array's type, so sizeof covers the whole array:
// int64_t[2] adds 16 bytes, not the 8 of a pointer.
template <class T>
void appendRaw(std::string& out, const T& value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void logResult()
{
    logLine("");
    logLine("Output:");
    logLine("  result : " + std::to_string(QAC_SUCCESS));
}

// The one string goes in both as the data and as the argument where other answers pass a hex dump.
void answerText(Query_Result& _return, const std::string& data)
{
    Quintorb::answerQuery(_return, data, data);
}

// The square root of one half to six decimals. A point with two such coordinates lies on the unit
// sphere, since 2 x 0.707107 squared is about 1; the remaining points have a single coordinate of
// 1 or -1.
constexpr double kCoord = 0.707107;

// The IDs run from 1 to 18 without gaps, and the triangles below name these IDs, not array
// positions. 0.0 and -0.0 compare equal but differ in the sign bit, so tidying the signs changes
// the bytes of the sample.
const BoundaryBinaryMesh::MeshPoint kBoundaryVertices[18] = {
    {1, {kCoord, kCoord, 0.0}},     {2, {0.0, kCoord, -kCoord}},   {3, {-0.0, kCoord, kCoord}},
    {4, {-kCoord, kCoord, -0.0}},   {5, {1.0, -0.0, 0.0}},         {6, {0.0, -0.0, -1.0}},
    {7, {-0.0, -0.0, 1.0}},         {8, {-kCoord, -0.0, -kCoord}}, {9, {-1.0, -0.0, -0.0}},
    {10, {-kCoord, -0.0, kCoord}},  {11, {kCoord, -0.0, -kCoord}}, {12, {kCoord, -0.0, kCoord}},
    {13, {0.0, -kCoord, -kCoord}},  {14, {-0.0, -kCoord, kCoord}}, {15, {kCoord, -kCoord, 0.0}},
    {16, {-kCoord, -kCoord, -0.0}}, {17, {0.0, -1.0, 0.0}},        {18, {0.0, 1.0, 0.0}},
};

// Each row starts with 3, the number of IDs that follow it. The triangles close the surface: 32 x
// 3 / 2 = 48 edges, and 18 - 48 + 32 = 2, as for a sphere. Removing or changing one row opens a
// hole.
const BoundaryBinaryMesh::BoundaryTriangle kBoundaryTriangles[32] = {
    {3, {17, 13, 16}}, {3, {6, 8, 13}},   {3, {8, 9, 16}},   {3, {8, 16, 13}},  {3, {8, 6, 2}},
    {3, {4, 9, 8}},    {3, {2, 18, 4}},   {3, {2, 4, 8}},    {3, {17, 16, 14}}, {3, {9, 10, 16}},
    {3, {10, 7, 14}},  {3, {10, 14, 16}}, {3, {10, 9, 4}},   {3, {3, 7, 10}},   {3, {4, 18, 3}},
    {3, {4, 3, 10}},   {3, {17, 15, 13}}, {3, {5, 11, 15}},  {3, {11, 6, 13}},  {3, {11, 13, 15}},
    {3, {11, 5, 1}},   {3, {2, 6, 11}},   {3, {1, 18, 2}},   {3, {1, 2, 11}},   {3, {17, 14, 15}},
    {3, {7, 12, 14}},  {3, {12, 5, 15}},  {3, {12, 15, 14}}, {3, {12, 7, 3}},   {3, {1, 5, 12}},
    {3, {3, 18, 1}},   {3, {3, 1, 12}},
};

// Each line is padded with blanks to 35 characters plus the line feed, so the text has 4 x 36 =
// 144 characters. Editing a line means keeping that width, or the assertion below fails. The text
// also describes the two arrays that follow: float vertices of position and normal, and -1 as the
// restart index.
const char kCubeDescription[] =
    "# TEST PLY DATA                    \n"
    "VertexDefinition = position, normal\n"
    "vertexDefinitionType = float       \n"
    "OgLPrimitiveRestartIndex = -1      \n";
static_assert(sizeof kCubeDescription == 145, "144 characters and the NUL");

// About one over the square root of three, which makes a normal with three such components nearly
// unit length (0.987).
constexpr float kN = 0.57f;
// Each row is a position followed by its normal. Every normal has the signs of its corner, so it
// points outward along the diagonal; the faces that meet at a corner share it.
const float kCubeVertices[8][6] = {
    {-1, -1, -1, -kN, -kN, -kN}, {1, -1, -1, kN, -kN, -kN}, {1, -1, 1, kN, -kN, kN},
    {-1, -1, 1, -kN, -kN, kN},   {-1, 1, -1, -kN, kN, -kN}, {1, 1, -1, kN, kN, -kN},
    {1, 1, 1, kN, kN, kN},       {-1, 1, 1, -kN, kN, kN},
};

// Three triangle strips, each ended by -1. The first has 10 indices and winds round the four sides
// in 8 triangles; the other two have 4 indices each and give 2 triangles for the y = -1 face and 2
// for the y = 1 face, 12 in all.
const int32_t kCubeStrips[21] = {0, 4, 1, 5, 2, 6, 3, 7, 0, 4, -1, 0, 1, 3, 2, -1, 4, 5, 7, 6, -1};

// Two counts, then all IDs, then all values vertex by vertex: 16 + 16 + 48 = 80 bytes, the number
// given to Hexdump. The counts are written by hand and must follow the sizes of the arrays. The
// IDs are 6 and 7 whatever the query asked for.
void answerGetResultFromVerticesID(Query_Result& _return)
{
    const int64_t ids[2] = {6, 7};
    const double values[2][3] = {{-0.105564, -0.287896, -0.377642},
                                 {0.259839, -0.366375, -0.377652}};
    std::string data;
    appendRaw(data, uint64_t{2});  // vertices
    appendRaw(data, uint64_t{3});  // components per vertex
    appendRaw(data, ids);
    appendRaw(data, values);
    Quintorb::answerQuery(_return, data, Hexdump(data, 80));
}

void answerGetListOfModels(Query_Result& _return)
{
    answerText(_return,
               "NumberOfModels: 2\n"
               "Name: DEM_examples/FluidizedBed_small\n"
               "FullPath: "
               "/localfs/home/quintorb/common/simulation_files/DEM_examples/FluidizedBed_small\n"
               "Name: fine_mesh-ascii_\n"
               "FullPath: ../../../../../QUINTORB-Data/Telescope_128subdomains_ascii\n");
}

void answerGetMeshDrawData(Query_Result& _return)
{
    // Passing sizeof keeps the closing NUL in the string, so the header announces 145 bytes of
    // description, not 144.
    std::string description(kCubeDescription, sizeof kCubeDescription);
    std::string vertices(reinterpret_cast<const char*>(kCubeVertices), sizeof kCubeVertices);
    // 21 indices of 4 bytes make 84 bytes; the vertices above take 8 x 6 x 4 = 192.
    std::string strips(reinterpret_cast<const char*>(kCubeStrips), sizeof kCubeStrips);

    Quintorb::RTFormat::File file{};
    std::memcpy(file.header.magic, "Quintorb", sizeof file.header.magic);
    file.header.version = 100;
    file.header.descriptionBytes = description.size();
    file.header.vertexDefinitionsBytes = vertices.size();
    file.header.faceDefinitionsBytes = strips.size();
    // The file is given the addresses of the three local strings, so they must stay alive and keep
    // their size until toBytes has run.
    file.data.description = &description[0];
    file.data.vertexDefinitions = &vertices[0];
    file.data.faceDefinitions = &strips[0];

    answerText(_return, Quintorb::RTFormat::toBytes(file));
}

void answerOpenModel(Query_Result& _return)
{
    answerText(_return, "00112233445566778899aabbccddeeff");
}

void answerCloseModel(Query_Result& _return)
{
    // Closing has nothing to send back, so the result code is set directly and no data is filled
    // in.
    Quintorb::setResultCode(_return, QAC_SUCCESS);
    logResult();
}

void answerGetListOfMeshes(Query_Result& _return)
{
    answerText(_return,
               "NumberOfMeshes: 2\n"
               "Name: Body\n"
               "ElementType: Triangle\n"
               "NumberOfVerticesPerElement: 3\n"
               "NumberOfVertices: 1234\n"
               "NumberOfElements: 2468\n"
               "Units: m\n"
               "Color: #bbbbbb\n"
               "MeshNumber: 1\n"
               "CoordsName: c000001\n"
               "Name: Air\n"
               "ElementType: Tetrahedra\n"
               "NumberOfVerticesPerElement: 4\n"
               "NumberOfVertices: 1234000\n"
               "NumberOfElements: 2468000\n"
               "Units: m\n"
               "Color: #2277ee\n"
               "MeshNumber: 2\n"
               "CoordsName: c000001\n");
}

void answerGetListOfAnalyses(Query_Result& _return)
{
    answerText(_return, "DEM\nGeometry\nTime analysis\n");
}

void answerGetListOfTimeSteps(Query_Result& _return)
{
    // Sent as 32 raw bytes with no count in front: a reader gets the number of steps by dividing
    // the size by 8.
    const double steps[4] = {0.0, 10000.0, 20000.0, 30000.0};
    std::string data;
    appendRaw(data, steps);
    answerText(_return, data);
}

void answerGetListOfResults(Query_Result& _return)
{
    answerText(_return,
               "NumberOfResults: 3\n"
               "Name: PartitionID\n"
               "ResultType: Scalar\n"
               "NumberOfComponents: 1\n"
               "ComponentNames: \"\"\n"
               "Location: OnNodes\n"
               "GaussPointName: \"\"\n"
               "Units: \"\"\n"
               "ResultNumber: 1\n"
               "Name: Velocity\n"
               "ResultType: Vector\n"
               "NumberOfComponents: 3\n"
               "ComponentNames: {v-x} {v-y} {v-z}\n"
               "Location: OnNodes\n"
               "GaussPointName: \"\"\n"
               "Units: \"m/s\"\n"
               "ResultNumber: 2\n"
               "Name: Vorticity\n"
               "ResultType: Scalar\n"
               "NumberOfComponents: 1\n"
               "ComponentNames: \"\"\n"
               "Location: OnNodes\n"
               "GaussPointName: \"\"\n"
               "Units: \"1/s\"\n"
               "ResultNumber: 3\n");
}

void answerGetBoundingBox(Query_Result& _return)
{
    // The lowest corner comes first and then the highest, x, y, z in each: 48 bytes in all.
    const double box[6] = {-0.5, -0.5, -0.5, 0.5, 0.5, 0.5};
    std::string data;
    appendRaw(data, box);
    Quintorb::answerQuery(_return, data, Hexdump(data, 128));
}

void answerGetBoundaryOfAMesh(Query_Result& _return)
{
    BoundaryBinaryMesh mesh;
    // 18 and 32 repeat the array sizes by hand and must change together with the tables.
    mesh.set(kBoundaryVertices, 18, kBoundaryTriangles, 32, BoundaryBinaryMesh::STATIC);
    const std::string data = mesh.toString();

    // The counts in the extra lines are read back from the mesh, so they describe what was stored
    // in it.
    Quintorb::answerQuery(
        _return, data, Hexdump(data, 128),
        {"  mesh : " + std::to_string(mesh.getNumVertices()) + " vertices and " +
             std::to_string(mesh.getNumTriangles()) + " triangles",
         "         ( " + std::to_string(data.size()) + " bytes)",
         "     sizeof() MeshPoint = " + std::to_string(sizeof(BoundaryBinaryMesh::MeshPoint)) +
             ", BoundaryTriangle = " +
             std::to_string(sizeof(BoundaryBinaryMesh::BoundaryTriangle))});
}

// An answer takes nothing but the reply to fill, since no canned answer depends on the session or
// the document.
struct Dispatch {
    const char* name;
    void (*answer)(Query_Result&);
};

// The queries of the table (QueryDocuments.h) the demo answers; the others
// are refused as unknown.
const Dispatch kDispatch[] = {
    {"GetResultFromVerticesID", answerGetResultFromVerticesID},
    {"GetListOfModels", answerGetListOfModels},
    {"GetMeshDrawData", answerGetMeshDrawData},
    {"OpenModel", answerOpenModel},
    {"CloseModel", answerCloseModel},
    {"GetListOfMeshes", answerGetListOfMeshes},
    {"GetListOfAnalyses", answerGetListOfAnalyses},
    {"GetListOfTimeSteps", answerGetListOfTimeSteps},
    {"GetListOfResults", answerGetListOfResults},
    {"GetBoundingBox", answerGetBoundingBox},
    {"GetBoundaryOfAMesh", answerGetBoundaryOfAMesh},
};

}  // namespace

// A name must pass two tables: findQueryDocument gives null for one the shared table lacks, and a
// known one without a row in kDispatch finds no match. Both end in the same refusal, so a new demo
// answer needs its name in both tables.
void DemoAnswers::answer(Query_Result& _return, SessionID, const std::string& query)
{
    const Quintorb::QueryDocumentForm* form =
        Quintorb::findQueryDocument(Quintorb::queryName(query));
    for (const Dispatch& entry : kDispatch) {
        // strcmp because both names are C strings; == would compare their addresses.
        if (form != nullptr && std::strcmp(form->name, entry.name) == 0) {
            entry.answer(_return);
            return;
        }
    }
    Quintorb::refuseUnknownQuery(_return);
}

// Both texts are literals, so the returned pointer stays valid for the life of the program.
const char* DemoAnswers::statusText(bool stopped) const
{
    return stopped ? "Test_Server Stopped" : "Test_Server OK";
}
