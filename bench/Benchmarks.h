// The benchmarks: each measures the library and its baseline side by side in
// one run and adds its rows to the table.
#ifndef QUINTORB_BENCH_BENCHMARKS_H
#define QUINTORB_BENCH_BENCHMARKS_H

#include <cstdint>
#include <ostream>

#include "Harness.h"
#include "ServerProcess.h"

namespace QuintorbBench {

struct Options {
    int smallCalls = 100;                // B1, B4: calls per block
    int smallRounds = 120;               // blocks per side
    uint64_t replyBytes = 512ull << 20;  // B2
    int replyRounds = 5;
    int64_t drawDataSpheres = 10000000;  // B2, draw-data row (0: skipped)
    int drawDataRounds = 3;
    int64_t hostVertices = 4000000;  // B3
    int64_t hostTriangles = 8000000;
    int64_t hostSpheres = 10000000;
    int hostRounds = 3;
    bool hostLists = true;     // B3, the plain-list rows
    bool bufferSweep = false;  // larger client read buffers, for information
};

// Progress lines go to `log`, results to `table`.
void runSmallCall(const ServerPorts& ports, const Options& options, Table& table,
                  std::ostream& log);  // B1
void runLargeReply(const ServerPorts& ports, const Options& options, Table& table,
                   std::ostream& log);  // B2
void runBufferSweep(const ServerPorts& ports, const Options& options, Table& table,
                    std::ostream& log);
void runDemoServer(const ServerPorts& ports, const Options& options, Table& table,
                   std::ostream& log);                                            // B4
void runHostConversion(const Options& options, Table& table, std::ostream& log);  // B3

// The demo server's account the benchmarks log in with.
extern const char* const kDemoUser;
extern const char* const kDemoPassword;

}  // namespace QuintorbBench

#endif
