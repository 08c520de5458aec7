// Writer of the JSON query documents: one member a line, the key padded with
// the document's own blank count before the colon.
#ifndef QUINTORB_QUERYDOCUMENT_H
#define QUINTORB_QUERYDOCUMENT_H

#include <cstdint>
#include <string>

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
    std::string m_text;
};

}  // namespace Quintorb

#endif
