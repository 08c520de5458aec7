/*
 * Supplies the timing, memory figures and result table that benchmarks share. alternateCalls runs
 * two callables in alternating order and reduces their times to medians; alternateBlocks builds on
 * it by making many short calls into one timed block. Memory figures come from a process's files
 * under /proc, with process 0 standing for the caller itself. Rows gather in a Table, which judges
 * their ratios by their goals both when printing and in allMet.
 */
#include "Harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace QuintorbBench {

namespace {

std::string procFile(pid_t process, const char* name)
{
    return "/proc/" + (process ? std::to_string(process) : std::string("self")) + "/" + name;
}

// Finds the line that starts with the key and a colon. In "VmRSS:  2048 kB" strtoull skips the
// blanks and stops at the unit, giving 2048, which the callers multiply by 1024. The result is 0
// when the file cannot be read or has no such line.
uint64_t statusKilobytes(const char* key, pid_t process = 0)
{
    std::ifstream in(procFile(process, "status"));
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
    }
    return 0;
}

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Works on its own copy, since sorting reorders it. An even count averages the middle two: {4, 1,
// 3, 2} gives 2.5. No values give 0.
double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Paired alternateCalls(int rounds, const std::function<double()>& a,
                      const std::function<double()>& b)
{
    std::vector<double> ta, tb, ratios;
    for (int r = 0; r < rounds; ++r) {
        double x, y;
        // Odd rounds run b first, so that any gain from going second is shared by both sides.
        if (r % 2) {
            y = b();
            x = a();
        } else {
            x = a();
            y = b();
        }
        ta.push_back(x);
        tb.push_back(y);
        ratios.push_back(x / y);
    }
    // The third figure is not the quotient of the first two: a = {1, 2, 9} and b = {1, 4, 3} have
    // medians 2 and 3, but ratios 1, 0.5 and 3, whose median is 1.
    return {median(ta), median(tb), median(ratios)};
}

Paired alternateBlocks(int rounds, int calls, const std::function<void(int)>& a,
                       const std::function<void(int)>& b)
{
    a(calls);  // warm up both paths
    b(calls);
    auto block = [calls](const std::function<void(int)>& run) {
        const double t0 = now();
        run(calls);
        // Seconds per call, so calls must be above zero.
        return (now() - t0) / calls;
    };
    return alternateCalls(
        rounds, [&] { return block(a); }, [&] { return block(b); });
}

uint64_t residentBytes()
{
    return residentBytes(0);
}

uint64_t peakResidentBytes()
{
    return peakResidentBytes(0);
}

bool resetPeakResident()
{
    return resetPeakResident(0);
}

uint64_t residentBytes(pid_t process)
{
    return statusKilobytes("VmRSS", process) * 1024;
}

uint64_t peakResidentBytes(pid_t process)
{
    return statusKilobytes("VmHWM", process) * 1024;
}

bool resetPeakResident(pid_t process)
{
    // Writing 5 to clear_refs sets VmHWM back to the current VmRSS. The flush forces the write, so
    // that a refusal shows in the stream's state.
    std::ofstream out(procFile(process, "clear_refs"));
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

std::string microseconds(double s)
{
    return format("%.1f us", s * 1e6);
}

std::string seconds(double s)
{
    return s < 1 ? format("%.1f ms", s * 1e3) : format("%.3f s", s);
}

std::string gigabytesPerSecond(double bytesPerSecond)
{
    return format("%.2f GB/s", bytesPerSecond / 1e9);
}

std::string mebibytes(uint64_t bytes)
{
    return format("%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

std::string perSecond(double rate)
{
    return format("%.0f calls/s", rate);
}

bool Goal::met(double ratio) const
{
    switch (kind) {
        case AtMost:
            return ratio <= limit;
        case AtLeast:
            return ratio >= limit;
        // A row without a goal passes, so information rows cannot make allMet false.
        default:
            return true;
    }
}

std::string Goal::text() const
{
    switch (kind) {
        case AtMost:
            return format("<= %.2f", limit);
        case AtLeast:
            return format(">= %.2f", limit);
        default:
            return "-";
    }
}

void Table::add(Row row)
{
    m_rows.push_back(std::move(row));
}

void Table::print(std::ostream& out) const
{
    const char* headings[] = {"", "measured", "figure", "baseline", "ratio", "goal", "met"};
    std::vector<std::vector<std::string>> cells;
    for (const Row& r : m_rows) {
        const bool judged = r.goal.kind != Goal::None;
        cells.push_back({r.id, r.what, r.figure, r.baseline, format("%.3f", r.ratio), r.goal.text(),
                         judged ? (r.goal.met(r.ratio) ? "yes" : "NO") : "-"});
    }
    std::vector<size_t> width(7);
    for (size_t c = 0; c < 7; ++c) {
        width[c] = std::string(headings[c]).size();
        for (const auto& row : cells) width[c] = std::max(width[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& row) {
        for (size_t c = 0; c < 7; ++c) {
            out << (c ? " | " : "") << std::left << std::setw(static_cast<int>(width[c])) << row[c];
        }
        out << '\n';
    };
    line({headings, headings + 7});
    // Seven columns are joined by six separators of three characters.
    size_t total = 3 * 6;
    for (size_t w : width) total += w;
    out << std::string(total, '-') << '\n';
    for (const auto& row : cells) line(row);
}

bool Table::allMet() const
{
    for (const Row& r : m_rows)
        if (!r.goal.met(r.ratio)) return false;
    return true;
}

}  // namespace QuintorbBench
