/*
 * Supplies timing, address parsing, password masking, and the text forms of numbers and bytes used
 * in documents and logs. The functions keep no state between calls, apart from a regex compiled
 * once and one lock shared by every AutoTimer. Escaping has a single rule, needsEscape, which
 * appendEscaped consults before it chooses between a short form and a numeric code.
 */
#include "Helpers.h"

#include <boost/regex.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace Quintorb {

void Timer::reset()
{
    gettimeofday(&m_depart, nullptr);
}

// The seconds are subtracted as integers first, because a float cannot hold a present-day epoch
// time to the second. The microsecond part may be negative: from 10.9 s to 12.1 s gives 2 - 0.8 =
// 1.2.
float Timer::getSeconds() const
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return float(now.tv_sec - m_depart.tv_sec) + float(now.tv_usec - m_depart.tv_usec) / 1000000.0;
}

namespace {
std::mutex& traceLock()
{
    static std::mutex lock;
    return lock;
}
}  // namespace

AutoTimer::~AutoTimer()
{
    // Read before the lock is taken, so time spent waiting for other threads' trace lines is not
    // counted.
    float seconds = getSeconds();
    try {
        std::lock_guard<std::mutex> guard(traceLock());
        m_out << m_message << " " << seconds << "\n";
        m_out.flush();
    } catch (...) {
        // A trace line is never worth an exception out of a destructor.
    }
}

URL::URL(const std::string& url) : m_url(url)
{
    static const boost::regex expression(
        "((?<scheme>[a-zA-Z][a-zA-Z0-9+.-]*)://)?((?<userinfo>[^@]*)@)?(?<host>[a-zA-Z0-9.-]*)"
        "(:(?<port>[\\d]{1,5}))?(?<path>[/\\\\][^?#]*)?(\\?(?<query>[^#]*))?(#(?<fragment>.*))?",
        boost::regex::perl | boost::regex::icase);
    boost::smatch match;
    // The whole text has to match, or every part stays empty. A scheme needs "://" after it, so in
    // "db1:9090" db1 is the host and 9090 the port.
    if (!boost::regex_match(url, match, expression)) return;
    m_scheme = match["scheme"];
    m_userinfo = match["userinfo"];
    m_host = match["host"];
    m_port = match["port"];
    m_part = match["path"];
    m_query = match["query"];
    m_fragment = match["fragment"];
}

std::string maskUrlPassword(const std::string& url)
{
    // The last '@': a password may itself hold one.
    const size_t at = url.rfind('@');
    if (at == std::string::npos) return url;
    // The search for the password's colon starts after "://", or the scheme's own colon would be
    // taken for it. A colon found beyond the '@' belongs to the port, so a user name without a
    // password leaves the text unchanged.
    size_t start = url.find("://");
    start = (start != std::string::npos && start < at) ? start + 3 : 0;
    const size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + kPasswordMask + url.substr(at);
}

bool AreEqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        // C-locale lower-casing: only A-Z change.
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return false;
    }
    return true;
}

// Values that differ only after the sixth significant digit give the same text: 0.1234567 becomes
// 0.123457, and 1000000 becomes 1e+06. to_chars writes no terminating null, hence the string is
// built up to res.ptr.
std::string formatNumber(double value)
{
    // JSON has no infinity and no NaN; the callers refuse them beforehand.
    if (!std::isfinite(value)) throw std::domain_error("not a JSON number");
    char buffer[64];
    auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, res.ptr);
}

std::string Hexdump(const std::string& input, size_t max_len)
{
    const size_t size = input.size();
    const size_t end = (max_len != 0 && max_len < size) ? max_len : size;
    std::string out;
    char cell[32];
    size_t i = 0;
    for (; i < end; i += 16) {
        std::snprintf(cell, sizeof cell, "%016zx: ", i);
        out += cell;
        for (size_t j = 0; j < 16; ++j) {
            if (i + j < size) {
                // Without the cast a byte such as 0x80 could be sign-extended and print as
                // ffffff80.
                std::snprintf(cell, sizeof cell, "%02x ", static_cast<unsigned char>(input[i + j]));
                out += cell;
            } else {
                // Fills the cells of a short last row, so that its text column lines up with the
                // rows above.
                out += "   ";
            }
        }
        out += ' ';
        for (size_t j = 0; j < 16 && i + j < size; ++j) {
            unsigned char c = static_cast<unsigned char>(input[i + j]);
            out += (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
        }
        out += '\n';
    }
    if (size > end) {
        std::snprintf(cell, sizeof cell, "%016zx: ", i + 16);
        out += cell;
        out += " . . .\n";
    }
    return out;
}

namespace {

struct ShortEscape {
    unsigned char c;
    const char* text;
    bool inLog;  // JSON writes every one of them this way
};
// Where inLog is false, a log line falls back to the numeric code: a backspace is \b in JSON but
// \x08 in a log. Quote and backslash are not escaped in a log at all.
const ShortEscape kShortEscapes[] = {
    {'\n', "\\n", true},   {'\r', "\\r", true},  {'\t', "\\t", true},  {'"', "\\\"", false},
    {'\\', "\\\\", false}, {'\b', "\\b", false}, {'\f', "\\f", false},
};

}  // namespace

bool needsEscape(unsigned char c, Escapes form)
{
    if (c < 0x20) return true;
    return form == Escapes::Log ? c == 0x7f : c == '"' || c == '\\';
}

void appendEscaped(std::string& out, unsigned char c, Escapes form)
{
    if (!needsEscape(c, form)) {
        out += static_cast<char>(c);
        return;
    }
    for (const ShortEscape& e : kShortEscapes) {
        if (e.c == c && (e.inLog || form == Escapes::Json)) {
            out += e.text;
            return;
        }
    }
    char code[8];
    std::snprintf(code, sizeof code, form == Escapes::Log ? "\\x%02x" : "\\u%04x", c);
    out += code;
}

}  // namespace Quintorb
