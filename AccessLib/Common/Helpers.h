// Small helpers shared by the access library, the demo Query Manager and the
// host package.
#ifndef QUINTORB_HELPERS_H
#define QUINTORB_HELPERS_H

#include <sys/time.h>

#include <cstddef>
#include <ostream>
#include <string>

namespace Quintorb {

// Wall-clock stopwatch with microsecond resolution.
class Timer {
public:
    Timer() { reset(); }
    void reset();
    float getSeconds() const;

private:
    struct timeval m_depart;
};

// Writes "<message> <seconds>\n" to `out` when it goes out of scope; the write
// and its flush are one locked step, so trace lines of threads never mix.
class AutoTimer : public Timer {
public:
    AutoTimer(const std::string& message, std::ostream& out) : m_message(message), m_out(out) {}
    ~AutoTimer();
    AutoTimer(const AutoTimer&) = delete;
    AutoTimer& operator=(const AutoTimer&) = delete;

private:
    std::string m_message;
    std::ostream& m_out;
};

// Parts of a login address; every part is empty when the whole text does not
// match the address form.
class URL {
public:
    explicit URL(const std::string& url);
    std::string Scheme() const { return m_scheme; }
    std::string Userinfo() const { return m_userinfo; }
    std::string Host() const { return m_host; }
    std::string Port() const { return m_port; }
    std::string Part() const { return m_part; }
    std::string Query() const { return m_query; }
    std::string Fragment() const { return m_fragment; }

private:
    std::string m_url, m_scheme, m_userinfo, m_host, m_port, m_part, m_query, m_fragment;
};

// What a password shows as wherever one would be logged or displayed.
inline constexpr char kPasswordMask[] = "********";

// `url` with the password of its user information ("user:secret@") replaced
// by kPasswordMask.
std::string maskUrlPassword(const std::string& url);

// Same length and same bytes after lower-casing in the C locale.
bool AreEqualNoCase(const std::string& a, const std::string& b);

// Hexadecimal dump, 16 bytes a row; max_len 0 means no limit.
std::string Hexdump(const std::string& input, size_t max_len);

// How a text from a caller is escaped: for one log line (control characters
// and DEL as "\n", "\r", "\t" or "\xHH") or inside a JSON string (RFC 8259:
// quote, backslash and control characters as "\"", "\\", "\b", "\f", "\n",
// "\r", "\t" or "\u00HH").
enum class Escapes { Log, Json };

// Whether `c` is written escaped in that form.
bool needsEscape(unsigned char c, Escapes form);

// Appends `c` as that form writes it (escaped only when needsEscape).
void appendEscaped(std::string& out, unsigned char c, Escapes form);

// "%g" form (six significant digits) in the C locale, whatever the process
// locale is: how steps are written in query documents and compared by
// servers. Throws std::domain_error for infinity and NaN.
std::string formatNumber(double value);

}  // namespace Quintorb

#endif
