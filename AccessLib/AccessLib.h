/*
 * Access library of the Quintorb client: the C interface through which a
 * program reaches a Query Manager.
 *
 * Every function returns a QAC_Result and hands its answers back through
 * output pointers; none throws. Functions bound to a session check, in this
 * order, the session (QAC_INVALID_SESSION_ID) and their parameters
 * (QAC_INVALID_QUERY_PARAMETERS) before they send or trace anything; in both
 * cases the outputs are left untouched. Every pointer parameter must be
 * non-null unless its function says otherwise; input texts are NUL-terminated.
 *
 * Result codes common to every query on a session (the per-function comments
 * below name only what they add):
 *   QAC_SUCCESS                   the answer is in the outputs
 *   QAC_INVALID_SESSION_ID        no login produced this session (or it was
 *                                 logged out); nothing was sent
 *   QAC_INVALID_QUERY_PARAMETERS  a null pointer or a parameter out of its
 *                                 range; nothing was sent
 *   QAC_SYSTEM_NOT_AVAILABLE      the Query Manager could not be reached or
 *                                 the connection failed; the status or error
 *                                 text is "Error undefined"
 *   QAC_CALL_CANCELLED            qacCancel or the session's progress handler
 *                                 ended the call (see "Stopping and watching
 *                                 a call"); the status or error text is
 *                                 "Error undefined"
 *   QAC_UNKNOWN_ERROR             an internal failure (memory exhausted, or a
 *                                 success reply too short for what it should
 *                                 hold: status or error text "Error undefined"),
 *                                 or a Query Manager answering FAILURE
 *   any other code                the Query Manager's own refusal, passed on
 *                                 unchanged (QAC_MODEL_ID_NOT_FOUND, ...); the
 *                                 status or error text is its reply text
 * qacErrorMessage turns any code into a message.
 *
 * Connections: each call opens a TCP connection to the Query Manager given at
 * login, makes one service call and closes it again. Between calls a session
 * holds no connection, descriptor or transport buffer; a failed call closes
 * its connection before it returns, and the next call connects anew.
 *
 * Time limits, read from the environment at each login and kept by that
 * session (seconds, decimals allowed, 0 for no limit; a value that is not a
 * non-negative number is ignored and the default applies):
 *   QAC_CONNECT_TIMEOUT  making the TCP connection, also when the Query
 *                        Manager's listen backlog is full (default 10)
 *   QAC_IO_TIMEOUT       waiting for any progress while sending or receiving
 *                        (default 300); a large transfer that keeps moving is
 *                        never cut short
 * TCP keep-alive is on (probes after 60 s of silence), so a vanished host is
 * noticed even without a limit. A call that runs out of time fails like any
 * lost connection: QAC_SYSTEM_NOT_AVAILABLE and the error line in the log.
 *
 * Numbers in query documents travel in the six significant digits of printf's
 * %g (a step 30000.25 is sent as 30000.2): the Query Manager may match step
 * values by that text. Infinite and NaN values are refused with
 * QAC_INVALID_QUERY_PARAMETERS before anything is sent. Every call and reply is
 * logged to standard error ("[Quintorb] <local time> <text>"), or handed to the
 * handler installed with qacSetLogHandler. When the
 * environment variable QAC_API_TRACE_FILE names a writable file when the
 * library is loaded, the file gets the line "FunctionName; ExecutionTime[sec]"
 * and then one line per completed call: the function name, a semicolon, two
 * blanks and the elapsed seconds.
 *
 * Where returned data lives (a caller never frees it, except the draw data):
 *
 *   returned data                                  valid until
 *   ---------------------------------------------  --------------------------------
 *   "Ok", "Error undefined", qacErrorMessage texts  the library is unloaded
 *   anything taken from a query reply: lists,      the next query function call on
 *     model IDs, time steps, vertex IDs/values,      the same session (model, listing
 *     bounding box, boundary mesh, outcome and       and analysis queries alike) or
 *     status/error texts of failed queries           its logout
 *   status text of qacGetStatusDB                  next qacGetStatusDB on the session
 *   status text of qacStopQuintorb                 next qacStopQuintorb on the session
 *   draw data of qacGetMeshDrawData                owned by the caller; release it
 *                                                    with qacReleaseMeshDrawData
 *
 * A caller that needs a result after its next call on the same session copies
 * it first. Calls on different sessions do not disturb each other's data.
 *
 * Threads: every function may be called from any thread. Calls on different
 * sessions run in parallel: no lock is held across sessions while a call
 * waits on the network, and a login or logout never disturbs calls on other
 * sessions. Calls on one session are serialized: a second
 * thread waits until the first call has returned, so the two never share a
 * connection. A reply handed out to one thread stays valid only until the
 * next call on that session from any thread, so threads sharing a session
 * copy what they need before another of them calls on it, or use a session
 * each. A logout waits for a call in progress on its session (which ends with
 * its own answer or failure; nothing is freed under it); calls that were
 * waiting for it then return QAC_INVALID_SESSION_ID. What one thread received
 * from its own session stays valid while other threads call on theirs.
 */
