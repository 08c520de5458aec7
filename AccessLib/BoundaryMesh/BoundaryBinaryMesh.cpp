/*
 * Converts a boundary mesh to and from one block of bytes and manages who frees its arrays.
 * Reading runs in steps: HeaderScanner takes the two counts from the text, binaryPartOffset finds
 * where the records start, recordsFill checks that the counts account for exactly the remaining
 * bytes, and only then are records copied or referred to. set() installs arrays together with the
 * strategy that reset() later uses to release them, so pointers, counts and strategy must change
 * together.
 */
#include "BoundaryBinaryMesh.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace Quintorb {

namespace {

using MeshPoint = BoundaryBinaryMesh::MeshPoint;
using BoundaryTriangle = BoundaryBinaryMesh::BoundaryTriangle;

// A bounded reader with the rules of scanf: the data carries no terminator.
class HeaderScanner {
public:
    HeaderScanner(const char* data, size_t size) : m_data(data), m_size(size) {}

    // A blank in a scanf pattern: any run of white space, or none.
    void skipSpace()
    {
        while (m_pos < m_size && isSpace(m_data[m_pos])) ++m_pos;
    }

    bool literal(const char* word)
    {
        size_t n = std::strlen(word);
        if (m_size - m_pos < n || std::memcmp(m_data + m_pos, word, n) != 0) return false;
        m_pos += n;
        return true;
    }

