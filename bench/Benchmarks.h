// The benchmarks: each measures the library and its baseline side by side in
// one run and adds its rows to the table.
#ifndef QUINTORB_BENCH_BENCHMARKS_H
#define QUINTORB_BENCH_BENCHMARKS_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "AccessLib.h"
#include "Harness.h"
#include "MappedBytes.h"
#include "ServerProcess.h"

namespace QuintorbBench {

struct Options {
    int smallCalls = 100;                // B1, B4: calls per block
    int smallRounds = 120;               // blocks per side
    uint64_t replyBytes = 512ull << 20;  // B2
    int replyRounds = 5;
    int64_t drawDataSpheres = 10000000;  // B2, B6 draw-data rows (0: skipped)
    // B5: payloads of the memory rows; the first-call row uses replyBytes.
    std::vector<uint64_t> freshSizes{100ull << 20, 512ull << 20, 700ull << 20, 1024ull << 20};
    int freshRounds = 3;
    int drawDataRounds = 3;
    int64_t hostVertices = 4000000;  // B3
    int64_t hostTriangles = 8000000;
    int64_t hostSpheres = 10000000;
    int hostRounds = 3;
    bool hostLists = true;     // B3, the plain-list rows
    bool bufferSweep = false;  // larger client read buffers, for information
    bool storeQuick = false;   // S1-S5: small models
    bool storeImports = true;  // S1's import rows
    int storeRounds = 5;       // S2-S5
    uint64_t cancelBytes = 1ull << 30;  // B7: the reply a cancel cuts short
    int cancelRounds = 15;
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

void runFreshProcess(const ServerPorts& ports, const Options& options, Table& table,
                     std::ostream& log);  // B5
void runEndToEnd(const ServerPorts& ports, const Options& options, Table& table,
                 std::ostream& log);  // B6
// B7: a cancel from another thread during a large reply, and the small call
// with a progress handler installed.
void runCancelAndProgress(const ServerPorts& ports, const Options& options, Table& table,
                          std::ostream& log);
// S1-S5: the store's importer and quintorb_qm on models made by
// bench/store_models.py; quintorb_qm accepts the accounts of `accountsFile`.
void runStore(const ServerPorts& ports, const Options& options, const std::string& accountsFile,
              Table& table, std::ostream& log);
// The child side of runFreshProcess: `--probe library|raw PORT MODEL BYTES`.
int runProbe(int argc, char** argv);

// The demo server's account the benchmarks log in with.
extern const char* const kDemoUser;
extern const char* const kDemoPassword;

// A library session on a loopback port, logged out at the end.
class Session {
public:
    explicit Session(int port);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    QAC_SessionID id() const { return m_id; }

private:
    QAC_SessionID m_id = 0;
};

// Raw TCP reads are made in pieces of this size, each into the same buffer.
constexpr size_t kRawPiece = 64 * 1024;

// Seconds of one raw stream read of `modelID`, `expected` bytes long.
double rawRead(int port, const std::string& modelID, std::vector<char>& piece, uint64_t expected);
// The same, each piece read straight into its place in `storage`: the raw
// client that keeps the reply, in storage prepared as the library's.
double rawReadInto(int port, const std::string& modelID, Quintorb::MappedBytes& storage,
                   uint64_t expected);
// The same for any server: `request` sent as it is, the reply read until the
// server closes (a Thrift server after its reply, once the call has been sent).
double rawReplyInto(int port, const std::string& request, Quintorb::MappedBytes& storage,
                    uint64_t expected);

}  // namespace QuintorbBench

#endif
