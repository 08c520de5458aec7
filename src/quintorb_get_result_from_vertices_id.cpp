// The GetResultFromVerticesID subcommand: values of one result at chosen vertices.
#include <memory>
#include <string>

#include "quintorb_queries.h"

namespace {
// The command's component count decides how the values are read, so it must
// not ask for more values per vertex than the reply holds.
int checkComponentsInReply(Tcl_Interp* interp, QAC_SessionID sessionID, int numComponents)
{
    // Starts at 0, so if the library sets nothing, a component count above 0 is refused.
    size_t available = 0;
    qacGetResultComponentCount(sessionID, &available);
    // The cast needs a count that is not negative; the caller passes only counts above 0. With 1
    // value per vertex in the reply, asking for 1 passes and asking for 3 is refused.
    if (static_cast<size_t>(numComponents) <= available) return TCL_OK;
    return packageError(interp, "REPLY",
                        "resultNumComponents " + std::to_string(numComponents) +
                            " reads past the values of the reply, which holds " +
                            std::to_string(available) + " per vertex");
}
}  // namespace

// The usage text is left unnamed because each word that fails to convert gets a line of its own,
// such as "Bad TimeStep".
int do_get_result_from_vertices_id(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char*)
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, "Bad SessionID")) return TCL_ERROR;
    const char* modelID = Tcl_GetString(objv[3]);
    const char* resultID = Tcl_GetString(objv[4]);
    // objv[5], the result type, is accepted and not used.
    int numComponents = 0;
    if (!readInt(interp, objv[6], &numComponents, "Bad resultNumberOfComponents")) return TCL_ERROR;
    // checkCount takes an unsigned count, so -1 would arrive as a huge number; it is passed as 0
    // and accepted. Counts of 0 or less later give one empty list per vertex.
    if (checkCount(interp, numComponents > 0 ? numComponents : 0, kMaxComponents,
                   "components per vertex") != TCL_OK)
        return TCL_ERROR;
    const char* analysisID = Tcl_GetString(objv[7]);
    int numIDs = 0;
    int64_t* rawIDs = nullptr;
    // `numIDs` is not passed on: the library call takes no count, and the reader places an extra 0
    // after the last ID. An empty list reaches the library as a null pointer.
    if (getInt64ArrayFromObjList(interp, objv[8], &numIDs, &rawIDs) != TCL_OK) {
        Tcl_AppendResult(interp, "\nBad vertexId list", nullptr);
        return TCL_ERROR;
    }
    // Frees the IDs if the time step below does not convert.
    std::unique_ptr<int64_t[]> vertexIDs(rawIDs);
    double timeStep = 0.0;
    if (!readDouble(interp, objv[9], &timeStep, "Bad TimeStep")) return TCL_ERROR;

    const char* status = nullptr;
    const int64_t* resultIDs = nullptr;
    const double* resultValues = nullptr;
    size_t numVertices = 0;
    QAC_Result code =
        qacGetResultFromVerticesID(sessionID, modelID, resultID, analysisID, vertexIDs.get(),
                                   timeStep, &status, &resultIDs, &resultValues, &numVertices);
    vertexIDs.reset();
    if (code != QAC_SUCCESS) return libraryError(interp, code, status);
    // Must come before the lists are built, since Tcl panics on a list beyond its limit instead of
    // returning an error.
    if (checkCount(interp, numVertices, kMaxListElements, "vertices in the result") != TCL_OK)
        return TCL_ERROR;
    // The value builder reads numVertices * numComponents doubles, for example 3000 for 1000
    // vertices with 3 components, so the width is checked first. With no vertices or no components
    // it reads no values, and the check is skipped.
    if (numVertices > 0 && numComponents > 0 &&
        checkComponentsInReply(interp, sessionID, numComponents) != TCL_OK)
        return TCL_ERROR;
    // Both lists follow the same vertex order: entry i of the second holds the values for ID i of
    // the first.
    Tcl_Obj* answer[2] = {GetListFromLongArray(resultIDs, numVertices),
                          GetListFromDoubleArray(resultValues, numVertices, numComponents)};
    Tcl_SetObjResult(interp, Tcl_NewListObj(2, answer));
    return TCL_OK;
}
