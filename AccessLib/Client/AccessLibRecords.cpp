// Reading the draw data and boundary meshes the queries hand out, from C.
#include <cstring>

#include "AccessLib.h"
#include "BoundaryBinaryMesh.h"
#include "GraphicsElementTypes.h"
#include "InHalves.h"
#include "RealTimeFormat.h"

using Quintorb::BoundaryBinaryMesh;
namespace RTFormat = Quintorb::RTFormat;

// sphereCount and qacGetMeshDrawDataSphere step through the vertex block by sizeof(QAC_Sphere) and
// copy whole records, so a change in size on one side only would misread every sphere after the
// first.
static_assert(sizeof(QAC_Sphere) == sizeof(Quintorb::Graphics::SphereElement),
              "a sphere record is 40 bytes");
// Compares sizes only; qacGetBoundaryMeshVertex copies field by field and does not depend on equal
// offsets.
static_assert(sizeof(QAC_MeshPoint) == sizeof(BoundaryBinaryMesh::MeshPoint),
              "a vertex record is 32 bytes");

namespace {

// The size and pointer of `block`, in header order; false for a block that
// does not exist.
bool blockOf(const RTFormat::File& file, int block, uint64_t* size, const char** bytes)
{
    // The two tables are read with the same index, so a block added or moved in one must be added
    // or moved in the other, and in QAC_DrawDataBlock as well.
    const uint64_t sizes[] = {file.header.descriptionBytes,       file.header.metaBytes,
                              file.header.vertexDefinitionsBytes, file.header.vertexAttributesBytes,
                              file.header.edgeDefinitionsBytes,   file.header.edgeAttributesBytes,
                              file.header.faceDefinitionsBytes,   file.header.faceAttributesBytes,
                              file.header.cellDefinitionsBytes,   file.header.cellAttributesBytes};
    const char* const pointers[] = {file.data.description,       nullptr /* meta never travels */,
                                    file.data.vertexDefinitions, file.data.vertexAttributes,
                                    file.data.edgeDefinitions,   file.data.edgeAttributes,
                                    file.data.faceDefinitions,   file.data.faceAttributes,
                                    file.data.cellDefinitions,   file.data.cellAttributes};
    // The block number comes from C, where an enum can hold any integer, so both ends are tested:
    // 0 to 9 exist, -1 and 10 are refused. For the meta block the size is the header's, while the
    // pointer is null.
    if (block < 0 || block >= static_cast<int>(sizeof sizes / sizeof sizes[0])) return false;
    *size = sizes[block];
    *bytes = pointers[block];
    return true;
}

size_t sphereCount(const RTFormat::File& file)
{
    // Without the block there are no spheres, even if the header names a size for it.
    if (!file.data.vertexDefinitions) return 0;
    // Whole records only: with 40-byte records, 100 bytes hold 2 spheres and the last 20 bytes are
    // ignored.
    return static_cast<size_t>(file.header.vertexDefinitionsBytes / sizeof(QAC_Sphere));
}

}  // namespace

