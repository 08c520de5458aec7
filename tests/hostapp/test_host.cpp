// A host application in miniature: a tclsh that exports its own numeric array
// functions, as a host embedding the package does. Its arrays are byte arrays
// of the raw numbers (read them with `binary scan`), and `host_arrays_made`
// counts how many it has made, so a script can tell whose arrays it got.
//
//   quintorb_test_host SCRIPT ?ARG ...?
#include <tcl.h>

#include <cstdint>

namespace {
int g_arraysMade = 0;

Tcl_Obj* newByteArray(const void* values, int length, int elementSize)
{
    ++g_arraysMade;
    const int bytes = values && length > 0 ? length * elementSize : 0;
    return Tcl_NewByteArrayObj(static_cast<const unsigned char*>(values), bytes);
}

int arraysMadeCmd(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const[])
{
    Tcl_SetObjResult(interp, Tcl_NewIntObj(g_arraysMade));
    return TCL_OK;
}

int appInit(Tcl_Interp* interp)
{
    if (Tcl_Init(interp) != TCL_OK) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "host_arrays_made", arraysMadeCmd, nullptr, nullptr);
    return TCL_OK;
}
}  // namespace

// Exported from the executable (the build hides symbols by default).
#define HOST_EXPORT __attribute__((visibility("default")))

extern "C" {
HOST_EXPORT Tcl_Obj* Tcl_NewLongLongArrayObj(const int64_t* values, int length)
{
    return newByteArray(values, length, sizeof(int64_t));
}

HOST_EXPORT int64_t* Tcl_SetLongLongArrayLength(Tcl_Obj* obj, int length)
{
    return reinterpret_cast<int64_t*>(Tcl_SetByteArrayLength(obj, length * sizeof(int64_t)));
}

HOST_EXPORT Tcl_Obj* Tcl_NewDoubleArrayObj(const double* values, int length)
{
    return newByteArray(values, length, sizeof(double));
}

HOST_EXPORT double* Tcl_SetDoubleArrayLength(Tcl_Obj* obj, int length)
{
    return reinterpret_cast<double*>(Tcl_SetByteArrayLength(obj, length * sizeof(double)));
}
}

int main(int argc, char** argv)
{
    Tcl_Main(argc, argv, appInit);
    return 0;
}
