// Analytics subcommands: bounding box, boundary mesh, discrete to continuum.
#include <memory>

#include "host_arrays.h"
#include "quintorb_queries.h"

// Turns three library calls into Tcl results: a model's bounding box, the boundary triangles of a
// mesh, and the text outcome of a discrete to continuum run. Each handler reads its command words
// into locals, makes one library call and hands a failing code with its error text to
// libraryError. Boundary mesh bytes pass through this function, which sizes the host arrays first
// and then has the library fill them in place. When it returns null the message is already in the
// interpreter, so its caller only has to return TCL_ERROR.
Tcl_Obj* getTclObjArraysFromBinaryBoundaryMeshData(Tcl_Interp* interp, const char* binaryMesh,
                                                   size_t binaryMeshSize)
{
    // Read in place: nothing is copied but into the host arrays.
    QAC_BoundaryMesh mesh{};
    // The tests run left to right, so a null pointer or an empty buffer is refused before the
    // parser sees it.
    if (!binaryMesh || binaryMeshSize == 0 ||
        qacReadBoundaryMesh(binaryMesh, binaryMeshSize, &mesh) != QAC_SUCCESS) {
        packageError(interp, "REPLY", "Error parsing the binary mesh data.");
        return nullptr;
    }
    // Widened to unsigned before the limit test: a negative count would become a huge one and be
    // refused.
    const uint64_t nv = static_cast<uint64_t>(mesh.numVertices);
    const uint64_t nf = static_cast<uint64_t>(mesh.numTriangles);
    // Both limits are tested before the casts to int and before any Tcl object exists, so
    // returning here leaves nothing to release. At the limit, 3 * 715827882 is 2147483646, which
    // still fits in an int.
    if (checkCount(interp, nv, kMaxHostArrayVertices, "vertices in the boundary mesh") != TCL_OK ||
        checkCount(interp, nf, kMaxHostArrayVertices, "triangles in the boundary mesh") != TCL_OK)
        return nullptr;
    const int numVertices = static_cast<int>(nv);
    const int numTriangles = static_cast<int>(nf);

    // Created empty and resized afterwards, so that the library writes straight into their storage
    // without a buffer in between.
    Tcl_Obj* vertexParts[2] = {Tcl_NewLongLongArrayObj(nullptr, 0),
                               Tcl_NewDoubleArrayObj(nullptr, 0)};
    int64_t* ids = Tcl_SetLongLongArrayLength(vertexParts[0], numVertices);
    double* coordinates = Tcl_SetDoubleArrayLength(vertexParts[1], 3 * numVertices);
    // The list refers to these same objects rather than to copies, so `ids` and `coordinates` stay
    // valid for the fill below.
    Tcl_Obj* parts[2] = {Tcl_NewListObj(2, vertexParts), Tcl_NewLongLongArrayObj(nullptr, 0)};
    // Corners are vertex IDs as stored, not positions in the vertex arrays.
    int64_t* nodes = Tcl_SetLongLongArrayLength(parts[1], 3 * numTriangles);
    // All three arrays must have their final length by now. With 4 vertices and 2 triangles they
    // hold 4 IDs, 12 coordinates and 6 corners.
    qacCopyBoundaryMesh(&mesh, ids, coordinates, nodes);
    return Tcl_NewListObj(2, parts);
}

// The answer is a flat list of six doubles, in the order the library stores them.
int do_get_bounding_box(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, usage)) return TCL_ERROR;
    const char* modelID = Tcl_GetString(objv[3]);
    // Always the whole model: the words after the model ID are not used.
    const double* box = nullptr;
    const char* errorText = nullptr;
    QAC_Result code =
        qacGetBoundingBox(sessionID, modelID, nullptr, 0, "", "ALL", nullptr, 0, &box, &errorText);
    // `box` is read only past this test; until the call succeeds it may still be null.
    if (code != QAC_SUCCESS) return libraryError(interp, code, errorText);
    Tcl_Obj* corners[6];
    for (int i = 0; i < 6; ++i) corners[i] = Tcl_NewDoubleObj(box[i]);
    Tcl_SetObjResult(interp, Tcl_NewListObj(6, corners));
    return TCL_OK;
}

