// The boundary of a mesh as triangles plus the vertices they use, and its byte
// form: two text header lines with the counts, then the raw vertex records and
// the raw triangle records in the machine's byte order.
#ifndef QUINTORB_BOUNDARYBINARYMESH_H
#define QUINTORB_BOUNDARYBINARYMESH_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Quintorb {

class BoundaryBinaryMesh {
public:
    struct MeshPoint {
        int64_t _id;
        double _coords[3];
    };

#pragma pack(push, 1)
    struct BoundaryTriangle {
        int32_t _num_nodes;
        int64_t _nodes[3];  // vertex _id values, not positions
    };
#pragma pack(pop)

    enum t_memory_management {
        NONE = 0,             // refers to the arrays, releases nothing
        STATIC = 1,           // arrays live elsewhere, releases nothing
        DELEGATE_NEW = 2,     // owns the arrays, releases them with delete[]
        DELEGATE_MALLOC = 3,  // owns the arrays, releases them with free()
        COPY = 4              // request only: copy the arrays, then hold them as DELEGATE_NEW
    };

    BoundaryBinaryMesh() = default;
    ~BoundaryBinaryMesh()
    {
        reset();
    }
    BoundaryBinaryMesh(const BoundaryBinaryMesh&) = delete;
    BoundaryBinaryMesh& operator=(const BoundaryBinaryMesh&) = delete;

    // Gives the mesh its arrays and counts. Whatever the mesh owned before is
    // released first (after a COPY has been taken, so the arrays may be the
    // mesh's own). Throws std::invalid_argument on a negative count.
    void set(const MeshPoint* l_v, int64_t n_v, const BoundaryTriangle* l_t, int64_t n_t,
             t_memory_management mem_str);
    // Releases what the mesh owns and makes it empty.
    void reset();

    std::string toString() const;

    // Reads the byte form; false leaves the mesh empty. The bytes need no
    // terminator and are never read past binaryMeshSize. With NONE or STATIC
    // the mesh refers into the given bytes, which must outlive it, and its
    // records may then sit at any byte offset: read them with vertexAt() and
    // triangleAt(). DELEGATE_NEW and DELEGATE_MALLOC cannot take over parts of
    // a caller's buffer, so they give the mesh copies of its own, allocated the
    // way they are to be released.
    bool fromString(const char* binaryMeshData, size_t binaryMeshSize, t_memory_management mem_str);
    bool fromString(const std::string& binaryMeshData, t_memory_management mem_str);

    const MeshPoint* getLstVertices() const
    {
        return _lst_vertices;
    }
    const BoundaryTriangle* getLstTriangles() const
    {
        return _lst_triangles;
    }
    int64_t getNumVertices() const
    {
        return _num_vertices;
    }
    int64_t getNumTriangles() const
    {
        return _num_triangles;
    }
    t_memory_management getAllocationStrategy() const
    {
        return _allocation_strategy;
    }

    // Record `index` of an array that may start at any byte offset (copied
    // out, so no aligned access is ever made). Inline: conversion loops call
    // them for millions of records.
    static MeshPoint vertexAt(const MeshPoint* list, int64_t index)
    {
        return recordAt(list, index);
    }
    static BoundaryTriangle triangleAt(const BoundaryTriangle* list, int64_t index)
    {
        return recordAt(list, index);
    }
    MeshPoint vertex(int64_t index) const
    {
        return vertexAt(_lst_vertices, index);
    }
    BoundaryTriangle triangle(int64_t index) const
    {
        return triangleAt(_lst_triangles, index);
    }

private:
    template <class Record>
    static Record recordAt(const Record* list, int64_t index)
    {
        Record r;
        std::memcpy(
            static_cast<void*>(&r),
            reinterpret_cast<const char*>(list) + static_cast<size_t>(index) * sizeof(Record),
            sizeof(Record));
        return r;
    }

    const MeshPoint* _lst_vertices = nullptr;
    const BoundaryTriangle* _lst_triangles = nullptr;
    int64_t _num_vertices = 0;
    int64_t _num_triangles = 0;
    t_memory_management _allocation_strategy = NONE;
};

static_assert(sizeof(BoundaryBinaryMesh::MeshPoint) == 32, "vertex record is 32 bytes");
static_assert(sizeof(BoundaryBinaryMesh::BoundaryTriangle) == 28, "triangle record is 28 bytes");

}  // namespace Quintorb

#endif