#ifndef QUINTORB_ACCESSLIB_H
#define QUINTORB_ACCESSLIB_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define QAC_EXPORT __attribute__((visibility("default")))

/* Every result code: its name, its value and the message qacErrorMessage
 * gives for it. The enumeration below, the messages and the names the Tcl and
 * Python packages report are all made from this one list. QAC_CALL_CANCELLED
 * (ended by qacCancel or a progress handler) is the library's own code; no
 * Query Manager sends it. */
#define QAC_RESULT_CODES(X)                                                        \
    X(QAC_SUCCESS, 0, "Success")                                                   \
    X(QAC_UNKNOWN_ERROR, 1, "Unknown error.")                                      \
    X(QAC_INVALID_SESSION_ID, 2, "Invalid session ID.")                            \
    X(QAC_INVALID_QUERY_PARAMETERS, 3, "Invalid query parameters.")                \
    X(QAC_INVALID_QUERY, 4, "Invalid/unknown query.")                              \
    X(QAC_WRONG_URL, 0x100, "Wrong URL.")                                          \
    X(QAC_USER_NOT_ACCEPTED, 0x101, "User not accepted.")                          \
    X(QAC_SYSTEM_NOT_AVAILABLE, 0x102, "System not available.")                    \
    X(QAC_CALL_CANCELLED, 0x103, "Call cancelled.")                                \
    X(QAC_LOGOUT_UNSUCCESSFUL, 0x200, "Logout unsuccessful.")                      \
    X(QAC_NO_MODELS_IN_PLATFORM, 0x300, "No models in platform.")                  \
    X(QAC_NO_MODEL_MATCHES_PATTERN, 0x301, "No models match with pattern.")        \
    X(QAC_NO_MESH_INFORMATION_FOUND, 0x401, "No mesh information found.")          \
    X(QAC_NO_ANALYSIS_INFORMATION_FOUND, 0x402, "No analysis information found.")  \
    X(QAC_NO_STEP_INFORMATION_FOUND, 0x403, "No step information found.")          \
    X(QAC_NO_RESULT_INFORMATION_FOUND, 0x404, "No result information found.")      \
    X(QAC_RESULT_ID_NOT_AVAILABLE, 0x1000, "Result ID not available.")             \
    X(QAC_SOME_VERTEX_IDS_NOT_AVAILABLE, 0x1001, "Some vertex IDs not available.") \
    X(QAC_MODEL_ID_NOT_FOUND, 0x2000, "Model ID not found.")                       \
    X(QAC_MESH_ID_NOT_FOUND, 0x2001, "Mesh ID not found.")

#define QAC_RESULT_ENUMERATOR(name, value, message) name = value,
#ifdef __cplusplus
/* A fixed underlying type: any 32-bit code a Query Manager sends is a valid
 * value of the enumeration, not only the named ones. */
enum QAC_Result : int32_t
#else
enum QAC_Result
#endif
{
    QAC_RESULT_CODES(QAC_RESULT_ENUMERATOR)
};
#undef QAC_RESULT_ENUMERATOR
typedef enum QAC_Result QAC_Result;

