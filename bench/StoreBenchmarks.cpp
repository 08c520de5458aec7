// S1-S5: the result store. bench/store_models.py measures the importer (S1)
// and makes the models; quintorb_qm, started here as its own program, serves
// them: large replies against a raw socket client of the same server, raw TCP
// of the same bytes from memory and reading the file locally (S2), values at
// random vertex IDs against their limit (S3), the server's memory under 8
// concurrent large replies (S4) and their throughput (S5).
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
using Quintorb::IntegerValues;
using Quintorb::MappedBytes;
using Quintorb::QueryDocument;
using Quintorb::writeQueryDocument;

namespace QuintorbBench {

namespace {

// Also the length of the ID list built in runLookup, which holds one more element, the ending 0.
// The "10^5 random IDs" in the row texts is written out by hand, so it must be changed together
// with this number.
constexpr int64_t kLookupIDs = 100000;
// In seconds, as now() differences are used throughout: 0.050 is 50 ms for one whole
// qacGetResultFromVerticesID call with kLookupIDs IDs.
constexpr double kLookupGoalSeconds = 0.050;
constexpr int kConcurrentClients = 8;
// Boundaries a second with 8 concurrent clients before replies were kept
// and sent from where they are kept (1 M vertices, this 2-core VM).
constexpr double kEarlierBoundaryRate = 1.56;
// What resident memory may keep after a load, beyond its idle level.
constexpr uint64_t kKeptAfterLoad = uint64_t{64} << 20;

// prepareStore fills this by brace initialization from the tab-separated fields of a "model" line,
// so the order of the members here is the order of the columns there. Swapping two strings would
// still compile and send, say, the mesh name as the analysis.
struct StoreModel {
    std::string name, analysis, mesh;
    double step = 0;
    int64_t vertices = 0;
    int steps = 0;
};

// What the script left on disk: the directory quintorb_qm is started on, and the models by the key
// the benchmarks ask for. runReplies also looks up a fourth key, "more spheres", for its second
// size.
struct Store {
    std::string directory;
    std::map<std::string, StoreModel> models;  // by key: surface, spheres, stepped

