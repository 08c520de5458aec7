// Synthetic replies of a chosen size: boundary meshes in their binary form and
// draw data whose vertex definitions are sphere records.
#ifndef QUINTORB_BENCH_PAYLOADS_H
#define QUINTORB_BENCH_PAYLOADS_H

#include <cstdint>
#include <string>

namespace QuintorbBench {

// The bytes BoundaryBinaryMesh::toString writes for `vertices` vertices and
// `triangles` triangles (corners refer to existing vertex IDs).
std::string makeBoundaryMesh(int64_t vertices, int64_t triangles);

// A draw-data stream (RTFormat writer) with a short description and
// `spheres` Graphics::SphereElement records as its vertex definitions.
std::string makeSphereDrawData(int64_t spheres);

// Vertex and triangle counts whose boundary mesh is about `bytes` long, with
// twice as many triangles as vertices, as closed surfaces have.
void meshCountsForBytes(uint64_t bytes, int64_t& vertices, int64_t& triangles);

// Model IDs that name a payload; the benchmark Query Manager parses them back.
std::string meshModelID(int64_t vertices, int64_t triangles);
std::string spheresModelID(int64_t spheres);
// A payload of exactly `bytes` bytes of no particular form, for memory figures
// at sizes a mesh cannot hit exactly.
std::string bytesModelID(uint64_t bytes);

// The reply for a model ID of either form; empty when it names neither.
std::string payloadForModelID(const std::string& modelID);

}  // namespace QuintorbBench

#endif
