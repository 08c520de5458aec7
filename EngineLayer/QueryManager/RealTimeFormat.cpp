#include "RealTimeFormat.h"

#include <array>
#include <cstring>
#include <memory>

#include "HugePages.h"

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
    std::memcpy(&h, bytes, kHeaderBytes);
    h.padding = 0;
    return h;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const File& file)
{
    Header h = file.header;
    h.padding = 0;
    os.write(reinterpret_cast<const char*>(&h), kHeaderBytes);
    for (const Block& b : kBlocks) {
        const uint64_t n = file.header.*b.size;
        if (n != 0) os.write(file.data.*b.data, static_cast<std::streamsize>(n));
    }
    return os;
}

std::istream& operator>>(std::istream& is, File& file)
{
    char bytes[kHeaderBytes] = {};
    is.read(bytes, kHeaderBytes);
    file.header = headerFromBytes(bytes);
    for (const Block& b : kBlocks) {
        const uint64_t n = file.header.*b.size;
        if (n == 0) continue;
        char* block = new char[n];
        file.data.*b.data = block;
        is.read(block, static_cast<std::streamsize>(n));
    }
    return is;
}

bool readChecked(const char* bytes, size_t size, File& file)
{
    if (bytes == nullptr || size < kHeaderBytes) return false;
    const Header header = headerFromBytes(bytes);
    uint64_t available = size - kHeaderBytes;
    for (const Block& b : kBlocks) {
        const uint64_t n = header.*b.size;
        if (n > available) return false;
        available -= n;
    }

    std::array<std::unique_ptr<char[]>, kStreamBlocks> blocks;
    const char* from = bytes + kHeaderBytes;
    for (size_t i = 0; i < kStreamBlocks; ++i) {
        const uint64_t n = header.*kBlocks[i].size;
        if (n == 0) continue;
        blocks[i].reset(new char[n]);
        adviseHugePages(blocks[i].get(), n);  // before the copy touches it
        std::memcpy(blocks[i].get(), from, n);
        from += n;
    }
    file.header = header;
    for (size_t i = 0; i < kStreamBlocks; ++i) {
        if (blocks[i]) file.data.*kBlocks[i].data = blocks[i].release();
    }
    return true;
}

void releaseBlocks(File& file)
{
    for (char** p :
         {&file.data.description, &file.data.meta, &file.data.vertexDefinitions,
          &file.data.vertexAttributes, &file.data.edgeDefinitions, &file.data.edgeAttributes,
          &file.data.faceDefinitions, &file.data.faceAttributes, &file.data.cellDefinitions,
          &file.data.cellAttributes}) {
        delete[] * p;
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
