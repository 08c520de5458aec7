// Records the host package reads from the vertex definitions of draw data.
#ifndef QUINTORB_GRAPHICSELEMENTTYPES_H
#define QUINTORB_GRAPHICSELEMENTTYPES_H

#include <cstdint>

namespace Quintorb {
namespace Graphics {

struct SphereElement {
    double x;
    double y;
    double z;
    double radius;
    int64_t vertexID;
};

static_assert(sizeof(SphereElement) == 40, "sphere record is 40 bytes");

}  // namespace Graphics
}  // namespace Quintorb

#endif