/* Session identifier chosen by the Query Manager at login. */
typedef int64_t QAC_SessionID;

/* The decoded draw data of qacGetMeshDrawData, read through the functions of
 * "Reading answers" below. */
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

/* Opens a session.
 *   url        the Query Manager's address, "host:port" (optionally with
 *              scheme, user information, path, query and fragment)
 *   name       user name; password: its password (never logged)
 *   sessionID  out: the new session's ID on QAC_SUCCESS; after a failure it
 *              holds whatever the Query Manager answered (0 for a refusal)
 * Returns QAC_SUCCESS; QAC_WRONG_URL when the address has no host or no port
 * (nothing is sent); QAC_SYSTEM_NOT_AVAILABLE when the Query Manager cannot be
 * reached; QAC_USER_NOT_ACCEPTED (or another code of the Query Manager) when it
 * refuses; QAC_UNKNOWN_ERROR for a null url, name or password;
 * QAC_INVALID_QUERY_PARAMETERS for a null sessionID. Only a successful login
 * creates a session; each one is independent, even for the same user. */
QAC_EXPORT QAC_Result qacUserLogin(const char* url, const char* name, const char* password,
                                   QAC_SessionID* sessionID);

/* Closes a session: on QAC_SUCCESS the session is gone and every pointer
 * handed out for it becomes invalid. Returns QAC_SUCCESS,
 * QAC_INVALID_SESSION_ID, QAC_SYSTEM_NOT_AVAILABLE (the session is kept) or the
 * Query Manager's refusal (QAC_LOGOUT_UNSUCCESSFUL, ...; the session stays
 * usable). */
QAC_EXPORT QAC_Result qacUserLogout(QAC_SessionID sessionID);

/* Sets *message to the message of `error` ("Success", "Invalid session ID.",
 * ...; "Invalid error code." for a value that is not a QAC_Result). The text
 * is constant and valid while the library is loaded. Needs no session.
 * Returns QAC_SUCCESS whatever `error` is; QAC_INVALID_QUERY_PARAMETERS for a
 * null message. */
QAC_EXPORT QAC_Result qacErrorMessage(QAC_Result error, const char** message);

/* ---- Models and management ----------------------------------------------- */
/* On QAC_SUCCESS the status is "Ok" and the answer points into the session's
 * reply; otherwise the status is the Query Manager's text (or "Error undefined"
 * when no reply arrived) and the answer is untouched. Both stay valid until the
 * next query on the session. */

/* Lists the models.
 *   group_qualifier, name_pattern  passed to the Query Manager as they are
 *                                  ("" for all)
 *   result_list_of_models  out: the list text ("NumberOfModels: n", then a
 *                          "Name: " and a "FullPath: " line per model)
 * Returns the common codes; a Query Manager may answer
 * QAC_NO_MODELS_IN_PLATFORM or QAC_NO_MODEL_MATCHES_PATTERN. */
QAC_EXPORT QAC_Result qacGetListOfModels(QAC_SessionID sessionID, const char* group_qualifier,
                                         const char* name_pattern, const char** result_status,
                                         const char** result_list_of_models);
/* Opens a model.
 *   unique_model_name  a model's name from the list; requested_access: the
 *                      access asked for (passed on as it is, e.g. "read")
 *   result_modelID     out: the model ID text that the other queries take;
 *                      copy it to use it after the next query
 * Returns the common codes (a Query Manager may answer QAC_MODEL_ID_NOT_FOUND). */
QAC_EXPORT QAC_Result qacOpenModel(QAC_SessionID sessionID, const char* unique_model_name,
                                   const char* requested_access, const char** result_status,
                                   const char** result_modelID);
/* Closes a model opened with qacOpenModel. *result_status is "Ok" on success.
 * Returns the common codes (a Query Manager may answer QAC_MODEL_ID_NOT_FOUND). */
QAC_EXPORT QAC_Result qacCloseModel(QAC_SessionID sessionID, const char* modelID,
                                    const char** result_status);

