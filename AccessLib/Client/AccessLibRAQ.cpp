// Result analysis queries: values at vertices, bounding box,
// discrete-to-continuum requests and boundary meshes.
#include <cmath>
#include <cstring>

#include "AccessLibCommon.h"
#include "QueryDocument.h"

using namespace Quintorb;

namespace {

// Step options with a meaning to the library.
bool isAll(const char* options)
{
    // The options must not be null here; qacGetBoundingBox tests that earlier in the same
    // parameter check.
    return AreEqualNoCase(options, "all");
}

// SINGLE needs exactly one step and INTERVAL two; other options take any count.
bool stepCountFits(const char* options, int numSteps)
{
    if (AreEqualNoCase(options, "SINGLE")) return numSteps == 1;
    if (AreEqualNoCase(options, "INTERVAL")) return numSteps == 2;
    // Options unknown to the library pass with whatever count they bring, even 0, and are sent on
    // as they are. "all" also ends up here.
    return true;
}

// Copies the eight bytes instead of casting the pointer, so the offset needs no alignment. Nothing
// is checked here: the caller makes sure that offset + 8 bytes exist.
uint64_t readU64(const MappedBytes& bytes, size_t offset)
{
    uint64_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Bytes a vertex-result reply must hold for its counts, or false when that
// size does not even fit in 64 bits.
bool vertexResultSize(uint64_t numVertices, uint64_t numElements, uint64_t& size)
{
    // The size is 16 + 8 * numVertices * (numElements + 1): two counts, then one ID and
    // numElements values per vertex. 10 vertices with 3 values each need 16 + 8 * 10 * 4 = 336
    // bytes.
    uint64_t perVertex, body;
    if (__builtin_add_overflow(numElements, uint64_t(1), &perVertex)) return false;
    if (__builtin_mul_overflow(numVertices, perVertex, &body)) return false;
    // Each step is checked because a wrapped product would look small. With 2^60 vertices of one
    // value, body is 2^61 and times 8 wraps to 0; the size would come out as 16 and pass the
    // caller's comparison.
    if (__builtin_mul_overflow(body, uint64_t(8), &body)) return false;
    return !__builtin_add_overflow(body, uint64_t(16), &size);
}

}  // namespace

extern "C" {

// Built on withSession directly, so it writes no trace line. It still takes the session's call
// lock, and therefore waits for a query running on the same session and reads the count that query
// leaves.
QAC_Result qacGetResultComponentCount(QAC_SessionID sessionID, size_t* count)
{
    // Tested before the session, the other way round from sessionCall: a null count with an
    // unknown session gives QAC_INVALID_QUERY_PARAMETERS.
    if (!count) return QAC_INVALID_QUERY_PARAMETERS;
    const bool known = withSession(sessionID, [&](Client& client) {
        *count = static_cast<size_t>(client.vertexComponents());
    });
    // For an unknown session *count is left as it was; lastVertexResultElementCount relies on that
    // when it starts from 0.
    return known ? QAC_SUCCESS : QAC_INVALID_SESSION_ID;
}

QAC_Result qacGetResultFromVerticesID(QAC_SessionID sessionID, const char* modelID,
                                      const char* resultID, const char* analysisID,
                                      const int64_t* vertexIDs, double timeStep,
                                      const char** result_status, const int64_t** resultVertexIDs,
                                      const double** resultValues, size_t* resultNumVertices)
{
    auto parametersOk = [&] {
        return modelID && resultID && analysisID && vertexIDs && resultVertexIDs && resultValues &&
               resultNumVertices && result_status && std::isfinite(timeStep);
    };
    return sessionCall(__func__, sessionID, parametersOk, [&](Client& client) {
        // {7, 9, 0} sends two IDs. A list that starts with 0 sends none, and the query still goes
        // out. The value 0 can therefore not be asked for as a vertex ID.
        int64_t count = 0;
        while (vertexIDs[count] != 0) ++count;  // the list ends at its first 0
        std::string document = writeQueryDocument(
            "GetResultFromVerticesID",
            {modelID, resultID, analysisID, IntegerValues{vertexIDs, count}, timeStep});
        return sendQuery(client, sessionID, document, result_status, [&](const MappedBytes& d) {
            // Both counts must be present before readU64 touches them.
            if (d.size() < 16) return false;
            uint64_t numVertices = readU64(d, 0);
            uint64_t numElements = readU64(d, 8);
            // An empty result is a success, not an error: the arrays are null, the number of
            // vertices is 0 and the status is "Ok".
            if (numVertices == 0 || numElements == 0) {
                *resultVertexIDs = nullptr;
                *resultValues = nullptr;
                *resultNumVertices = 0;
            } else {
                uint64_t needed;
                // The order matters: needed is set only when vertexResultSize returns true. For 10
                // vertices with 3 values, needed is 336, the IDs start at byte 16 and the values
                // at 16 + 80 = 96. A longer reply is accepted.
                if (!vertexResultSize(numVertices, numElements, needed) || needed > d.size())
                    return false;
                // The reply storage is 8-byte aligned: both arrays are used in place.
                *resultVertexIDs = reinterpret_cast<const int64_t*>(d.data() + 16);
                *resultValues = reinterpret_cast<const double*>(d.data() + 16 + 8 * numVertices);
                *resultNumVertices = static_cast<size_t>(numVertices);
                // Kept on the session because this function has no output for it; the caller asks
                // qacGetResultComponentCount how many doubles belong to each vertex.
                client.vertexComponents() = numElements;
            }
            *result_status = kStatusOk;
            return true;
        });
    });
}

QAC_Result qacGetBoundingBox(QAC_SessionID sessionID, const char* modelID,
                             const int64_t* lstVertexIDs, const int64_t numVertexIDs,
                             const char* analysisID, const char* stepOptions,
                             const double* lstSteps, const int numSteps, const double** resultBBox,
                             const char** resultErrorStr)
{
    auto parametersOk = [&] {
        // A null vertex list is fine as long as numVertexIDs is 0.
        if (!modelID || (numVertexIDs != 0 && !lstVertexIDs) || !analysisID || !stepOptions)
            return false;
        // With "all" the steps are not looked at, so lstSteps may be null. Any other option needs
        // at least one step, and the count is tested before allFinite reads the list.
        if (!isAll(stepOptions) && (numSteps == 0 || !stepCountFits(stepOptions, numSteps) ||
                                    !lstSteps || !allFinite(lstSteps, numSteps)))
            return false;
        return resultBBox && resultErrorStr;
    };
    return sessionCall(__func__, sessionID, parametersOk, [&](Client& client) {
        *resultBBox = nullptr;
        *resultErrorStr = nullptr;
        // With "all" the list is sent empty even if the caller passed steps, since those were not
        // checked for NaN or infinity. numSteps itself still goes out as given.
        bool sendSteps = numSteps > 0 && !isAll(stepOptions);
        std::string document = writeQueryDocument(
            "GetBoundingBox",
            {modelID, numVertexIDs,
             IntegerValues{lstVertexIDs, numVertexIDs > 0 ? numVertexIDs : 0}, analysisID,
             stepOptions, int64_t{numSteps}, NumberValues{lstSteps, sendSteps ? numSteps : 0}});
        return sendQuery(client, sessionID, document, resultErrorStr, [&](const MappedBytes& d) {
            // The box is six doubles, 48 bytes, used in place; anything shorter is refused.
            if (d.size() < 6 * sizeof(double)) return false;
            *resultBBox = reinterpret_cast<const double*>(d.data());
            // *resultErrorStr stays null on success; there is no "Ok" here as there is for the
            // vertex results.
            return true;
        });
    });
}

QAC_Result qacGetDiscrete2Continuum(QAC_SessionID sessionID, const char* modelID,
                                    const char* analysisName, const char* staticMeshID,
                                    const char* stepOptions, const double* lstSteps,
                                    const int numSteps, const char* CoarseGrainingMethod,
                                    const double width, const double cutoffFactor,
                                    const bool processContacts, const bool doTemporalAVG,
                                    const char* TemporalAVGOptions, const double deltaT,
                                    const char** queryOutcome, const char** resultErrorStr)
{
    auto parametersOk = [&] {
        if (!modelID || !analysisName || !staticMeshID || !stepOptions) return false;
        if (!stepCountFits(stepOptions, numSteps)) return false;
        // Checked whatever the option, "all" included, because this query sends every step it is
        // given. Without steps, lstSteps may be null.
        if (numSteps > 0 && (!lstSteps || !allFinite(lstSteps, numSteps))) return false;
        // Only finiteness is tested; negative or zero widths, factors and time differences are
        // passed on.
        if (!std::isfinite(width) || !std::isfinite(cutoffFactor) || !std::isfinite(deltaT))
            return false;
        return CoarseGrainingMethod && TemporalAVGOptions && queryOutcome && resultErrorStr;
    };
    return sessionCall(__func__, sessionID, parametersOk, [&](Client& client) {
        *queryOutcome = nullptr;
        *resultErrorStr = nullptr;
        // The two flags travel as the integers 1 and 0. A numSteps below zero is sent as it is,
        // but with an empty list, so no negative length reaches NumberValues.
        std::string document = writeQueryDocument(
            "GetDiscrete2Continuum",
            {modelID, analysisName, staticMeshID, stepOptions, int64_t{numSteps},
             NumberValues{lstSteps, numSteps > 0 ? numSteps : 0}, CoarseGrainingMethod, width,
             cutoffFactor, int64_t{processContacts ? 1 : 0}, int64_t{doTemporalAVG ? 1 : 0},
             TemporalAVGOptions, deltaT});
        return sendQuery(client, sessionID, document, resultErrorStr, [&](const MappedBytes& d) {
            *queryOutcome = d.c_str();
            return true;
        });
    });
}

QAC_Result qacGetBoundaryOfAMesh(QAC_SessionID sessionID, const char* modelID, const char* meshID,
                                 const char* analysisID, const double stepValue,
                                 const char** resultMesh, size_t* resultMeshByteSize,
                                 const char** resultErrorStr)
{
    auto parametersOk = [&] {
        return modelID && meshID && analysisID && resultMesh && resultMeshByteSize &&
               resultErrorStr && std::isfinite(stepValue);
    };
    return sessionCall(__func__, sessionID, parametersOk, [&](Client& client) {
        *resultMesh = nullptr;
        *resultErrorStr = nullptr;
        // Both pointers were cleared just before, so a failed query leaves *resultMesh null.
        // *resultMeshByteSize is written only on success and means nothing after a failure.
        std::string document =
            writeQueryDocument("GetBoundaryOfAMesh", {modelID, meshID, analysisID, stepValue});
        return sendQuery(client, sessionID, document, resultErrorStr, [&](const MappedBytes& d) {
            *resultMesh = d.data();
            *resultMeshByteSize = d.size();
            // The bytes are handed out unparsed, whatever their number; qacReadBoundaryMesh is
            // where their structure is examined.
            return true;
        });
    });
}

}  // extern "C"