    const StoreModel& model(const char* key) const
    {
        // Looked up with find, since operator[] would add an empty model for a missing key. The
        // exception names the key, which helps when the script and this file disagree on one.
        const auto it = models.find(key);
        if (it == models.end()) throw std::runtime_error(std::string("no model ") + key);
        return it->second;
    }
    std::string file(const StoreModel& model) const { return directory + "/" + model.name + ".h5"; }
};

// Splits at each tab and keeps empty fields, so "a\t\tb" gives three fields with an empty one in
// the middle. The vector starts with one field, so even an empty line yields f[0], which
// prepareStore reads without checking the size.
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
    if (!options.storeImports) arguments.emplace_back("--models-only");
    ChildProcess script("/usr/bin/python3", arguments);
    Store store;
    // Reads the script's output until it ends. Lines are told apart by their first field and their
    // number of fields; one that fits none of the three forms is passed over without an error,
    // while a number that cannot be parsed makes std::stod and its relatives throw.
    for (std::string line; script.readLine(line);) {
        const std::vector<std::string> f = tabFields(line);
        if (f[0] == "row" && f.size() == 5) {
            // Field 4 is the ratio and is parsed as a number; fields 1 to 3 are already formatted
            // by the script and go into the table as they are.
            table.add({"S1", f[1], f[2], f[3], std::stod(f[4]), Goal()});
        } else if (f[0] == "model" && f.size() == 8) {
            store.models[f[1]] = {f[2],           f[3], f[4], std::stod(f[5]), std::stoll(f[6]),
                                  std::stoi(f[7])};
        } else if (f[0] == "store" && f.size() == 2) {
            store.directory = f[1];
        }
    }
    // Asked after the output has been read to its end. A script that succeeds without printing a
    // "store" line counts as failed too, because the server could not be started without the
    // directory.
    if (!script.succeeded() || store.directory.empty())
        throw std::runtime_error("bench/store_models.py failed (see the log)");
    return store;
}

// Median seconds of bench/store_local.py with `arguments`: the same content
// read from the model file with h5py and numpy.
double localSeconds(std::vector<std::string> arguments, int rounds)
{
    // `arguments` is taken by value because it is completed here into the whole command: the
    // interpreter and the script go in front, the rounds at the end. The caller passes just the
    // kind of content and what identifies it.
    arguments.insert(arguments.begin(),
                     {"/usr/bin/python3", QUINTORB_BENCH_SOURCE "/bench/store_local.py"});
    arguments.insert(arguments.end(), {"--rounds", std::to_string(rounds)});
    ChildProcess script("/usr/bin/python3", arguments);
    std::string line;
    // The line is read in a statement of its own so that this happens before succeeded() is asked;
    // the order must not depend on how the condition below is evaluated. One line with one number
    // of seconds is expected.
    const bool read = script.readLine(line);
    if (!script.succeeded() || !read) throw std::runtime_error("bench/store_local.py failed");
    return std::stod(line);
}

// quintorb_qm on the store, on a loopback port it chooses; its log goes to
// the benchmark's log.
class StoreServer {
public:
    StoreServer(const std::string& store, const std::string& accountsFile)
        : m_child(QUINTORB_BENCH_QM, {"quintorb_qm", "--store", store, "--accounts", accountsFile,
                                      "--port", "0", "--threads", "8"})
    {
        // The constructor returns after the server has printed its listening line, so the port is
        // known and sessions can be opened at once. From "Listening on localhost port 40123" the
        // format skips the host and stores 40123; another text leaves no number converted and
        // throws.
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
    // The ID comes back as a pointer from the library but is returned as a std::string, so callers
    // keep a copy of their own while they make further calls on the session.
    const char* status = nullptr;
    const char* modelID = nullptr;
    if (qacOpenModel(session.id(), model.name.c_str(), "read", &status, &modelID) != QAC_SUCCESS)
        throw std::runtime_error("qacOpenModel " + model.name + " failed");
    return modelID;
}

// A Query call as the generated client sends it.
std::string encodedQuery(QAC_SessionID session, const std::string& document)
{
    // The client writes into memory instead of a socket, and only the sending half of the call is
    // used: the full call would go on to read a reply from the same buffer. The result can be sent
    // over and over by the raw clients, which then spend no time on encoding.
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
    // 64 KiB more than the payload leaves room for the framing, whose size is not known
    // beforehand. For a payload of 1,600,016 bytes the capacity is 1,665,552.
    const uint64_t capacity = payload + (64 << 10);
    storage.resize(capacity);
    const uint64_t got = readReplyInto(port, request, storage.data(), capacity, kRawPiece);
    // Fewer bytes than the payload means that something other than the expected answer came back.
    // A completely filled buffer means that the message may have been longer, so its length would
    // not be known.
    if (got < payload || got == capacity) throw std::runtime_error("unexpected raw reply length");
    return got;
}

double boundaryCall(const Session& session, const std::string& modelID, const StoreModel& model,
                    uint64_t& payload)
{
    const char* mesh = nullptr;
    size_t size = 0;
    const char* error = nullptr;
    // The clock covers the library call alone; the checks of the result come after it has stopped.
    const double t0 = now();
    if (qacGetBoundaryOfAMesh(session.id(), modelID.c_str(), model.mesh.c_str(),
                              model.analysis.c_str(), model.step, &mesh, &size,
                              &error) != QAC_SUCCESS)
        throw std::runtime_error("qacGetBoundaryOfAMesh failed: " +
                                 std::string(error ? error : ""));
    const double t = now() - t0;
    // The size is tested first because the comparison reads 18 characters, the length of
    // "NumberOfVertices: ". `payload` is set after this check, so it keeps its old value when the
    // call fails.
    if (size < 18 || std::string(mesh, 18) != "NumberOfVertices: ")
        throw std::runtime_error("qacGetBoundaryOfAMesh returned no boundary mesh");
    payload = size;
    return t;
}

// The payload against a raw socket client of the same server; then the call
// against raw TCP of as many bytes held in memory, which is what the server's
// own work costs. Returns the second pairing.
Paired replyRows(const std::string& what, const ServerPorts& ports, const StoreServer& server,
                 const std::string& request, uint64_t payload, const Options& options,
                 const std::function<double()>& libraryCall, bool freshStorage, Table& table)
{
    // The exact length is found once, before the timed rounds, because rawReplyInto has to be told
    // how many bytes to read.
    const uint64_t reply = replyLength(server.port(), request, payload);
    MappedBytes reused;
    // With freshStorage the raw side gets new storage in each call, as the library's caller does;
    // otherwise both keep theirs between calls. Mixing the two would charge one side alone for
    // obtaining memory.
    auto rawCall = [&] {
        if (!freshStorage) return rawReplyInto(server.port(), request, reused, reply);
        MappedBytes fresh;
        return rawReplyInto(server.port(), request, fresh, reply);
    };
    const Paired p = alternateCalls(options.storeRounds, libraryCall, rawCall);
    // The pairing holds times but this row shows throughput, hence the inverse: when the library
    // takes 1.25 times as long as the raw client, the row's ratio is 1 / 1.25 = 0.8, which just
    // meets the goal.
    table.add({"S2",
               "quintorb_qm: " + what + " " + mebibytes(payload) +
                   " vs a raw socket client of the same server, 64 KiB reads into " +
                   (freshStorage ? "fresh" : "reused") + " storage (throughput)",
               gigabytesPerSecond(payload / p.a), gigabytesPerSecond(payload / p.b), 1 / p.ratio,
               Goal::atLeast(0.8)});

    // Sized by the whole reply message, framing included, so that both sides move the same number
    // of bytes over TCP.
    const std::string memoryID = bytesModelID(reply);
    MappedBytes streamed;
    rawReadInto(ports.raw, memoryID, streamed, reply);  // the stream server builds it now
    const Paired s = alternateCalls(options.storeRounds, libraryCall, [&] {
        if (!freshStorage) return rawReadInto(ports.raw, memoryID, streamed, reply);
        MappedBytes fresh;
        return rawReadInto(ports.raw, memoryID, fresh, reply);
    });
    table.add({"S2", "quintorb_qm: " + what + " vs raw TCP of as many bytes held in memory (time)",
               seconds(s.a), seconds(s.b), s.ratio, Goal::atMost(2.0)});
    // The callers take the library's time from `a` of this second pairing, and drawDataRows'
    // caller takes raw TCP's from `b` as well.
    return s;
}

// The draw-data rows of one model; returns the call against raw TCP.
Paired drawDataRows(const ServerPorts& ports, const StoreServer& server, const Session& session,
                    const StoreModel& spheres, const Options& options, Table& table,
                    std::ostream& log)
{
    log << "S2: draw data of " << spheres.name << ", " << options.storeRounds << " rounds"
        << std::endl;
    // Written by drawDataCall through its capture. The call made once before replyRows fills it
    // in, since replyRows takes the payload by value and needs the real size from the start.
    uint64_t payload = 0;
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
        // The library returns a structure, not a byte count, so the payload is added up from the
        // header: the header itself, the description and the vertex definitions.
        payload = sizeof(drawData->header) + drawData->header.descriptionBytes +
                  drawData->header.vertexDefinitionsBytes;
        // Each sphere takes 40 bytes of vertex definitions, so 1,000,000 spheres must give
        // 40,000,000 bytes. This ties the reply to the model that was asked for.
        if (drawData->header.vertexDefinitionsBytes != uint64_t(spheres.vertices) * 40)
            throw std::runtime_error("qacGetMeshDrawData returned other spheres");
        // Each result is given back here, after its header has been read and the clock has
        // stopped, so that rounds do not pile up draw data in memory and the release is not part
        // of the time.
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
    return replyRows("qacGetMeshDrawData, " + std::to_string(spheres.vertices) + " spheres,", ports,
                     server, drawRequest, payload, options, drawDataCall, true, table);
}

// One session serves all the calls here. The boundary is fetched once untimed, which also gives
// the payload size, then paired with the raw clients and compared with a local read; after that,
// draw data of two sphere counts is measured to see how the time scales.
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
    // `a` is the median-like figure alternateCalls gives for the library call in the pairing with
    // raw TCP; it is used again below against the local read, so no further boundary calls are
    // needed.
    const double boundary =
        replyRows(
            "qacGetBoundaryOfAMesh", ports, server, boundaryRequest, payload, options,
            [&] { return boundaryCall(session, surfaceID, surface, payload); }, false, table)
            .a;
    // The same number of rounds is asked of the local script. The ratio stays at or below 1.0 when
    // fetching the boundary through the server takes no longer than reading it from the file.
    const double local = localSeconds(
        {"boundary", store.file(surface), surface.analysis, surface.mesh}, options.storeRounds);
    table.add({"S2",
               "quintorb_qm: qacGetBoundaryOfAMesh, " + std::to_string(surface.vertices) +
                   " vertices, vs reading it from the file locally with h5py + numpy (time)",
               seconds(boundary), seconds(local), boundary / local, Goal::atMost(1.0)});

