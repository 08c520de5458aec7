// Direct result queries: listings and mesh draw data.
#include <cmath>
#include <memory>

#include "AccessLibCommon.h"
#include "QueryDocument.h"
#include "RealTimeFormat.h"

using namespace Quintorb;

extern "C" {

// The list handed back points at the reply's own text; it is not a copy for the caller to free.
QAC_Result qacGetListOfMeshes(QAC_SessionID sessionID, const char* modelID, const char* analysisID,
                              double stepValue, const char** result_status,
                              const char** result_list_of_meshes)
{
    return textQuery(
        __func__, sessionID,
        [&] {
            // A null pointer or a NaN step stops the call here, so the document lambda below can
            // use its arguments without testing them again.
            return modelID && analysisID && result_status && result_list_of_meshes &&
                   std::isfinite(stepValue);
        },
        [&] {
            // The values are passed without names, so their order is part of the query and must
            // not be changed on its own.
            return writeQueryDocument("GetListOfMeshes", {modelID, analysisID, stepValue});
        },
        result_status, result_list_of_meshes);
}

QAC_Result qacGetListOfAnalyses(QAC_SessionID sessionID, const char* modelID,
                                const char** result_status, const char** result_list_of_analyses)
{
    return textQuery(
        __func__, sessionID, [&] { return modelID && result_status && result_list_of_analyses; },
        [&] { return writeQueryDocument("GetListOfAnalyses", {modelID}); }, result_status,
        result_list_of_analyses);
}

// The number of steps is not sent as a field of its own; it follows from the size of the reply.
QAC_Result qacGetListOfTimeSteps(QAC_SessionID sessionID, const char* modelID,
                                 const char* analysisID, const char** result_status,
                                 size_t* result_num_steps, const double** result_list_of_steps)
{
    return sessionCall(
        __func__, sessionID,
        [&] {
            return modelID && analysisID && result_status && result_num_steps &&
                   result_list_of_steps;
        },
        [&](Client& client) {
            // Written inside the work, not before sessionCall, so that an exception thrown here
            // ends in guarded as QAC_UNKNOWN_ERROR and does not cross the C interface.
            std::string document = writeQueryDocument("GetListOfTimeSteps", {modelID, analysisID});
            return sendQuery(client, sessionID, document, result_status, [&](const MappedBytes& d) {
                // The reply storage is 8-byte aligned: the doubles are used in place.
                *result_num_steps = d.size() / sizeof(double);
                *result_list_of_steps = reinterpret_cast<const double*>(d.data());
                *result_status = kStatusOk;
                // Replies of every size are accepted: 24 bytes give 3 steps, 20 bytes give 2 with
                // the last 4 ignored, and an empty reply gives 0 steps with QAC_SUCCESS.
                return true;
            });
        });
}

QAC_Result qacGetListOfResults(QAC_SessionID sessionID, const char* modelID, const char* analysisID,
                               double stepValue, const char** result_status,
                               const char** result_list_of_results)
{
    return textQuery(
        __func__, sessionID,
        [&] {
            return modelID && analysisID && result_status && result_list_of_results &&
                   std::isfinite(stepValue);
        },
        [&] {
            return writeQueryDocument("GetListOfResults", {modelID, analysisID, stepValue});
        },
        result_status, result_list_of_results);
}

// Unlike the listings, this hands out an object of its own, created with new for each successful
// reply. The caller owns it and gives it back through qacReleaseMeshDrawData.
QAC_Result qacGetMeshDrawData(QAC_SessionID sessionID, const char* modelID, const char* analysisID,
                              double timeStep, const char* meshID, const char** result_status,
                              const QAC_MeshDrawData** result_mesh_draw_data)
{
    return sessionCall(
        __func__, sessionID,
        [&] {
            return modelID && analysisID && meshID && result_status && result_mesh_draw_data &&
                   std::isfinite(timeStep);
        },
        [&](Client& client) {
            std::string document =
                writeQueryDocument("GetMeshDrawData", {modelID, analysisID, timeStep, meshID});
            // The decoder ignores its argument because a const view is not enough here: it needs
            // the storage itself, which it takes from client.queryData().
            return sendQuery(client, sessionID, document, result_status, [&](const MappedBytes&) {
                // Checked decoding: a header announcing more than the reply
                // holds is refused. The blocks stay where the reply's bytes
                // arrived: the draw data takes over the reply storage.
                std::unique_ptr<RTFormat::File, void (*)(RTFormat::File*)> file(
                    new RTFormat::File(), RTFormat::release);
                // On refusal the unique_ptr frees the half-filled file through RTFormat::release,
                // *result_mesh_draw_data stays untouched, and sendQuery reports "Error undefined".
                if (!RTFormat::adoptChecked(client.queryData(), *file)) return false;
                *result_mesh_draw_data = file.release();
                *result_status = kStatusOk;
                // file has already let go of the pointer, so leaving this scope frees nothing the
                // caller now holds.
                return true;
            });
        });
}

}  // extern "C"
