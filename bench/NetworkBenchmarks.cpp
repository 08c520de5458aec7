// B1 small call, B2 large reply, B4 demo server, and the read-buffer sweep.
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AccessLib.h"
#include "Benchmarks.h"
#include "Payloads.h"
#include "QueryManager.h"
#include "RealTimeFormat.h"
#include "ResultCode.h"

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

namespace QuintorbBench {

// Every Session logs in with this pair, on the benchmark server and the demo server alike, so the
// accounts file given to the demo server has to contain it.
const char* const kDemoUser = "bench";
const char* const kDemoPassword = "bench";

namespace {

// Runs inside timed blocks, so it does nothing beyond the call and a check of its code. A failure
// throws, since calls that fail early would otherwise be averaged in as fast ones.
void statusCalls(const Session& session, int calls)
{
    for (int i = 0; i < calls; ++i) {
        const char* status = nullptr;
        if (qacGetStatusDB(session.id(), &status) != QAC_SUCCESS)
            throw std::runtime_error("qacGetStatusDB failed");
    }
}

// The budget of Thrift's message size is counted per transport object; a
// stack that lives across calls starts each call with a full budget, as the
// library's does.
class ReusedSocket : public TSocket {
public:
    using TSocket::TSocket;
    // Called without a size, the Thrift method restores the configured maximum, which is the full
    // budget a new call starts with.
    void resetBudget() { resetConsumedMessageSize(); }
};
class ReusedTransport : public TBufferedTransport {
public:
    using TBufferedTransport::TBufferedTransport;
    void resetBudget() { resetConsumedMessageSize(); }
};

// The generated stub over the same stack as the library (new connection per
// call), without the library around it.
class BareStub {
public:
    // Thrift's default buffers unless sizes are given.
    explicit BareStub(int port, uint32_t readBuffer = 0)
    {
        // The largest int as message limit lets replies beyond Thrift's default limit through. The
        // socket gets this config in both cases, the buffered layer only when a read buffer size
        // is given; the stubs built without one make status calls only.
        auto config = std::make_shared<TConfiguration>();
        config->setMaxMessageSize(INT_MAX);
        m_socket = std::make_shared<ReusedSocket>("127.0.0.1", port, config);
        m_transport =
            readBuffer ? std::make_shared<ReusedTransport>(m_socket, readBuffer, 4 * 1024, config)
                       : std::make_shared<ReusedTransport>(m_socket);
        m_client = std::make_unique<Quintorb::QueryManagerClient>(
            std::make_shared<TBinaryProtocol>(m_transport));
    }

    // Counterpart of the free statusCalls: the same number of calls and the same check after each,
    // so that the two can be paired in alternateBlocks.
    void statusCalls(int calls)
    {
        for (int i = 0; i < calls; ++i) {
            call([&] { m_client->GetStatusDB(m_status, 1); });
            if (Quintorb::resultCode(m_status) != 0) throw std::runtime_error("GetStatusDB failed");
        }
    }

    // The returned reference points into m_reply, so it holds only until the next query on this
    // stub. A caller that needs the length later has to take it at once, as runBufferSweep does.
    const std::string& query(const std::string& document)
    {
        call([&] { m_client->Query(m_reply, 1, document); });
        if (Quintorb::resultCode(m_reply) != 0) throw std::runtime_error("Query failed");
        return m_reply.data;
    }

private:
    // Wraps one RPC in its own connection. Both layers count message bytes separately, so both
    // budgets are reset before the connection opens; without that, a stub that lives through many
    // large replies would use its budget up. Closing at the end is what makes the next open
    // connect anew.
    template <class Call>
    void call(Call&& c)
    {
        m_socket->resetBudget();
        m_transport->resetBudget();
        m_transport->open();
        c();
        m_transport->close();
    }

