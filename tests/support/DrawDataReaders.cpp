/*
 * Fills a File from raw draw-data bytes, taken from a stream or from a caller's buffer. Both paths
 * copy the Header out first, size a mapping by the length it announces, put the bytes there and
 * hand it to adoptChecked.
 */
#include "DrawDataReaders.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "MappedBytes.h"

namespace Quintorb {
namespace RTFormat {

std::istream& operator>>(std::istream& is, File& file)
{
    char header[sizeof(Header)] = {};
    is.read(header, sizeof header);
    Header announced;
    std::memcpy(&announced, header, sizeof announced);
    uint64_t length = 0;
    // SIZE_MAX stands in for the bytes at hand, since a stream's size is unknown here.
    if (!announcedLength(announced, SIZE_MAX, length)) throw std::bad_alloc();
    MappedBytes stream;
    stream.resize(static_cast<size_t>(length));
    std::memcpy(stream.data(), header, sizeof header);
    if (length > sizeof header) {
        is.read(stream.data() + sizeof header,
                static_cast<std::streamsize>(length - sizeof header));
    }
    adoptChecked(stream, file);  // holds what it announces: accepted
    return is;
}

bool readChecked(const char* bytes, size_t size, File& file)
{
    if (bytes == nullptr || size < sizeof(Header)) return false;
    Header announced;
    std::memcpy(&announced, bytes, sizeof announced);
    uint64_t length = 0;
    // The real size is the bound here, because the memcpy below reads `length` bytes from the
    // caller.
    if (!announcedLength(announced, size, length)) return false;
    MappedBytes copy;
    copy.resize(static_cast<size_t>(length));
    std::memcpy(copy.data(), bytes, static_cast<size_t>(length));
    return adoptChecked(copy, file);
}

}  // namespace RTFormat
}  // namespace Quintorb
