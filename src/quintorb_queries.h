// Shared by the handlers of the hox_quintorb command: their declarations, the
// error helpers, argument readers and the list conversions.
#ifndef QUINTORB_QUERIES_H
#define QUINTORB_QUERIES_H

#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "AccessLib.h"

// Access-library result code -> interpreter result (its message alone) and
// error code {HOX_QUINTORB <code> <name>}.
void SetTclErrorFromQuintorb(Tcl_Interp* interp, QAC_Result result);

// A subcommand handler receives the whole command line (objv[0] is the
// command, objv[1] the subcommand word, the arguments start at objv[2]) and
// its usage message. The dispatcher has checked the word count already.
typedef int (*Handler)(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);

int do_user_login(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_user_logout(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_get_status_db(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_stop_quintorb(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_get_list_of_models(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_open_model(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_close_model(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_get_list_of_meshes(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_get_list_of_analyses(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_get_list_of_steps(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_get_list_of_results(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_get_bounding_box(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_get_result_from_vertices_id(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                                   const char* usage);
int do_get_boundary_mesh(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_get_mesh_draw_data(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], const char* usage);
int do_get_discrete2continuum(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                              const char* usage);

// The progress and cancel commands (quintorb_progress.cpp): created with the
// package; the sessions an interpreter logs in and out are watched by its
// progress script.
void createProgressCommands(Tcl_Interp* interp);
void watchSession(Tcl_Interp* interp, QAC_SessionID sessionID);
void forgetSession(Tcl_Interp* interp, QAC_SessionID sessionID);

// ---- Limits -----------------------------------------------------------------

// A host array takes its length as an int, and coordinates need three values
// per vertex, so one array set addresses at most this many vertices.
constexpr uint64_t kMaxHostArrayVertices = 715827882;  // INT_MAX / 3
// The longest list Tcl 8.6 can build (its LIST_MAX); beyond it Tcl panics.
constexpr uint64_t kMaxListElements = 536870909;
// The row width the list builders support.
constexpr int kMaxComponents = 19;

// ---- Errors -------------------------------------------------------------------

// Errors the package finds itself carry the error code {HOX_QUINTORB <kind>}:
// LIMIT for a count beyond what Tcl values can hold, REPLY for a reply that
// does not convert into the asked-for result. `message` is the result;
// TCL_ERROR.
int packageError(Tcl_Interp* interp, const char* kind, const std::string& message);

// The message of `code`, a newline and the library's status or error text
// (only the newline when there is none); TCL_ERROR.
int libraryError(Tcl_Interp* interp, QAC_Result code, const char* statusText);

// A library text as a string object; a null text becomes "".
Tcl_Obj* newTextObj(const char* text);

// The end of a handler whose answer is a library text: on QAC_SUCCESS the
// text is the result (TCL_OK), otherwise libraryError with the status text.
int textAnswer(Tcl_Interp* interp, QAC_Result code, const char* statusText, const char* text);

// ---- Argument readers ---------------------------------------------------------
// Each leaves the conversion's own message in the result on failure, extended
// by "\n" and `onError`, and returns false.

// The session ID, objv[2].
bool readSessionID(Tcl_Interp* interp, Tcl_Obj* const objv[], int64_t* sessionID,
                   const char* onError);
bool readWide(Tcl_Interp* interp, Tcl_Obj* word, int64_t* value, const char* onError);
bool readInt(Tcl_Interp* interp, Tcl_Obj* word, int* value, const char* onError);
bool readDouble(Tcl_Interp* interp, Tcl_Obj* word, double* value, const char* onError);
bool readBoolean(Tcl_Interp* interp, Tcl_Obj* word, bool* value, const char* onError);

// Refuses (TCL_ERROR and a message naming `what`) a count above `limit`;
// TCL_OK otherwise.
int checkCount(Tcl_Interp* interp, uint64_t count, uint64_t limit, const char* what);

// ---- List conversions ---------------------------------------------------------

// Tcl list -> new double[] (released by the caller with delete[]). An empty
// list gives length 0 and a null array. Not a list: TCL_ERROR, outputs
// untouched. An element that does not convert: TCL_ERROR, length 0, null array.
int getDoubleArrayFromObjList(Tcl_Interp* interp, Tcl_Obj* obj, int* lst_length,
                              double** lst_values);

// As above for 64-bit integers, with one extra element of value 0 after the
// last (not counted): the form qacGetResultFromVerticesID reads.
int getInt64ArrayFromObjList(Tcl_Interp* interp, Tcl_Obj* obj, int* lst_length, int64_t** lst_idx);

// `length` rows of `num_components` doubles -> a list: flat for 1 component,
// a list of row lists for 2 or more, a list of empty lists for 0 or less.
// The caller keeps length within kMaxListElements and the rows within
// kMaxComponents.
Tcl_Obj* GetListFromDoubleArray(const double* lst, size_t length, int num_components);
// 64-bit integers -> a flat list of wide integers.
Tcl_Obj* GetListFromLongArray(const int64_t* lst, size_t length);

// ---- Host-array conversions ---------------------------------------------------

// Draw data -> {vertexIDs coordinates sphereIDs sphereNodes radii}, reading the
// vertex definitions as sphere records. Null, with a message in the result,
// when there are more records than host arrays can hold.
Tcl_Obj* getTclObjArraysFromMeshDrawData(Tcl_Interp* interp, const QAC_MeshDrawData* meshDrawData);

// Boundary binary mesh bytes -> {{vertexIDs coordinates} triangleNodes}, read in
// place. Null, with a message in the result, when the bytes are not a boundary
// mesh or the mesh is larger than host arrays can hold.
Tcl_Obj* getTclObjArraysFromBinaryBoundaryMeshData(Tcl_Interp* interp, const char* binaryMesh,
                                                   size_t binaryMeshSize);

#endif
