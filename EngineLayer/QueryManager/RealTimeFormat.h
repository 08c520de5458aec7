// Real-time mesh draw data: a 96-byte header with a magic, a version and ten
// block sizes, followed by the blocks (the meta block never travels).
#ifndef QUINTORB_REALTIMEFORMAT_H
#define QUINTORB_REALTIMEFORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quintorb {
class MappedBytes;  // MappedBytes.h
namespace RTFormat {

// Laid out exactly as on the wire (little-endian).
struct Header {
    char magic[8];  // "Quintorb", no terminator
    uint32_t version;
    uint32_t padding;  // written as zero, ignored when read
    uint64_t descriptionBytes;
    uint64_t metaBytes;  // the meta block itself is never written or read
    uint64_t vertexDefinitionsBytes;
    uint64_t vertexAttributesBytes;
    uint64_t edgeDefinitionsBytes;
    uint64_t edgeAttributesBytes;
    uint64_t faceDefinitionsBytes;
    uint64_t faceAttributesBytes;
    uint64_t cellDefinitionsBytes;
    uint64_t cellAttributesBytes;
};

static_assert(sizeof(Header) == 96, "header is 96 bytes");
static_assert(offsetof(Header, version) == 8, "header layout");
static_assert(offsetof(Header, descriptionBytes) == 16, "header layout");
static_assert(offsetof(Header, metaBytes) == 24, "header layout");
static_assert(offsetof(Header, vertexDefinitionsBytes) == 32, "header layout");
static_assert(offsetof(Header, faceDefinitionsBytes) == 64, "header layout");
static_assert(offsetof(Header, cellAttributesBytes) == 88, "header layout");

// One block per header size; a block of size 0 has a null pointer.
struct Data {
    char* description;
    char* meta;
    char* vertexDefinitions;
    char* vertexAttributes;
    char* edgeDefinitions;
    char* edgeAttributes;
    char* faceDefinitions;
    char* faceAttributes;
    char* cellDefinitions;
    char* cellAttributes;
};

// Plain data: `File file{}` (or `new File()`) has every size 0 and every
// pointer null, which is how a File to be read into must start.
struct File {
    Header header;
    Data data;
};

// The 96 header bytes (padding as zeros) and every non-empty block except
// meta, in header order, as one string sized once (for a reply of many
// megabytes).
std::string toBytes(const File& file);

// The reader for bytes from the network: refuses (false, nothing allocated,
// `file` untouched) when `bytes` hold less than 96 bytes or the blocks the
// header announces do not fit in the bytes after it. Otherwise fills the
// header, points the blocks into `bytes` where they are and takes over its
// mapping (left empty), so nothing is copied; a block may start at any byte
// offset. Bytes after the last block are ignored. Only the release functions
// below free the mapping.
bool adoptChecked(MappedBytes& bytes, File& file);

// The stream length `header` announces (96 and the sizes of the blocks that
// travel); false when it exceeds `limit`.
bool announcedLength(const Header& header, uint64_t limit, uint64_t& length);

// Releases the blocks of a File filled by adoptChecked and nulls the
// pointers; a File with no blocks is fine.
void releaseBlocks(File& file);

// Releases a File made with `new File()` together with its blocks; this is how
// the caller of qacGetMeshDrawData frees the draw data. A null file is fine.
void release(File* file);

}  // namespace RTFormat
}  // namespace Quintorb

#endif
