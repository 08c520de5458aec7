#include "QueryDocuments.h"

namespace Quintorb {

namespace {

constexpr ValueForm Text = ValueForm::Text;
constexpr ValueForm Number = ValueForm::Number;
constexpr ValueForm QuotedNumber = ValueForm::QuotedNumber;
constexpr ValueForm QuotedInteger = ValueForm::QuotedInteger;
constexpr ValueForm IntegerList = ValueForm::IntegerList;
constexpr ValueForm NumberList = ValueForm::NumberList;

}  // namespace

const std::vector<QueryDocumentForm>& queryDocuments()
{
    // The blanks are as the documents have always been written; they align
    // most keys, not all.
    static const std::vector<QueryDocumentForm> kQueries = {
        {"GetListOfModels", 11, {{"groupQualifier", 1, Text}, {"namePattern", 4, Text}}},
        {"OpenModel", 12, {{"uniqueName", 6, Text}, {"requestedAccess", 1, Text}}},
        {"CloseModel", 12, {{"modelID", 4, Text}}},
        {"GetListOfMeshes",
         7,
         {{"modelID", 4, Text}, {"analysisID", 1, Text}, {"stepValue", 1, QuotedNumber}}},
        {"GetListOfAnalyses", 7, {{"modelID", 4, Text}}},
        {"GetListOfTimeSteps", 7, {{"modelID", 4, Text}, {"analysisID", 1, Text}}},
        {"GetListOfResults",
         7,
         {{"modelID", 4, Text}, {"analysisID", 1, Text}, {"stepValue", 3, Number}}},
        {"GetMeshDrawData",
         7,
         {{"modelID", 4, Text},
          {"analysisID", 1, Text},
          {"timeStep", 3, Number},
          {"meshID", 0, Text}}},
        {"GetResultFromVerticesID",
         7,
         {{"modelID", 4, Text},
          {"resultID", 3, Text},
          {"analysisID", 1, Text},
          {"vertexIDs", 2, IntegerList},
          {"timeStep", 3, Number}}},
        {"GetBoundingBox",
         9,
         {{"modelID", 6, Text},
          {"numVertexIDs", 1, QuotedInteger},
          {"lstVertexIDs", 1, IntegerList},
          {"analysisID", 1, Text},
          {"stepOptions", 1, Text},
          {"numSteps", 1, QuotedInteger},
          {"lstSteps", 1, NumberList}}},
        {"GetDiscrete2Continuum",
         9,
         {{"modelID", 6, Text},
          {"analysisName", 1, Text},
          {"staticMeshID", 1, Text},
          {"stepOptions", 1, Text},
          {"numSteps", 1, QuotedInteger},
          {"lstSteps", 1, NumberList},
          {"coarseGrainingMethod", 1, Text},
          {"width", 1, QuotedNumber},
          {"cutoffFactor", 1, QuotedNumber},
          {"processContacts", 1, QuotedInteger},
          {"doTemporalAVG", 1, QuotedInteger},
          {"temporalAVGOptions", 1, Text},
          {"deltaT", 1, QuotedNumber}}},
        {"GetBoundaryOfAMesh",
         7,
         {{"modelID", 4, Text},
          {"meshID", 5, Text},
          {"analysisID", 1, Text},
          {"stepValue", 2, QuotedNumber}}},
    };
    return kQueries;
}

const QueryDocumentForm* findQueryDocument(const std::string& name)
{
    for (const QueryDocumentForm& query : queryDocuments())
        if (name == query.name) return &query;
    return nullptr;
}

}  // namespace Quintorb