    // Kept under their derived types because resetBudget exists only there; the protocol and
    // client see the same objects through Thrift's base types.
    std::shared_ptr<ReusedSocket> m_socket;
    std::shared_ptr<ReusedTransport> m_transport;
    std::unique_ptr<Quintorb::QueryManagerClient> m_client;
    // Members rather than locals, so the result objects are not constructed again for each timed
    // call.
    Quintorb::StatusDB_Result m_status;
    Quintorb::Query_Result m_reply;
};

// The ID is inserted without JSON escaping. That holds for the IDs made in Payloads.cpp, which
// consist of letters, digits, hyphens and colons; an ID with quotes or backslashes would break the
// document.
std::string meshDocument(const std::string& modelID)
{
    // What the library sends for a boundary mesh; the benchmark server only
    // reads the model ID.
    return "{\"name\": \"GetBoundaryOfAMesh\", \"modelID\": \"" + modelID + "\"}";
}

}  // namespace

std::string loopbackUrl(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// When the login fails the constructor throws, so the destructor does not run and no logout is
// sent for a session that never began.
Session::Session(int port)
{
    QAC_Result code = qacUserLogin(loopbackUrl(port).c_str(), kDemoUser, kDemoPassword, &m_id);
    if (code != QAC_SUCCESS)
        throw std::runtime_error("login failed with code " + std::to_string(code));
}

// The result of the logout is dropped: this may run while an exception from a failed benchmark
// unwinds the stack, where a second throw would end the program.
Session::~Session()
{
    qacUserLogout(m_id);
}

// Times connecting, sending the ID and receiving up to the server's close. Each piece overwrites
// the last, so the figure holds no cost for keeping the reply. `expected` is the length another
// client received for the same model, and any difference throws.
double rawRead(int port, const std::string& modelID, std::vector<char>& piece, uint64_t expected)
{
    const double t0 = now();
    const uint64_t got = readRawStream(port, modelID, piece.data(), piece.size());
    const double t = now() - t0;
    if (got != expected) throw std::runtime_error("raw stream ended early");
    return t;
}

// The newline ends the model ID for the raw server, which otherwise keeps reading until the
// sending side closes or its length limit is reached.
double rawReadInto(int port, const std::string& modelID, Quintorb::MappedBytes& storage,
                   uint64_t expected)
{
    return rawReplyInto(port, modelID + "\n", storage, expected);
}

// The resize lies inside the timed span, so preparing storage counts here as it does within a
// library call. Reading stops at `expected` bytes, hence the check can fail only on a short reply.
double rawReplyInto(int port, const std::string& request, Quintorb::MappedBytes& storage,
                    uint64_t expected)
{
    const double t0 = now();
    storage.resize(expected);
    const uint64_t got = readReplyInto(port, request, storage.data(), expected, kRawPiece);
    const double t = now() - t0;
    if (got != expected) throw std::runtime_error("raw stream ended early");
    return t;
}

// Side a is the library and side b the bare stub, both against the same server, so what differs is
// the client's work. With steady blocks of 104 and 100 microseconds per call the ratio is 1.04,
// within the goal of 1.05.
void runSmallCall(const ServerPorts& ports, const Options& options, Table& table, std::ostream& log)
{
    log << "B1: " << options.smallRounds << " alternating blocks of " << options.smallCalls
        << " GetStatusDB calls, library and bare stub" << std::endl;
    Session session(ports.bench);
    BareStub bare(ports.bench);
    const Paired p = alternateBlocks(
        options.smallRounds, options.smallCalls, [&](int n) { statusCalls(session, n); },
        [&](int n) { bare.statusCalls(n); });
    table.add({"B1", "small call: qacGetStatusDB vs bare generated stub, new connection per call",
               microseconds(p.a) + "/call", microseconds(p.b) + "/call", p.ratio,
               Goal::atMost(1.05)});
}

// Both sides go through the library and differ only in the server they reach. The goal is set on
// rates while the pair holds times: 125 microseconds on the demo server against 100 on the
// benchmark server is a time ratio of 1.25, thus a rate ratio of 0.8.
void runDemoServer(const ServerPorts& ports, const Options& options, Table& table,
                   std::ostream& log)
{
    log << "B4: " << options.smallRounds << " alternating blocks of " << options.smallCalls
        << " qacGetStatusDB calls, demo and benchmark server" << std::endl;
    Session demo(ports.demo);
    Session bench(ports.bench);
    const Paired p = alternateBlocks(
        options.smallRounds, options.smallCalls, [&](int n) { statusCalls(demo, n); },
        [&](int n) { statusCalls(bench, n); });
    // Rates: the inverse of the time ratio.
    table.add({"B4", "demo server: sequential qacGetStatusDB rate vs benchmark server",
               perSecond(1 / p.a), perSecond(1 / p.b), 1 / p.ratio, Goal::atLeast(0.8)});
}

void runLargeReply(const ServerPorts& ports, const Options& options, Table& table,
                   std::ostream& log)
{
    int64_t vertices, triangles;
    meshCountsForBytes(options.replyBytes, vertices, triangles);
    const std::string modelID = meshModelID(vertices, triangles);
    log << "B2: boundary mesh of " << vertices << " vertices, " << triangles << " triangles; "
        << options.replyRounds << " rounds" << std::endl;

    std::vector<char> piece(kRawPiece);
    // Has to come before the session and its first call, so that the peak covers the growth of the
    // reply storage. Where the peak cannot be reset, the memory row is left out, as an older peak
    // could be mistaken for this one.
    const bool peakKnown = resetPeakResident();
    const uint64_t residentBefore = residentBytes();
    Session session(ports.bench);
    uint64_t payload = 0;
    // The clock stops before the reply is checked. The size test comes first because memcmp would
    // otherwise read past a reply shorter than the 18 characters compared. `payload` is set on
    // each call and tells the raw client how many bytes to expect.
    auto libraryCall = [&] {
        const char* mesh = nullptr;
        size_t size = 0;
        const char* error = nullptr;
        const double t0 = now();
        if (qacGetBoundaryOfAMesh(session.id(), modelID.c_str(), "boundary", "", 0.0, &mesh, &size,
                                  &error) != QAC_SUCCESS)
            throw std::runtime_error("qacGetBoundaryOfAMesh failed");
        const double t = now() - t0;
        if (size < 18 || std::memcmp(mesh, "NumberOfVertices: ", 18) != 0)
            throw std::runtime_error("qacGetBoundaryOfAMesh returned no boundary mesh");
        payload = size;
        return t;
    };
    // The first call has the server build the mesh and the session's reply
    // storage grow; both are reused afterwards.
    libraryCall();
    // The raw client keeps the reply too, in storage reused from call to call.
    Quintorb::MappedBytes rawStorage;
    // An untimed round that lets rawStorage grow before measuring. It needs `payload`, so it
    // cannot move ahead of the first libraryCall.
    rawReadInto(ports.raw, modelID, rawStorage, payload);
    const Paired large = alternateCalls(options.replyRounds, libraryCall, [&] {
        return rawReadInto(ports.raw, modelID, rawStorage, payload);
    });
    // Taken before the draw data part, whose buffers would raise it. By now the process has held
    // the library's reply and the raw client's copy, so the peak covers both and not one payload
    // alone.
    const uint64_t peak = peakResidentBytes();
    // Throughput is the inverse of time: if the library takes 1.04 s where raw TCP takes 1.00 s,
    // the ratio is about 0.96 and meets the goal of 0.95.
    table.add({"B2",
               "large reply: qacGetBoundaryOfAMesh " + mebibytes(payload) +
                   " on one session vs raw TCP, 64 KiB reads into reused storage (throughput)",
               gigabytesPerSecond(payload / large.a), gigabytesPerSecond(payload / large.b),
               1 / large.ratio, Goal::atLeast(0.95)});
    if (peakKnown) {
        table.add({"B2",
                   "large reply: client peak resident memory vs payload (resident " +
                       mebibytes(residentBefore) + " before)",
                   mebibytes(peak), mebibytes(payload), double(peak) / double(payload), Goal()});
    }

    if (options.drawDataSpheres <= 0) return;
    const std::string spheres = spheresModelID(options.drawDataSpheres);
    log << "B2: draw data of " << options.drawDataSpheres << " spheres; " << options.drawDataRounds
        << " rounds" << std::endl;
    // Replaces `payload` with the length of the draw data stream: the header plus the two blocks
    // whose lengths it gives. These are read before release, since the data is gone afterwards,
    // and the release itself falls outside the measured time.
    auto drawDataCall = [&] {
        const char* status = nullptr;
        const QAC_MeshDrawData* drawData = nullptr;
        const double t0 = now();
        if (qacGetMeshDrawData(session.id(), spheres.c_str(), "", 0.0, "spheres", &status,
                               &drawData) != QAC_SUCCESS)
            throw std::runtime_error("qacGetMeshDrawData failed");
        const double t = now() - t0;
        payload = sizeof(Quintorb::RTFormat::Header) + drawData->header.descriptionBytes +
                  drawData->header.vertexDefinitionsBytes;
        Quintorb::RTFormat::release(const_cast<QAC_MeshDrawData*>(drawData));
        return t;
    };
    // The untimed first call sets `payload` to the size of the spheres; rawFresh would still
    // expect the mesh's size without it.
    drawDataCall();
    // Draw data is the caller's own, in fresh memory each call; so is the
    // raw client's reply here (released untimed, as the draw data).
    auto rawFresh = [&] {
        Quintorb::MappedBytes fresh;
        return rawReadInto(ports.raw, spheres, fresh, payload);
    };
    rawFresh();
    const Paired draw = alternateCalls(options.drawDataRounds, drawDataCall, rawFresh);
    table.add({"B2",
               "draw data: qacGetMeshDrawData " + mebibytes(payload) +
                   " (owned by the caller) vs raw TCP into fresh storage prepared alike (time)",
               seconds(draw.a), seconds(draw.b), draw.ratio, Goal::atMost(1.2)});
}

namespace {

// Returning 0 lets the call go on, so the comparison shows what an installed handler costs and not
// what it does.
int keepGoing(uint64_t, uint64_t, void*)
{
    return 0;
}

}  // namespace

void runCancelAndProgress(const ServerPorts& ports, const Options& options, Table& table,
                          std::ostream& log)
{
    log << "B7: " << options.smallRounds << " alternating blocks of " << options.smallCalls
        << " GetStatusDB calls, with and without a progress handler" << std::endl;
    {
        // Two sessions on one server, as the handler is set per session; the plain one stays
        // without it. The scope logs both out before the cancel rounds start.
        Session watched(ports.bench);
        Session plain(ports.bench);
        if (qacSetProgressHandler(watched.id(), keepGoing, nullptr) != QAC_SUCCESS)
            throw std::runtime_error("qacSetProgressHandler failed");
        const Paired p = alternateBlocks(
            options.smallRounds, options.smallCalls, [&](int n) { statusCalls(watched, n); },
            [&](int n) { statusCalls(plain, n); });
        table.add({"B7", "small call: qacGetStatusDB with a progress handler installed vs without",
                   microseconds(p.a) + "/call", microseconds(p.b) + "/call", p.ratio,
                   Goal::atMost(1.02)});
    }

    // The payload B5 also asks for (exactly its size; its bytes are not read).
    const std::string modelID = bytesModelID(options.cancelBytes);
    Session session(ports.bench);
    // Hands the code back instead of throwing, because in the cancel rounds both a cancelled and a
    // completed call are valid outcomes.
    auto fetch = [&] {
        const char* mesh = nullptr;
        size_t size = 0;
        const char* error = nullptr;
        return qacGetBoundaryOfAMesh(session.id(), modelID.c_str(), "boundary", "", 0.0, &mesh,
                                     &size, &error);
    };
    // The first call has the server build the payload and the session's
    // storage grow; the second gives the length of an uncut call.
    if (fetch() != QAC_SUCCESS) throw std::runtime_error("qacGetBoundaryOfAMesh failed");
    const double start = now();
    if (fetch() != QAC_SUCCESS) throw std::runtime_error("qacGetBoundaryOfAMesh failed");
    const double whole = now() - start;
    log << "B7: " << options.cancelRounds << " cancels of a " << mebibytes(options.cancelBytes)
        << " reply (" << seconds(whole) << " uncut)" << std::endl;

    std::vector<double> latencies;
    int late = 0;
    // With an uncut call of 0.4 s, rounds 0, 1 and 2 cancel after 0.1, 0.2 and 0.3 s, and round 3
    // starts again at 0.1 s.
    for (int r = 0; r < options.cancelRounds; ++r) {
        // A quarter, half and three quarters into the reply in turn.
        const double delay = whole * 0.25 * (1 + r % 3);
        // Written by the canceller and read here only after join, which orders the two accesses
        // without a lock. It is stamped before qacCancel, so the latency includes the time that
        // call takes.
        double cancelledAt = 0;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            cancelledAt = now();
            qacCancel(session.id());
        });
        const QAC_Result code = fetch();
        // Taken before join, so that waiting for the canceller thread does not count as latency.
        const double returned = now();
        canceller.join();
        if (code == QAC_CALL_CANCELLED) {
            latencies.push_back(returned - cancelledAt);
        } else if (code == QAC_SUCCESS) {
            // The reply was complete first; a cancel that found no call in
            // progress would end the next round's call before it connects.
            ++late;
            // This short call takes up a cancel left over from the round. Its result is ignored
            // because it may itself come back as cancelled.
            const char* status = nullptr;
            qacGetStatusDB(session.id(), &status);
        } else {
            throw std::runtime_error("cancelled qacGetBoundaryOfAMesh failed with code " +
                                     std::to_string(code));
        }
    }
    // A median needs at least one value; when each reply completed before its cancel there is no
    // latency to report.
    if (latencies.empty()) throw std::runtime_error("no cancel reached a reply in progress");
    const double t = median(latencies);
    // In seconds, like the latencies: a median of 20 ms gives a ratio of 0.4, and anything above
    // 1.0 misses the goal.
    const double goal = 0.050;
    table.add({"B7",
               "cancel from another thread during a " + mebibytes(options.cancelBytes) +
                   " reply, until the call returns (median of " +
                   std::to_string(latencies.size()) + (late ? ", " + std::to_string(late) +
                                                                  " replies complete first"
                                                            : std::string()) +
                   ") vs the goal",
               seconds(t), seconds(goal), t / goal, Goal::atMost(1.0)});
}

