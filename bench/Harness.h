// A small benchmark harness: wall-clock timing, medians, the process's
// resident memory, and the one result table every benchmark adds rows to.
#ifndef QUINTORB_BENCH_HARNESS_H
#define QUINTORB_BENCH_HARNESS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace QuintorbBench {

// Monotonic seconds.
double now();

double median(std::vector<double> values);

// Resident memory of this process, bytes (VmRSS, VmHWM); 0 when unreadable.
uint64_t residentBytes();
uint64_t peakResidentBytes();
// Starts a new peak at the current resident size; false when not possible.
bool resetPeakResident();
// The same of another process of this user (a server the benchmark started;
// 0: this process).
uint64_t residentBytes(pid_t process);
uint64_t peakResidentBytes(pid_t process);
bool resetPeakResident(pid_t process);

// The paired-ratio method: the library and its baseline run in alternating
// order, round by round. Adjacent runs meet the same load of the machine, so
// the median of their ratios stays steady when other work comes and goes.
struct Paired {
    double a = 0, b = 0;  // median seconds per call
    double ratio = 0;     // median of a/b over the rounds
};
// `a` and `b` return the seconds of one run each.
Paired alternateCalls(int rounds, const std::function<double()>& a,
                      const std::function<double()>& b);
// Blocks of `calls` calls each, after one warm-up block of both.
Paired alternateBlocks(int rounds, int calls, const std::function<void(int)>& a,
                       const std::function<void(int)>& b);

// Text forms of figures.
std::string microseconds(double seconds);               // "104.2 us"
std::string seconds(double s);                          // "1.234 s"
std::string gigabytesPerSecond(double bytesPerSecond);  // "4.31 GB/s"
std::string mebibytes(uint64_t bytes);                  // "512.0 MiB"
std::string perSecond(double rate);                     // "9876 calls/s"

// How a ratio is judged: at most or at least `limit`; none for information.
struct Goal {
    enum Kind { None, AtMost, AtLeast } kind = None;
    double limit = 0;
    static Goal atMost(double limit) { return {AtMost, limit}; }
    static Goal atLeast(double limit) { return {AtLeast, limit}; }
    bool met(double ratio) const;
    std::string text() const;
};

struct Row {
    std::string id;        // "B1"
    std::string what;      // what is measured
    std::string figure;    // the library's figure
    std::string baseline;  // the baseline's figure, measured in the same run
    double ratio = 0;      // figure / baseline, in the sense of the goal
    Goal goal;
};

class Table {
public:
    void add(Row row);
    void print(std::ostream& out) const;
    // Every row with a goal meets it.
    bool allMet() const;

private:
    std::vector<Row> m_rows;
};

}  // namespace QuintorbBench

#endif
