/*
 * Builds a query document as text, appending to one string that grows member by member.
 * writeQueryDocument finds the query's row in the table, checks the number of values, then walks
 * members and values in step and hands each pair to the QueryDocument method for the member's
 * form. Those methods open the member through key() and append only the value. finish() comes last
 * and once, since it gives the string away.
 */
#include "QueryDocument.h"

#include <stdexcept>

#include "Helpers.h"
#include "QueryDocuments.h"

namespace Quintorb {

// The first member has no comma before it; key() puts one before each later member, so finish()
// has no trailing comma to remove.
QueryDocument::QueryDocument(const char* name, int blanks) : m_text("{\n")
{
    m_text += "  \"name\"";
    m_text.append(blanks, ' ');
    m_text += ": \"";
    appendEscaped(m_text, name);
    m_text += '"';
}

// The key is appended unescaped, so it must hold no quote, backslash or control character. The
// blanks go between the closing quote and the colon: 0 gives "meshID": and 1 gives "analysisID" :
// instead.
void QueryDocument::key(const char* key, int blanks)
{
    m_text += ",\n  \"";
    m_text += key;
    m_text += '"';
    m_text.append(blanks, ' ');
    m_text += ": ";
}

QueryDocument& QueryDocument::text(const char* k, int blanks, const char* value)
{
    key(k, blanks);
    m_text += '"';
    appendEscaped(m_text, value);
    m_text += '"';
    return *this;
}

QueryDocument& QueryDocument::number(const char* k, int blanks, double value)
{
    key(k, blanks);
    m_text += formatDouble(value);
    return *this;
}

QueryDocument& QueryDocument::quotedNumber(const char* k, int blanks, double value)
{
    key(k, blanks);
    m_text += '"' + formatDouble(value) + '"';
    return *this;
}

QueryDocument& QueryDocument::quotedInteger(const char* k, int blanks, int64_t value)
{
    key(k, blanks);
    m_text += '"' + std::to_string(value) + '"';
    return *this;
}

// A comma precedes each value but the first, so 3, 5 and 8 give [3,5,8]. A count of 0 gives [] and
// `values` is not read.
template <class T, class Format>
QueryDocument& QueryDocument::list(const char* k, int blanks, const T* values, int64_t count,
                                   Format format)
{
    key(k, blanks);
    m_text += '[';
    for (int64_t i = 0; i < count; ++i) {
        if (i) m_text += ',';
        m_text += format(values[i]);
    }
    m_text += ']';
    return *this;
}

QueryDocument& QueryDocument::integerList(const char* k, int blanks, const int64_t* values,
                                          int64_t count)
{
    return list(k, blanks, values, count, [](int64_t v) { return std::to_string(v); });
}

QueryDocument& QueryDocument::numberList(const char* k, int blanks, const double* values,
                                         int64_t count)
{
    return list(k, blanks, values, count, formatDouble);
}

std::string QueryDocument::finish()
{
    m_text += "\n}\n";
    return std::move(m_text);
}

std::string QueryDocument::formatDouble(double value)
{
    return formatNumber(value);
}

// `text` must be non-null and end in a null byte. Bytes from 0x80 up, as in UTF-8, are copied
// unchanged.
void QueryDocument::appendEscaped(std::string& out, const char* text)
{
    for (const char* p = text; *p; ++p) Quintorb::appendEscaped(out, *p, Escapes::Json);
}

namespace {

// The variant must hold exactly the type asked for, as nothing is converted: an int64_t given for
// a Number member throws, although a double might hold it.
template <class T>
const T& valueAs(const QueryValue& value, const DocumentMember& member)
{
    if (const T* v = std::get_if<T>(&value)) return *v;
    throw std::logic_error(std::string("member \"") + member.key +
                           "\" given a value of another form");
}

}  // namespace

std::string writeQueryDocument(const char* name, std::initializer_list<QueryValue> values)
{
    const QueryDocumentForm* query = findQueryDocument(name);
    if (query == nullptr) throw std::logic_error(std::string("no query \"") + name + '"');
    // Must come before the loop below, which steps through the values with no end test of its own.
    if (values.size() != query->members.size()) {
        throw std::logic_error(std::string("query \"") + name + "\" given " +
                               std::to_string(values.size()) + " values for " +
                               std::to_string(query->members.size()) + " members");
    }
    QueryDocument document(query->name, query->nameBlanks);
    const QueryValue* value = values.begin();
    for (const DocumentMember& m : query->members) {
        const QueryValue& v = *value++;
        switch (m.form) {
            case ValueForm::Text:
                document.text(m.key, m.blanks, valueAs<const char*>(v, m));
                break;
            case ValueForm::Number:
                document.number(m.key, m.blanks, valueAs<double>(v, m));
                break;
            case ValueForm::QuotedNumber:
                document.quotedNumber(m.key, m.blanks, valueAs<double>(v, m));
                break;
            case ValueForm::QuotedInteger:
                document.quotedInteger(m.key, m.blanks, valueAs<int64_t>(v, m));
                break;
            case ValueForm::IntegerList: {
                const IntegerValues& list = valueAs<IntegerValues>(v, m);
                document.integerList(m.key, m.blanks, list.values, list.count);
                break;
            }
            case ValueForm::NumberList: {
                const NumberValues& list = valueAs<NumberValues>(v, m);
                document.numberList(m.key, m.blanks, list.values, list.count);
                break;
            }
        }
    }
    return document.finish();
}

}  // namespace Quintorb
