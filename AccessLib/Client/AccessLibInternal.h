// Internal views of the access library's state, for its own tests.
#ifndef QUINTORB_ACCESSLIBINTERNAL_H
#define QUINTORB_ACCESSLIBINTERNAL_H

#include <cstddef>

#include "AccessLib.h"

namespace Quintorb {

// The number of values per vertex (numElements) of the last vertex-result
// reply received on the session (qacGetResultComponentCount); 0 when the
// session is unknown.
inline size_t lastVertexResultElementCount(QAC_SessionID sessionID)
{
    size_t count = 0;
    qacGetResultComponentCount(sessionID, &count);
    return count;
}

}  // namespace Quintorb

#endif