extern "C" {

QAC_Result qacReleaseMeshDrawData(const QAC_MeshDrawData* drawData)
{
    // The const was added only when the object was handed out; qacGetMeshDrawData created it
    // non-const, so casting it away is allowed. Block pointers obtained from this draw data must
    // not be used afterwards.
    RTFormat::release(const_cast<RTFormat::File*>(drawData));
    return QAC_SUCCESS;
}

QAC_Result qacGetMeshDrawDataMagic(const QAC_MeshDrawData* drawData, char* magic)
{
    if (!drawData || !magic) return QAC_INVALID_QUERY_PARAMETERS;
    // Copies the field at its full size and adds no terminating zero; the caller's buffer must
    // have room for all of it.
    std::memcpy(magic, drawData->header.magic, sizeof drawData->header.magic);
    return QAC_SUCCESS;
}

QAC_Result qacGetMeshDrawDataBlock(const QAC_MeshDrawData* drawData, QAC_DrawDataBlock block,
                                   const char** bytes, uint64_t* size, uint32_t* version)
{
    if (!drawData || !bytes || !size) return QAC_INVALID_QUERY_PARAMETERS;
    uint64_t blockSize = 0;
    const char* blockBytes = nullptr;
    // The locals keep the outputs untouched when the block does not exist.
    if (!blockOf(*drawData, block, &blockSize, &blockBytes)) return QAC_INVALID_QUERY_PARAMETERS;
    *bytes = blockBytes;
    *size = blockSize;
    // version is the one optional output and may be null.
    if (version) *version = drawData->header.version;
    return QAC_SUCCESS;
}

QAC_Result qacGetMeshDrawDataSphereCount(const QAC_MeshDrawData* drawData, size_t* count)
{
    if (!drawData || !count) return QAC_INVALID_QUERY_PARAMETERS;
    *count = sphereCount(*drawData);
    return QAC_SUCCESS;
}

QAC_Result qacGetMeshDrawDataSphere(const QAC_MeshDrawData* drawData, size_t index,
                                    QAC_Sphere* sphere)
{
    // This also covers a missing vertex block: its count is 0, so every index is refused and the
    // copy below never starts from a null pointer.
    if (!drawData || !sphere || index >= sphereCount(*drawData))
        return QAC_INVALID_QUERY_PARAMETERS;
    // Copied bytewise, so the record needs no alignment; index 2 starts at byte 80 of the block.
    std::memcpy(sphere, drawData->data.vertexDefinitions + index * sizeof *sphere, sizeof *sphere);
    return QAC_SUCCESS;
}

QAC_Result qacReadBoundaryMesh(const char* bytes, size_t size, QAC_BoundaryMesh* mesh)
{
    if (!bytes || !mesh) return QAC_INVALID_QUERY_PARAMETERS;
    BoundaryBinaryMesh parsed;
    // A failed parse returns before the first assignment, so *mesh keeps its former contents.
    if (!parsed.fromString(bytes, size, BoundaryBinaryMesh::NONE))
        return QAC_INVALID_QUERY_PARAMETERS;
    mesh->numVertices = parsed.getNumVertices();
    mesh->numTriangles = parsed.getNumTriangles();
    // parsed ends with this call while mesh keeps the record pointers. They must therefore not
    // refer to memory that parsed owns; keep this in mind before replacing NONE with another mode.
    mesh->vertexRecords = reinterpret_cast<const char*>(parsed.getLstVertices());
    mesh->triangleRecords = reinterpret_cast<const char*>(parsed.getLstTriangles());
    return QAC_SUCCESS;
}

QAC_Result qacGetBoundaryMeshVertex(const QAC_BoundaryMesh* mesh, int64_t index,
                                    QAC_MeshPoint* vertex)
{
    // QAC_BoundaryMesh is a plain struct in the caller's hands, so its pointers and counts are
    // tested on every access and not just when it is filled.
    if (!mesh || !vertex || index < 0 || index >= mesh->numVertices || !mesh->vertexRecords)
        return QAC_INVALID_QUERY_PARAMETERS;
    // vertexAt returns the record by value; the cast pointer is not dereferenced here, as it may
    // be unaligned.
    const BoundaryBinaryMesh::MeshPoint point = BoundaryBinaryMesh::vertexAt(
        reinterpret_cast<const BoundaryBinaryMesh::MeshPoint*>(mesh->vertexRecords), index);
    vertex->id = point._id;
    std::memcpy(vertex->coords, point._coords, sizeof vertex->coords);
    return QAC_SUCCESS;
}

QAC_Result qacGetBoundaryMeshTriangle(const QAC_BoundaryMesh* mesh, int64_t index,
                                      QAC_BoundaryTriangle* triangle)
{
    if (!mesh || !triangle || index < 0 || index >= mesh->numTriangles || !mesh->triangleRecords)
        return QAC_INVALID_QUERY_PARAMETERS;
    const BoundaryBinaryMesh::BoundaryTriangle record = BoundaryBinaryMesh::triangleAt(
        reinterpret_cast<const BoundaryBinaryMesh::BoundaryTriangle*>(mesh->triangleRecords),
        index);
    // The node count is handed over next to the whole node array, so the caller can tell how many
    // entries to use.
    triangle->numNodes = record._num_nodes;
    std::memcpy(triangle->nodes, record._nodes, sizeof triangle->nodes);
    return QAC_SUCCESS;
}

QAC_Result qacCopyBoundaryMesh(const QAC_BoundaryMesh* mesh, int64_t* ids, double* coords,
                               int64_t* triangleNodes)
{
    // Arrays are required only for the parts that have records: a mesh with vertices but no
    // triangles may come with a null triangleNodes. The caller provides room for numVertices IDs,
    // three coordinates per vertex and three nodes per triangle.
    if (!mesh || ((!ids || !coords || !mesh->vertexRecords) && mesh->numVertices > 0) ||
        ((!triangleNodes || !mesh->triangleRecords) && mesh->numTriangles > 0))
        return QAC_INVALID_QUERY_PARAMETERS;
    using Point = BoundaryBinaryMesh::MeshPoint;
    using Triangle = BoundaryBinaryMesh::BoundaryTriangle;
    const int64_t nv = mesh->numVertices, nf = mesh->numTriangles;
    // Records sit at any byte offset: each field is copied, never loaded in place.
    auto vertices = [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const char* record = mesh->vertexRecords + i * sizeof(Point);
            std::memcpy(ids + i, record + offsetof(Point, _id), sizeof(int64_t));
            // Vertex i fills coords[3 * i] to coords[3 * i + 2], so vertex 2 goes to entries 6, 7
            // and 8.
            std::memcpy(coords + 3 * i, record + offsetof(Point, _coords), 3 * sizeof(double));
        }
    };
    auto triangles = [&](int64_t begin, int64_t end) {
        for (int64_t j = begin; j < end; ++j) {
            const char* record = mesh->triangleRecords + j * sizeof(Triangle);
            // Just the three nodes are copied; a record's own node count is available through
            // qacGetBoundaryMeshTriangle.
            std::memcpy(triangleNodes + 3 * j, record + offsetof(Triangle, _nodes),
                        3 * sizeof(int64_t));
        }
    };
    // Each half takes its share of both the vertices and the triangles. An element is written at
    // its own index and nowhere else, so the halves never write to the same place and need no lock
    // between them.
    Quintorb::fillInHalves(nv + nf, [&](int k) {
        vertices(Quintorb::halfBegin(nv, k), Quintorb::halfEnd(nv, k));
        triangles(Quintorb::halfBegin(nf, k), Quintorb::halfEnd(nf, k));
    });
    return QAC_SUCCESS;
}

}  // extern "C"
