// B5: one call in a fresh process of its own (cold memory, nothing reused),
// for the memory a large reply takes at its sizes and the first call's time
// against a raw client's first read into memory prepared as the library's.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "AccessLib.h"
#include "Benchmarks.h"
#include "ChildProcess.h"
#include "MappedBytes.h"
#include "Payloads.h"

namespace QuintorbBench {

namespace {

struct Probe {
    double seconds = 0;
    uint64_t peakGrowth = 0;  // peak resident memory above the resident before the call
};

// One raw read of the whole payload into storage of its size, prepared as
// the library prepares its reply storage.
double rawCall(int port, const std::string& modelID, uint64_t bytes)
{
    Quintorb::MappedBytes storage;
    return rawReadInto(port, modelID, storage, bytes);
}

double libraryCall(const Session& session, const std::string& modelID, uint64_t bytes)
{
    const char* mesh = nullptr;
    const char* error = nullptr;
    size_t size = 0;
    const double t0 = now();
    if (qacGetBoundaryOfAMesh(session.id(), modelID.c_str(), "boundary", "", 0.0, &mesh, &size,
                              &error) != QAC_SUCCESS ||
        size != bytes)
        throw std::runtime_error("qacGetBoundaryOfAMesh failed");
    return now() - t0;
}

// Runs this program as `--probe mode port model bytes` and reads its figures.
Probe probe(const char* mode, int port, const std::string& modelID, uint64_t bytes)
{
    ChildProcess child("/proc/self/exe", {"quintorb_bench", "--probe", mode, std::to_string(port),
                                          modelID, std::to_string(bytes)});
    const std::string text = child.readAll();
    Probe result;
    unsigned long long growth = 0;
    if (!child.succeeded() || std::sscanf(text.c_str(), "%lf %llu", &result.seconds, &growth) != 2)
        throw std::runtime_error(std::string("the ") + mode + " probe failed");
    result.peakGrowth = growth;
    return result;
}

}  // namespace

int runProbe(int argc, char** argv)
{
    if (argc != 6) return 2;
    const std::string mode = argv[2];
    const int port = std::atoi(argv[3]);
    const std::string modelID = argv[4];
    const uint64_t bytes = std::strtoull(argv[5], nullptr, 10);
    try {
        Probe result;
        if (mode == "library") {
            Session session(port);
            const uint64_t before = residentBytes();
            resetPeakResident();
            result.seconds = libraryCall(session, modelID, bytes);
            result.peakGrowth = peakResidentBytes() - before;
        } else {
            const uint64_t before = residentBytes();
            resetPeakResident();
            result.seconds = rawCall(port, modelID, bytes);
            result.peakGrowth = peakResidentBytes() - before;
        }
        std::printf("%.9f %llu\n", result.seconds,
                    static_cast<unsigned long long>(result.peakGrowth));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "probe: %s\n", e.what());
        return 1;
    }
}

void runFreshProcess(const ServerPorts& ports, const Options& options, Table& table,
                     std::ostream& log)
{
    std::vector<char> piece(kRawPiece);
    for (uint64_t bytes : options.freshSizes) {
        const std::string modelID = bytesModelID(bytes);
        log << "B5: memory of one call in a fresh process, " << mebibytes(bytes) << std::endl;
        rawRead(ports.raw, modelID, piece, bytes);  // the server builds it now
        const Probe library = probe("library", ports.bench, modelID, bytes);
        table.add({"B5",
                   "memory: peak resident growth of qacGetBoundaryOfAMesh " + mebibytes(bytes) +
                       " in a fresh process vs payload",
                   mebibytes(library.peakGrowth), mebibytes(bytes),
                   double(library.peakGrowth) / double(bytes), Goal::atMost(1.1)});
    }

    const uint64_t bytes = options.replyBytes;
    const std::string modelID = bytesModelID(bytes);
    log << "B5: first call in a fresh process, " << mebibytes(bytes) << ", " << options.freshRounds
        << " rounds" << std::endl;
    rawRead(ports.raw, modelID, piece, bytes);
    const Paired p = alternateCalls(
        options.freshRounds, [&] { return probe("library", ports.bench, modelID, bytes).seconds; },
        [&] { return probe("raw", ports.raw, modelID, bytes).seconds; });
    table.add({"B5",
               "first call: qacGetBoundaryOfAMesh " + mebibytes(bytes) +
                   " in a fresh process vs raw TCP into fresh memory prepared alike",
               seconds(p.a), seconds(p.b), p.ratio, Goal::atMost(1.3)});
}

}  // namespace QuintorbBench
