// Readers of draw-data bytes for tests, fuzz targets and benchmarks: the
// library itself only adopts the bytes of a reply (RTFormat::adoptChecked).
// Both put the blocks into one memory mapping that the File owns from then
// on; RTFormat::releaseBlocks and RTFormat::release free it.
#ifndef QUINTORB_TESTS_DRAWDATAREADERS_H
#define QUINTORB_TESTS_DRAWDATAREADERS_H

#include <cstddef>
#include <istream>

#include "RealTimeFormat.h"

namespace Quintorb {
namespace RTFormat {

// Reads a header and then every non-empty block except meta. Checks nothing:
// a short stream leaves blocks unfilled (zeros), and sizes that no memory can
// hold throw std::bad_alloc with nothing allocated. Pointers of empty blocks
// and the meta pointer are left as they were.
std::istream& operator>>(std::istream& is, File& file);

// As adoptChecked, on a copy of `bytes`: refuses (false, nothing allocated,
// `file` untouched) what does not hold the blocks its header announces.
bool readChecked(const char* bytes, size_t size, File& file);

}  // namespace RTFormat
}  // namespace Quintorb

#endif
