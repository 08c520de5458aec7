// Numeric array objects of the host interpreter.
//
// A host application that embeds the package provides these four functions
// itself and exports them from its executable; the dynamic linker then binds
// the package's calls to the host's definitions. So that the package also
// runs in a plain tclsh, the library defines them too (host_arrays.cpp), with
// default visibility and reached through the PLT, so that a host's own
// exported definitions take precedence over these.
//
// The library's arrays are a Tcl object type owning a std::vector: the string
// form is a list of the numbers, made only when asked for, so scripts read the
// arrays like any list.
#ifndef QUINTORB_HOST_ARRAYS_H
#define QUINTORB_HOST_ARRAYS_H

#include <tcl.h>

#include <cstdint>

#define QUINTORB_HOST_ARRAY_API extern "C" __attribute__((visibility("default")))

// A new unshared array object holding a copy of values[0 .. length); with
// (nullptr, 0) an empty array.
QUINTORB_HOST_ARRAY_API Tcl_Obj* Tcl_NewLongLongArrayObj(const int64_t* values, int length);

// Resizes the unshared array `obj` to `length` elements and returns their
// contiguous storage, to be filled in place at once (new elements hold no
// particular value until then). The string
// form is dropped and rebuilt from the elements when next asked for.
QUINTORB_HOST_ARRAY_API int64_t* Tcl_SetLongLongArrayLength(Tcl_Obj* obj, int length);

// As above, for doubles.
QUINTORB_HOST_ARRAY_API Tcl_Obj* Tcl_NewDoubleArrayObj(const double* values, int length);
QUINTORB_HOST_ARRAY_API double* Tcl_SetDoubleArrayLength(Tcl_Obj* obj, int length);

#endif
