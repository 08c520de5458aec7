// Boundary binary mesh bytes: BoundaryBinaryMesh::fromString under every
// ownership strategy, and the host package's conversion into host arrays.
#include <cstdint>
#include <cstring>
#include <string>

#include "BoundaryBinaryMesh.h"
#include "FuzzSupport.h"
#include "quintorb_queries.h"

using Quintorb::BoundaryBinaryMesh;

namespace {

// Aborts unless both meshes hold the same records. The counts are compared first, so an index
// taken from the first mesh is in range for the second. Comparing bytes rather than values lets a
// NaN coordinate match itself and tells 0.0 from -0.0.
void expectSameMesh(const BoundaryBinaryMesh& a, const BoundaryBinaryMesh& b)
{
    FUZZ_CHECK(a.getNumVertices() == b.getNumVertices());
    FUZZ_CHECK(a.getNumTriangles() == b.getNumTriangles());
    for (int64_t i = 0; i < a.getNumVertices(); ++i) {
        const auto va = a.vertex(i), vb = b.vertex(i);
        FUZZ_CHECK(std::memcmp(&va, &vb, sizeof va) == 0);
    }
    for (int64_t i = 0; i < a.getNumTriangles(); ++i) {
        const auto ta = a.triangle(i), tb = b.triangle(i);
        FUZZ_CHECK(std::memcmp(&ta, &tb, sizeof ta) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);

    BoundaryBinaryMesh inPlace;
    const bool ok = inPlace.fromString(bytes, size, BoundaryBinaryMesh::NONE);
    // Every pass, and the Tcl conversion below, reads the same input buffer again, so this relies
    // on no strategy freeing or altering it. The meshes are compared after a rejected input too.
    for (auto strategy : {BoundaryBinaryMesh::STATIC, BoundaryBinaryMesh::DELEGATE_NEW,
                          BoundaryBinaryMesh::DELEGATE_MALLOC, BoundaryBinaryMesh::COPY}) {
        BoundaryBinaryMesh other;
        FUZZ_CHECK(other.fromString(bytes, size, strategy) == ok);
        expectSameMesh(inPlace, other);
    }
    if (ok) {
        // The canonical form of what was read reads back the same.
        const std::string canonical = inPlace.toString();
        BoundaryBinaryMesh again;
        FUZZ_CHECK(again.fromString(canonical, BoundaryBinaryMesh::NONE));
        expectSameMesh(inPlace, again);
    } else {
        FUZZ_CHECK(inPlace.getNumVertices() == 0 && inPlace.getNumTriangles() == 0);
    }

    Tcl_Interp* interp = QuintorbFuzz::interpreter();
    Tcl_Obj* arrays = getTclObjArraysFromBinaryBoundaryMeshData(interp, bytes, size);
    // Input this small never reaches the host arrays' size limit.
    FUZZ_CHECK((arrays != nullptr) == (ok && size > 0));
    if (arrays) {
        // Holding a reference keeps the borrowed elements valid during the checks and lets the
        // matching decrement free the whole list.
        Tcl_IncrRefCount(arrays);
        FUZZ_CHECK(QuintorbFuzz::listLength(arrays) == 2);
        Tcl_Obj* vertices = QuintorbFuzz::listElement(arrays, 0);
        // For 4 vertices and 2 triangles the lengths must be 4, 12 and 6.
        const int64_t nv = inPlace.getNumVertices(), nf = inPlace.getNumTriangles();
        FUZZ_CHECK(QuintorbFuzz::listLength(QuintorbFuzz::listElement(vertices, 0)) == nv);
        FUZZ_CHECK(QuintorbFuzz::listLength(QuintorbFuzz::listElement(vertices, 1)) == 3 * nv);
        FUZZ_CHECK(QuintorbFuzz::listLength(QuintorbFuzz::listElement(arrays, 1)) == 3 * nf);
        Tcl_DecrRefCount(arrays);
    }
    // The interpreter is shared by all inputs, so a result left by this one is cleared.
    Tcl_ResetResult(interp);
    return 0;
}
