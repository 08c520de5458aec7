/*
 * Holds the table that lays out each query document, and derives from it which keys carry a given
 * meaning. findQueryDocument returns a query's row, keysOf inverts the table by meaning on its
 * first call, and keyOf picks the first key found there. The table is built on first use and not
 * changed afterwards, so the pointers and references handed out stay valid while the program's
 * statics live.
 */
#include "QueryDocuments.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace Quintorb {

namespace {

// Short names keep the table rows readable; the unnamed namespace keeps such general words out of
// other translation units.
constexpr ValueForm Text = ValueForm::Text;
constexpr ValueForm Number = ValueForm::Number;
constexpr ValueForm QuotedNumber = ValueForm::QuotedNumber;
constexpr ValueForm QuotedInteger = ValueForm::QuotedInteger;
constexpr ValueForm IntegerList = ValueForm::IntegerList;
constexpr ValueForm NumberList = ValueForm::NumberList;
using M = Meaning;

}  // namespace

// Each row gives the query name, the blanks after its "name" key, and the members in the order
// they are written. writeQueryDocument matches values to members by position, so reordering
// members means reordering the values at its callers too. The same meaning can differ in key and
// form between queries: a step is a quoted stepValue for GetListOfMeshes but a bare timeStep for
// GetMeshDrawData.
const std::vector<QueryDocumentForm>& queryDocuments()
{
    // The blanks are as the documents have always been written; they align
    // most keys, not all.
    static const std::vector<QueryDocumentForm> kQueries = {
        {"GetListOfModels",
         11,
         {{"groupQualifier", 1, Text}, {"namePattern", 4, Text, M::NamePattern}}},
        {"OpenModel", 12, {{"uniqueName", 6, Text, M::ModelName}, {"requestedAccess", 1, Text}}},
        {"CloseModel", 12, {{"modelID", 4, Text, M::Model}}},
        {"GetListOfMeshes",
         7,
         {{"modelID", 4, Text, M::Model},
          {"analysisID", 1, Text, M::Analysis},
          {"stepValue", 1, QuotedNumber, M::Step}}},
        {"GetListOfAnalyses", 7, {{"modelID", 4, Text, M::Model}}},
        {"GetListOfTimeSteps",
         7,
         {{"modelID", 4, Text, M::Model}, {"analysisID", 1, Text, M::Analysis}}},
        {"GetListOfResults",
         7,
         {{"modelID", 4, Text, M::Model},
          {"analysisID", 1, Text, M::Analysis},
          {"stepValue", 3, Number, M::Step}}},
        {"GetMeshDrawData",
         7,
         {{"modelID", 4, Text, M::Model},
          {"analysisID", 1, Text, M::Analysis},
          {"timeStep", 3, Number, M::Step},
          {"meshID", 0, Text, M::Mesh}}},
        {"GetResultFromVerticesID",
         7,
         {{"modelID", 4, Text, M::Model},
          {"resultID", 3, Text, M::Result},
          {"analysisID", 1, Text, M::Analysis},
          {"vertexIDs", 2, IntegerList, M::VertexIDs},
          {"timeStep", 3, Number, M::Step}}},
        {"GetBoundingBox",
         9,
         {{"modelID", 6, Text, M::Model},
          {"numVertexIDs", 1, QuotedInteger},
          {"lstVertexIDs", 1, IntegerList, M::VertexIDs},
          {"analysisID", 1, Text, M::Analysis},
          {"stepOptions", 1, Text, M::StepOptions},
          {"numSteps", 1, QuotedInteger},
          {"lstSteps", 1, NumberList, M::Steps}}},
        {"GetDiscrete2Continuum",
         9,
         {{"modelID", 6, Text, M::Model},
          {"analysisName", 1, Text, M::AnalysisName},
          {"staticMeshID", 1, Text, M::StaticMesh},
          {"stepOptions", 1, Text, M::StepOptions},
          {"numSteps", 1, QuotedInteger},
          {"lstSteps", 1, NumberList, M::Steps},
          {"coarseGrainingMethod", 1, Text, M::Method},
          {"width", 1, QuotedNumber, M::Width},
          {"cutoffFactor", 1, QuotedNumber, M::CutoffFactor},
          {"processContacts", 1, QuotedInteger, M::ProcessContacts},
          {"doTemporalAVG", 1, QuotedInteger, M::TemporalAverage},
          {"temporalAVGOptions", 1, Text, M::TemporalAverageOptions},
          {"deltaT", 1, QuotedNumber, M::DeltaT}}},
        {"GetBoundaryOfAMesh",
         7,
         {{"modelID", 4, Text, M::Model},
          {"meshID", 5, Text, M::Mesh},
          {"analysisID", 1, Text, M::Analysis},
          {"stepValue", 2, QuotedNumber, M::Step}}},
    };
    return kQueries;
}

// The match is exact and case-sensitive. The result points into the table itself, so the caller
// must not free it.
const QueryDocumentForm* findQueryDocument(const std::string& name)
{
    for (const QueryDocumentForm& query : queryDocuments())
        if (name == query.name) return &query;
    return nullptr;
}

const std::vector<std::string>& keysOf(Meaning meaning)
{
    // Built once, even when several threads make the first call together, and only read after
    // that.
    static const std::map<Meaning, std::vector<std::string>> kKeys = [] {
        std::map<Meaning, std::vector<std::string>> keys;
        for (const QueryDocumentForm& query : queryDocuments()) {
            for (const DocumentMember& m : query.members) {
                if (m.meaning == Meaning::None) continue;
                std::vector<std::string>& of = keys[m.meaning];
                // Keeps each key once, in table order: M::Step appears in several rows but yields
                // just stepValue, then timeStep.
                if (std::find(of.begin(), of.end(), m.key) == of.end()) of.emplace_back(m.key);
            }
        }
        return keys;
    }();
    // The function returns a reference, so the empty answer also needs an object that outlives the
    // call.
    static const std::vector<std::string> kNone;
    const auto it = kKeys.find(meaning);
    return it == kKeys.end() ? kNone : it->second;
}

// The first key depends on row order: M::Step gives stepValue because GetListOfMeshes comes before
// the rows that use timeStep. Moving rows can therefore change the result.
const std::string& keyOf(Meaning meaning)
{
    const std::vector<std::string>& keys = keysOf(meaning);
    // front() on an empty vector is undefined, so a meaning that no row uses must throw here.
    if (keys.empty()) {
        throw std::logic_error("no member of the query table has meaning " +
                               std::to_string(static_cast<int>(meaning)));
    }
    return keys.front();
}

}  // namespace Quintorb