/* The status is always the Query Manager's own text ("Error undefined" when no
 * reply arrived); it stays valid until the next call of the same function on
 * the session. Both return the common codes. */

/* Asks the Query Manager for its status (the demo answers "Test_Server OK"). */
QAC_EXPORT QAC_Result qacGetStatusDB(QAC_SessionID sessionID, const char** status);
/* Asks the Query Manager to shut down (the demo answers "Test_Server Stopped"
 * and ends serving). The session stays in the library; later calls on it
 * return QAC_SYSTEM_NOT_AVAILABLE once the Query Manager is gone. */
QAC_EXPORT QAC_Result qacStopQuintorb(QAC_SessionID sessionID, const char** status);

/* ---- Direct result queries ----------------------------------------------- */
/* As for the model queries: on QAC_SUCCESS *result_status is "Ok" and the
 * answer points into the session's reply (except the draw data); otherwise
 * the status is the Query Manager's text or "Error undefined" and the answer
 * is untouched. A Query Manager may refuse with QAC_MODEL_ID_NOT_FOUND,
 * QAC_MESH_ID_NOT_FOUND or the QAC_NO_..._INFORMATION_FOUND codes. */

/* Lists the meshes of a model, optionally for an analysis ("" for none) and a
 * step value. *result_list_of_meshes: "NumberOfMeshes: n", then per mesh the
 * lines Name, ElementType, NumberOfVerticesPerElement, NumberOfVertices,
 * NumberOfElements, Units, Color, MeshNumber and CoordsName ("Label: value"). */
QAC_EXPORT QAC_Result qacGetListOfMeshes(QAC_SessionID sessionID, const char* modelID,
                                         const char* analysisID, double stepValue,
                                         const char** result_status,
                                         const char** result_list_of_meshes);
/* Lists the analyses of a model: *result_list_of_analyses holds one analysis
 * name per line. */
QAC_EXPORT QAC_Result qacGetListOfAnalyses(QAC_SessionID sessionID, const char* modelID,
                                           const char** result_status,
                                           const char** result_list_of_analyses);
/* Lists the time steps of an analysis: *result_num_steps doubles at
 * *result_list_of_steps, in the Query Manager's order (the pointer is set even
 * when the count is 0). The steps point into the reply. */
QAC_EXPORT QAC_Result qacGetListOfTimeSteps(QAC_SessionID sessionID, const char* modelID,
                                            const char* analysisID, const char** result_status,
                                            size_t* result_num_steps,
                                            const double** result_list_of_steps);
/* Lists the results of an analysis at a step value.
 * *result_list_of_results: "NumberOfResults: n", then per result the lines
 * Name, ResultType, NumberOfComponents, ComponentNames, Location,
 * GaussPointName, Units and ResultNumber. */
QAC_EXPORT QAC_Result qacGetListOfResults(QAC_SessionID sessionID, const char* modelID,
                                          const char* analysisID, double stepValue,
                                          const char** result_status,
                                          const char** result_list_of_results);
/* Fetches the draw data of a mesh (of an analysis at a time step).
 *   meshID                 the mesh's name from qacGetListOfMeshes
 *   result_mesh_draw_data  out: on QAC_SUCCESS a new object (a header with a
 *                          version and ten block sizes, and the blocks; read it
 *                          with qacGetMeshDrawDataBlock and
 *                          qacGetMeshDrawDataSphere) that belongs to the caller
 *                          and outlives the session; release it with
 *                          qacReleaseMeshDrawData. Untouched on failure
 * A reply whose header announces blocks beyond the reply's end fails with
 * QAC_UNKNOWN_ERROR and "Error undefined"; nothing is handed out. */
QAC_EXPORT QAC_Result qacGetMeshDrawData(QAC_SessionID sessionID, const char* modelID,
                                         const char* analysisID, double timeStep,
                                         const char* meshID, const char** result_status,
                                         const QAC_MeshDrawData** result_mesh_draw_data);

