// Internal (not exported) views of the access library's state, for the host
// package inside the same shared library.
#ifndef QUINTORB_ACCESSLIBINTERNAL_H
#define QUINTORB_ACCESSLIBINTERNAL_H

#include <cstddef>

#include "AccessLib.h"

namespace Quintorb {

// The number of values per vertex (numElements) of the last vertex-result
// reply received on the session, so a caller can refuse a component count
// that would read past the values block. 0 when the session is unknown or its
// last reply holds no such header.
size_t lastVertexResultElementCount(QAC_SessionID sessionID);

}  // namespace Quintorb

#endif
