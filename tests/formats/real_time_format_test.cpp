/*
 * Tests the draw-data format: a 96-byte header (8 bytes of magic, 4 of version, 4 of padding, ten
 * 64-bit block sizes) followed by the blocks without gaps. The write helper turns a File into
 * bytes, and two readers turn them back: operator>> from a stream, and readChecked from a buffer
 * of known length, which returns false when the sizes do not fit. A File that was read owns its
 * blocks and must be released, whereas CubeLike lends its File pointers into its own strings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "DrawDataReaders.h"
#include "GraphicsElementTypes.h"
#include "RealTimeFormat.h"

namespace RT = Quintorb::RTFormat;

namespace {

// Owns the blocks of a File read in a test.
struct ReadFile {
    // Zeroed so that the destructor meets null pointers if no read took place. The destructor
    // calls releaseBlocks because release would also free the File itself, which is a member here.
    RT::File file{};
    ~ReadFile() { RT::releaseBlocks(file); }
};

// Byte i is seed + 7 * i modulo 256, which does not repeat within 256 bytes, so a shifted or
// swapped block is noticed. Zeros do occur: byte 59 of the 'c' block is 99 + 413 = 512, stored as
// 0, so blocks must be compared with explicit lengths, not as C strings.
std::string block(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// Uses memcpy because offset need not suit T's alignment. The caller must keep offset + sizeof(T)
// within bytes.
template <class T>
T at(const std::string& bytes, size_t offset)
{
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

std::string write(const RT::File& f)
{
    return RT::toBytes(f);
}

// The shape the demo Query Manager sends: description, vertices and faces.
struct CubeLike {
    std::string description = block(145, 'a'), vertices = block(192, 'b'), faces = block(84, 'c');
    RT::File file{};
    // A copied CubeLike would still point at the original's strings, and its file must not go to
    // releaseBlocks, since the strings own the memory.
    CubeLike()
    {
        std::memcpy(file.header.magic, "Quintorb", 8);
        file.header.version = 100;
        file.header.padding = 0xdeadbeef;  // must not travel
        file.header.descriptionBytes = description.size();
        file.header.vertexDefinitionsBytes = vertices.size();
        file.header.faceDefinitionsBytes = faces.size();
        file.data.description = &description[0];
        file.data.vertexDefinitions = &vertices[0];
        file.data.faceDefinitions = &faces[0];
    }
};

TEST(RealTimeFormat, CubeLikeStreamHasTheFixedLayout)
{
    CubeLike cube;
    const std::string bytes = write(cube.file);
    // 96 + 145 + 192 + 84.
    ASSERT_EQ(bytes.size(), 517u);
    EXPECT_EQ(bytes.substr(0, 8), "Quintorb");
    EXPECT_EQ(at<uint32_t>(bytes, 8), 100u);
    EXPECT_EQ(at<uint32_t>(bytes, 12), 0u);
    // Slot i lies at 16 + 8 * i: description is slot 0, vertices slot 2 and faces slot 6, at
    // offset 64.
    const uint64_t sizes[10] = {145, 0, 192, 0, 0, 0, 84, 0, 0, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(at<uint64_t>(bytes, 16 + 8 * i), sizes[i]) << i;
    EXPECT_EQ(bytes.substr(96), cube.description + cube.vertices + cube.faces);
}

// Both readers give the same File back.
TEST(RealTimeFormat, ReadersRestoreHeaderAndBlocks)
{
    CubeLike cube;
    const std::string bytes = write(cube.file);
    ReadFile streamed, checked;
    std::istringstream is(bytes);
    is >> streamed.file;
    ASSERT_TRUE(RT::readChecked(bytes.data(), bytes.size(), checked.file));
    for (const RT::File* f : {&streamed.file, &checked.file}) {
        EXPECT_EQ(std::memcmp(f->header.magic, "Quintorb", 8), 0);
        EXPECT_EQ(f->header.version, 100u);
        EXPECT_EQ(f->header.padding, 0u);
        EXPECT_EQ(std::string(f->data.description, 145), cube.description);
        EXPECT_EQ(std::string(f->data.vertexDefinitions, 192), cube.vertices);
        EXPECT_EQ(std::string(f->data.faceDefinitions, 84), cube.faces);
        EXPECT_EQ(f->data.meta, nullptr);
        EXPECT_EQ(f->data.vertexAttributes, nullptr);
        EXPECT_EQ(f->data.cellAttributes, nullptr);
        // Writing the File back also covers the size fields, which are not compared above.
        EXPECT_EQ(write(*f), bytes);
    }
}

TEST(RealTimeFormat, OnlyADescription)
{
    std::string description = block(145, 'd');
    RT::File f{};
    f.header.descriptionBytes = 145;
    f.data.description = &description[0];
    const std::string bytes = write(f);
    ASSERT_EQ(bytes.size(), 96u + 145u);

    ReadFile back;
    std::istringstream is(bytes);
    is >> back.file;
    EXPECT_EQ(std::string(back.file.data.description, 145), description);
    const char* const* p = &back.file.data.meta;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(p[i], nullptr) << i;
}

TEST(RealTimeFormat, MetaTravelsInTheHeaderOnly)
{
    RT::File f{};
    // The header announces 64 bytes of meta, yet neither reader may look for them: the stream
    // stops at 96 with the extra text unread, and readChecked accepts a buffer that ends with the
    // header.
    f.header.metaBytes = 64;
    const std::string bytes = write(f);
    ASSERT_EQ(bytes.size(), 96u);
    EXPECT_EQ(at<uint64_t>(bytes, 24), 64u);

    std::istringstream is(bytes + "trailing");
    ReadFile back;
    is >> back.file;
    EXPECT_EQ(is.tellg(), 96);
    EXPECT_EQ(back.file.header.metaBytes, 64u);
    EXPECT_EQ(back.file.data.meta, nullptr);
    ASSERT_TRUE(RT::readChecked(bytes.data(), bytes.size(), back.file));
    EXPECT_EQ(back.file.data.meta, nullptr);
}

// Both readers hand magic and version on without judging them, so a caller that cares has to
// compare them after the read.
TEST(RealTimeFormat, ReadersAcceptAnyMagicAndVersion)
{
    CubeLike cube;
    std::memcpy(cube.file.header.magic, "garbage!", 8);
    cube.file.header.version = 7;
    const std::string bytes = write(cube.file);
    ReadFile streamed, checked;
    std::istringstream is(bytes);
    is >> streamed.file;
    ASSERT_TRUE(RT::readChecked(bytes.data(), bytes.size(), checked.file));
    EXPECT_EQ(write(streamed.file), bytes);
    EXPECT_EQ(write(checked.file), bytes);
}

TEST(RealTimeFormat, CheckedReaderRefusesWhatDoesNotFit)
{
    CubeLike cube;
    const std::string good = write(cube.file);
    auto withSize = [&](size_t offset, uint64_t size) {
        std::string s = good;
        std::memcpy(&s[offset], &size, sizeof size);
        return s;
    };
    // Offsets 64, 40 and 72 are size slots 6, 3 and 7. In the wrapping case the real blocks take
    // 421 bytes, and adding 2^64 - 101 wraps to 320, which a plain sum would find small enough.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"short header", good.substr(0, 95)},
        {"last block one byte short", good.substr(0, good.size() - 1)},
        {"block beyond the end", withSize(64, 85)},
        {"a terabyte", withSize(40, uint64_t{1} << 40)},
        {"sizes whose sum wraps", withSize(72, UINT64_MAX - 100)},
    };
    for (const Case& c : cases) {
        // A refused read must leave the File as it was, which the marker version and null pointer
        // check. As no blocks are taken over, a plain File will do.
        RT::File f{};
        f.header.version = 42;
        EXPECT_FALSE(RT::readChecked(c.bytes.data(), c.bytes.size(), f)) << c.what;
        EXPECT_EQ(f.header.version, 42u) << c.what;
        EXPECT_EQ(f.data.description, nullptr) << c.what;
    }
    ReadFile trailing;
    // Bytes after the last block are accepted. The temporary string lives until the full
    // expression ends, which covers the call.
    EXPECT_TRUE(RT::readChecked((good + "xyz").data(), good.size() + 3, trailing.file));
}

TEST(RealTimeFormat, ReleaseFreesAFileAndItsBlocks)
{
    CubeLike cube;
    const std::string bytes = write(cube.file);
    auto* f = new RT::File();
    ASSERT_TRUE(RT::readChecked(bytes.data(), bytes.size(), *f));
    RT::release(f);  // the leak checker fails the run if anything stays
    RT::release(nullptr);
}

// Pins byte offsets, so a change to the struct that moves either field fails here.
TEST(GraphicsElementTypes, SphereElementLayout)
{
    EXPECT_EQ(offsetof(Quintorb::Graphics::SphereElement, radius), 24u);
    EXPECT_EQ(offsetof(Quintorb::Graphics::SphereElement, vertexID), 32u);
}

}  // namespace
