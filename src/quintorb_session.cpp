// Session, model and management subcommands.
#include <string>

#include "quintorb_queries.h"

namespace {
// The address as messages show it: a password in its user information (from
// the colon after any scheme to the last '@', which a password may hold
// itself) reads ********.
std::string withoutPassword(const std::string& address)
{
    const size_t at = address.rfind('@');
    const size_t scheme = address.find("://");
    const size_t user = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
    const size_t colon = at == std::string::npos ? at : address.find(':', user);
    if (colon == std::string::npos || colon > at) return address;
    return address.substr(0, colon + 1) + "********" + address.substr(at);
}

// GetStatusDB and StopQuintorb: one session word in, the Query Manager's own
// status text out; on failure only the code's message (the text is dropped).
int statusCommand(Tcl_Interp* interp, Tcl_Obj* const objv[], const char* usage,
                  QAC_Result (*call)(QAC_SessionID, const char**))
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, usage)) return TCL_ERROR;
    const char* status = nullptr;
    QAC_Result code = call(sessionID, &status);
    if (code != QAC_SUCCESS) {
        SetTclErrorFromQuintorb(interp, code);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, newTextObj(status));
    return TCL_OK;
}
// GetListOfModels and OpenModel: a session and two texts in (the group
// qualifier and name pattern, or the model name and requested access), one
// library text out.
int twoTextQuery(Tcl_Interp* interp, Tcl_Obj* const objv[], const char* usage,
                 QAC_Result (*call)(QAC_SessionID, const char*, const char*, const char**,
                                    const char**))
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, usage)) return TCL_ERROR;
    const char* first = Tcl_GetString(objv[3]);
    const char* second = Tcl_GetString(objv[4]);
    const char* status = nullptr;
    const char* answer = nullptr;
    QAC_Result code = call(sessionID, first, second, &status, &answer);
    return textAnswer(interp, code, status, answer);
}
}  // namespace

int do_user_login(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    const char* hostname = Tcl_GetString(objv[2]);
    int port = 0;
    if (!readInt(interp, objv[3], &port, usage)) return TCL_ERROR;
    const char* username = Tcl_GetString(objv[4]);
    const char* password = Tcl_GetString(objv[5]);
    // The port goes back out in decimal, whatever notation the word used.
    std::string address = std::string(hostname) + ":" + std::to_string(port);
    QAC_SessionID sessionID = 0;
    QAC_Result code = qacUserLogin(address.c_str(), username, password, &sessionID);
    if (code != QAC_SUCCESS) {
        SetTclErrorFromQuintorb(interp, code);
        // Names the user and the address; never the password, not even one
        // written into the address's user information.
        const std::string shown = withoutPassword(address);
        Tcl_AppendResult(interp, "\nConnecting to ", username, "@", shown.c_str(), nullptr);
        return TCL_ERROR;
    }
    watchSession(interp, sessionID);
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(sessionID));
    return TCL_OK;
}

int do_user_logout(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, usage)) return TCL_ERROR;
    QAC_Result code = qacUserLogout(sessionID);
    if (code != QAC_SUCCESS) {
        SetTclErrorFromQuintorb(interp, code);
        return TCL_ERROR;
    }
    forgetSession(interp, sessionID);
    return TCL_OK;
}

int do_get_status_db(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    return statusCommand(interp, objv, usage, qacGetStatusDB);
}

int do_stop_quintorb(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    return statusCommand(interp, objv, usage, qacStopQuintorb);
}

int do_get_list_of_models(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    return twoTextQuery(interp, objv, usage, qacGetListOfModels);
}

int do_open_model(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    return twoTextQuery(interp, objv, usage, qacOpenModel);
}

int do_close_model(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, usage)) return TCL_ERROR;
    const char* modelID = Tcl_GetString(objv[3]);
    const char* status = nullptr;
    QAC_Result code = qacCloseModel(sessionID, modelID, &status);
    return textAnswer(interp, code, status, status);
}
