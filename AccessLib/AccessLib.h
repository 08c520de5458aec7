/*
 * Access library of the Quintorb client: the C interface through which a
 * program reaches a Query Manager.
 *
 * Every function returns a QAC_Result and hands its answers back through
 * output pointers. Functions bound to a session check, in this order, the
 * session (QAC_INVALID_SESSION_ID) and their pointer parameters
 * (QAC_INVALID_QUERY_PARAMETERS) before they send or trace anything; in both
 * cases the outputs are left untouched.
 *
 * Where returned data lives (a caller never frees it, except the draw data):
 *
 *   returned data                                  valid until
 *   ---------------------------------------------  --------------------------------
 *   "Ok", "Error undefined", qacErrorMessage texts  the library is unloaded
 *   anything taken from a query reply: lists,      the next query function call on
 *     model IDs, time steps, vertex IDs/values,      the same session (Parts of the
 *     bounding box, boundary mesh, outcome and       model, listing and analysis
 *     status/error texts of failed queries           groups alike) or its logout
 *   status text of qacGetStatusDB                  next qacGetStatusDB on the session
 *   status text of qacStopQuintorb                 next qacStopQuintorb on the session
 *   draw data of qacGetMeshDrawData                owned by the caller; release it
 *                                                    with Quintorb::RTFormat::release()
 *                                                    (RealTimeFormat.h)
 *
 * A caller that needs a result after its next call on the same session copies
 * it first. Calls on different sessions do not disturb each other's data. At
 * most one call at a time may run in the session functions.
 */
#ifndef QUINTORB_ACCESSLIB_H
#define QUINTORB_ACCESSLIB_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define QAC_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
/* A fixed underlying type: any 32-bit code a Query Manager sends is a valid
 * value of the enumeration, not only the named ones. */
enum QAC_Result : int32_t
#else
enum QAC_Result
#endif
{
    QAC_SUCCESS = 0,
    QAC_UNKNOWN_ERROR = 1,
    QAC_INVALID_SESSION_ID = 2,
    QAC_INVALID_QUERY_PARAMETERS = 3,
    QAC_INVALID_QUERY = 4,
    QAC_WRONG_URL = 0x100,
    QAC_USER_NOT_ACCEPTED = 0x101,
    QAC_SYSTEM_NOT_AVAILABLE = 0x102,
    QAC_LOGOUT_UNSUCCESSFUL = 0x200,
    QAC_NO_MODELS_IN_PLATFORM = 0x300,
    QAC_NO_MODEL_MATCHES_PATTERN = 0x301,
    QAC_NO_MESH_INFORMATION_FOUND = 0x401,
    QAC_NO_ANALYSIS_INFORMATION_FOUND = 0x402,
    QAC_NO_STEP_INFORMATION_FOUND = 0x403,
    QAC_NO_RESULT_INFORMATION_FOUND = 0x404,
    QAC_RESULT_ID_NOT_AVAILABLE = 0x1000,
    QAC_SOME_VERTEX_IDS_NOT_AVAILABLE = 0x1001,
    QAC_MODEL_ID_NOT_FOUND = 0x2000,
    QAC_MESH_ID_NOT_FOUND = 0x2001
};
typedef enum QAC_Result QAC_Result;

/* Session identifier chosen by the Query Manager at login. */
typedef int64_t QAC_SessionID;

/* The decoded draw data of qacGetMeshDrawData (RealTimeFormat.h). */
#ifdef __cplusplus
namespace Quintorb {
namespace RTFormat {
struct File;
}
}  // namespace Quintorb
typedef Quintorb::RTFormat::File QAC_MeshDrawData;
#else
typedef struct QAC_MeshDrawData QAC_MeshDrawData;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sessions ------------------------------------------------------------ */

/* Opens a session on the Query Manager at `url` ("host:port", optionally with
 * scheme, user information, path, query and fragment). On QAC_SUCCESS
 * *sessionID holds the new session. Returns QAC_WRONG_URL when the address has
 * no host or no port (nothing is sent), QAC_SYSTEM_NOT_AVAILABLE when the Query
 * Manager cannot be reached, QAC_UNKNOWN_ERROR for a null url/name/password,
 * QAC_INVALID_QUERY_PARAMETERS for a null sessionID, else the Query Manager's
 * code (QAC_USER_NOT_ACCEPTED). Only a successful login creates a session. */
QAC_EXPORT QAC_Result qacUserLogin(const char* url, const char* name, const char* password,
                                   QAC_SessionID* sessionID);

/* Closes a session; every pointer handed out for it becomes invalid. A refused
 * logout leaves the session usable. */
QAC_EXPORT QAC_Result qacUserLogout(QAC_SessionID sessionID);

/* Sets *message to the constant message of `error` ("Invalid error code." for
 * unknown values) and returns QAC_SUCCESS; QAC_INVALID_QUERY_PARAMETERS for a
 * null message. */
QAC_EXPORT QAC_Result qacErrorMessage(QAC_Result error, const char** message);

/* ---- Models and management ----------------------------------------------- */
/* On QAC_SUCCESS the status is "Ok" and the answer points into the session's
 * reply; otherwise the status is the Query Manager's text (or "Error undefined"
 * when no reply arrived) and the answer is untouched. */