/* ---- Result analysis queries --------------------------------------------- */
/* Everything handed out points into the session's reply, valid until the next
 * query on the session. A Query Manager may refuse with
 * QAC_RESULT_ID_NOT_AVAILABLE, QAC_SOME_VERTEX_IDS_NOT_AVAILABLE,
 * QAC_MODEL_ID_NOT_FOUND, QAC_MESH_ID_NOT_FOUND or QAC_INVALID_QUERY (a query
 * it does not know). */

/* The values of one result at chosen vertices for one time step.
 *   resultID           the result's name from qacGetListOfResults
 *   vertexIDs          the vertex IDs, ended by a 0 element (0 is no vertex ID;
 *                      a list holding only the 0 asks for none)
 *   result_status      out: "Ok", or the failure text
 *   resultVertexIDs    out: the IDs the Query Manager answered for, in its order
 *   resultValues       out: the values, vertex by vertex, as many per vertex as
 *                      the result has components (NumberOfComponents)
 *   resultNumVertices  out: the number of those vertices
 * When the reply holds no vertices both pointers are null and the count 0.
 * The three result outputs are untouched on failure. A success reply whose
 * counts claim more bytes than it holds fails with QAC_UNKNOWN_ERROR and
 * "Error undefined". */
QAC_EXPORT QAC_Result qacGetResultFromVerticesID(
    QAC_SessionID sessionID, const char* modelID, const char* resultID, const char* analysisID,
    const int64_t* vertexIDs, double timeStep, const char** result_status,
    const int64_t** resultVertexIDs, const double** resultValues, size_t* resultNumVertices);

/* Sets *count to the values per vertex (NumberOfComponents) of the answer
 * handed out by the session's last qacGetResultFromVerticesID, which a
 * caller reads resultValues by; 0 when the session's last query was another
 * one, failed or answered no vertices. Sends nothing and is not traced.
 * Returns QAC_SUCCESS, QAC_INVALID_SESSION_ID, or QAC_INVALID_QUERY_PARAMETERS
 * for a null count. */
QAC_EXPORT QAC_Result qacGetResultComponentCount(QAC_SessionID sessionID, size_t* count);

/* The bounding box of a model, optionally of chosen vertices and steps.
 *   lstVertexIDs, numVertexIDs  the vertices (none: 0 and null)
 *   analysisID                  the analysis ("" for none)
 *   stepOptions                 "all" (no steps needed), "SINGLE" (exactly one
 *                               step), "INTERVAL" (exactly two), compared
 *                               without regard to case; any other text is
 *                               passed on with the steps given (at least one)
 *   lstSteps, numSteps          the step values
 * Outputs: *resultBBox = six doubles (min x, y, z, max x, y, z) on success,
 * with *resultErrorStr null; on failure *resultBBox stays null and
 * *resultErrorStr is the failure text. Both are reset to null once the
 * parameters pass their checks. A step count that does not fit stepOptions
 * returns QAC_INVALID_QUERY_PARAMETERS. A success reply shorter than 48 bytes
 * fails with QAC_UNKNOWN_ERROR and "Error undefined". */
QAC_EXPORT QAC_Result qacGetBoundingBox(QAC_SessionID sessionID, const char* modelID,
                                        const int64_t* lstVertexIDs, const int64_t numVertexIDs,
                                        const char* analysisID, const char* stepOptions,
                                        const double* lstSteps, const int numSteps,
                                        const double** resultBBox, const char** resultErrorStr);

/* Asks the platform to derive continuum fields from the discrete data of a
 * model.
 *   analysisName, staticMeshID   the analysis and the mesh to map onto
 *   stepOptions, lstSteps, numSteps  as for qacGetBoundingBox, except that
 *                                "all" and other options accept any count
 *                                (lstSteps may be null when numSteps is 0)
 *   CoarseGrainingMethod, width, cutoffFactor  coarse-graining ("Heaviside",
 *                                "Gaussian"), its width and cut-off factor
 *   processContacts, doTemporalAVG, TemporalAVGOptions, deltaT  contact
 *                                processing, temporal averaging and its mode
 *                                ("All", "TemporalWindow") and window
 * All texts are passed on as they are. Outputs, reset to null once the
 * parameters pass their checks: *queryOutcome = the Query Manager's outcome
 * text on success (*resultErrorStr stays null); *resultErrorStr = the failure
 * text otherwise (*queryOutcome stays null). The demo Query Manager answers
 * QAC_INVALID_QUERY. */
