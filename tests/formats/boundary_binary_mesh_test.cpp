/*
 * Tests reading and writing of the mesh's binary form: two text lines with the counts, then
 * 32-byte vertex records, then 28-byte triangle records. The points and triangles helpers make the
 * records, recordBytes lays them end to end, and written gets the full bytes through a mesh, which
 * tests then feed to fromString under different allocation strategies. Two helpers state the
 * possible outcomes: expectSameRecords wants the records byte for byte, expectEmpty wants null
 * arrays, zero counts and strategy NONE.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BoundaryBinaryMesh.h"

using Quintorb::BoundaryBinaryMesh;
using MeshPoint = BoundaryBinaryMesh::MeshPoint;
using BoundaryTriangle = BoundaryBinaryMesh::BoundaryTriangle;

namespace {

// Ids count up from firstId. Point 0 is (0.5, -0.25, -0.0), and later points have z = 1e300, which
// no float can hold, so a lost sign of zero or a narrowed coordinate shows up in a bytewise
// comparison.
std::vector<MeshPoint> points(int n, int64_t firstId = 1)
{
    std::vector<MeshPoint> v;
    for (int i = 0; i < n; ++i) {
        v.push_back({firstId + i, {i + 0.5, -i - 0.25, i == 0 ? -0.0 : 1e300}});
    }
    return v;
}

std::vector<BoundaryTriangle> triangles(int n)
{
    std::vector<BoundaryTriangle> t;
    for (int i = 0; i < n; ++i) {
        // The third index is 0 for i = 0 and 1 << 40 for i = 1, so an index cut to 32 bits would
        // not compare equal.
        t.push_back({3, {int64_t{i} + 1, int64_t{i} + 2, int64_t{i} << 40}});
    }
    return t;
}

std::string recordBytes(const std::vector<MeshPoint>& v, const std::vector<BoundaryTriangle>& t)
{
    // Raw memory serves as the expected content, which works only while the record types keep
    // their stored sizes of 32 and 28 bytes, without padding.
    std::string s(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(MeshPoint));
    s.append(reinterpret_cast<const char*>(t.data()), t.size() * sizeof(BoundaryTriangle));
    return s;
}

// What toString makes of the records.
std::string written(const std::vector<MeshPoint>& v, const std::vector<BoundaryTriangle>& t)
{
    BoundaryBinaryMesh mesh;
    mesh.set(v.data(), static_cast<int64_t>(v.size()), t.data(), static_cast<int64_t>(t.size()),
             BoundaryBinaryMesh::NONE);
    return mesh.toString();
}

void expectSameRecords(const BoundaryBinaryMesh& m, const std::vector<MeshPoint>& v,
                       const std::vector<BoundaryTriangle>& t)
{
    // A failed ASSERT returns from this helper alone and the calling test goes on, but the early
    // return keeps the loops below from asking the mesh for records it lacks.
    ASSERT_EQ(m.getNumVertices(), static_cast<int64_t>(v.size()));
    ASSERT_EQ(m.getNumTriangles(), static_cast<int64_t>(t.size()));
    for (size_t i = 0; i < v.size(); ++i) {
        // Compared through a local copy, since records inside a string may lie at addresses unfit
        // for their type. memcmp tells -0.0 from 0.0, which == does not.
        MeshPoint p = m.vertex(static_cast<int64_t>(i));
        EXPECT_EQ(std::memcmp(&p, &v[i], sizeof p), 0) << "vertex " << i;
    }
    for (size_t i = 0; i < t.size(); ++i) {
        BoundaryTriangle r = m.triangle(static_cast<int64_t>(i));
        EXPECT_EQ(std::memcmp(&r, &t[i], sizeof r), 0) << "triangle " << i;
    }
}

void expectEmpty(const BoundaryBinaryMesh& m)
{
    EXPECT_EQ(m.getLstVertices(), nullptr);
    EXPECT_EQ(m.getLstTriangles(), nullptr);
    EXPECT_EQ(m.getNumVertices(), 0);
    EXPECT_EQ(m.getNumTriangles(), 0);
    EXPECT_EQ(m.getAllocationStrategy(), BoundaryBinaryMesh::NONE);
}

TEST(BoundaryBinaryMesh, RoundTripRefersIntoTheBytesAtAnOddOffset)
{
    const auto v = points(3);
    const auto t = triangles(2);
    const std::string bytes = written(v, t);
    // The lines have 20 and 17 characters, so the first record starts at offset 37.
    const std::string header = "NumberOfVertices: 3\nNumberOfFaces: 2\n";
    ASSERT_EQ(header.size() % 2, 1u);  // the records start misaligned
    EXPECT_EQ(bytes, header + recordBytes(v, t));

    for (auto how : {BoundaryBinaryMesh::NONE, BoundaryBinaryMesh::STATIC}) {
        BoundaryBinaryMesh m;
        ASSERT_TRUE(m.fromString(bytes, how));
        // Under both strategies the mesh points into bytes, so the string must outlive the mesh.
        EXPECT_EQ(static_cast<const void*>(m.getLstVertices()), bytes.data() + header.size());
        EXPECT_EQ(m.getAllocationStrategy(), how);
        expectSameRecords(m, v, t);
    }
}

TEST(BoundaryBinaryMesh, DelegatingReadsHoldCopiesOfTheirOwn)
{
    const auto v = points(2);
    const auto t = triangles(4);
    const std::string bytes = written(v, t);
    for (auto how : {BoundaryBinaryMesh::COPY, BoundaryBinaryMesh::DELEGATE_NEW,
                     BoundaryBinaryMesh::DELEGATE_MALLOC}) {
        BoundaryBinaryMesh m;
        ASSERT_TRUE(m.fromString(bytes, how));
        const char* v0 = reinterpret_cast<const char*>(m.getLstVertices());
        EXPECT_FALSE(v0 >= bytes.data() && v0 < bytes.data() + bytes.size());
        // The strategy reported afterwards tells how the mesh's arrays are to be released, not
        // what was asked for: COPY therefore turns into DELEGATE_NEW, while memory from malloc
        // keeps its own strategy because it needs free.
        EXPECT_EQ(m.getAllocationStrategy(), how == BoundaryBinaryMesh::DELEGATE_MALLOC
                                                 ? BoundaryBinaryMesh::DELEGATE_MALLOC
                                                 : BoundaryBinaryMesh::DELEGATE_NEW);
        expectSameRecords(m, v, t);
    }  // the sanitizer checks each is released the way it was allocated
}

TEST(BoundaryBinaryMesh, LengthMustMatchTheCountsExactly)
{
    const auto v = points(18);
    const auto t = triangles(32);
    const std::string bytes = written(v, t);
    ASSERT_EQ(bytes.size(),
              std::string("NumberOfVertices: 18\nNumberOfFaces: 32\n").size() + 576 + 896);

    BoundaryBinaryMesh m;
    // One byte more than the expected 39 + 576 + 896 = 1511 is already refused.
    EXPECT_FALSE(m.fromString(bytes + '\0', BoundaryBinaryMesh::NONE));
    expectEmpty(m);
    ASSERT_TRUE(m.fromString(bytes, BoundaryBinaryMesh::NONE));
    // The mesh still holds the records of the successful read here, so a failed read has to drop
    // earlier contents too.
    EXPECT_FALSE(m.fromString(bytes.substr(0, bytes.size() - 1), BoundaryBinaryMesh::NONE));
    expectEmpty(m);
}

TEST(BoundaryBinaryMesh, NeverReadsPastTheGivenSize)
{
    const auto v = points(1);
    const auto t = triangles(1);
    const std::string bytes = written(v, t);
    // The full mesh has 37 + 32 + 28 = 97 bytes. The loop tries n = 0 to 96, so the cuts fall
    // inside header words, counts and records alike.
    for (size_t n = 0; n < bytes.size(); ++n) {
        // An exact-size heap block, so the address sanitizer sees any over-read.
        std::unique_ptr<char[]> exact(new char[n == 0 ? 1 : n]);
        // No terminating zero follows the copied bytes, so parsing a count has to stop at n by
        // itself.
        std::memcpy(exact.get(), bytes.data(), n);
        BoundaryBinaryMesh m;
        EXPECT_FALSE(m.fromString(exact.get(), n, BoundaryBinaryMesh::NONE)) << n << " bytes";
        expectEmpty(m);
    }
}

// A record whose first byte is a line-end byte stays a record.
TEST(BoundaryBinaryMesh, FirstVertexIdMayBeALineEndByte)
{
    // On a little-endian machine these ids begin with the byte of a line feed or a carriage
    // return. Extra white space is allowed between the header lines, but after the last count just
    // one line end may be consumed: swallowing the id's first byte too would shift the records and
    // leave them a byte short.
    for (int64_t id : {10, 13}) {
        for (const char* eol : {"\n", "\r\n"}) {
            const auto v = points(2, id);
            const auto t = triangles(1);
            const std::string bytes = std::string("NumberOfVertices: 2") + eol +
                                      "NumberOfFaces: 1" + eol + recordBytes(v, t);
            BoundaryBinaryMesh m;
            ASSERT_TRUE(m.fromString(bytes, BoundaryBinaryMesh::NONE)) << id << " " << eol[0];
            expectSameRecords(m, v, t);
        }
    }
}

// The record numbers are separate from the header text, so a case can pair a header with records
// that do not match its counts.
struct HeaderCase {
    const char* what;
    std::string header;
    int vertices, triangles;  // records that follow the header
    bool ok;
    // Both are 0 after a refusal, but also after an accepted header with either count zero: 0
    // vertices and 5 faces read as an empty mesh although five triangle records follow.
    int64_t nv, nf;  // counts after a successful read
};

class BoundaryBinaryMeshHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(BoundaryBinaryMeshHeader, Reads)
{
    const HeaderCase& c = GetParam();
    const std::string bytes = c.header + recordBytes(points(c.vertices), triangles(c.triangles));
    BoundaryBinaryMesh m;
    EXPECT_EQ(m.fromString(bytes, BoundaryBinaryMesh::NONE), c.ok);
    EXPECT_EQ(m.getNumVertices(), c.nv);
    EXPECT_EQ(m.getNumTriangles(), c.nf);
    if (c.nv == 0) expectEmpty(m);
}

// Counts follow C notation: 012 is ten and needs ten points, 0x3 is three. With both counts at
// 2^63 - 1, the record lengths wrap modulo 2^64 to -32 and -28, so an unchecked sum says nothing
// about the real length. Twenty nines do not fit in 64 bits at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundaryBinaryMeshHeader,
    testing::Values(
        HeaderCase{"crlf", "NumberOfVertices: 3\r\nNumberOfFaces: 2\r\n", 3, 2, true, 3, 2},
        HeaderCase{"hex", "NumberOfVertices: 0x3\nNumberOfFaces: 0X2\n", 3, 2, true, 3, 2},
        HeaderCase{"octal", "NumberOfVertices: 012\nNumberOfFaces: 01\n", 10, 1, true, 10, 1},
        HeaderCase{"blanks optional", "NumberOfVertices:3\nNumberOfFaces:+2\n", 3, 2, true, 3, 2},
        HeaderCase{"extra white space", "NumberOfVertices: \t 3\n\nNumberOfFaces: 2\n", 3, 2, true,
                   3, 2},
        HeaderCase{"no vertices", "NumberOfVertices: 0\nNumberOfFaces: 5\n", 0, 5, true, 0, 0},
        HeaderCase{"no triangles", "NumberOfVertices: 4\nNumberOfFaces: 0\n", 4, 0, true, 0, 0},
        HeaderCase{"empty", "NumberOfVertices: 0\nNumberOfFaces: 0\n", 0, 0, true, 0, 0},
        HeaderCase{"negative", "NumberOfVertices: -1\nNumberOfFaces: 2\n", 0, 2, false, 0, 0},
        HeaderCase{"negative zero", "NumberOfVertices: -0\nNumberOfFaces: 2\n", 0, 2, true, 0, 0},
        HeaderCase{"missing count", "NumberOfVertices: 3\nNumberOfFaces: \n", 3, 0, false, 0, 0},
        HeaderCase{"wrong word", "NumberOfVertexes: 3\nNumberOfFaces: 2\n", 3, 2, false, 0, 0},
        HeaderCase{"leading blank", " NumberOfVertices: 3\nNumberOfFaces: 2\n", 3, 2, false, 0, 0},
        HeaderCase{"count overflows the length",
                   "NumberOfVertices: 0x7fffffffffffffff\nNumberOfFaces: 0x7fffffffffffffff\n", 1,
                   1, false, 0, 0},
        HeaderCase{"count beyond long",
                   "NumberOfVertices: 99999999999999999999\nNumberOfFaces: 1\n", 1, 1, false, 0,
                   0}),
    [](const testing::TestParamInfo<HeaderCase>& info) {
        std::string n = info.param.what;
        for (char& ch : n) {
            // googletest wants unique names made of letters, digits and underscores, so two cases
            // must not differ in punctuation alone. The cast is needed because isalnum is
            // undefined for negative char values.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

TEST(BoundaryBinaryMesh, CopyHoldsWholeRecordsUntilReset)
{
    auto v = points(3);
    auto t = triangles(10);
    BoundaryBinaryMesh m;
    m.set(v.data(), 3, t.data(), 10, BoundaryBinaryMesh::COPY);
    EXPECT_EQ(m.getAllocationStrategy(), BoundaryBinaryMesh::DELEGATE_NEW);
    EXPECT_NE(m.getLstTriangles(), t.data());
    // Saved before the sources are wiped: a mesh still pointing at v or t would show zeros and
    // fail the comparison.
    const auto expectedV = v;
    const auto expectedT = t;
    std::memset(static_cast<void*>(v.data()), 0, v.size() * sizeof(MeshPoint));
    std::memset(static_cast<void*>(t.data()), 0, t.size() * sizeof(BoundaryTriangle));
    expectSameRecords(m, expectedV, expectedT);

    // Setting again releases the copy; copying the mesh's own arrays is safe.
    m.set(m.getLstVertices(), 3, m.getLstTriangles(), 10, BoundaryBinaryMesh::COPY);
    expectSameRecords(m, expectedV, expectedT);
    m.reset();
    expectEmpty(m);
}

TEST(BoundaryBinaryMesh, EmptyMeshWritesOnlyTheHeader)
{
    // The header case "empty" reads this same text back, so a mesh without records survives the
    // round trip.
    BoundaryBinaryMesh m;
    EXPECT_EQ(m.toString(), "NumberOfVertices: 0\nNumberOfFaces: 0\n");
}

}  // namespace
