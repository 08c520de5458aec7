// Error helpers and argument readers shared by the handlers.
#include "quintorb_queries.h"

#include <string>

int usageError(Tcl_Interp* interp, const char* usage)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(usage, -1));
    return TCL_ERROR;
}

int libraryError(Tcl_Interp* interp, QAC_Result code, const char* statusText)
{
    SetTclErrorFromQuintorb(interp, code);
    Tcl_AppendResult(interp, "\n", statusText ? statusText : "", nullptr);
    return TCL_ERROR;
}

Tcl_Obj* newTextObj(const char* text)
{
    return Tcl_NewStringObj(text ? text : "", -1);
}

int textAnswer(Tcl_Interp* interp, QAC_Result code, const char* statusText, const char* text)
{
    if (code != QAC_SUCCESS) return libraryError(interp, code, statusText);
    Tcl_SetObjResult(interp, newTextObj(text));
    return TCL_OK;
}

namespace {
// The conversion's message stays; `onError` goes on a line of its own.
bool appendOnFailure(Tcl_Interp* interp, int code, const char* onError)
{
    if (code == TCL_OK) return true;
    Tcl_AppendResult(interp, "\n", onError, nullptr);
    return false;
}
}  // namespace

bool readWide(Tcl_Interp* interp, Tcl_Obj* word, int64_t* value, const char* onError)
{
    static_assert(sizeof(Tcl_WideInt) == sizeof(int64_t), "wide integers are 64-bit");
    Tcl_WideInt wide = 0;
    if (!appendOnFailure(interp, Tcl_GetWideIntFromObj(interp, word, &wide), onError)) return false;
    *value = wide;
    return true;
}

bool readInt(Tcl_Interp* interp, Tcl_Obj* word, int* value, const char* onError)
{
    return appendOnFailure(interp, Tcl_GetIntFromObj(interp, word, value), onError);
}

bool readDouble(Tcl_Interp* interp, Tcl_Obj* word, double* value, const char* onError)
{
    return appendOnFailure(interp, Tcl_GetDoubleFromObj(interp, word, value), onError);
}

bool readBoolean(Tcl_Interp* interp, Tcl_Obj* word, bool* value, const char* onError)
{
    int flag = 0;
    if (!appendOnFailure(interp, Tcl_GetBooleanFromObj(interp, word, &flag), onError)) return false;
    *value = flag != 0;
    return true;
}

int checkCount(Tcl_Interp* interp, uint64_t count, uint64_t limit, const char* what)
{
    if (count <= limit) return TCL_OK;
    std::string message = "Too many " + std::string(what) + ": " + std::to_string(count) +
                          " (at most " + std::to_string(limit) + " can be converted)";
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message.c_str(), -1));
    return TCL_ERROR;
}