// For each read buffer size, measures large replies against raw TCP and then small calls against a
// stub with default buffers. The document and the raw request name the same model, so both sides
// move the same payload.
void runBufferSweep(const ServerPorts& ports, const Options& options, Table& table,
                    std::ostream& log)
{
    int64_t vertices, triangles;
    meshCountsForBytes(options.replyBytes, vertices, triangles);
    const std::string modelID = meshModelID(vertices, triangles);
    const std::string document = meshDocument(modelID);
    std::vector<char> piece(kRawPiece);
    for (uint32_t kib : {64u, 256u, 1024u, 4096u}) {
        log << "sweep: read buffer " << kib << " KiB" << std::endl;
        // A new stub for each size, since the buffer size is fixed when the transport is
        // constructed.
        BareStub stub(ports.bench, kib * 1024);
        std::vector<double> stack, raw;
        // Untimed: it gives the reply length that rawRead checks against, and lets the server
        // build the mesh before the rounds begin.
        const uint64_t payload = stub.query(document).size();
        for (int r = 0; r < options.replyRounds; ++r) {
            // Stack and raw reads take turns within a round, so a slow phase of the machine
            // touches both. The medians taken below keep single outliers from deciding the rate.
            double t0 = now();
            stub.query(document);
            stack.push_back(now() - t0);
            raw.push_back(rawRead(ports.raw, modelID, piece, payload));
        }
        const double rate = payload / median(stack), rawRate = payload / median(raw);
        table.add({"buf",
                   "Thrift stack, " + std::to_string(kib) +
                       " KiB read buffer: " + mebibytes(payload) + " reply vs raw TCP",
                   gigabytesPerSecond(rate), gigabytesPerSecond(rawRate), rate / rawRate, Goal()});
        // The buffer is allocated once per session, so small calls should
        // not notice its size.
        BareStub defaults(ports.bench);
        // Half the usual rounds, plus one so that at least one remains: 10 becomes 6, and 1 stays
        // 1.
        const Paired p = alternateBlocks(
            options.smallRounds / 2 + 1, options.smallCalls, [&](int n) { stub.statusCalls(n); },
            [&](int n) { defaults.statusCalls(n); });
        table.add({"buf",
                   "Thrift stack, " + std::to_string(kib) +
                       " KiB read buffer: small call vs Thrift's default buffers",
                   microseconds(p.a) + "/call", microseconds(p.b) + "/call", p.ratio, Goal()});
    }
}

}  // namespace QuintorbBench
