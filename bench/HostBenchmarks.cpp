// B3: the host package's conversions of a boundary mesh and of sphere draw
// data into host arrays, against a copy of the same bytes into fresh memory
// and against plain Tcl lists of one object per value.
#undef USE_TCL_STUBS  // this program links Tcl itself; the package uses stubs
#include <tcl.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Benchmarks.h"
#include "BoundaryBinaryMesh.h"
#include "DrawDataReaders.h"
#include "GraphicsElementTypes.h"
#include "HugePages.h"
#include "Payloads.h"
#include "RealTimeFormat.h"
#include "quintorb_queries.h"

// The package's entry point by Tcl's naming convention. It is linked into this program and called
// directly, not found through Tcl's load command.
extern "C" int Hox_quintorb_Init(Tcl_Interp* interp);

using Quintorb::BoundaryBinaryMesh;
using Quintorb::Graphics::SphereElement;
namespace RTFormat = Quintorb::RTFormat;

namespace QuintorbBench {

namespace {

// Called through a volatile pointer so that the copy into memory that is
// never read again is not optimised away.
void* (*volatile g_copy)(void*, const void*, size_t) = std::memcpy;

// Owns a Tcl interpreter in which the package has been initialised. It cannot be copied, because
// two owners would delete the same interpreter.
class Interpreter {
public:
    Interpreter()
    {
        // Tcl asks for this call before the first interpreter is created; it sets up the library's
        // own state.
        Tcl_FindExecutable(nullptr);
        m_interp = Tcl_CreateInterp();
        if (Hox_quintorb_Init(m_interp) != TCL_OK) {
            // The message is copied first, because the result string belongs to the interpreter
            // deleted on the next line. That deletion is needed here, as the destructor does not
            // run when the constructor throws.
            std::string message = Tcl_GetStringResult(m_interp);
            Tcl_DeleteInterp(m_interp);
            throw std::runtime_error("package init failed: " + message);
        }
    }
    ~Interpreter() { Tcl_DeleteInterp(m_interp); }
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;
    Tcl_Interp* get() const { return m_interp; }

private:
    Tcl_Interp* m_interp;
};

// Seconds `convert` takes; its result is released untimed.
template <class Convert>
double timeConversion(Tcl_Interp* interp, Convert&& convert)
{
    const double t0 = now();
    Tcl_Obj* result = convert();
    const double t = now() - t0;
    // A null result is the converters' sign of failure. It is checked after the clock has been
    // read, so the check adds nothing to the time.
    if (!result)
        throw std::runtime_error(std::string("conversion failed: ") + Tcl_GetStringResult(interp));
    // A new Tcl object starts with a reference count of zero. Taking one reference and dropping it
    // frees the object with all it holds, so rounds do not pile up memory.
    Tcl_IncrRefCount(result);
    Tcl_DecrRefCount(result);
    return t;
}

// A copy into fresh memory prepared as host arrays are (no fill, huge pages);
// the release is not timed, as the arrays' is not.
double timeFreshCopy(const char* bytes, size_t size)
{
    // The allocation is inside the timed span, and so are the page faults that the copy causes by
    // writing to the block for the first time.
    const double t0 = now();
    void* copy = Quintorb::allocateFillBlock(size);
    g_copy(copy, bytes, size);
    const double t = now() - t0;
    Quintorb::releaseFillBlock(copy, size);
    return t;
}

// The same copy into memory that has been touched before.
double timeReusedCopy(const char* bytes, size_t size)
{
    // The first, untimed copy touches the pages, so the three timed ones pay for no first-time
    // page faults; their median is returned.
    std::unique_ptr<char[]> copy(new char[size]);
    g_copy(copy.get(), bytes, size);
    std::vector<double> times;
    for (int r = 0; r < 3; ++r) {
        const double t0 = now();
        g_copy(copy.get(), bytes, size);
        times.push_back(now() - t0);
    }
    return median(times);
}

// The list takes its own reference to each item and copies the pointers, so the vector may go away
// afterwards. The count must fit an int.
Tcl_Obj* newList(std::vector<Tcl_Obj*>& items)
{
    return Tcl_NewListObj(static_cast<int>(items.size()), items.data());
}

// The boundary mesh as plain lists, shaped like the host-array result:
// {{vertexIDs coordinates} triangleNodes}, one object per value.
Tcl_Obj* meshAsLists(const char* bytes, size_t size)
{
    // Bytes that do not decode give a null result, which timeConversion turns into an exception.
    // Coordinates and nodes are flat, three per element: vertex 2 fills coordinates 6 to 8, and
    // corner 1 of triangle 4 is node 13.
    BoundaryBinaryMesh mesh;
    if (!mesh.fromString(bytes, size, BoundaryBinaryMesh::NONE)) return nullptr;
    const size_t nv = static_cast<size_t>(mesh.getNumVertices());
    const size_t nf = static_cast<size_t>(mesh.getNumTriangles());
    std::vector<Tcl_Obj*> ids(nv), coordinates(3 * nv), nodes(3 * nf);
    for (size_t i = 0; i < nv; ++i) {
        const BoundaryBinaryMesh::MeshPoint p = mesh.vertex(static_cast<int64_t>(i));
        ids[i] = Tcl_NewWideIntObj(p._id);
        for (int a = 0; a < 3; ++a) coordinates[3 * i + a] = Tcl_NewDoubleObj(p._coords[a]);
    }
    for (size_t j = 0; j < nf; ++j) {
        const BoundaryBinaryMesh::BoundaryTriangle t = mesh.triangle(static_cast<int64_t>(j));
        for (int c = 0; c < 3; ++c) nodes[3 * j + c] = Tcl_NewWideIntObj(t._nodes[c]);
    }
    Tcl_Obj* vertexParts[2] = {newList(ids), newList(coordinates)};
    Tcl_Obj* parts[2] = {Tcl_NewListObj(2, vertexParts), newList(nodes)};
    return Tcl_NewListObj(2, parts);
}

// The sphere records as plain lists, shaped and valued like the host-array
// result: {vertexIDs coordinates sphereIDs sphereNodes radii}.
Tcl_Obj* spheresAsLists(const RTFormat::File& file)
{
    // The header gives bytes, not records, so the count comes from dividing by the record size.
    const size_t n = file.header.vertexDefinitionsBytes / sizeof(SphereElement);
    std::vector<Tcl_Obj*> ids(n), coordinates(3 * n), sphereIDs(n), nodes(n), radii(n);
    for (size_t i = 0; i < n; ++i) {
        // Copying the record out avoids relying on the block's alignment.
        SphereElement s;
        std::memcpy(&s, file.data.vertexDefinitions + i * sizeof s, sizeof s);
        // Vertex ID 0 is replaced by 1, and the same value then serves as vertex ID, sphere ID and
        // node.
        const int64_t id = s.vertexID == 0 ? 1 : s.vertexID;
        ids[i] = Tcl_NewWideIntObj(id);
        sphereIDs[i] = Tcl_NewWideIntObj(id);
        nodes[i] = Tcl_NewWideIntObj(id);
        coordinates[3 * i] = Tcl_NewDoubleObj(s.x);
        coordinates[3 * i + 1] = Tcl_NewDoubleObj(s.y);
        coordinates[3 * i + 2] = Tcl_NewDoubleObj(s.z);
        // Radii below 1e-30, zero and negative ones included, become 0.0005, while 2.5 stays 2.5.
        // NaN needs its own test to be kept, since every comparison with it is false.
        radii[i] = Tcl_NewDoubleObj(std::isnan(s.radius) || s.radius >= 1e-30 ? s.radius : 0.0005);
    }
    Tcl_Obj* parts[5] = {newList(ids), newList(coordinates), newList(sphereIDs), newList(nodes),
                         newList(radii)};
    return Tcl_NewListObj(5, parts);
}

// Host arrays and the fresh copy alternate, `rounds` times; medians.
template <class Convert>
std::pair<double, double> arraysAndCopy(Tcl_Interp* interp, int rounds, Convert&& convert,
                                        const char* bytes, size_t size)
{
    std::vector<double> arrays, copies;
    for (int r = 0; r < rounds; ++r) {
        // The order flips each round, so neither side regularly finds the machine as the other
        // left it. Unlike alternateCalls this yields two medians and no paired ratio; the callers
        // divide the medians.
        if (r % 2) {
            copies.push_back(timeFreshCopy(bytes, size));
            arrays.push_back(timeConversion(interp, convert));
        } else {
            arrays.push_back(timeConversion(interp, convert));
            copies.push_back(timeFreshCopy(bytes, size));
        }
    }
    return {median(arrays), median(copies)};
}

}  // namespace

// Payloads are made in this process, so no server or transport is in these figures. Each data set
// has a block of its own, which frees the mesh before the draw data is made.
void runHostConversion(const Options& options, Table& table, std::ostream& log)
{
    Interpreter interp;

    log << "B3: boundary mesh of " << options.hostVertices << " vertices, " << options.hostTriangles
        << " triangles" << std::endl;
    {
        const std::string mesh = makeBoundaryMesh(options.hostVertices, options.hostTriangles);
        auto toArrays = [&] {
            return getTclObjArraysFromBinaryBoundaryMeshData(interp.get(), mesh.data(),
                                                             mesh.size());
        };
        auto [arrays, copy] =
            arraysAndCopy(interp.get(), options.hostRounds, toArrays, mesh.data(), mesh.size());
        // What a page touched for the first time costs on this machine:
        // host arrays, copies and lists all pay it.
        const double reused = timeReusedCopy(mesh.data(), mesh.size());
        // This row has an empty goal: it tells how much of the other figures is the cost of new
        // pages and cannot fail the run.
        table.add({"B3",
                   "machine: memcpy of the " + mebibytes(mesh.size()) +
                       " into fresh memory (huge-page advice) vs reused memory",
                   seconds(copy), seconds(reused), copy / reused, Goal()});
        table.add({"B3",
                   "GetBoundaryOfAMesh conversion into host arrays vs memcpy of the " +
                       mebibytes(mesh.size()) + " into fresh memory prepared alike",
                   seconds(arrays), seconds(copy), arrays / copy, Goal::atMost(2)});
        // The lists are timed once, not in rounds. With the default options they need 4 million
        // IDs, 12 million coordinates and 24 million nodes, 40 million objects in all.
        if (options.hostLists) {
            log << "B3: boundary mesh as plain lists" << std::endl;
            const double lists =
                timeConversion(interp.get(), [&] { return meshAsLists(mesh.data(), mesh.size()); });
            // Here the lists are the figure and the arrays the baseline, so a larger ratio is
            // better: lists at 10 s against arrays at 0.4 s give 25 and meet the goal of 20.
            table.add({"B3", "GetBoundaryOfAMesh as plain Tcl lists vs host arrays", seconds(lists),
                       seconds(arrays), lists / arrays, Goal::atLeast(20)});
        }
    }

    log << "B3: draw data of " << options.hostSpheres << " spheres" << std::endl;
    {
        RTFormat::File file{};
        {
            // The encoded stream lives only in this inner block, so its memory is gone before
            // anything is timed; what follows reads the decoded file.
            const std::string stream = makeSphereDrawData(options.hostSpheres);
            if (!RTFormat::readChecked(stream.data(), stream.size(), file))
                throw std::runtime_error("draw data did not decode");
        }
        // Releases the decoded blocks when the scope ends, also when a conversion throws. It holds
        // a reference, so the file must be declared before it.
        struct ReleaseBlocks {
            RTFormat::File& file;
            ~ReleaseBlocks() { RTFormat::releaseBlocks(file); }
        } owner{file};
        // The baseline copies just the vertex definitions, the sphere records that the lists are
        // also built from.
        const char* records = file.data.vertexDefinitions;
        const size_t size = file.header.vertexDefinitionsBytes;
        auto toArrays = [&] { return getTclObjArraysFromMeshDrawData(interp.get(), &file); };
        auto [arrays, copy] =
            arraysAndCopy(interp.get(), options.hostRounds, toArrays, records, size);
        table.add({"B3",
                   "GetMeshDrawData conversion into host arrays vs memcpy of the " +
                       mebibytes(size) + " into fresh memory prepared alike",
                   seconds(arrays), seconds(copy), arrays / copy, Goal::atMost(2)});
        if (options.hostLists) {
            log << "B3: draw data as plain lists" << std::endl;
            const double lists = timeConversion(interp.get(), [&] { return spheresAsLists(file); });
            table.add({"B3", "GetMeshDrawData as plain Tcl lists vs host arrays", seconds(lists),
                       seconds(arrays), lists / arrays, Goal::atLeast(20)});
        }
    }
}

// Times whole package commands, from the Tcl call to the finished arrays, against the sum of a raw
// read of the same payload and a copy of as many bytes as the arrays hold. The mesh and the draw
// data follow the same steps: have the payload built, run both sides once untimed, then alternate
// them.
void runEndToEnd(const ServerPorts& ports, const Options& options, Table& table, std::ostream& log)
{
    Interpreter interp;
    Session session(ports.bench);
    std::vector<char> piece(kRawPiece);
    // This reference keeps the session ID alive between commands. Each command takes and drops one
    // of its own, and without this one the first command would free the object.
    Tcl_Obj* sessionID = Tcl_NewWideIntObj(session.id());
    Tcl_IncrRefCount(sessionID);

    // One subcommand of the package through the interpreter; its result
    // (the arrays) is released untimed.
    auto command = [&](std::vector<Tcl_Obj*> words) {
        // Callers pass the subcommand and its arguments; the package command goes in front and the
        // session ID third. {GetBoundaryOfAMesh, mesh, boundary} becomes hox_quintorb
        // GetBoundaryOfAMesh session mesh boundary.
        words.insert(words.begin(), Tcl_NewStringObj("hox_quintorb", -1));
        words.insert(words.begin() + 2, sessionID);
        // Tcl_EvalObjv expects its caller to hold a reference to each word while the command runs.
        for (Tcl_Obj* w : words) Tcl_IncrRefCount(w);
        const double t0 = now();
        const int code =
            Tcl_EvalObjv(interp.get(), static_cast<int>(words.size()), words.data(), 0);
        const double t = now() - t0;
        for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
        if (code != TCL_OK)
            throw std::runtime_error(std::string("command failed: ") +
                                     Tcl_GetStringResult(interp.get()));
        // Otherwise the interpreter would hold the arrays into the next round, beside the memory
        // that round needs.
        Tcl_ResetResult(interp.get());
        return t;
    };
    // The limit: the raw transfer plus a copy of the result's bytes into fresh
    // memory prepared as the arrays are.
    auto limit = [&](const std::string& modelID, uint64_t payload, const std::string& result) {
        return rawRead(ports.raw, modelID, piece, payload) +
               timeFreshCopy(result.data(), result.size());
    };
    auto word = [](const std::string& text) { return Tcl_NewStringObj(text.c_str(), -1); };

    // The counts name the model and also size the result: 32 bytes per vertex for an ID and three
    // coordinates of 8 bytes each, and 24 per triangle for three nodes. The payload's own size is
    // taken from the raw read instead.
    int64_t vertices, triangles;
    meshCountsForBytes(options.replyBytes, vertices, triangles);
    const std::string meshID = meshModelID(vertices, triangles);
    // The raw read also has the server build the payload.
    const uint64_t meshBytes = readRawStream(ports.raw, meshID, piece.data(), piece.size());
    // Vertex IDs and coordinates, triangle corners.
    const std::string meshResult(static_cast<size_t>(vertices * 32 + triangles * 24), 'x');
    log << "B6: GetBoundaryOfAMesh through Tcl, " << mebibytes(meshBytes) << "; "
        << options.replyRounds << " rounds" << std::endl;
    auto meshCommand = [&] {
        return command(
            {Tcl_NewStringObj("GetBoundaryOfAMesh", -1), word(meshID), word("boundary")});
    };
    // One untimed run of each side, so that first-use costs stay out of the measured rounds.
    meshCommand();
    limit(meshID, meshBytes, meshResult);
    const Paired mesh = alternateCalls(options.replyRounds, meshCommand,
                                       [&] { return limit(meshID, meshBytes, meshResult); });
    table.add({"B6",
               "Tcl GetBoundaryOfAMesh " + mebibytes(meshBytes) +
                   " into host arrays vs raw TCP + memcpy of the arrays' " +
                   mebibytes(meshResult.size()) + " into fresh memory prepared alike",
               seconds(mesh.a), seconds(mesh.b), mesh.ratio, Goal::atMost(1.2)});

    // A count of zero skips the draw data. Otherwise a sphere takes 56 bytes in the arrays, seven
    // values of 8 bytes, so the default 10 million spheres make 560,000,000 bytes, printed as
    // 534.1 MiB.
    if (options.drawDataSpheres > 0) {
        const std::string spheresID = spheresModelID(options.drawDataSpheres);
        const uint64_t drawBytes = readRawStream(ports.raw, spheresID, piece.data(), piece.size());
        // Five arrays: IDs, coordinates, sphere IDs, nodes, radii.
        const std::string drawResult(static_cast<size_t>(options.drawDataSpheres * 56), 'x');
        log << "B6: GetMeshDrawData through Tcl, " << mebibytes(drawBytes) << "; "
            << options.drawDataRounds << " rounds" << std::endl;
        auto drawCommand = [&] {
            return command({Tcl_NewStringObj("GetMeshDrawData", -1), word(spheresID), word(""),
                            word("0"), word("spheres")});
        };
        // Both sides run once untimed here too, since this payload and its arrays are new to the
        // process.
        drawCommand();
        limit(spheresID, drawBytes, drawResult);
        const Paired draw = alternateCalls(options.drawDataRounds, drawCommand,
                                           [&] { return limit(spheresID, drawBytes, drawResult); });
        table.add({"B6",
                   "Tcl GetMeshDrawData " + mebibytes(drawBytes) +
                       " into host arrays vs raw TCP + memcpy of the arrays' " +
                       mebibytes(drawResult.size()) + " into fresh memory prepared alike",
                   seconds(draw.a), seconds(draw.b), draw.ratio, Goal::atMost(1.2)});
    }
    // Drops the reference taken at the start, which frees the session ID.
    Tcl_DecrRefCount(sessionID);
}

}  // namespace QuintorbBench
