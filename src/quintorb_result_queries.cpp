// Result listing and mesh draw data subcommands.
#include <cmath>
#include <cstring>
#include <memory>

#include "host_arrays.h"
#include "quintorb_queries.h"

namespace {

// The draw data belongs to the handler that asked for it.
struct ReleaseDrawData {
    // A unique_ptr does not call its deleter for a null pointer, so a call that hands out no draw
    // data releases nothing.
    void operator()(const QAC_MeshDrawData* drawData) const { qacReleaseMeshDrawData(drawData); }
};

// Radii too small to draw get a visible default; NaN is passed on.
double drawableRadius(double radius)
{
    // NaN needs its own test because every comparison with it is false, so it would otherwise fall
    // through to the default. Zero and negative radii do fall through: 0.0 and -2.0 both become
    // 0.0005, while 1e-30 itself is kept.
    if (std::isnan(radius) || radius >= 1e-30) return radius;
    return 0.0005;
}
}  // namespace

// Turns the sphere block into a Tcl list of five parallel arrays, or returns null when the count
// check fails. The values are copied out, so the caller may release the draw data as soon as this
// returns.
Tcl_Obj* getTclObjArraysFromMeshDrawData(Tcl_Interp* interp, const QAC_MeshDrawData* meshDrawData)
{
    // A trailing partial record is ignored.
    size_t n = 0;
    const char* records = nullptr;
    uint64_t blockSize = 0;
    qacGetMeshDrawDataSphereCount(meshDrawData, &n);
    qacGetMeshDrawDataBlock(meshDrawData, QAC_DRAW_VERTEX_DEFINITIONS, &records, &blockSize,
                            nullptr);
    // The check has to come before the count is narrowed to int and tripled for the coordinates.
    // It also comes before any Tcl object is made, so the early return leaves none behind.
    if (checkCount(interp, n, kMaxHostArrayVertices, "sphere records in the draw data") != TCL_OK)
        return nullptr;
    const int count = static_cast<int>(n);

    Tcl_Obj* parts[5] = {Tcl_NewLongLongArrayObj(nullptr, 0), Tcl_NewDoubleArrayObj(nullptr, 0),
                         Tcl_NewLongLongArrayObj(nullptr, 0), Tcl_NewLongLongArrayObj(nullptr, 0),
                         Tcl_NewDoubleArrayObj(nullptr, 0)};
    // Each array gets its full length once, before the loop, because the loop writes through these
    // raw pointers and nothing may resize the arrays in between.
    int64_t* vertexIDs = Tcl_SetLongLongArrayLength(parts[0], count);
    double* coordinates = Tcl_SetDoubleArrayLength(parts[1], 3 * count);
    int64_t* sphereIDs = Tcl_SetLongLongArrayLength(parts[2], count);
    int64_t* sphereNodes = Tcl_SetLongLongArrayLength(parts[3], count);
    double* radii = Tcl_SetDoubleArrayLength(parts[4], count);

    for (int i = 0; i < count; ++i) {
        QAC_Sphere sphere;
        // The block is a plain byte pointer with no promise of alignment, so each record is copied
        // into a local sphere rather than read in place. Records lie back to back, record i
        // starting at i times the record size.
        std::memcpy(&sphere, records + static_cast<size_t>(i) * sizeof sphere, sizeof sphere);
        // Every sphere is an element of its own whose single node is its vertex.
        const int64_t id = sphere.vertexID == 0 ? 1 : sphere.vertexID;
        vertexIDs[i] = sphereIDs[i] = sphereNodes[i] = id;
        // Coordinates are interleaved as x, y, z, so sphere 2 fills elements 6, 7 and 8.
        coordinates[3 * i] = sphere.x;
        coordinates[3 * i + 1] = sphere.y;
        coordinates[3 * i + 2] = sphere.z;
        radii[i] = drawableRadius(sphere.radius);
    }
    // The order is fixed by position: vertex IDs, coordinates, sphere IDs, sphere nodes, radii.
    // Scripts that pick elements by index depend on it.
    return Tcl_NewListObj(5, parts);
}

