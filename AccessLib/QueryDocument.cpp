/*
 * Builds a JSON object as text in one growing string, with no tree behind it. The constructor
 * opens the object and writes the first member, each chained call appends one more through key(),
 * and finish() closes the object and hands the string out. Repeated keys are not detected, so
 * callers must avoid them.
 */
#include "QueryDocument.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Helpers.h"

namespace Quintorb {

QueryDocument::QueryDocument(const char* name, int blanks) : m_text("{\n")
{
    m_text += "  \"name\"";
    m_text.append(blanks, ' ');
    m_text += ": \"";
    appendEscaped(m_text, name);
    m_text += '"';
}

// Starts with a comma because the constructor has already written a member. The key goes in
// unescaped, so it must hold no quote, backslash or control character.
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

// The key is already appended when formatDouble throws for infinity or NaN, so after that
// exception the document is incomplete and must be dropped.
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

QueryDocument& QueryDocument::integerList(const char* k, int blanks, const int64_t* values,
                                          int64_t count)
{
    key(k, blanks);
    m_text += '[';
    for (int64_t i = 0; i < count; ++i) {
        if (i) m_text += ',';
        m_text += std::to_string(values[i]);
    }
    m_text += ']';
    return *this;
}

QueryDocument& QueryDocument::numberList(const char* k, int blanks, const double* values,
                                         int64_t count)
{
    key(k, blanks);
    m_text += '[';
    for (int64_t i = 0; i < count; ++i) {
        if (i) m_text += ',';
        m_text += formatDouble(values[i]);
    }
    m_text += ']';
    return *this;
}

// Moves the text out, so this must be the last call on the object.
std::string QueryDocument::finish()
{
    m_text += "\n}\n";
    return std::move(m_text);
}

std::string QueryDocument::formatDouble(double value)
{
    return formatNumber(value);
}

void QueryDocument::appendEscaped(std::string& out, const char* text)
{
    for (const char* p = text; *p; ++p) {
        // Unsigned, because where char is signed the bytes from 0x80 up would be negative and
        // taken for control characters, which would break UTF-8 text.
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

}  // namespace Quintorb
