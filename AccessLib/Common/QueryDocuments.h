// The query documents: for every query its name and its members in the order
// they are written, each key with the blanks that pad it before the colon and
// the form of its value. The client writes its documents from this table, the
// servers answer the queries it names and read their members by its keys, and
// the document tests check every row; adding a query is one row here plus its
// answers.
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

struct DocumentMember {
    const char* key;
    int blanks;
    ValueForm form;
};

struct QueryDocumentForm {
    const char* name;
    int nameBlanks;  // the blanks after "name"
    std::vector<DocumentMember> members;
};

// Every query, in no particular order.
const std::vector<QueryDocumentForm>& queryDocuments();

// The row of query `name`, or null for a name the table does not hold.
const QueryDocumentForm* findQueryDocument(const std::string& name);

}  // namespace Quintorb

#endif