int do_get_list_of_meshes(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage)
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, usage)) return TCL_ERROR;
    const char* modelID = Tcl_GetString(objv[3]);
    // The analysis and step are taken only as a complete pair.
    const char* analysisName = "";
    double stepValue = 0.0;
    // With any other word count the library is asked with an empty analysis name and step 0.0.
    if (objc == 6) {
        analysisName = Tcl_GetString(objv[4]);
        if (!readDouble(interp, objv[5], &stepValue, usage)) return TCL_ERROR;
    }
    const char* status = nullptr;
    const char* meshes = nullptr;
    QAC_Result code =
        qacGetListOfMeshes(sessionID, modelID, analysisName, stepValue, &status, &meshes);
    return textAnswer(interp, code, status, meshes);
}

int do_get_list_of_analyses(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, usage)) return TCL_ERROR;
    const char* modelID = Tcl_GetString(objv[3]);
    const char* status = nullptr;
    const char* analyses = nullptr;
    QAC_Result code = qacGetListOfAnalyses(sessionID, modelID, &status, &analyses);
    return textAnswer(interp, code, status, analyses);
}

int do_get_list_of_steps(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, usage)) return TCL_ERROR;
    const char* modelID = Tcl_GetString(objv[3]);
    const char* analysisName = Tcl_GetString(objv[4]);
    const char* status = nullptr;
    size_t numSteps = 0;
    const double* steps = nullptr;
    QAC_Result code =
        qacGetListOfTimeSteps(sessionID, modelID, analysisName, &status, &numSteps, &steps);
    // The answer is an array of doubles, not a text, so this command handles failure itself
    // instead of going through textAnswer().
    if (code != QAC_SUCCESS) return libraryError(interp, code, status);
    if (checkCount(interp, numSteps, kMaxListElements, "time steps") != TCL_OK) return TCL_ERROR;
    Tcl_SetObjResult(interp, GetListFromDoubleArray(steps, numSteps, 1));
    return TCL_OK;
}

int do_get_list_of_results(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, usage)) return TCL_ERROR;
    const char* modelID = Tcl_GetString(objv[3]);
    const char* analysisName = Tcl_GetString(objv[4]);
    double stepValue = 0.0;
    // Unlike in do_get_list_of_meshes(), the analysis and step are required here. The word count
    // is not looked at, so the caller must have made sure that objv[5] exists.
    if (!readDouble(interp, objv[5], &stepValue, usage)) return TCL_ERROR;
    const char* status = nullptr;
    const char* results = nullptr;
    QAC_Result code =
        qacGetListOfResults(sessionID, modelID, analysisName, stepValue, &status, &results);
    return textAnswer(interp, code, status, results);
}

int do_get_mesh_draw_data(Tcl_Interp* interp, int, Tcl_Obj* const objv[], const char* usage)
{
    int64_t sessionID = 0;
    if (!readSessionID(interp, objv, &sessionID, usage)) return TCL_ERROR;
    const char* modelID = Tcl_GetString(objv[3]);
    const char* analysisName = Tcl_GetString(objv[4]);
    double stepValue = 0.0;
    if (!readDouble(interp, objv[5], &stepValue, usage)) return TCL_ERROR;
    const char* meshName = Tcl_GetString(objv[6]);
    const char* status = nullptr;
    const QAC_MeshDrawData* received = nullptr;
    QAC_Result code = qacGetMeshDrawData(sessionID, modelID, analysisName, stepValue, meshName,
                                         &status, &received);
    // Ownership is taken before the code is examined, so each return below releases whatever the
    // library handed out, on failure too.
    std::unique_ptr<const QAC_MeshDrawData, ReleaseDrawData> drawData(received);
    if (code != QAC_SUCCESS) return libraryError(interp, code, status);
    // Success without draw data is not an error: the script gets an empty list instead of the five
    // arrays.
    if (!drawData) {
        Tcl_SetObjResult(interp, Tcl_NewListObj(0, nullptr));
        return TCL_OK;
    }
    Tcl_Obj* arrays = getTclObjArraysFromMeshDrawData(interp, drawData.get());
    if (!arrays) return TCL_ERROR;
    Tcl_SetObjResult(interp, arrays);
    return TCL_OK;
}
