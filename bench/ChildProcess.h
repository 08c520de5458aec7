// A program the benchmark starts, with its standard output on a pipe to the
// benchmark; its standard error is the benchmark's (the log file).
#ifndef QUINTORB_BENCH_CHILDPROCESS_H
#define QUINTORB_BENCH_CHILDPROCESS_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace QuintorbBench {

class ChildProcess {
public:
    // Starts `program` with `arguments` (argv[0] first); throws when it cannot.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
    // Ends a child still running (SIGTERM) and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // The next line of its output without the line feed; false at its end.
    bool readLine(std::string& line);
    // The rest of its output.
    std::string readAll();
    // Waits for it to end; true when it exited with status 0.
    bool succeeded();

private:
    pid_t m_pid = -1;
    std::FILE* m_output = nullptr;
    bool m_reaped = false;
    int m_status = 0;
};

}  // namespace QuintorbBench

#endif
