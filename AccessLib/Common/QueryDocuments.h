// The query documents: for every query its name and its members in the order
// they are written, each key with the blanks that pad it before the colon and
// the form of its value, and what the members a server reads stand for. The
// client writes its documents from this table, the servers answer the queries
// it names and read their members by its keys, and the document tests check
// every row; adding a query is one row here plus its answers.
#ifndef QUINTORB_QUERYDOCUMENTS_H
#define QUINTORB_QUERYDOCUMENTS_H

#include <string>
#include <vector>

namespace Quintorb {

// How a member's value is written.
enum class ValueForm {
    Text,           // "text", JSON-escaped
    Number,         // 0.123457: six significant digits, C locale
    QuotedNumber,   // "0.123457"
    QuotedInteger,  // "12"
    IntegerList,    // [6,7]
    NumberList,     // [0.123457,2]
};

// What a member stands for. A server reads a member by its meaning, in any
// query that holds it, and takes the key from here; the members no server
// reads have none.
enum class Meaning {
    None,
    Model,  // an open model's ID
    ModelName,
    NamePattern,
    Analysis,
    Mesh,
    Result,
    StepOptions,
    Step,  // one step's value
    VertexIDs,
    Steps,  // a list of step values
    // Of a coarse-graining request.
    AnalysisName,
    StaticMesh,
    Method,
    Width,
    CutoffFactor,
    ProcessContacts,
    TemporalAverage,
    TemporalAverageOptions,
    DeltaT,
};

struct DocumentMember {
    const char* key;
    int blanks;
    ValueForm form;
    Meaning meaning = Meaning::None;
};

struct QueryDocumentForm {
    const char* name;
    int nameBlanks;  // the blanks after "name"
    std::vector<DocumentMember> members;
};

// Every query. The order of the rows orders the keys of one meaning (keysOf).
const std::vector<QueryDocumentForm>& queryDocuments();

// The row of query `name`, or null for a name the table does not hold.
const QueryDocumentForm* findQueryDocument(const std::string& name);

// The keys of the members of `meaning`, each once, in the order of the table:
// the order a server takes them in when a document holds several.
const std::vector<std::string>& keysOf(Meaning meaning);

// The first key of `meaning`; throws std::logic_error for a meaning no
// member has.
const std::string& keyOf(Meaning meaning);

}  // namespace Quintorb

#endif
