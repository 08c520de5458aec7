// The commands that watch and stop calls beside the hox_quintorb command, whose
// subcommands stay as they are:
//   hox_quintorb_progress ?script?   the interpreter's progress script ("" for
//                                    none); the received and expected byte
//                                    counts are appended to it as two words,
//                                    and `break` from it cancels the call
//   hox_quintorb_cancel sessionID    cancels the session's call in progress,
//                                    or its next one (qacCancel)
#include <cstdint>
#include <set>

#include "quintorb_queries.h"

namespace {

constexpr const char* kStateKey = "hox_quintorb_progress";

// Per interpreter: its script and the sessions it logged in, which carry the
// handler while a script is set (without one, calls pay nothing for it).
struct ProgressState {
    explicit ProgressState(Tcl_Interp* owner) : interp(owner), thread(Tcl_GetCurrentThread()) {}
    Tcl_Interp* interp;
    Tcl_ThreadId thread;
    Tcl_Obj* script = nullptr;
    std::set<QAC_SessionID> sessions;
};

int runScript(uint64_t received, uint64_t expected, void* user)
{
    auto* state = static_cast<ProgressState*>(user);
    // A session may be shared with other threads: only this interpreter's
    // thread may run its script.
    if (state->script == nullptr || Tcl_GetCurrentThread() != state->thread) return 0;
    Tcl_Interp* interp = state->interp;
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    Tcl_Obj* command = Tcl_DuplicateObj(state->script);
    Tcl_IncrRefCount(command);
    Tcl_ListObjAppendElement(nullptr, command,
                             Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(received)));
    Tcl_ListObjAppendElement(nullptr, command,
                             Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(expected)));
    const int code = Tcl_EvalObjEx(interp, command, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(command);
    // The call cannot carry the script's error: it goes where a script's
    // errors go when no command waits for them.
    if (code == TCL_ERROR) Tcl_BackgroundException(interp, code);
    Tcl_RestoreInterpState(interp, saved);
    return code == TCL_BREAK ? 1 : 0;
}

void install(ProgressState* state, QAC_SessionID sessionID)
{
    qacSetProgressHandler(sessionID, state->script ? runScript : nullptr,
                          state->script ? state : nullptr);
}

void deleteState(ClientData data, Tcl_Interp*)
{
    auto* state = static_cast<ProgressState*>(data);
    // Waits for a call in progress: none runs the script once this is done.
    for (QAC_SessionID sessionID : state->sessions)
        qacSetProgressHandler(sessionID, nullptr, nullptr);
    if (state->script) Tcl_DecrRefCount(state->script);
    delete state;
}

ProgressState* stateOf(Tcl_Interp* interp)
{
    auto* state = static_cast<ProgressState*>(Tcl_GetAssocData(interp, kStateKey, nullptr));
    if (state) return state;
    state = new ProgressState(interp);
    Tcl_SetAssocData(interp, kStateKey, deleteState, state);
    return state;
}

int progressCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[])
{
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?script?");
        return TCL_ERROR;
    }
    ProgressState* state = stateOf(interp);
    if (objc == 2) {
        Tcl_Obj* script = objv[1];
        int length = 0;
        Tcl_GetStringFromObj(script, &length);
        if (state->script) Tcl_DecrRefCount(state->script);
        state->script = nullptr;
        if (length > 0) {
            state->script = script;
            Tcl_IncrRefCount(script);
        }
        for (QAC_SessionID sessionID : state->sessions) install(state, sessionID);
    }
    Tcl_SetObjResult(interp, state->script ? state->script : Tcl_NewObj());
    return TCL_OK;
}

int cancelCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[])
{
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "sessionID");
        return TCL_ERROR;
    }
    Tcl_WideInt sessionID = 0;
    if (Tcl_GetWideIntFromObj(interp, objv[1], &sessionID) != TCL_OK) return TCL_ERROR;
    const QAC_Result code = qacCancel(sessionID);
    if (code != QAC_SUCCESS) {
        SetTclErrorFromQuintorb(interp, code);
        return TCL_ERROR;
    }
    return TCL_OK;
}

}  // namespace

void watchSession(Tcl_Interp* interp, QAC_SessionID sessionID)
{
    ProgressState* state = stateOf(interp);
    state->sessions.insert(sessionID);
    if (state->script) install(state, sessionID);
}

void forgetSession(Tcl_Interp* interp, QAC_SessionID sessionID)
{
    stateOf(interp)->sessions.erase(sessionID);
}

void createProgressCommands(Tcl_Interp* interp)
{
    Tcl_CreateObjCommand(interp, "hox_quintorb_progress", progressCommand, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "hox_quintorb_cancel", cancelCommand, nullptr, nullptr);
}