QAC_EXPORT QAC_Result qacGetDiscrete2Continuum(
    QAC_SessionID sessionID, const char* modelID, const char* analysisName,
    const char* staticMeshID, const char* stepOptions, const double* lstSteps, const int numSteps,
    const char* CoarseGrainingMethod, const double width, const double cutoffFactor,
    const bool processContacts, const bool doTemporalAVG, const char* TemporalAVGOptions,
    const double deltaT, const char** queryOutcome, const char** resultErrorStr);

/* The boundary triangles of a mesh (of an analysis at a step value; "" and 0
 * for none).
 * Outputs: on success *resultMesh points at *resultMeshByteSize bytes of a
 * boundary binary mesh (BoundaryBinaryMesh.h): the text lines
 * "NumberOfVertices: nv" and "NumberOfFaces: nf", then nv 32-byte vertex
 * records (int64 ID, x, y, z doubles) and nf 28-byte triangle records (int32
 * node count, three int64 vertex IDs), native byte order, records at any byte
 * offset; *resultErrorStr stays null. On failure *resultMesh stays null,
 * *resultMeshByteSize is untouched and *resultErrorStr is the failure text.
 * *resultMesh and *resultErrorStr are reset to null once the parameters pass
 * their checks. */
QAC_EXPORT QAC_Result qacGetBoundaryOfAMesh(QAC_SessionID sessionID, const char* modelID,
                                            const char* meshID, const char* analysisID,
                                            const double stepValue, const char** resultMesh,
                                            size_t* resultMeshByteSize,
                                            const char** resultErrorStr);

/* ---- Stopping and watching a call ----------------------------------------- */
/* A session's call runs from the moment it holds the session (after the
 * session and parameter checks, and after any call it waited for) until it
 * returns. Login and logout are never cancelled nor watched. */

/* Ends the call in progress on the session; with none in progress, the next
 * call to start on it. Any thread may call it, also a progress handler. The
 * call it reaches returns QAC_CALL_CANCELLED with its status or error text
 * "Error undefined" and its answers untouched, like a lost connection: its
 * connection is closed at once (a connect, send or receive under way returns
 * without waiting for the Query Manager), no descriptor stays open and the
 * session works for the next call. When a call started earlier has the reply
 * complete by the time the cancel reaches it, that call succeeds with its
 * answer and the cancel is spent all the same (it never reaches a later
 * call). A cancel with no call in progress waits, for any time, for the next
 * call on the session (a query, qacGetStatusDB or qacStopQuintorb; only that
 * one) and ends it before it connects; a logout drops it with the session.
 * Several cancels before one call end that call only. Returns QAC_SUCCESS, or
 * QAC_INVALID_SESSION_ID for an unknown session. Not traced. */
QAC_EXPORT QAC_Result qacCancel(QAC_SessionID sessionID);

/* Watches a call: `received` bytes of the reply's data block (the listing,
 * mesh, draw data or values the call hands out; calls without one, like
 * qacGetStatusDB, count 0) out of `expected` (0 until the reply's length has
 * been read). Return 0 to go on; any other value ends the call as qacCancel
 * does (QAC_CALL_CANCELLED), except in the last report, which comes once the
 * reply is complete and whose answer is ignored. */
typedef int (*QAC_ProgressHandler)(uint64_t received, uint64_t expected, void* user);

/* Calls `handler` (with `user` as given) on the calling thread of every later
 * call on the session while it waits for or receives its reply: whenever
 * 64 MiB more have arrived or 250 ms have passed since the last report (also
 * while no byte comes), and once at the end of a reply that arrived whole
 * (received equal to expected). Counts never fall. A null handler removes it;
 * without one a call pays nothing for the feature. Waits for a call in
 * progress on the session; the handler of a call is the one installed when it
 * started. The handler may call library functions on other sessions and
 * qacCancel, but no other function on its own session (the call holds it).
 * Returns QAC_SUCCESS or QAC_INVALID_SESSION_ID. Not traced. */
