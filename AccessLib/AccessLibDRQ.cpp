// Direct result queries: listings and mesh draw data.
#include <memory>

#include "AccessLibCommon.h"
#include "QueryDocument.h"
#include "RealTimeFormat.h"

using namespace Quintorb;

namespace {

// The three listings that hand out the reply text as it is. The document is
// written inside the guard, like every other step that may throw.
template <class Document>
QAC_Result listingQuery(QAC_SessionID sessionID, Client& client, Document&& document,
                        const char** result_status, const char** result_list)
{
    // Both the document builder and the call run under the guard, so running out of memory while
    // the text is built ends as QAC_UNKNOWN_ERROR and no exception crosses the C interface.
    return guarded([&] {
        // The pointer handed out refers to the reply the session's Client keeps, not to a copy:
        // the caller must not free it and must use it before the next query on the session
        // replaces it or logout destroys the Client.
        return sendQuery(client, sessionID, document(), result_status, [&](const std::string& d) {
            *result_list = d.c_str();
            *result_status = kStatusOk;
            // No length is refused here: an empty reply is handed out as an empty string with
            // status "Ok".
            return true;
        });
    });
}

}  // namespace

extern "C" {

QAC_Result qacGetListOfMeshes(QAC_SessionID sessionID, const char* modelID, const char* analysisID,
                              double stepValue, const char** result_status,
                              const char** result_list_of_meshes)
{
    // The session is looked up before the pointers are checked, so a call with an unknown session
    // and a null argument returns QAC_INVALID_SESSION_ID.
    Client* client = findClient(sessionID);
    if (client == nullptr) return QAC_INVALID_SESSION_ID;
    // This has to precede everything that reads the texts or writes through the result pointers.
    // Neither early return touches *result_status, so a caller must look at the code before the
    // text.
    if (!modelID || !analysisID || !result_status || !result_list_of_meshes)
        return QAC_INVALID_QUERY_PARAMETERS;
    QAC_TRACE_CALL();
    // Only defines the builder; listingQuery runs it inside its guard. Calling it here would let
    // an exception out of an extern "C" function.
    auto document = [&] {
        return QueryDocument("GetListOfMeshes", 7)
            .text("modelID", 4, modelID)
            .text("analysisID", 1, analysisID)
            .quotedNumber("stepValue", 1, stepValue)
            .finish();
    };
    return listingQuery(sessionID, *client, document, result_status, result_list_of_meshes);
}

QAC_Result qacGetListOfAnalyses(QAC_SessionID sessionID, const char* modelID,
                                const char** result_status, const char** result_list_of_analyses)
{
    Client* client = findClient(sessionID);
    if (client == nullptr) return QAC_INVALID_SESSION_ID;
    if (!modelID || !result_status || !result_list_of_analyses) return QAC_INVALID_QUERY_PARAMETERS;
    QAC_TRACE_CALL();
    auto document = [&] {
        return QueryDocument("GetListOfAnalyses", 7).text("modelID", 4, modelID).finish();
    };
    return listingQuery(sessionID, *client, document, result_status, result_list_of_analyses);
}

QAC_Result qacGetListOfTimeSteps(QAC_SessionID sessionID, const char* modelID,
                                 const char* analysisID, const char** result_status,
                                 size_t* result_num_steps, const double** result_list_of_steps)
{
    Client* client = findClient(sessionID);
    if (client == nullptr) return QAC_INVALID_SESSION_ID;
    if (!modelID || !analysisID || !result_status || !result_num_steps || !result_list_of_steps)
        return QAC_INVALID_QUERY_PARAMETERS;
    QAC_TRACE_CALL();
    return guarded([&] {
        std::string document = QueryDocument("GetListOfTimeSteps", 7)
                                   .text("modelID", 4, modelID)
                                   .text("analysisID", 1, analysisID)
                                   .finish();
        // Whole doubles only: a 20-byte reply gives 20 / 8 = 2 steps and its last 4 bytes are
        // ignored. An empty reply succeeds with 0 steps, and the list pointer must then not be
        // read.
        return sendQuery(*client, sessionID, document, result_status, [&](const std::string& d) {
            // The reply storage is 8-byte aligned: the doubles are used in place.
            *result_num_steps = d.size() / sizeof(double);
            *result_list_of_steps = reinterpret_cast<const double*>(d.data());
            *result_status = kStatusOk;
            return true;
        });
    });
}

QAC_Result qacGetListOfResults(QAC_SessionID sessionID, const char* modelID, const char* analysisID,
                               double stepValue, const char** result_status,
                               const char** result_list_of_results)
{
    Client* client = findClient(sessionID);
    if (client == nullptr) return QAC_INVALID_SESSION_ID;
    if (!modelID || !analysisID || !result_status || !result_list_of_results)
        return QAC_INVALID_QUERY_PARAMETERS;
    QAC_TRACE_CALL();
    // stepValue goes in through number() here but through quotedNumber() in qacGetListOfMeshes;
    // keep that difference if the builders are ever merged.
    auto document = [&] {
        return QueryDocument("GetListOfResults", 7)
            .text("modelID", 4, modelID)
            .text("analysisID", 1, analysisID)
            .number("stepValue", 3, stepValue)
            .finish();
    };
    return listingQuery(sessionID, *client, document, result_status, result_list_of_results);
}

QAC_Result qacGetMeshDrawData(QAC_SessionID sessionID, const char* modelID, const char* analysisID,
                              double timeStep, const char* meshID, const char** result_status,
                              const QAC_MeshDrawData** result_mesh_draw_data)
{
    Client* client = findClient(sessionID);
    if (client == nullptr) return QAC_INVALID_SESSION_ID;
    if (!modelID || !analysisID || !meshID || !result_status || !result_mesh_draw_data)
        return QAC_INVALID_QUERY_PARAMETERS;
    QAC_TRACE_CALL();
    return guarded([&] {
        std::string document = QueryDocument("GetMeshDrawData", 7)
                                   .text("modelID", 4, modelID)
                                   .text("analysisID", 1, analysisID)
                                   .number("timeStep", 3, timeStep)
                                   .text("meshID", 0, meshID)
                                   .finish();
        // Until release() the unique_ptr owns the File, so a refused or throwing decode frees it
        // through RTFormat::release. On success release() passes the object to the caller; without
        // that call the deleter would free what was just handed out.
        return sendQuery(*client, sessionID, document, result_status, [&](const std::string& d) {
            // Checked decoding: a header announcing more than the reply holds
            // is refused before anything is allocated.
            std::unique_ptr<RTFormat::File, void (*)(RTFormat::File*)> file(new RTFormat::File(),
                                                                            RTFormat::release);
            // False makes sendQuery report QAC_UNKNOWN_ERROR with "Error undefined", and
            // *result_mesh_draw_data keeps the value it had before the call.
            if (!RTFormat::readChecked(d.data(), d.size(), *file)) return false;
            *result_mesh_draw_data = file.release();
            *result_status = kStatusOk;
            return true;
        });
    });
}

}  // extern "C"
