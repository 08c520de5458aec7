// Real-time mesh draw data: a 96-byte header with a magic, a version and ten
// block sizes, followed by the blocks (the meta block never travels).
#ifndef QUINTORB_REALTIMEFORMAT_H
#define QUINTORB_REALTIMEFORMAT_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

// Exported: callers of the library read and release the draw data it hands out.
#define QUINTORB_RTFORMAT_API __attribute__((visibility("default")))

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

// Writes the 96 header bytes (padding as zeros) and every non-empty block
// except meta, in header order.
QUINTORB_RTFORMAT_API std::ostream& operator<<(std::ostream& os, const File& file);
// The same bytes as one string, sized once (for a reply of many megabytes).
QUINTORB_RTFORMAT_API std::string toBytes(const File& file);

// The readers put a File's blocks, in stream order, into one memory mapping
// of their own that the File owns from then on; a block may start at any byte
// offset. Only the release functions below free it.

// Reads a header and then every non-empty block except meta. Checks nothing:
// a short stream leaves blocks unfilled (zeros), and sizes that no memory can
// hold throw std::bad_alloc with nothing allocated. Pointers of empty blocks
// and the meta pointer are left as they were.
QUINTORB_RTFORMAT_API std::istream& operator>>(std::istream& is, File& file);

// The reader for bytes from the network: refuses (false, nothing allocated,
// `file` untouched) when `size` is below 96 or the blocks the header announces
// do not fit in the bytes after it. Otherwise fills the header and the blocks
// as operator>> does and returns true. Bytes after the last block are ignored.
QUINTORB_RTFORMAT_API bool readChecked(const char* bytes, size_t size, File& file);

// As readChecked, but the blocks stay where they are: on success `file` takes
// over the mapping of `bytes` (left empty), so nothing is copied.
QUINTORB_RTFORMAT_API bool adoptChecked(MappedBytes& bytes, File& file);

// Releases the blocks of a File filled by one of the readers and nulls the
// pointers; a File with no blocks is fine.
QUINTORB_RTFORMAT_API void releaseBlocks(File& file);

// Releases a File made with `new File()` together with its blocks; this is how
// the caller of qacGetMeshDrawData frees the draw data. A null file is fine.
QUINTORB_RTFORMAT_API void release(File* file);

}  // namespace RTFormat
}  // namespace Quintorb

#endif
