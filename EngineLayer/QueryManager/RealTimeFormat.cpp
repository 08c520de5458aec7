/*
 * Writes mesh draw data as one byte string and adopts such a stream back without copying its
 * blocks. The table kBlocks pairs each size with its pointer and drives measuring, writing,
 * pointing and releasing. An adopted stream stays in its own memory mapping, with the block
 * pointers leading into it. The mapping's length is stored over the header bytes at its start,
 * where releaseBlocks finds it through the first non-empty block.
 */
#include "RealTimeFormat.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "MappedBytes.h"

namespace Quintorb {
namespace RTFormat {

namespace {

constexpr size_t kHeaderBytes = sizeof(Header);
constexpr size_t kStreamBlocks = 9;

// The blocks that travel, in stream order (meta never does).
struct Block {
    uint64_t Header::*size;
    char* Data::*data;
};
// install and releaseBlocks rely on walking this one order: the first entry with a non-zero size
// is the block that leads back to the mapping.
constexpr std::array<Block, kStreamBlocks> kBlocks{{
    {&Header::descriptionBytes, &Data::description},
    {&Header::vertexDefinitionsBytes, &Data::vertexDefinitions},
    {&Header::vertexAttributesBytes, &Data::vertexAttributes},
    {&Header::edgeDefinitionsBytes, &Data::edgeDefinitions},
    {&Header::edgeAttributesBytes, &Data::edgeAttributes},
    {&Header::faceDefinitionsBytes, &Data::faceDefinitions},
    {&Header::faceAttributesBytes, &Data::faceAttributes},
    {&Header::cellDefinitionsBytes, &Data::cellDefinitions},
    {&Header::cellAttributesBytes, &Data::cellAttributes},
}};

Header headerFromBytes(const char* bytes)
{
    Header h;
    // Copied out rather than pointed at, since install later overwrites the first bytes of the
    // stream.
    std::memcpy(&h, bytes, kHeaderBytes);
    h.padding = 0;
    return h;
}

// A File's mapping holds the stream as it came: the header's bytes, then the
// blocks. The blocks are pointed into it, and the header's first bytes then
// keep the mapping's length for the release. The first non-empty block in
// stream order therefore starts kHeaderBytes after the mapping.
void install(const Header& header, MappedBytes& stream, File& file)
{
    file.header = header;
    char* at = stream.data() + kHeaderBytes;
    bool any = false;
    for (const Block& b : kBlocks) {
        const uint64_t n = header.*b.size;
        if (n == 0) continue;
        file.data.*b.data = at;
        at += n;
        any = true;
    }
    // With no block there is no pointer from which releaseBlocks could find the mapping, so it is
    // let go here.
    if (!any) {
        stream = MappedBytes();  // nothing to own
        return;
    }
    size_t capacity = 0;
    char* mapping = stream.release(capacity);
    std::memcpy(mapping, &capacity, sizeof capacity);
}

}  // namespace

std::string toBytes(const File& file)
{
    Header h = file.header;
    h.padding = 0;
    size_t total = kHeaderBytes;
    for (const Block& b : kBlocks) total += static_cast<size_t>(file.header.*b.size);
    std::string out;
    out.reserve(total);
    out.append(reinterpret_cast<const char*>(&h), kHeaderBytes);
    for (const Block& b : kBlocks) {
        const uint64_t n = file.header.*b.size;
        if (n != 0) out.append(file.data.*b.data, static_cast<size_t>(n));
    }
    return out;
}

bool announcedLength(const Header& header, uint64_t limit, uint64_t& length)
{
    length = kHeaderBytes;
    for (const Block& b : kBlocks) {
        // The sizes come from the stream, so each addition is checked for wrap-around. A single
        // 40-byte block gives 96 + 40 = 136, which passes a limit of 136 and fails one of 135.
        if (__builtin_add_overflow(length, header.*b.size, &length) || length > limit) return false;
    }
    return true;
}

bool adoptChecked(MappedBytes& bytes, File& file)
{
    if (bytes.size() < kHeaderBytes) return false;
    const Header header = headerFromBytes(bytes.data());
    uint64_t length = 0;
    if (!announcedLength(header, bytes.size(), length)) return false;
    // The announced length is at most the size held, so this only cuts off trailing bytes.
    bytes.resize(static_cast<size_t>(length));
    bytes.shrinkToFit();
    install(header, bytes, file);
    return true;
}

void releaseBlocks(File& file)
{
    for (const Block& b : kBlocks) {
        // The sizes stay in the header after a release, so the null pointer is what keeps a second
        // call from unmapping again.
        char* first = file.header.*b.size ? file.data.*b.data : nullptr;
        if (first == nullptr) continue;
        char* mapping = first - kHeaderBytes;
        size_t capacity = 0;
        std::memcpy(&capacity, mapping, sizeof capacity);
        MappedBytes::unmap(mapping, capacity);
        break;
    }
    for (char** p :
         {&file.data.description, &file.data.meta, &file.data.vertexDefinitions,
          &file.data.vertexAttributes, &file.data.edgeDefinitions, &file.data.edgeAttributes,
          &file.data.faceDefinitions, &file.data.faceAttributes, &file.data.cellDefinitions,
          &file.data.cellAttributes}) {
        *p = nullptr;
    }
}

void release(File* file)
{
    if (file == nullptr) return;
    releaseBlocks(*file);
    delete file;
}

}  // namespace RTFormat
}  // namespace Quintorb