QAC_EXPORT QAC_Result qacSetProgressHandler(QAC_SessionID sessionID, QAC_ProgressHandler handler,
                                            void* user);

/* ---- Demo Query Manager -------------------------------------------------- */

/* Serves the demo Query Manager (fixed sample data) on TCP port `server_port`
 * on the calling thread, one connection at a time, until a qacStopQuintorb
 * with a valid session arrives; then returns QAC_SUCCESS. Returns
 * QAC_UNKNOWN_ERROR at once when the port cannot be served. Needs no session.
 * The accepted logins are read, when serving starts, from the file named by
 * the environment variable QAC_DEMO_ACCOUNTS ("name:password" lines; none:
 * every login is refused). To talk to it from the same process, run it on a
 * thread of its own and retry the login until it succeeds. One demo server per
 * process. */
QAC_EXPORT QAC_Result qacStartTestServer(const int server_port);

/* ---- Reading answers ------------------------------------------------------ */
/* These need no session and send nothing; they are not traced. */

/* Releases draw data of qacGetMeshDrawData with all its blocks. A null
 * drawData is fine. Returns QAC_SUCCESS. */
QAC_EXPORT QAC_Result qacReleaseMeshDrawData(const QAC_MeshDrawData* drawData);

/* The blocks of draw data, in header order. */
typedef enum QAC_DrawDataBlock {
    QAC_DRAW_DESCRIPTION = 0,
    QAC_DRAW_META = 1, /* its size travels in the header, the block never does */
    QAC_DRAW_VERTEX_DEFINITIONS = 2,
    QAC_DRAW_VERTEX_ATTRIBUTES = 3,
    QAC_DRAW_EDGE_DEFINITIONS = 4,
    QAC_DRAW_EDGE_ATTRIBUTES = 5,
    QAC_DRAW_FACE_DEFINITIONS = 6,
    QAC_DRAW_FACE_ATTRIBUTES = 7,
    QAC_DRAW_CELL_DEFINITIONS = 8,
    QAC_DRAW_CELL_ATTRIBUTES = 9
} QAC_DrawDataBlock;

/* One block of draw data: *bytes points at its *size bytes, owned by the draw
 * data (null when the size is 0, and always for QAC_DRAW_META). *version is
 * the header's format version (the demo Query Manager writes 100); a null
 * version is fine. The layout inside a block is the Query Manager's: the
 * description block names it. A block may start at any byte offset. Returns
 * QAC_INVALID_QUERY_PARAMETERS for a null drawData, bytes or size or an unknown block. */
QAC_EXPORT QAC_Result qacGetMeshDrawDataBlock(const QAC_MeshDrawData* drawData,
                                              QAC_DrawDataBlock block, const char** bytes,
                                              uint64_t* size, uint32_t* version);

/* Copies the 8 bytes of the header's magic ("Quintorb" from the demo Query
 * Manager; no terminator) to magic[0..7]. Returns
 * QAC_INVALID_QUERY_PARAMETERS for a null pointer. */
QAC_EXPORT QAC_Result qacGetMeshDrawDataMagic(const QAC_MeshDrawData* drawData, char* magic);

/* A sphere record of the vertex definitions block, the layout the Tcl package
 * draws (40 bytes). */
typedef struct QAC_Sphere {
    double x, y, z;
    double radius;
    int64_t vertexID;
} QAC_Sphere;

/* The number of whole sphere records in the vertex definitions block (a
 * trailing partial record is not counted). */
QAC_EXPORT QAC_Result qacGetMeshDrawDataSphereCount(const QAC_MeshDrawData* drawData,
                                                    size_t* count);
/* Copies sphere record `index` (below the count) into *sphere. Returns
 * QAC_INVALID_QUERY_PARAMETERS for a null pointer or an index out of range. */