    // %li: a signed long in C notation (decimal, 0x hexadecimal, 0 octal).
    bool number(long& value)
    {
        skipSpace();
        bool negative = false;
        if (m_pos < m_size && (m_data[m_pos] == '+' || m_data[m_pos] == '-')) {
            negative = m_data[m_pos] == '-';
            ++m_pos;
        }
        unsigned base = 10;
        if (peek(0) == '0') {
            // The prefix counts only when a hexadecimal digit follows: "0x10" is 16, while in
            // "0xg" the octal branch reads the 0 and stops at the x. The leading 0 of an octal
            // number is left for the loop, so a plain "0" still has one digit.
            if ((peek(1) == 'x' || peek(1) == 'X') && digitValue(peek(2)) < 16) {
                base = 16;
                m_pos += 2;
            } else {
                base = 8;
            }
        }
        unsigned long long magnitude = 0;
        size_t digits = 0;
        for (; m_pos < m_size; ++m_pos, ++digits) {
            unsigned d = digitValue(m_data[m_pos]);
            if (d >= base) break;
            // Rearranged from magnitude * base + d > max, which could itself wrap before being
            // compared.
            if (magnitude > (std::numeric_limits<unsigned long long>::max() - d) / base) {
                return false;  // out of range: not a count
            }
            magnitude = magnitude * base + d;
        }
        if (digits == 0) return false;
        const auto limit = static_cast<unsigned long long>(std::numeric_limits<long>::max());
        // The negative range reaches one further than the positive one: with a 64-bit long,
        // -9223372036854775808 is accepted but +9223372036854775808 is not.
        if (magnitude > limit + (negative ? 1 : 0)) return false;
        value = negative ? static_cast<long>(0 - magnitude) : static_cast<long>(magnitude);
        return true;
    }

private:
    static bool isSpace(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
    static unsigned digitValue(char c)
    {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        return 99;
    }
    char peek(size_t ahead) const { return m_pos + ahead < m_size ? m_data[m_pos + ahead] : '\0'; }

    const char* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

// Offset of the first byte after the second line end; the first line end
// takes one more CR or LF with it, the second only an LF after a CR, so a
// record whose first byte is 10 or 13 stays a record.
size_t binaryPartOffset(const char* data, size_t size)
{
    // For 3 vertices and 1 face, with LF line ends as toString() writes them, the header lines
    // take 20 and 17 bytes and the result is 37. Text left on the second line after its count is
    // skipped too, since only line ends matter here.
    size_t pos = 0;
    for (int line = 0; line < 2; ++line) {
        while (pos < size && !isLineEnd(data[pos])) ++pos;
        // With a line end missing no bytes are left for records, so only a header with both counts
        // 0 can still pass recordsFill.
        if (pos == size) return size;
        const char end = data[pos++];
        if (pos < size) {
            if (line == 0 && isLineEnd(data[pos])) ++pos;
            if (line == 1 && end == '\r' && data[pos] == '\n') ++pos;
        }
    }
    return pos;
}

// Does available == 32*nv + 28*nf hold? Checked without overflow.
bool recordsFill(size_t available, uint64_t nv, uint64_t nf)
{
    // Dividing first keeps nv * 32 from wrapping. For 3 vertices and 1 triangle in 124 bytes, 124
    // / 32 = 3 admits the vertices, 124 - 96 = 28 bytes remain, and 1 * 28 matches; a single
    // surplus byte would fail.
    if (nv > available / sizeof(MeshPoint)) return false;
    available -= nv * sizeof(MeshPoint);
    if (nf > available / sizeof(BoundaryTriangle)) return false;
    return available == nf * sizeof(BoundaryTriangle);
}

template <class Record>
Record* copyWithNew(const void* from, int64_t n)
{
    if (n == 0) return nullptr;
    auto* to = new Record[static_cast<size_t>(n)];
    std::memcpy(static_cast<void*>(to), from, static_cast<size_t>(n) * sizeof(Record));
    return to;
}

template <class Record>
Record* copyWithMalloc(const void* from, int64_t n)
{
    if (n == 0) return nullptr;
    void* to = std::malloc(static_cast<size_t>(n) * sizeof(Record));
    if (to == nullptr) throw std::bad_alloc();
    std::memcpy(to, from, static_cast<size_t>(n) * sizeof(Record));
    return static_cast<Record*>(to);
}

}  // namespace

void BoundaryBinaryMesh::set(const MeshPoint* l_v, int64_t n_v, const BoundaryTriangle* l_t,
                             int64_t n_t, t_memory_management mem_str)
{
    if (n_v < 0 || n_t < 0) throw std::invalid_argument("negative mesh count");
    if (mem_str == COPY) {
        // Both copies are made before reset(), each held by a unique_ptr: if the second allocation
        // throws, the first is freed and the mesh keeps its old contents.
        std::unique_ptr<MeshPoint[]> vertices(copyWithNew<MeshPoint>(l_v, n_v));
        std::unique_ptr<BoundaryTriangle[]> triangles(copyWithNew<BoundaryTriangle>(l_t, n_t));
        reset();
        _lst_vertices = vertices.release();
        _lst_triangles = triangles.release();
        _allocation_strategy = DELEGATE_NEW;
    } else {
        // reset() runs before the pointers are stored, so l_v and l_t must not be arrays this mesh
        // already owns: they would be freed and then kept.
        reset();
        _lst_vertices = l_v;
        _lst_triangles = l_t;
        _allocation_strategy = mem_str;
    }
    _num_vertices = n_v;
    _num_triangles = n_t;
}

void BoundaryBinaryMesh::reset()
{
    if (_allocation_strategy == DELEGATE_NEW) {
        delete[] _lst_vertices;
        delete[] _lst_triangles;
    } else if (_allocation_strategy == DELEGATE_MALLOC) {
        std::free(const_cast<MeshPoint*>(_lst_vertices));
        std::free(const_cast<BoundaryTriangle*>(_lst_triangles));
    }
    _lst_vertices = nullptr;
    _lst_triangles = nullptr;
    _num_vertices = 0;
    _num_triangles = 0;
    _allocation_strategy = NONE;
}

std::string BoundaryBinaryMesh::toString() const
{
    std::string out = "NumberOfVertices: " + std::to_string(_num_vertices) +
                      "\nNumberOfFaces: " + std::to_string(_num_triangles) + "\n";
    // Grown once: a reply of hundreds of megabytes is not copied on the way.
    out.reserve(out.size() + static_cast<size_t>(_num_vertices) * sizeof(MeshPoint) +
                static_cast<size_t>(_num_triangles) * sizeof(BoundaryTriangle));
    if (_num_vertices > 0) {
        out.append(reinterpret_cast<const char*>(_lst_vertices),
                   static_cast<size_t>(_num_vertices) * sizeof(MeshPoint));
    }
    if (_num_triangles > 0) {
        out.append(reinterpret_cast<const char*>(_lst_triangles),
                   static_cast<size_t>(_num_triangles) * sizeof(BoundaryTriangle));
    }
    return out;
}

bool BoundaryBinaryMesh::fromString(const char* binaryMeshData, size_t binaryMeshSize,
                                    t_memory_management mem_str)
{
    reset();
    if (binaryMeshData == nullptr) return false;

    HeaderScanner scan(binaryMeshData, binaryMeshSize);
    long nv = 0;
    long nf = 0;
    if (!scan.literal("NumberOfVertices:") || !scan.number(nv)) return false;
    scan.skipSpace();
    if (!scan.literal("NumberOfFaces:") || !scan.number(nf)) return false;
    if (nv < 0 || nf < 0) return false;

    const size_t h = binaryPartOffset(binaryMeshData, binaryMeshSize);
    if (!recordsFill(binaryMeshSize - h, static_cast<uint64_t>(nv), static_cast<uint64_t>(nf))) {
        return false;
    }
    // Either count being 0 ends here with success and an empty mesh: for nv = 3 and nf = 0,
    // getNumVertices() is 0 afterwards.
    if (nv == 0 || nf == 0) return true;

    const char* vertices = binaryMeshData + h;
    const char* triangles = vertices + static_cast<size_t>(nv) * sizeof(MeshPoint);
    // Storing the caller's pointers as DELEGATE_NEW would make reset() call delete[] on the middle
    // of a buffer; COPY allocates with new[] and then records DELEGATE_NEW.
    if (mem_str == DELEGATE_NEW) mem_str = COPY;
    if (mem_str == DELEGATE_MALLOC) {
        std::unique_ptr<MeshPoint, decltype(&std::free)> v(copyWithMalloc<MeshPoint>(vertices, nv),
                                                           &std::free);
        // v already holds the vertices, so if this allocation fails they are freed as bad_alloc
        // leaves. Once both arrays exist set() takes them as they are, and reset() will release
        // them with free().
        BoundaryTriangle* t = copyWithMalloc<BoundaryTriangle>(triangles, nf);
        set(v.release(), nv, t, nf, DELEGATE_MALLOC);
        return true;
    }
    set(reinterpret_cast<const MeshPoint*>(vertices), nv,
        reinterpret_cast<const BoundaryTriangle*>(triangles), nf, mem_str);
    return true;
}

bool BoundaryBinaryMesh::fromString(const std::string& binaryMeshData, t_memory_management mem_str)
{
    return fromString(binaryMeshData.data(), binaryMeshData.size(), mem_str);
}

}  // namespace Quintorb
