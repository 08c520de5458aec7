// Draw-data bytes: the checked reader that qacGetMeshDrawData uses, checked
// against the stream reader on the bytes it accepts, and the host package's
// conversion of the result into host arrays.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "DrawDataReaders.h"
#include "FuzzSupport.h"
#include "GraphicsElementTypes.h"
#include "RealTimeFormat.h"
#include "quintorb_queries.h"

namespace RTFormat = Quintorb::RTFormat;

namespace {

// The nine blocks that travel, in stream order.
char* RTFormat::Data::*const kBlocks[] = {
    &RTFormat::Data::description,      &RTFormat::Data::vertexDefinitions,
    &RTFormat::Data::vertexAttributes, &RTFormat::Data::edgeDefinitions,
    &RTFormat::Data::edgeAttributes,   &RTFormat::Data::faceDefinitions,
    &RTFormat::Data::faceAttributes,   &RTFormat::Data::cellDefinitions,
    &RTFormat::Data::cellAttributes};
uint64_t RTFormat::Header::*const kSizes[] = {
    &RTFormat::Header::descriptionBytes,      &RTFormat::Header::vertexDefinitionsBytes,
    &RTFormat::Header::vertexAttributesBytes, &RTFormat::Header::edgeDefinitionsBytes,
    &RTFormat::Header::edgeAttributesBytes,   &RTFormat::Header::faceDefinitionsBytes,
    &RTFormat::Header::faceAttributesBytes,   &RTFormat::Header::cellDefinitionsBytes,
    &RTFormat::Header::cellAttributesBytes};

// The stream length the header announces, or false when it exceeds 64 bits.
bool announcedLength(const RTFormat::Header& header, uint64_t& length)
{
    length = sizeof header;
    for (auto size : kSizes) {
        if (__builtin_add_overflow(length, header.*size, &length)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    RTFormat::File file{};
    const bool ok = RTFormat::readChecked(bytes, size, file);

    uint64_t length = 0;
    bool fits = false;
    if (size >= sizeof(RTFormat::Header)) {
        RTFormat::Header header;
        std::memcpy(&header, bytes, sizeof header);
        fits = announcedLength(header, length) && length <= size;
    }
    FUZZ_CHECK(ok == fits);
    if (!ok) {
        for (auto block : kBlocks) FUZZ_CHECK(file.data.*block == nullptr);
        return 0;
    }

    // Accepted bytes read the same through the stream reader, and write back
    // as they came (padding as zeros).
    RTFormat::File streamed{};
    std::istringstream in(std::string(bytes, size));
    in >> streamed;
    FUZZ_CHECK(file.data.meta == nullptr && streamed.data.meta == nullptr);
    for (size_t i = 0; i < 9; ++i) {
        const uint64_t n = file.header.*kSizes[i];
        FUZZ_CHECK((file.data.*kBlocks[i] == nullptr) == (n == 0));
        if (n) FUZZ_CHECK(std::memcmp(file.data.*kBlocks[i], streamed.data.*kBlocks[i], n) == 0);
    }
    RTFormat::releaseBlocks(streamed);
    std::string expected(bytes, length);
    std::memset(&expected[12], 0, 4);
    FUZZ_CHECK(RTFormat::toBytes(file) == expected);

    Tcl_Interp* interp = QuintorbFuzz::interpreter();
    Tcl_Obj* arrays = getTclObjArraysFromMeshDrawData(interp, &file);
    FUZZ_CHECK(arrays != nullptr);
    Tcl_IncrRefCount(arrays);
    const int n = static_cast<int>(file.header.vertexDefinitionsBytes /
                                   sizeof(Quintorb::Graphics::SphereElement));
    FUZZ_CHECK(QuintorbFuzz::listLength(arrays) == 5);
    const int expectedLengths[5] = {n, 3 * n, n, n, n};
    for (int i = 0; i < 5; ++i) {
        FUZZ_CHECK(QuintorbFuzz::listLength(QuintorbFuzz::listElement(arrays, i)) ==
                   expectedLengths[i]);
    }
    Tcl_DecrRefCount(arrays);
    Tcl_ResetResult(interp);
    RTFormat::releaseBlocks(file);
    return 0;
}