QAC_EXPORT QAC_Result qacGetListOfModels(QAC_SessionID sessionID, const char* group_qualifier,
                                         const char* name_pattern, const char** result_status,
                                         const char** result_list_of_models);
QAC_EXPORT QAC_Result qacOpenModel(QAC_SessionID sessionID, const char* unique_model_name,
                                   const char* requested_access, const char** result_status,
                                   const char** result_modelID);
QAC_EXPORT QAC_Result qacCloseModel(QAC_SessionID sessionID, const char* modelID,
                                    const char** result_status);

/* The status is always the Query Manager's own text ("Error undefined" when no
 * reply arrived); it stays valid until the next call of the same function on
 * the session. */
QAC_EXPORT QAC_Result qacGetStatusDB(QAC_SessionID sessionID, const char** status);
QAC_EXPORT QAC_Result qacStopQuintorb(QAC_SessionID sessionID, const char** status);

/* ---- Direct result queries ----------------------------------------------- */

QAC_EXPORT QAC_Result qacGetListOfMeshes(QAC_SessionID sessionID, const char* modelID,
                                         const char* analysisID, double stepValue,
                                         const char** result_status,
                                         const char** result_list_of_meshes);
QAC_EXPORT QAC_Result qacGetListOfAnalyses(QAC_SessionID sessionID, const char* modelID,
                                           const char** result_status,
                                           const char** result_list_of_analyses);
/* *result_num_steps = reply length / 8; the steps point into the reply. */
QAC_EXPORT QAC_Result qacGetListOfTimeSteps(QAC_SessionID sessionID, const char* modelID,
                                            const char* analysisID, const char** result_status,
                                            size_t* result_num_steps,
                                            const double** result_list_of_steps);
QAC_EXPORT QAC_Result qacGetListOfResults(QAC_SessionID sessionID, const char* modelID,
                                          const char* analysisID, double stepValue,
                                          const char** result_status,
                                          const char** result_list_of_results);
/* On success *result_mesh_draw_data is a new object owned by the caller. A
 * reply whose header announces blocks beyond the reply's end fails with
 * QAC_UNKNOWN_ERROR and "Error undefined"; nothing is handed out. */
QAC_EXPORT QAC_Result qacGetMeshDrawData(QAC_SessionID sessionID, const char* modelID,
                                         const char* analysisID, double timeStep,
                                         const char* meshID, const char** result_status,
                                         const QAC_MeshDrawData** result_mesh_draw_data);

/* ---- Result analysis queries --------------------------------------------- */

/* `vertexIDs` is ended by a 0 element. On success the IDs and the values
 * (vertex by vertex) point into the reply; both are null and the count 0 when
 * the reply holds no vertices. A success reply whose counts claim more bytes
 * than it holds fails with QAC_UNKNOWN_ERROR and "Error undefined". */
QAC_EXPORT QAC_Result qacGetResultFromVerticesID(
    QAC_SessionID sessionID, const char* modelID, const char* resultID, const char* analysisID,
    const int64_t* vertexIDs, double timeStep, const char** result_status,
    const int64_t** resultVertexIDs, const double** resultValues, size_t* resultNumVertices);

/* *resultBBox = six doubles (min x, y, z, max x, y, z) on success, with
 * *resultErrorStr null; both are reset to null before the query. A success
 * reply shorter than 48 bytes fails with QAC_UNKNOWN_ERROR and
 * "Error undefined". */
QAC_EXPORT QAC_Result qacGetBoundingBox(QAC_SessionID sessionID, const char* modelID,
                                        const int64_t* lstVertexIDs, const int64_t numVertexIDs,
                                        const char* analysisID, const char* stepOptions,
                                        const double* lstSteps, const int numSteps,
                                        const double** resultBBox, const char** resultErrorStr);

QAC_EXPORT QAC_Result qacGetDiscrete2Continuum(
    QAC_SessionID sessionID, const char* modelID, const char* analysisName,
    const char* staticMeshID, const char* stepOptions, const double* lstSteps, const int numSteps,
    const char* CoarseGrainingMethod, const double width, const double cutoffFactor,
    const bool processContacts, const bool doTemporalAVG, const char* TemporalAVGOptions,
    const double deltaT, const char** queryOutcome, const char** resultErrorStr);

/* On success *resultMesh points at the boundary binary mesh bytes
 * (BoundaryBinaryMesh.h) and *resultMeshByteSize is their count. */
QAC_EXPORT QAC_Result qacGetBoundaryOfAMesh(QAC_SessionID sessionID, const char* modelID,
                                            const char* meshID, const char* analysisID,
                                            const double stepValue, const char** resultMesh,
                                            size_t* resultMeshByteSize,
                                            const char** resultErrorStr);

/* ---- Demo Query Manager -------------------------------------------------- */

/* Serves the demo Query Manager on `server_port` on the calling thread until a
 * StopQuintorb with a valid session arrives; then returns QAC_SUCCESS.
 * QAC_UNKNOWN_ERROR when the port cannot be bound. */
QAC_EXPORT QAC_Result qacStartTestServer(const int server_port);

#ifdef __cplusplus
}
#endif

#endif /* QUINTORB_ACCESSLIB_H */
