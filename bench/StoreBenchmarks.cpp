// S1-S4: the result store. bench/store_models.py measures the importer (S1)
// and makes the models; quintorb_qm, started here as its own program, serves
// them: large replies against a raw socket client of the same server (S2),
// values at random vertex IDs (S3), the server's memory under concurrent
// large replies (S4).
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AccessLib.h"
#include "Benchmarks.h"
#include "ChildProcess.h"
#include "Payloads.h"
#include "QueryDocument.h"
#include "QueryManager.h"
#include "RealTimeFormat.h"

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using Quintorb::MappedBytes;
using Quintorb::QueryDocument;

namespace QuintorbBench {

namespace {

constexpr int64_t kLookupIDs = 100000;
constexpr double kLookupGoalSeconds = 0.050;
constexpr int kConcurrentClients = 4;

struct StoreModel {
    std::string name, analysis, mesh;
    double step = 0;
    int64_t vertices = 0;
    int steps = 0;
};

struct Store {
    std::string directory;
    std::map<std::string, StoreModel> models;  // by key: surface, spheres, stepped

    const StoreModel& model(const char* key) const
    {
        const auto it = models.find(key);
        if (it == models.end()) throw std::runtime_error(std::string("no model ") + key);
        return it->second;
    }
};

std::vector<std::string> tabFields(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == '\t') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

// Runs bench/store_models.py: its import rows go to the table (S1), its
// models are returned.
Store prepareStore(const Options& options, Table& table)
{
    std::vector<std::string> arguments{"/usr/bin/python3",
                                       QUINTORB_BENCH_SOURCE "/bench/store_models.py",
                                       QUINTORB_BENCH_STORE_CACHE};
    if (options.storeQuick) arguments.emplace_back("--quick");
    ChildProcess script("/usr/bin/python3", arguments);
    Store store;
    for (std::string line; script.readLine(line);) {
        const std::vector<std::string> f = tabFields(line);
        if (f[0] == "row" && f.size() == 5) {
            table.add({"S1", f[1], f[2], f[3], std::stod(f[4]), Goal()});
        } else if (f[0] == "model" && f.size() == 8) {
            store.models[f[1]] = {f[2],           f[3], f[4], std::stod(f[5]), std::stoll(f[6]),
                                  std::stoi(f[7])};
        } else if (f[0] == "store" && f.size() == 2) {
            store.directory = f[1];
        }
    }
    if (!script.succeeded() || store.directory.empty())
        throw std::runtime_error("bench/store_models.py failed (see the log)");
    return store;
}

// quintorb_qm on the store, on a loopback port it chooses; its log goes to
// the benchmark's log.
class StoreServer {
public:
    StoreServer(const std::string& store, const std::string& accountsFile)
        : m_child(QUINTORB_BENCH_QM, {"quintorb_qm", "--store", store, "--accounts", accountsFile,
                                      "--port", "0", "--threads", "8"})
    {
        std::string line;
        if (!m_child.readLine(line) ||
            std::sscanf(line.c_str(), "Listening on %*s port %d", &m_port) != 1)
            throw std::runtime_error("quintorb_qm did not start (see the log)");
    }
    int port() const { return m_port; }
    pid_t pid() const { return m_child.pid(); }

private:
    ChildProcess m_child;
    int m_port = 0;
};

std::string openModel(const Session& session, const StoreModel& model)
{
    const char* status = nullptr;
    const char* modelID = nullptr;
    if (qacOpenModel(session.id(), model.name.c_str(), "read", &status, &modelID) != QAC_SUCCESS)
        throw std::runtime_error("qacOpenModel " + model.name + " failed");
    return modelID;
}

// A Query call as the generated client sends it.
std::string encodedQuery(QAC_SessionID session, const std::string& document)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    Quintorb::QueryManagerClient client(std::make_shared<TBinaryProtocol>(buffer));
    client.send_Query(session, document);
    return buffer->getBufferAsString();
}

// The bytes of the whole reply message (the payload and Thrift's framing of
// it) to `request`, read raw once.
uint64_t replyLength(int port, const std::string& request, uint64_t payload)
{
    MappedBytes storage;
    const uint64_t capacity = payload + (64 << 10);
    storage.resize(capacity);
    const uint64_t got = readReplyInto(port, request, storage.data(), capacity, kRawPiece);
    if (got < payload || got == capacity) throw std::runtime_error("unexpected raw reply length");
    return got;
}

double boundaryCall(const Session& session, const std::string& modelID, const StoreModel& model,
                    uint64_t& payload)
{
    const char* mesh = nullptr;
    size_t size = 0;
    const char* error = nullptr;
    const double t0 = now();
    if (qacGetBoundaryOfAMesh(session.id(), modelID.c_str(), model.mesh.c_str(),
                              model.analysis.c_str(), model.step, &mesh, &size,
                              &error) != QAC_SUCCESS)
        throw std::runtime_error("qacGetBoundaryOfAMesh failed: " +
                                 std::string(error ? error : ""));
    const double t = now() - t0;
    if (size < 18 || std::string(mesh, 18) != "NumberOfVertices: ")
        throw std::runtime_error("qacGetBoundaryOfAMesh returned no boundary mesh");
    payload = size;
    return t;
}

// The payload against a raw socket client of the same server; then that raw
// reply against raw TCP of as many bytes held in memory, which is what the
// server's own work costs.
void replyRows(const std::string& what, const ServerPorts& ports, const StoreServer& server,
               const std::string& request, uint64_t payload, const Options& options,
               const std::function<double()>& libraryCall, bool freshStorage, Table& table)
{
    const uint64_t reply = replyLength(server.port(), request, payload);
    MappedBytes reused;
    auto rawCall = [&] {
        if (!freshStorage) return rawReplyInto(server.port(), request, reused, reply);
        MappedBytes fresh;
        return rawReplyInto(server.port(), request, fresh, reply);
    };
    const Paired p = alternateCalls(options.storeRounds, libraryCall, rawCall);
    table.add({"S2",
               "quintorb_qm: " + what + " " + mebibytes(payload) +
                   " vs a raw socket client of the same server, 64 KiB reads into " +
                   (freshStorage ? "fresh" : "reused") + " storage (throughput)",
               gigabytesPerSecond(payload / p.a), gigabytesPerSecond(payload / p.b), 1 / p.ratio,
               Goal::atLeast(0.8)});

    const std::string memoryID = bytesModelID(reply);
    MappedBytes streamed;
    rawReadInto(ports.raw, memoryID, streamed, reply);  // the stream server builds it now
    const Paired s = alternateCalls(options.storeRounds, rawCall, [&] {
        return rawReadInto(ports.raw, memoryID, streamed, reply);
    });
    table.add({"S2",
               "quintorb_qm: " + what +
                   " read raw vs raw TCP of as many bytes held in memory (the server's work, time)",
               seconds(s.a), seconds(s.b), s.ratio, Goal()});
}

void runReplies(const ServerPorts& ports, const StoreServer& server, const Store& store,
                const Options& options, Table& table, std::ostream& log)
{
    const StoreModel& surface = store.model("surface");
    log << "S2: boundary of " << surface.name << ", " << options.storeRounds << " rounds"
        << std::endl;
    Session session(server.port());
    const std::string surfaceID = openModel(session, surface);
    uint64_t payload = 0;
    boundaryCall(session, surfaceID, surface, payload);  // the file into the page cache
    const std::string boundaryRequest =
        encodedQuery(session.id(), QueryDocument("GetBoundaryOfAMesh", 7)
                                       .text("modelID", 4, surfaceID.c_str())
                                       .text("meshID", 5, surface.mesh.c_str())
                                       .text("analysisID", 1, surface.analysis.c_str())
                                       .quotedNumber("stepValue", 2, surface.step)
                                       .finish());
    replyRows(
        "qacGetBoundaryOfAMesh", ports, server, boundaryRequest, payload, options,
        [&] { return boundaryCall(session, surfaceID, surface, payload); }, false, table);

    const StoreModel& spheres = store.model("spheres");
    log << "S2: draw data of " << spheres.name << ", " << options.storeRounds << " rounds"
        << std::endl;
    const std::string spheresID = openModel(session, spheres);
    auto drawDataCall = [&] {
        const char* status = nullptr;
        const QAC_MeshDrawData* drawData = nullptr;
        const double t0 = now();
        if (qacGetMeshDrawData(session.id(), spheresID.c_str(), spheres.analysis.c_str(),
                               spheres.step, spheres.mesh.c_str(), &status,
                               &drawData) != QAC_SUCCESS)
            throw std::runtime_error("qacGetMeshDrawData failed");
        const double t = now() - t0;
        payload = sizeof(drawData->header) + drawData->header.descriptionBytes +
                  drawData->header.vertexDefinitionsBytes;
        if (drawData->header.vertexDefinitionsBytes != uint64_t(spheres.vertices) * 40)
            throw std::runtime_error("qacGetMeshDrawData returned other spheres");
        qacReleaseMeshDrawData(drawData);
        return t;
    };
    drawDataCall();
    const std::string drawRequest =
        encodedQuery(session.id(), QueryDocument("GetMeshDrawData", 7)
                                       .text("modelID", 4, spheresID.c_str())
                                       .text("analysisID", 1, spheres.analysis.c_str())
                                       .number("timeStep", 3, spheres.step)
                                       .text("meshID", 0, spheres.mesh.c_str())
                                       .finish());
    // Draw data is the caller's own, in fresh memory each call; so is the
    // raw client's reply.
    replyRows("qacGetMeshDrawData, " + std::to_string(spheres.vertices) + " spheres,", ports,
              server, drawRequest, payload, options, drawDataCall, true, table);
}

// The stepped cube's value of "Temperature" at a vertex: x + 2y + 3z on the
// grid of (n+1)^3 points, plus the step.
double expectedTemperature(int64_t id, int64_t side, double step)
{
    const int64_t row = id - 1;
    const double n = static_cast<double>(side - 1);
    const double x = static_cast<double>(row % side) / n;
    const double y = static_cast<double>(row / side % side) / n;
    const double z = static_cast<double>(row / side / side) / n;
    return x + 2 * y + 3 * z + step;
}

void runLookup(const StoreServer& server, const Store& store, const Options& options, Table& table,
               std::ostream& log)
{
    const StoreModel& cube = store.model("stepped");
    const int calls = 4 * options.storeRounds;
    log << "S3: " << kLookupIDs << " random vertex IDs of " << cube.name << ", " << calls
        << " calls" << std::endl;
    Session session(server.port());
    const std::string modelID = openModel(session, cube);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> pick(1, cube.vertices);
    std::vector<int64_t> ids(kLookupIDs + 1, 0);  // ended by a 0
    for (int64_t i = 0; i < kLookupIDs; ++i) ids[i] = pick(random);
    const int64_t side = std::llround(std::cbrt(static_cast<double>(cube.vertices)));

    std::vector<double> times;
    for (int call = 0; call <= calls; ++call) {
        const double step = call % cube.steps;
        const char* status = nullptr;
        const int64_t* answeredIDs = nullptr;
        const double* values = nullptr;
        size_t count = 0;
        const double t0 = now();
        if (qacGetResultFromVerticesID(session.id(), modelID.c_str(), "Temperature",
                                       cube.analysis.c_str(), ids.data(), step, &status,
                                       &answeredIDs, &values, &count) != QAC_SUCCESS)
            throw std::runtime_error("qacGetResultFromVerticesID failed: " +
                                     std::string(status ? status : ""));
        const double t = now() - t0;
        if (count != size_t(kLookupIDs) || answeredIDs[count - 1] != ids[count - 1] ||
            std::abs(values[count - 1] - expectedTemperature(ids[count - 1], side, step)) > 1e-9)
            throw std::runtime_error("qacGetResultFromVerticesID answered other values");
        if (call > 0) times.push_back(t);  // the first reads the file into the page cache
    }
    const double t = median(times);
    char cells[32];
    std::snprintf(cells, sizeof cells, "%.3g M", 6 * std::pow(double(side - 1), 3) / 1e6);
    table.add({"S3",
               "quintorb_qm: qacGetResultFromVerticesID, 10^5 random IDs, cube of " +
                   std::string(cells) + " cells, " + std::to_string(cube.steps) +
                   " steps (median over the steps) vs the goal",
               seconds(t), seconds(kLookupGoalSeconds), t / kLookupGoalSeconds, Goal::atMost(1.0)});
}

void runConcurrentMemory(const StoreServer& server, const Store& store, const Options& options,
                         Table& table, std::ostream& log)
{
    const StoreModel& surface = store.model("surface");
    log << "S4: " << kConcurrentClients << " clients fetching the boundary of " << surface.name
        << " at once, " << options.storeRounds << " rounds" << std::endl;
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<std::string> modelIDs;
    for (int c = 0; c < kConcurrentClients; ++c) {
        sessions.push_back(std::make_unique<Session>(server.port()));
        modelIDs.push_back(openModel(*sessions.back(), surface));
    }
    uint64_t payload = 0;
    boundaryCall(*sessions[0], modelIDs[0], surface, payload);
    const uint64_t before = residentBytes(server.pid());
    std::vector<double> peaks;
    for (int round = 0; round < options.storeRounds; ++round) {
        if (!resetPeakResident(server.pid())) return;
        std::atomic<int> ready{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < kConcurrentClients; ++c) {
            clients.emplace_back([&, c] {
                ++ready;
                while (ready < kConcurrentClients) std::this_thread::yield();
                uint64_t size = 0;
                try {
                    boundaryCall(*sessions[c], modelIDs[c], surface, size);
                } catch (const std::exception&) {
                    failed = true;
                }
            });
        }
        for (std::thread& client : clients) client.join();
        if (failed) throw std::runtime_error("a concurrent qacGetBoundaryOfAMesh failed");
        peaks.push_back(static_cast<double>(peakResidentBytes(server.pid())));
    }
    const double peak = median(peaks);
    table.add({"S4",
               "quintorb_qm: peak resident memory, " + std::to_string(kConcurrentClients) +
                   " clients fetching a " + mebibytes(payload) + " boundary mesh at once (" +
                   mebibytes(before) + " before) vs payload",
               mebibytes(static_cast<uint64_t>(peak)), mebibytes(payload), peak / double(payload),
               Goal()});
}

}  // namespace

void runStore(const ServerPorts& ports, const Options& options, const std::string& accountsFile,
              Table& table, std::ostream& log)
{
    log << "S1: imports and the store's models (bench/store_models.py)" << std::endl;
    const Store store = prepareStore(options, table);
    StoreServer server(store.directory, accountsFile);
    runReplies(ports, server, store, options, table, log);
    runLookup(server, store, options, table, log);
    runConcurrentMemory(server, store, options, table, log);
}

}  // namespace QuintorbBench
