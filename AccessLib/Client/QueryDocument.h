// Writer of the JSON query documents: one member a line, the key padded with
// the document's own blank count before the colon. The client writes every
// document from the query table (QueryDocuments.h) with writeQueryDocument.
#ifndef QUINTORB_QUERYDOCUMENT_H
#define QUINTORB_QUERYDOCUMENT_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

namespace Quintorb {

class QueryDocument {
public:
    // Starts the document with its "name" member.
    QueryDocument(const char* name, int blanks);

    QueryDocument& text(const char* key, int blanks, const char* value);
    QueryDocument& number(const char* key, int blanks, double value);
    QueryDocument& quotedNumber(const char* key, int blanks, double value);
    QueryDocument& quotedInteger(const char* key, int blanks, int64_t value);
    QueryDocument& integerList(const char* key, int blanks, const int64_t* values, int64_t count);
    QueryDocument& numberList(const char* key, int blanks, const double* values, int64_t count);

    // The complete document, ending with "}" and a line feed.
    std::string finish();

    // "%g" form (six significant digits) in the C locale, whatever the process
    // locale is. Throws std::domain_error for infinity and NaN.
    static std::string formatDouble(double value);
    // RFC 8259 string escaping of quote, backslash and control characters.
    static void appendEscaped(std::string& out, const char* text);

private:
    void key(const char* key, int blanks);
    // "[a,b,...]" of `count` values, each as `format` writes it.
    template <class T, class Format>
    QueryDocument& list(const char* key, int blanks, const T* values, int64_t count, Format format);
    std::string m_text;
};

// A member's value, in the form its row of the query table gives: a text for
// Text, a double for Number and QuotedNumber, an int64_t for QuotedInteger,
// and the lists.
struct IntegerValues {
    const int64_t* values;
    int64_t count;
};
struct NumberValues {
    const double* values;
    int64_t count;
};
using QueryValue = std::variant<const char*, double, int64_t, IntegerValues, NumberValues>;

// The document of query `name` with `values` for its members, in the table's
// order. Throws std::logic_error for a name the table does not hold, or values
// that do not match its row in number or form.
std::string writeQueryDocument(const char* name, std::initializer_list<QueryValue> values);

}  // namespace Quintorb

#endif