int do_get_boundary_mesh(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage)
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, usage)) return TCL_ERROR;
    const char* modelID = Tcl_GetString(objv[3]);
    const char* meshName = Tcl_GetString(objv[4]);
    // The analysis and step are taken only as a complete pair.
    const char* analysisName = "";
    double stepValue = 0.0;
    // With 6 words, an analysis name but no step, the name is ignored and the defaults "" and 0.0
    // go to the library; the same happens with 8 words or more.
    if (objc == 7) {
        analysisName = Tcl_GetString(objv[5]);
        if (!readDouble(interp, objv[6], &stepValue, usage)) return TCL_ERROR;
    }
    const char* mesh = nullptr;
    size_t meshSize = 0;
    const char* errorText = nullptr;
    QAC_Result code = qacGetBoundaryOfAMesh(sessionID, modelID, meshName, analysisName, stepValue,
                                            &mesh, &meshSize, &errorText);
    if (code != QAC_SUCCESS) return libraryError(interp, code, errorText);
    Tcl_Obj* arrays = getTclObjArraysFromBinaryBoundaryMeshData(interp, mesh, meshSize);
    if (!arrays) return TCL_ERROR;
    Tcl_SetObjResult(interp, arrays);
    return TCL_OK;
}

// The dispatcher admits no fewer than 15 words, so objv[14] exists; words after it are ignored.
int do_get_discrete2continuum(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, usage)) return TCL_ERROR;
    const char* modelID = Tcl_GetString(objv[3]);
    const char* staticMeshID = Tcl_GetString(objv[4]);
    const char* analysisName = Tcl_GetString(objv[5]);
    const char* stepOptions = Tcl_GetString(objv[6]);
    int numSteps = 0;
    double* rawSteps = nullptr;
    if (getDoubleArrayFromObjList(interp, objv[7], &numSteps, &rawSteps) != TCL_OK) {
        Tcl_AppendResult(interp, "\nBad stepValues list", nullptr);
        return TCL_ERROR;
    }
    // Owned from here on, so the early returns below free the steps when a later word does not
    // convert. An empty list gives a null pointer and a count of 0.
    std::unique_ptr<double[]> steps(rawSteps);
    const char* method = Tcl_GetString(objv[8]);
    double width = 0.0, cutoff = 0.0, deltaT = 0.0;
    bool processContacts = false, doTemporalAVG = false;
    // Reading stops at the first word that fails, which keeps that word's message in the result.
    if (!readDouble(interp, objv[9], &width, usage) ||
        !readDouble(interp, objv[10], &cutoff, usage) ||
        !readBoolean(interp, objv[11], &processContacts, usage) ||
        !readBoolean(interp, objv[12], &doTemporalAVG, usage))
        return TCL_ERROR;
    const char* temporalOptions = Tcl_GetString(objv[13]);
    if (!readDouble(interp, objv[14], &deltaT, usage)) return TCL_ERROR;

    const char* outcome = nullptr;
    const char* errorText = nullptr;
    // The analysis goes before the static mesh in the library's order.
    QAC_Result code =
        qacGetDiscrete2Continuum(sessionID, modelID, analysisName, staticMeshID, stepOptions,
                                 steps.get(), numSteps, method, width, cutoff, processContacts,
                                 doTemporalAVG, temporalOptions, deltaT, &outcome, &errorText);
    steps.reset();
    if (code != QAC_SUCCESS) return libraryError(interp, code, errorText);
    // A null outcome is still a success and is answered with a placeholder word, not with an empty
    // string as newTextObj would give.
    Tcl_SetObjResult(interp, Tcl_NewStringObj(outcome ? outcome : "-n/a-", -1));
    return TCL_OK;
}
