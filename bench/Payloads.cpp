/*
 * Generates the benchmark's replies from nothing but the sizes written in a model ID. A client
 * picks sizes, turns them into an ID with one of the ID functions and sends it; payloadForModelID
 * parses it on the server side and calls the matching builder. The text each ID function writes
 * and the sscanf pattern that reads it therefore have to change together.
 */
#include "Payloads.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "BoundaryBinaryMesh.h"
#include "GraphicsElementTypes.h"
#include "RealTimeFormat.h"

using Quintorb::BoundaryBinaryMesh;
using Quintorb::Graphics::SphereElement;
namespace RTFormat = Quintorb::RTFormat;

namespace QuintorbBench {

std::string makeBoundaryMesh(int64_t vertices, int64_t triangles)
{
    std::vector<BoundaryBinaryMesh::MeshPoint> points(static_cast<size_t>(vertices));
    for (int64_t i = 0; i < vertices; ++i) {
        const double t = static_cast<double>(i);
        // Vertex IDs start at 1, so point i carries ID i + 1.
        points[i] = {i + 1, {t * 0.5, t * 0.25, -t}};
    }
    std::vector<BoundaryBinaryMesh::BoundaryTriangle> faces(static_cast<size_t>(triangles));
    for (int64_t j = 0; j < triangles; ++j) {
        // Corners are three consecutive IDs that wrap at the end: with 5 vertices, triangle 3 gets
        // 4, 5 and 1. Without vertices the corners are 0, which also avoids a modulo by zero.
        const int64_t first = vertices > 0 ? j % vertices : 0;
        faces[j]._num_nodes = 3;
        for (int c = 0; c < 3; ++c)
            faces[j]._nodes[c] = vertices > 0 ? (first + c) % vertices + 1 : 0;
    }
    BoundaryBinaryMesh mesh;
    mesh.set(points.data(), vertices, faces.data(), triangles, BoundaryBinaryMesh::NONE);
    return mesh.toString();
}

std::string makeSphereDrawData(int64_t spheres)
{
    static const char kDescription[] = "VertexDefinition = sphere\nvertexDefinitionType = double\n";
    const size_t recordBytes = static_cast<size_t>(spheres) * sizeof(SphereElement);
    std::vector<SphereElement> records(static_cast<size_t>(spheres));
    for (int64_t i = 0; i < spheres; ++i) {
        const double t = static_cast<double>(i);
        records[i] = {t, t * 0.5, -t, 0.01 + 1e-9 * t, i + 1};
    }
    RTFormat::File file{};
    std::memcpy(file.header.magic, "Quintorb", 8);
    file.header.version = 100;
    // sizeof counts the closing null of the text, so the null is part of the stream.
    file.header.descriptionBytes = sizeof kDescription;
    file.header.vertexDefinitionsBytes = recordBytes;
    // The File only points at the static text and the local records; both have to outlive toBytes.
    file.data.description = const_cast<char*>(kDescription);
    file.data.vertexDefinitions = reinterpret_cast<char*>(records.data());

    return RTFormat::toBytes(file);
}

void meshCountsForBytes(uint64_t bytes, int64_t& vertices, int64_t& triangles)
{
    const uint64_t perVertex =
        sizeof(BoundaryBinaryMesh::MeshPoint) + 2 * sizeof(BoundaryBinaryMesh::BoundaryTriangle);
    // Rounds down and ignores the mesh's leading text. If a vertex with its two triangles took 100
    // bytes, 1050 bytes would give 10 vertices and 20 triangles.
    vertices = static_cast<int64_t>(bytes / perVertex);
    triangles = 2 * vertices;
}

std::string meshModelID(int64_t vertices, int64_t triangles)
{
    return "bench-mesh:" + std::to_string(vertices) + ":" + std::to_string(triangles);
}

std::string spheresModelID(int64_t spheres)
{
    return "bench-spheres:" + std::to_string(spheres);
}

std::string bytesModelID(uint64_t bytes)
{
    return "bench-bytes:" + std::to_string(bytes);
}

std::string payloadForModelID(const std::string& modelID)
{
    long long a = 0, b = 0;
    if (std::sscanf(modelID.c_str(), "bench-bytes:%lld", &a) == 1 && a >= 0) {
        std::string bytes(static_cast<size_t>(a), '\0');
        // Marks the start of every 4096-byte block with its index, cut to one char: offset 8192
        // gets 2.
        for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i >> 12);
        return bytes;
    }
    if (std::sscanf(modelID.c_str(), "bench-mesh:%lld:%lld", &a, &b) == 2 && a >= 0 && b >= 0)
        return makeBoundaryMesh(a, b);
    if (std::sscanf(modelID.c_str(), "bench-spheres:%lld", &a) == 1 && a >= 0)
        return makeSphereDrawData(a);
    // Also reached when a count is negative or missing.
    return {};
}

}  // namespace QuintorbBench
