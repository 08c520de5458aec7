// Shared by the fuzz programs: an interpreter with the host package loaded
// (so its conversions run against the library's own host arrays) and a check
// that stops the run with a message.
#ifndef QUINTORB_FUZZ_FUZZSUPPORT_H
#define QUINTORB_FUZZ_FUZZSUPPORT_H

#undef USE_TCL_STUBS  // the fuzz programs link Tcl itself; the package uses stubs
#include <tcl.h>

#include <cstdio>
#include <cstdlib>

extern "C" int Hox_quintorb_Init(Tcl_Interp* interp);

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace QuintorbFuzz {

inline Tcl_Interp* interpreter()
{
    static Tcl_Interp* interp = [] {
        Tcl_FindExecutable(nullptr);
        Tcl_Interp* created = Tcl_CreateInterp();
        FUZZ_CHECK(Hox_quintorb_Init(created) == TCL_OK);
        return created;
    }();
    return interp;
}

// Element count of a list (or of a host array read as a list).
inline int listLength(Tcl_Obj* list)
{
    int length = -1;
    FUZZ_CHECK(Tcl_ListObjLength(nullptr, list, &length) == TCL_OK);
    return length;
}

inline Tcl_Obj* listElement(Tcl_Obj* list, int index)
{
    Tcl_Obj* element = nullptr;
    FUZZ_CHECK(Tcl_ListObjIndex(nullptr, list, index, &element) == TCL_OK && element != nullptr);
    return element;
}

}  // namespace QuintorbFuzz

#endif
