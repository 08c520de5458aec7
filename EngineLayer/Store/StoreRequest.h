// The members of a query document that the store server reads, taken in the
// forms the access library writes them (a step as a quoted or a bare number,
// counts quoted).
#ifndef QUINTORB_STOREREQUEST_H
#define QUINTORB_STOREREQUEST_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Quintorb {
namespace Store {

// A member of the wrong form; the text names it.
class RequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Each member is read by its meaning in the query table (QueryDocuments.h),
// from any document whatever query it names: the keys are the table's.
struct Request {
    std::string name;
    std::optional<std::string> modelID, modelName, namePattern, analysisID, meshID, resultID,
        stepOptions;
    // A step as the %g text of its value: the first key of Meaning::Step the
    // document holds.
    std::optional<std::string> step;
    std::vector<int64_t> vertexIDs;  // of every key of Meaning::VertexIDs, in turn
    std::vector<std::string> steps;  // each as %g text
};

// A query document parsed once. Its top-level lists of vertex IDs that are
// plain integers are read aside, straight into integers: 10^5 IDs as JSON
// values cost more than the rest of the call. They are [] in `members`.
struct Document {
    nlohmann::json members;
    std::vector<std::pair<std::string, std::vector<int64_t>>> idLists;

    // The document as the JSON parser alone reads it, as text.
    nlohmann::json whole() const;
};

// Throws QueryDocumentError (answered as an exception reply) for a text that
// is not JSON or has no top-level "name".
Document parseDocument(const std::string& document);

// The members of a parsed document. Throws RequestError for a "name" that is
// not a text, and for a member this reader knows that has the wrong form.
Request readRequest(const Document& document);

// Both steps; every document it cannot read throws RequestError.
Request readRequest(const std::string& document);

// The %g text (six significant digits) of a step given as text: a number in
// any form reads as its %g text; anything else throws RequestError.
std::string stepText(const std::string& text);

}  // namespace Store
}  // namespace Quintorb

#endif