    // Linear: the time per sphere grows no more than raw TCP's per byte.
    double perSphere[2] = {0, 0}, rawPerSphere[2] = {0, 0};
    int64_t counts[2] = {0, 0};
    // Index 0 holds "spheres" and index 1 "more spheres"; the growth below divides the second by
    // the first, so the order matters.
    for (int which = 0; which < 2; ++which) {
        const StoreModel& spheres = store.model(which == 0 ? "spheres" : "more spheres");
        const Paired p = drawDataRows(ports, server, session, spheres, options, table, log);
        counts[which] = spheres.vertices;
        perSphere[which] = p.a / static_cast<double>(spheres.vertices);
        rawPerSphere[which] = p.b / static_cast<double>(spheres.vertices);
    }
    // Dividing by raw TCP's growth takes out what the transport itself loses at larger sizes. With
    // 40 ns a sphere growing to 44 ns, growth is 1.1; if raw TCP stays level the ratio is 1.1 and
    // meets the goal of 1.2.
    const double growth = perSphere[1] / perSphere[0];
    const double rawGrowth = rawPerSphere[1] / rawPerSphere[0];
    char rawText[16];
    std::snprintf(rawText, sizeof rawText, "%.2f", rawGrowth);
    table.add({"S2",
               "quintorb_qm: qacGetMeshDrawData time per sphere, " + std::to_string(counts[1]) +
                   " vs " + std::to_string(counts[0]) +
                   " spheres; ratio: its growth over raw TCP's (" + rawText + ")",
               seconds(perSphere[1] * 1e6) + " per M", seconds(perSphere[0] * 1e6) + " per M",
               growth / rawGrowth, Goal::atMost(1.2)});
}

// The stepped cube's value of "Temperature" at a vertex: x + 2y + 3z on the
// grid of (n+1)^3 points, plus the step.
double expectedTemperature(int64_t id, int64_t side, double step)
{
    // IDs start at 1 and x varies fastest, then y, then z. With side 11, ID 134 is row 133: 133 %
    // 11 = 1, 133 / 11 % 11 = 1 and 133 / 121 = 1, so x = y = z = 0.1 and the value is 0.6 plus
    // the step.
    const int64_t row = id - 1;
    const double n = static_cast<double>(side - 1);
    const double x = static_cast<double>(row % side) / n;
    const double y = static_cast<double>(row / side % side) / n;
    const double z = static_cast<double>(row / side / side) / n;
    return x + 2 * y + 3 * z + step;
}

void runLookup(const ServerPorts& ports, const StoreServer& server, const Store& store,
               const Options& options, Table& table, std::ostream& log)
{
    const StoreModel& cube = store.model("stepped");
    // Calls go round the model's steps in turn, so there are four times as many as rounds
    // elsewhere, and the median is taken over different steps.
    const int calls = 4 * options.storeRounds;
    log << "S3: " << kLookupIDs << " random vertex IDs of " << cube.name << ", " << calls
        << " calls" << std::endl;
    Session session(server.port());
    const std::string modelID = openModel(session, cube);
    // A fixed seed, so that repeated runs ask for the same IDs.
    std::mt19937_64 random(7);
    // Both ends are included. Starting at 1 matches the numbering of the vertices and keeps 0 out
    // of the list, where it would end it early: the library call is given no count.
    std::uniform_int_distribution<int64_t> pick(1, cube.vertices);
    std::vector<int64_t> ids(kLookupIDs + 1, 0);  // ended by a 0
    for (int64_t i = 0; i < kLookupIDs; ++i) ids[i] = pick(random);
    // Rounded, because the floating-point cube root of a perfect cube may fall just below the
    // integer: 1,030,301 vertices must give 101, not 100.
    const int64_t side = std::llround(std::cbrt(static_cast<double>(cube.vertices)));

    // The library's call, and the same request's bytes sent by a raw socket
    // client that reads the reply into reused storage: the server's share.
    auto libraryCall = [&](double step) {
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
        // The count is tested first, which keeps the indexing valid when nothing is returned. Only
        // the last ID and value are compared: a cheap check that the answer belongs to these IDs
        // and this step.
        if (count != size_t(kLookupIDs) || answeredIDs[count - 1] != ids[count - 1] ||
            std::abs(values[count - 1] - expectedTemperature(ids[count - 1], side, step)) > 1e-9)
            throw std::runtime_error("qacGetResultFromVerticesID answered other values");
        return t;
    };
    std::vector<std::string> requests;
    for (int k = 0; k < cube.steps; ++k) {
        // One request for each step, encoded before the timed loop, so that the raw calls ask for
        // the same steps as the library calls without paying for writing the text. The count
        // leaves out the ending 0.
        requests.push_back(encodedQuery(
            session.id(), writeQueryDocument("GetResultFromVerticesID",
                                             {modelID.c_str(), "Temperature", cube.analysis.c_str(),
                                              IntegerValues{ids.data(), kLookupIDs}, double(k)})));
    }
    // An 8-byte ID and an 8-byte value for each lookup, after 16 further bytes: 16 + 100,000 * 16
    // = 1,600,016. The message length measured with step 0 is then used for all the steps.
    const size_t replyBytes = 16 + size_t(kLookupIDs) * 8 * 2;
    const uint64_t reply = replyLength(server.port(), requests[0], replyBytes);
    MappedBytes reused;
    std::vector<double> library, raw;
    // Runs calls + 1 times, and call 0 is dropped from both lists. With storeRounds 2 that is 9
    // passes and 8 kept times.
    for (int call = 0; call <= calls; ++call) {
        const int step = call % cube.steps;
        const double t = libraryCall(step);
        const double r = rawReplyInto(server.port(), requests[size_t(step)], reused, reply);
        if (call > 0) {  // the first reads the file into the page cache
            library.push_back(t);
            raw.push_back(r);
        }
    }
    const double t = median(library);
    const double answered = median(raw);
    char cells[32];
    // Six cells for each cube of the grid: 101 points a side make 100^3 cubes and the text "6 M".
    std::snprintf(cells, sizeof cells, "%.3g M", 6 * std::pow(double(side - 1), 3) / 1e6);
    table.add({"S3",
               "quintorb_qm: qacGetResultFromVerticesID, 10^5 random IDs, cube of " +
                   std::string(cells) + " cells, " + std::to_string(cube.steps) +
                   " steps (median over the steps) vs the goal",
               seconds(t), seconds(kLookupGoalSeconds), t / kLookupGoalSeconds, Goal::atMost(1.0)});

    // Its limit: the step's values read from the file and taken by offset,
    // and raw TCP of the reply's bytes from memory.
    const double local =
        localSeconds({"values", store.file(cube), cube.analysis, cube.mesh, "Temperature",
                      "--steps", std::to_string(cube.steps), "--ids", std::to_string(kLookupIDs)},
                     calls);
    // Here the bytes are those of the payload without the framing. The loop below again drops its
    // first pass, in which the stream server may still have to build them.
    const std::string memoryID = bytesModelID(replyBytes);
    MappedBytes storage;
    std::vector<double> tcp;
    for (int call = 0; call <= calls; ++call) {
        const double r = rawReadInto(ports.raw, memoryID, storage, replyBytes);
        if (call > 0) tcp.push_back(r);
    }
    // The two parts are added as if done one after the other. A local read of 4 ms and a transfer
    // of 1 ms give a limit of 5 ms; an answer in 12 ms is then 2.4 times the limit, within the
    // goal of 3.0.
    const double limit = local + median(tcp);
    const std::string limitText =
        "its limit: the step's values read locally with h5py and taken "
        "by offset (" +
        seconds(local) + ") + raw TCP of the reply from memory (" + seconds(median(tcp)) + ")";
    table.add({"S3",
               "quintorb_qm: GetResultFromVerticesID, 10^5 random IDs, to a raw socket client "
               "(the library's request bytes, the reply into reused storage) vs " +
                   limitText,
               seconds(answered), seconds(limit), answered / limit, Goal::atMost(3.0)});
    // Set beside the row above, this shows what the library adds to the server's share; it is
    // given no bound.
    table.add({"S3",
               "quintorb_qm: qacGetResultFromVerticesID, the same through the library (its "
               "writing of the 0.7 MB request included) vs " +
                   limitText,
               seconds(t), seconds(limit), t / limit, Goal()});
}

// Seconds for `clients` sessions to make `calls` boundary calls each, all
// started at once.
double concurrentBoundaries(const std::vector<std::unique_ptr<Session>>& sessions,
                            const std::vector<std::string>& modelIDs, const StoreModel& surface,
                            int calls)
{
    // Counts the threads that have arrived. Each waits until all have, so the number of threads
    // started must equal `count`, or the ones that did start would spin for ever.
    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    const int count = static_cast<int>(sessions.size());
    double t0 = 0;
    for (int c = 0; c < count; ++c) {
        clients.emplace_back([&, c] {
            // The last thread to arrive sets t0. A plain double is enough, because one thread
            // writes it and it is read after the joins.
            if (++ready == count) t0 = now();
            while (ready < count) std::this_thread::yield();
            // One for each thread, because boundaryCall writes the size through the reference.
            uint64_t size = 0;
            // An exception leaving a thread's function would end the whole process, so it becomes
            // a flag here and is thrown again as an error by the calling thread.
            try {
                for (int call = 0; call < calls; ++call)
                    boundaryCall(*sessions[c], modelIDs[c], surface, size);
            } catch (const std::exception&) {
                failed = true;
            }
        });
    }
    // All threads are joined before the flag is looked at: throwing with a thread still joinable
    // would terminate the program.
    for (std::thread& client : clients) client.join();
    if (failed) throw std::runtime_error("a concurrent qacGetBoundaryOfAMesh failed");
    return now() - t0;
}

// A quintorb_qm of its own, so that the first calls build the boundary: 8
// clients ask for it at once, then fetch it over and over.
void runConcurrentClients(const Store& store, const std::string& accountsFile,
                          const Options& options, Table& table, std::ostream& log)
{
    const StoreModel& surface = store.model("surface");
    const int calls = options.storeRounds;
    log << "S4, S5: " << kConcurrentClients << " clients fetching the boundary of " << surface.name
        << " at once, then " << calls << " each" << std::endl;
    StoreServer server(store.directory, accountsFile);
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<std::string> modelIDs;
    // Each client has its own session and opens the model in it; modelIDs[c] goes with
    // sessions[c], and concurrentBoundaries relies on this pairing.
    for (int c = 0; c < kConcurrentClients; ++c) {
        sessions.push_back(std::make_unique<Session>(server.port()));
        modelIDs.push_back(openModel(*sessions.back(), surface));
    }
    // Measured with the sessions and models open but before any boundary is asked for, so that
    // what follows is due to the replies alone.
    const uint64_t idle = residentBytes(server.pid());
    // Where the peak cannot be reset there is no figure for memory under load, and the function
    // leaves without any S4 or S5 row.
    if (!resetPeakResident(server.pid())) return;
    concurrentBoundaries(sessions, modelIDs, surface, 1);
    const uint64_t coldPeak = peakResidentBytes(server.pid());
    uint64_t payload = 0;
    // Made for the payload size, which concurrentBoundaries does not hand back. It comes before
    // the second reset and so stays out of the warm peak.
    boundaryCall(*sessions[0], modelIDs[0], surface, payload);
    resetPeakResident(server.pid());
    const double elapsed = concurrentBoundaries(sessions, modelIDs, surface, calls);
    const uint64_t warmPeak = peakResidentBytes(server.pid());
    // Gives the server a moment without load before its remaining memory is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t after = residentBytes(server.pid());

    const double clients = kConcurrentClients;
    const uint64_t peak = std::max(coldPeak, warmPeak);
    // Subtracted as doubles, since unsigned values would wrap if the peak were below idle. From
    // 100 MiB idle to a peak of 900 MiB with 8 clients is 100 MiB a reply; for a payload of 100
    // MiB the ratio is 1.0. The shown figure is held at 0 or more.
    const double perReply = (static_cast<double>(peak) - static_cast<double>(idle)) / clients;
    table.add({"S4",
               "quintorb_qm: resident memory per boundary reply in flight, " +
                   std::to_string(kConcurrentClients) + " clients at once (peak " +
                   mebibytes(peak) + " over " + mebibytes(idle) +
                   " idle, the first calls building it) vs payload",
               mebibytes(static_cast<uint64_t>(std::max(0.0, perReply))), mebibytes(payload),
               perReply / static_cast<double>(payload), Goal::atMost(1.2)});
    // The reply stays kept (--reply-cache-mib): the idle level holds it.
    const double kept = static_cast<double>(idle + payload);
    // Memory below the expected level counts as no excess. 32 MiB above it gives 32 / 64 = 0.5.
    table.add({"S4",
               "quintorb_qm: resident memory 1 s after the load vs idle with the reply kept; "
               "ratio: the excess over 64 MiB",
               mebibytes(after), mebibytes(static_cast<uint64_t>(kept)),
               std::max(0.0, static_cast<double>(after) - kept) / double(kKeptAfterLoad),
               Goal::atMost(1.0)});
    // Boundaries from all clients together over the time of the whole run: 8 clients with 2 calls
    // each in one second make 16 a second, and 16 / 1.56 is about 10.3, just above the goal.
    const double rate = clients * calls / elapsed;
    table.add({"S5",
               "quintorb_qm: boundaries of " + mebibytes(payload) + " a second, " +
                   std::to_string(kConcurrentClients) + " concurrent clients, vs " +
                   perSecond(kEarlierBoundaryRate) + " before replies were kept",
               perSecond(rate), perSecond(kEarlierBoundaryRate), rate / kEarlierBoundaryRate,
               Goal::atLeast(10.0)});
}

}  // namespace

// The models come first, as everything after needs them. The first server lives in a block of its
// own, so its lifetime is over before runConcurrentClients starts another, whose memory is then
// measured without a competing server or boundaries fetched earlier.
void runStore(const ServerPorts& ports, const Options& options, const std::string& accountsFile,
              Table& table, std::ostream& log)
{
    log << "S1: imports and the store's models (bench/store_models.py)" << std::endl;
    const Store store = prepareStore(options, table);
    {
        StoreServer server(store.directory, accountsFile);
        runReplies(ports, server, store, options, table, log);
        runLookup(ports, server, store, options, table, log);
    }
    runConcurrentClients(store, accountsFile, options, table, log);
}

}  // namespace QuintorbBench
