// Where a call of Thrift's binary protocol ends, found in the bytes that have
// arrived so far without decoding them: a server can then gather a whole
// request without a thread waiting on the caller, and hand it to a worker
// only once it is complete.
#ifndef QUINTORB_MESSAGESCANNER_H
#define QUINTORB_MESSAGESCANNER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quintorb {
namespace Serving {

struct ScanLimits {
    size_t maxNameBytes = 64 * 1024;          // the method name
    size_t maxTextBytes = 512 * 1024 * 1024;  // each text or byte string
    size_t maxContainerElements = 16 * 1024 * 1024;
    size_t maxDepth = 64;  // structures and containers within each other
};

struct ScanResult {
    enum Kind { Complete, NeedMore, Invalid } kind;
    // Complete: the message's length (bytes after it belong to the next).
    // NeedMore: at least this many bytes must be there before a new scan
    // can tell more.
    size_t bytes = 0;
    std::string why;  // Invalid: what is wrong
};

// Scans one message (strict or old-style header, then its argument
// structure) at the start of `data`.
ScanResult scanMessage(const uint8_t* data, size_t size, const ScanLimits& limits = {});

}  // namespace Serving
}  // namespace Quintorb

#endif
