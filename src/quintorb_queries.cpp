// Error helpers and argument readers shared by the handlers.
#include "quintorb_queries.h"

#include <string>

namespace {
// The names of the result codes, for the error code of a library result.
struct CodeName {
    QAC_Result code;
    const char* name;
};
// Expands once for each entry of QAC_RESULT_CODES and keeps the code and its spelling, so the
// table follows that list without upkeep here.
#define QUINTORB_CODE_NAME(name, value, message) {name, #name},
const CodeName kCodeNames[] = {QAC_RESULT_CODES(QUINTORB_CODE_NAME)};
#undef QUINTORB_CODE_NAME

// A code a Query Manager sends without a name gets an empty one.
const char* codeName(QAC_Result code)
{
    // The first match wins, should two names share a value.
    for (const CodeName& entry : kCodeNames)
        if (entry.code == code) return entry.name;
    return "";
}
}  // namespace

// Replaces whatever result the interpreter held, so text to be added, as in libraryError, has to
// be appended afterwards.
void SetTclErrorFromQuintorb(Tcl_Interp* interp, QAC_Result result)
{
    const char* message = nullptr;
    qacErrorMessage(result, &message);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message ? message : "", -1));
    // The number goes out in signed decimal form, which lets a script tell codes apart even when
    // the name is empty.
    const std::string number = std::to_string(static_cast<int32_t>(result));
    Tcl_SetErrorCode(interp, "HOX_QUINTORB", number.c_str(), codeName(result), nullptr);
}

// Sets an error code of two words, where a library result has three. It returns TCL_ERROR so that
// callers can report and leave in one statement.
int packageError(Tcl_Interp* interp, const char* kind, const std::string& message)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message.c_str(), -1));
    Tcl_SetErrorCode(interp, "HOX_QUINTORB", kind, nullptr);
    return TCL_ERROR;
}

int libraryError(Tcl_Interp* interp, QAC_Result code, const char* statusText)
{
    // The order matters: this call sets the result anew, and the status text is then appended to
    // it.
    SetTclErrorFromQuintorb(interp, code);
    Tcl_AppendResult(interp, "\n", statusText ? statusText : "", nullptr);
    return TCL_ERROR;
}

Tcl_Obj* newTextObj(const char* text)
{
    return Tcl_NewStringObj(text ? text : "", -1);
}

// The status text is used only on failure; a success with a null text answers "".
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
    // On success the interpreter's result is left alone, so readers can be chained.
    if (code == TCL_OK) return true;
    Tcl_AppendResult(interp, "\n", onError, nullptr);
    return false;
}
}  // namespace

bool readSessionID(Tcl_Interp* interp, Tcl_Obj* const objv[], int64_t* sessionID,
                   const char* onError)
{
    // objv[2] exists for every subcommand, since no row of the dispatch table admits fewer than 3
    // words.
    return readWide(interp, objv[2], sessionID, onError);
}

bool readWide(Tcl_Interp* interp, Tcl_Obj* word, int64_t* value, const char* onError)
{
    // Guards the assignment below, which would otherwise be able to cut a wider value short.
    static_assert(sizeof(Tcl_WideInt) == sizeof(int64_t), "wide integers are 64-bit");
    Tcl_WideInt wide = 0;
    // `*value` is written only after a successful conversion, so the caller's initial value
    // survives a failure.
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
    // Tcl writes an int here, which a bool may be too small to take. Words such as yes, off and
    // true convert as well as 0 and 1.
    int flag = 0;
    if (!appendOnFailure(interp, Tcl_GetBooleanFromObj(interp, word, &flag), onError)) return false;
    *value = flag != 0;
    return true;
}

int checkCount(Tcl_Interp* interp, uint64_t count, uint64_t limit, const char* what)
{
    // The limit itself is allowed: with a limit of 19, a count of 19 passes, while 20 gives "Too
    // many components per vertex: 20 (at most 19 can be converted)".
    if (count <= limit) return TCL_OK;
    return packageError(interp, "LIMIT",
                        "Too many " + std::string(what) + ": " + std::to_string(count) +
                            " (at most " + std::to_string(limit) + " can be converted)");
}