QAC_EXPORT QAC_Result qacGetMeshDrawDataSphere(const QAC_MeshDrawData* drawData, size_t index,
                                               QAC_Sphere* sphere);

/* One vertex of a boundary mesh. */
typedef struct QAC_MeshPoint {
    int64_t id; /* the value triangles refer to */
    double coords[3];
} QAC_MeshPoint;

/* One triangle of a boundary mesh (a copy: in the bytes the record is packed). */
typedef struct QAC_BoundaryTriangle {
    int32_t numNodes; /* 3 */
    int64_t nodes[3]; /* vertex IDs, not positions in the vertex records */
} QAC_BoundaryTriangle;

/* The bytes of qacGetBoundaryOfAMesh, read in place: the counts and where the
 * records start. The records may start at any byte offset; read them with
 * qacGetBoundaryMeshVertex and qacGetBoundaryMeshTriangle. Valid as long as the
 * bytes are. */
typedef struct QAC_BoundaryMesh {
    int64_t numVertices;
    int64_t numTriangles;
    const char* vertexRecords;   /* numVertices records of 32 bytes */
    const char* triangleRecords; /* numTriangles records of 28 bytes */
} QAC_BoundaryMesh;

/* Reads the header of size bytes of a boundary mesh into *mesh. A mesh with
 * no vertices or no triangles reads as empty (both counts 0). Returns
 * QAC_INVALID_QUERY_PARAMETERS, *mesh untouched, for a null pointer or bytes
 * that are not a boundary mesh (counts missing or not matching the size). */
QAC_EXPORT QAC_Result qacReadBoundaryMesh(const char* bytes, size_t size, QAC_BoundaryMesh* mesh);
/* Copies vertex / triangle `index` (from 0, below the count) of a mesh read
 * with qacReadBoundaryMesh. Returns QAC_INVALID_QUERY_PARAMETERS for a null
 * pointer or an index out of range. */
QAC_EXPORT QAC_Result qacGetBoundaryMeshVertex(const QAC_BoundaryMesh* mesh, int64_t index,
                                               QAC_MeshPoint* vertex);
QAC_EXPORT QAC_Result qacGetBoundaryMeshTriangle(const QAC_BoundaryMesh* mesh, int64_t index,
                                                 QAC_BoundaryTriangle* triangle);
/* Copies a whole mesh read with qacReadBoundaryMesh into three arrays of the
 * caller: ids (numVertices vertex IDs), coords (x, y, z of each vertex) and
 * triangleNodes (the three vertex IDs of each triangle). A large mesh is
 * copied by two threads (one when no second thread can be had). Returns
 * QAC_INVALID_QUERY_PARAMETERS for a null pointer (ids and coords may be null
 * when there are no vertices, triangleNodes when there are no triangles). */
QAC_EXPORT QAC_Result qacCopyBoundaryMesh(const QAC_BoundaryMesh* mesh, int64_t* ids,
                                          double* coords, int64_t* triangleNodes);

/* ---- The library ------------------------------------------------------------ */

/* Sets *version to the library's version, "major.minor.patch" (constant
 * text). Returns QAC_SUCCESS; QAC_INVALID_QUERY_PARAMETERS for a null version. */
QAC_EXPORT QAC_Result qacGetVersion(const char** version);

/* Receives one log line: the whole line as it would go to standard error
 * ("[Quintorb] <local time> <text>"), without its line end; `line` is valid
 * during the call only. */
typedef void (*QAC_LogHandler)(const char* line, void* user);

/* Hands every log line of the library (its calls, replies and demo Query
 * Manager) to `handler`, with `user` as given, instead of writing it to
 * standard error; a null handler writes them to standard error again (the
 * default). Lines come one at a time, each on the thread that logs it (the
 * demo Query Manager logs on its own thread); once this returns, the previous
 * handler is called no more. A handler may call library functions, also this
 * one. Returns QAC_SUCCESS. */
QAC_EXPORT QAC_Result qacSetLogHandler(QAC_LogHandler handler, void* user);

#ifdef __cplusplus
}
#endif

#endif /* QUINTORB_ACCESSLIB_H */
