/*
 * Turns a request and an open ModelFile into the bytes of a reply: text for the lists of analyses,
 * meshes and results, binary data for the rest. Apart from the list of analyses, a query first
 * resolves its analysis against the model's own list, and where needed its step and mesh, so that
 * the readers of ModelFile get known names and a step index. What the request lacks, or the model
 * does not hold, ends in a thrown refusal; arrays whose sizes disagree end in a FileError. Nothing
 * is kept here between calls: the vertex indexes that lookups share belong to the model.
 */
#include "StoreAnswers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <sstream>

#include "BoundaryBinaryMesh.h"
#include "GraphicsElementTypes.h"
#include "Helpers.h"
#include "ModelFile.h"
#include "QueryDocuments.h"
#include "RealTimeFormat.h"
#include "StoreRequest.h"
#include "StoreServer.h"

namespace Quintorb {
namespace Store {

namespace {

// Copies the values as they lie in memory, in the machine's byte order and with no count before
// them, so a reader has to tell their number from the length. T has to be a type that can be
// copied byte by byte.
template <class T>
void appendRaw(std::string& out, const T* values, size_t count)
{
    out.append(reinterpret_cast<const char*>(values), sizeof(T) * count);
}

// An absent member is an error, but one that is present and empty passes: analysisOf gives "" a
// meaning of its own. The reference points into the request, which has to outlive it.
const std::string& member(const std::optional<std::string>& value, Meaning meaning)
{
    if (!value) throw missingMember(keyOf(meaning));
    return *value;
}

std::string inModel(const ModelFile& model)
{
    return "model " + inQuotes(model.name());
}

// The analysis the request names; "" names the only one of a model that has
// one.
std::string analysisOf(const ModelFile& model, const Request& request)
{
    const std::string& wanted = member(request.analysisID, Meaning::Analysis);
    const std::vector<std::string> names = model.analyses();
    // With two analyses or more, or none, an empty name falls through to the search below and is
    // refused there unless an analysis really has that name.
    if (wanted.empty() && names.size() == 1) return names.front();
    if (std::find(names.begin(), names.end(), wanted) == names.end()) {
        refuse(QAC_NO_ANALYSIS_INFORMATION_FOUND,
               "no analysis " + inQuotes(wanted) + " in " + inModel(model));
    }
    // At this point the name is known to be in the model's list, which the readers of ModelFile
    // ask of their callers.
    return wanted;
}

std::string where(const ModelFile& model, const std::string& analysis)
{
    return "analysis " + inQuotes(analysis) + " of " + inModel(model);
}

// Returns an index into model.steps(analysis), not the step's value. It refuses a request without
// a step, so callers may dereference request.step once this has returned.
size_t stepOf(const ModelFile& model, const std::string& analysis, const Request& request)
{
    if (!request.step) refuse(QAC_INVALID_QUERY_PARAMETERS, "no step value in the query");
    return matchStep(model.steps(analysis), *request.step, where(model, analysis));
}

// Unlike the analysis, an empty mesh name does not stand for a model's single mesh: it has to
// match like any other.
std::string meshOf(const ModelFile& model, const std::string& analysis, const Request& request)
{
    const std::string& wanted = member(request.meshID, Meaning::Mesh);
    const std::vector<std::string> names = model.meshNames(analysis);
    if (std::find(names.begin(), names.end(), wanted) == names.end()) {
        refuse(QAC_MESH_ID_NOT_FOUND,
               "no mesh " + inQuotes(wanted) + " in " + where(model, analysis));
    }
    return wanted;
}

// The rows of the wanted IDs that `index` holds, for those not found yet
// (-1).
void findRows(const VertexIndex& index, const std::vector<int64_t>& wanted,
              std::vector<int64_t>& rows)
{
    // An index without vertices has empty ids as well, so this test comes before the one that
    // takes empty ids to mean a run without gaps.
    if (index.count == 0) return;
    if (index.ids.empty()) {
        // No gaps: a row is an offset, where a search of a large mesh misses
        // the cache at every step.
        const uint64_t first = static_cast<uint64_t>(index.first);
        for (size_t i = 0; i < wanted.size(); ++i) {
            // The unsigned subtraction lets one comparison check both ends. With first 100 and
            // count 5, ID 103 gives row 3, ID 105 gives 5 and is rejected, and ID 99 wraps round
            // to the largest 64-bit number and is rejected too.
            const uint64_t offset = static_cast<uint64_t>(wanted[i]) - first;
            if (rows[i] < 0 && offset < index.count) rows[i] = static_cast<int64_t>(offset);
        }
        return;
    }
    const std::vector<int64_t>& ids = index.ids;
    for (size_t i = 0; i < wanted.size(); ++i) {
        // A row found by an earlier call stays, so when the caller passes the same rows for
        // several meshes, the first mesh that holds an ID wins.
        if (rows[i] >= 0) continue;
        // The search relies on ids being ascending. In {10, 20, 40}, ID 20 lands on itself and
        // gives row 1; ID 30 lands on 40, fails the equality test and stays at -1.
        const auto it = std::lower_bound(ids.begin(), ids.end(), wanted[i]);
        if (it != ids.end() && *it == wanted[i]) rows[i] = it - ids.begin();
    }
}

// `found` runs parallel to `wanted`, with a negative entry for an ID that was not found. Callers
// make sure there is at least one, as the message would otherwise report 0 missing and a
// meaningless first ID. An ID asked for twice counts twice.
[[noreturn]] void refuseMissingIDs(const std::vector<int64_t>& wanted,
                                   const std::vector<int64_t>& found, const std::string& place)
{
    size_t missing = 0;
    int64_t first = 0;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (found[i] >= 0) continue;
        if (missing++ == 0) first = wanted[i];
    }
    refuse(QAC_SOME_VERTEX_IDS_NOT_AVAILABLE,
           std::to_string(missing) + " of " + std::to_string(wanted.size()) +
               " vertex IDs not found in " + place + ", the first: " + std::to_string(first));
}

// Guards the loops that index one array by the length of another. A mismatch is the file's fault
// and not the request's, hence a FileError and not a refusal.
void checkSize(const ModelFile& model, size_t have, size_t want, const char* what)
{
    if (have != want) {
        throw FileError(model.path() + ": " + what + " holds " + std::to_string(have) +
                        " values, " + std::to_string(want) + " expected");
    }
}

// Names the fields in the order in which meshDrawData fills a SphereElement: three centre
// coordinates, the radius, then the vertex ID. The two have to change together.
constexpr char kSphereDescription[] =
    "# QUINTORB SPHERES\n"
    "VertexDefinition = center, radius, vertexID\n"
    "vertexDefinitionType = double, double, int64\n";

// The shortest text that reads back as `value`.
std::string shortest(double value)
{
    char text[32];
    // to_chars without a precision writes the fewest digits that round-trip, at most 24 characters
    // for a double, so the buffer is large enough. It adds no terminator, which is why the string
    // is built from the end pointer.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

}  // namespace

// Compares text with text: a stored step matches when formatNumber writes it exactly as the
// request does. A request that spells the same number differently finds nothing. The result is an
// index into `steps`.
size_t matchStep(const std::vector<double>& steps, const std::string& text,
                 const std::string& place)
{
    // The size serves as "not found yet", as it is no valid index.
    size_t found = steps.size();
    for (size_t i = 0; i < steps.size(); ++i) {
        // The loop goes on after a match, because a second step with the same text has to be
        // noticed: picking either one would silently answer for the wrong step. The refusal shows
        // both in full digits, since their formatted texts are equal.
        if (formatNumber(steps[i]) != text) continue;
        if (found != steps.size()) {
            refuse(QAC_NO_STEP_INFORMATION_FOUND, "step " + text + " is ambiguous in " + place +
                                                      ": the stored steps " +
                                                      shortest(steps[found]) + " and " +
                                                      shortest(steps[i]) + " both read " + text);
        }
        found = i;
    }
    if (found == steps.size())
        refuse(QAC_NO_STEP_INFORMATION_FOUND, "no step " + text + " in " + place);
    return found;
}

std::string listOfAnalyses(const ModelFile& model)
{
    std::string out;
    for (const std::string& name : model.analyses()) out += name + "\n";
    if (out.empty()) refuse(QAC_NO_ANALYSIS_INFORMATION_FOUND, "no analyses in " + inModel(model));
    return out;
}

// The step is optional here and does not go through stepOf: a missing or unknown one is no error,
// and of several steps with the same text the first is taken.
std::string listOfMeshes(const ModelFile& model, const Request& request)
{
    const std::string analysis = analysisOf(model, request);
    // The step only sets the counts of particle meshes: one that is not
    // stored (hosts send 0 when they name none) gives those of the first.
    const std::vector<double> steps = model.steps(analysis);
    size_t step = 0;
    // The test of request.step in the loop condition keeps the dereference below from running when
    // the request has none.
    for (size_t i = 0; request.step && i < steps.size(); ++i) {
        if (formatNumber(steps[i]) == *request.step) {
            step = i;
            break;
        }
    }
    const std::vector<std::string> names = model.meshNames(analysis);
    if (names.empty())
        refuse(QAC_NO_MESH_INFORMATION_FOUND, "no meshes in " + where(model, analysis));
    std::ostringstream out;
    out << "NumberOfMeshes: " << names.size() << "\n";
    for (const std::string& name : names) {
        const MeshInfo mesh = model.mesh(analysis, name);
        char coords[16];
        // Pads the mesh number to six digits: 7 becomes c000007. Even the longest int, with its
        // sign, fits the 16 bytes.
        std::snprintf(coords, sizeof coords, "c%06d", mesh.meshNumber);
        out << "Name: " << name << "\n"
            << "ElementType: " << mesh.elementType << "\n"
            << "NumberOfVerticesPerElement: " << mesh.verticesPerElement << "\n"
            << "NumberOfVertices: " << model.vertexCount(analysis, name, step) << "\n"
            << "NumberOfElements: " << model.elementCount(analysis, name, step) << "\n"
            << "Units: " << model.units() << "\n"
            << "Color: " << mesh.color << "\n"
            << "MeshNumber: " << mesh.meshNumber << "\n"
            << "CoordsName: " << coords << "\n";
    }
    return out.str();
}

// The reply is eight bytes per step and nothing else: three steps make 24 bytes, and an analysis
// without steps gives an empty reply and not a refusal.
std::string listOfTimeSteps(const ModelFile& model, const Request& request)
{
    const std::vector<double> steps = model.steps(analysisOf(model, request));
    std::string out;
    appendRaw(out, steps.data(), steps.size());
    return out;
}

// Gathers the results of the step over the meshes of the analysis and lists each name once. Units,
// kind and components are those of the first mesh that has the result.
std::string listOfResults(const ModelFile& model, const Request& request)
{
    const std::string analysis = analysisOf(model, request);
    const size_t step = stepOf(model, analysis, request);
    std::vector<ResultInfo> results;
    for (const std::string& mesh : model.meshNames(analysis)) {
        for (const std::string& name : model.resultNames(analysis, mesh, step)) {
            const bool known = std::any_of(results.begin(), results.end(),
                                           [&](const ResultInfo& r) { return r.name == name; });
            if (!known) results.push_back(model.result(analysis, mesh, step, name));
        }
    }
    if (results.empty()) {
        refuse(QAC_NO_RESULT_INFORMATION_FOUND,
               "no results at step " + *request.step + " of " + where(model, analysis));
    }
    std::ostringstream out;
    out << "NumberOfResults: " << results.size() << "\n";
    // Numbers count from 1 in the order of this reply, so the same result can have another number
    // at a step that stores other results.
    int number = 0;
    for (const ResultInfo& result : results) {
        std::string components;
        for (const std::string& name : result.componentNames) {
            // Unnamed components are left out of the names but still count in NumberOfComponents.
            // Names X, Y and Z read {X} {Y} {Z}; when none has a name, a pair of quotes stands in
            // their place.
            if (name.empty()) continue;
            components += (components.empty() ? "{" : " {") + name + "}";
        }
        out << "Name: " << result.name << "\n"
            << "ResultType: " << result.kind << "\n"
            << "NumberOfComponents: " << result.components << "\n"
            << "ComponentNames: " << (components.empty() ? "\"\"" : components) << "\n"
            << "Location: OnNodes\n"
            << "GaussPointName: \"\"\n"
            << "Units: \"" << result.units << "\"\n"
            << "ResultNumber: " << ++number << "\n";
    }
    return out.str();
}

std::string meshDrawData(const ModelFile& model, const Request& request)
{
    const std::string analysis = analysisOf(model, request);
    const size_t step = stepOf(model, analysis, request);
    const std::string mesh = meshOf(model, analysis, request);
    // Checked before the arrays are read, as the spheres below need a radius for each vertex.
    if (!model.mesh(analysis, mesh).particles) {
        refuse(QAC_NO_MESH_INFORMATION_FOUND,
               "mesh " + inQuotes(mesh) + " holds no particles: draw data is spheres only");
    }
    const std::vector<int64_t> ids = model.vertexIDs(analysis, mesh, step);
    const std::vector<double> coords = model.coordinates(analysis, mesh, step);
    const std::vector<double> radius = model.radius(analysis, mesh, step);
    // The loop below indexes both arrays by the number of IDs, so their sizes have to agree with
    // it first: three coordinates and one radius per vertex.
    checkSize(model, coords.size(), ids.size() * 3, "coordinates");
    checkSize(model, radius.size(), ids.size(), "radius");

    std::string description(kSphereDescription);
    std::vector<Graphics::SphereElement> spheres(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        spheres[i] = {coords[3 * i], coords[3 * i + 1], coords[3 * i + 2], radius[i], ids[i]};
    }
    RTFormat::File file{};
    std::memcpy(file.header.magic, "Quintorb", sizeof file.header.magic);
    file.header.version = 100;
    // The two byte counts have to describe exactly the buffers that the data pointers are set to
    // below.
    file.header.descriptionBytes = description.size();
    file.header.vertexDefinitionsBytes = spheres.size() * sizeof(Graphics::SphereElement);
    // The file borrows the memory of `description` and `spheres`. Both have to stay alive and
    // unchanged in size until toBytes has returned.
    file.data.description = &description[0];
    file.data.vertexDefinitions = reinterpret_cast<char*>(spheres.data());
    return RTFormat::toBytes(file);
}

// Works in two passes: the first finds a row and a mesh for each wanted ID, the second reads the
// values. Nothing is read from the result's values until it is known that no ID is missing. The
// reply keeps the order of the request, duplicates included.
std::string resultFromVerticesID(const ModelFile& model, const Request& request)
{
    const std::string& result = member(request.resultID, Meaning::Result);
    const std::string analysis = analysisOf(model, request);
    const size_t step = stepOf(model, analysis, request);
    const std::vector<int64_t>& wanted = request.vertexIDs;

    // The row of each wanted ID, and the mesh (of `meshes`) it is found in
    // first.
    std::vector<int64_t> rows(wanted.size(), -1);
    // Holds positions in `meshes`, and hides the function of the same name within this method. The
    // initial 0 is already right for whatever the first mesh supplies.
    std::vector<uint32_t> meshOf(wanted.size(), 0);
    std::vector<std::string> meshes;
    int components = 0;
    for (const std::string& mesh : model.meshNames(analysis)) {
        const std::vector<std::string> names = model.resultNames(analysis, mesh, step);
        if (std::find(names.begin(), names.end(), result) == names.end()) continue;
        const int c = model.result(analysis, mesh, step, result).components;
        if (components == 0) components = c;
        // The reply has one row width, set by the first mesh that has the result. If that is 3, a
        // later mesh with 1 component is passed over, and IDs that only it holds end up as
        // missing.
        if (c != components || c <= 0) continue;
        const std::shared_ptr<const VertexIndex> index = model.vertexIndex(analysis, mesh, step);
        // valuesAt is told the component count and trusts it to fit the dataset, so this is
        // settled first. The count comes from the dataset's shape, without reading the values.
        checkSize(model, model.valueCount(analysis, mesh, step, result),
                  index->count * static_cast<size_t>(c), result.c_str());
        if (meshes.empty()) {
            findRows(*index, wanted, rows);
        } else {
            // findRows does not say which rows it filled, so a copy from before the call shows it:
            // a row that was -1 and no longer is came from this mesh.
            std::vector<int64_t> before = rows;
            findRows(*index, wanted, rows);
            for (size_t i = 0; i < rows.size(); ++i) {
                // The mesh is not in the list yet, so the current size is the position it is about
                // to get. The push_back below has to stay after this loop.
                if (before[i] < 0 && rows[i] >= 0) meshOf[i] = static_cast<uint32_t>(meshes.size());
            }
        }
        meshes.push_back(mesh);
    }
    if (components == 0) {
        refuse(QAC_RESULT_ID_NOT_AVAILABLE, "no result " + inQuotes(result) + " at step " +
                                                *request.step + " of " + where(model, analysis));
    }
    // One missing ID refuses the whole request. Past this point every wanted ID has a row, so no
    // value slot is left at its initial zero for want of one.
    if (std::find(rows.begin(), rows.end(), -1) != rows.end()) {
        refuseMissingIDs(wanted, rows,
                         "result " + inQuotes(result) + " at step " + *request.step + " of " +
                             where(model, analysis));
    }
    // The reply is written in place: counts, the IDs, then the values read
    // straight to where they go.
    const size_t c = static_cast<size_t>(components);
    const uint64_t counts[2] = {wanted.size(), c};
    // Two 8-byte counts, then 8 bytes per ID and 8 per value. Two IDs with 3 components take 16 +
    // 2 * 8 * 4 = 80 bytes, with the values starting at byte 32. Without wanted IDs the reply is
    // the 16 bytes of counts.
    std::string out(16 + wanted.size() * sizeof(int64_t) * (1 + c), '\0');
    std::memcpy(&out[0], counts, sizeof counts);
    std::memcpy(&out[16], wanted.data(), wanted.size() * sizeof(int64_t));
    double* values = reinterpret_cast<double*>(&out[16 + wanted.size() * sizeof(int64_t)]);
    for (size_t m = 0; m < meshes.size(); ++m) {
        // With a single mesh the rows are already its own, which spares the filtered copy.
        if (meshes.size() == 1) {
            model.valuesAt(analysis, meshes[m], step, result, c, rows, values);
            break;
        }
        // Rows of other meshes are passed as -1, which asks for none, while the positions stay the
        // same, so each read fills its own slots of the shared buffer. Rows {4, 0} from meshes {0,
        // 1} are read as {4, -1} and then {-1, 0}.
        std::vector<int64_t> own(rows.size(), -1);
        for (size_t i = 0; i < rows.size(); ++i) {
            if (meshOf[i] == m) own[i] = rows[i];
        }
        model.valuesAt(analysis, meshes[m], step, result, c, own, values);
    }
    return out;
}

// Gives the smallest box around the chosen steps, or around the wanted vertices in them when the
// request names some. The reply is six raw doubles: the lowest x, y, z, then the highest.
std::string boundingBox(const ModelFile& model, const Request& request)
{
    const std::string analysis = analysisOf(model, request);
    const std::vector<double> steps = model.steps(analysis);
    const std::string options = member(request.stepOptions, Meaning::StepOptions);
    std::vector<size_t> chosen;
    if (AreEqualNoCase(options, "all")) {
        for (size_t i = 0; i < steps.size(); ++i) chosen.push_back(i);
    } else if (AreEqualNoCase(options, "INTERVAL") && request.steps.size() == 2) {
        const double low = std::stod(request.steps[0]), high = std::stod(request.steps[1]);
        for (size_t i = 0; i < steps.size(); ++i) {
            const std::string text = formatNumber(steps[i]);
            // The text tests keep the end steps in. If formatNumber writes a step with fewer
            // digits than are stored, the number read back can fall just short of the stored one,
            // and the comparison alone would drop the very step that the request names.
            if ((steps[i] >= low && steps[i] <= high) || text == request.steps[0] ||
                text == request.steps[1]) {
                chosen.push_back(i);
            }
        }
        if (chosen.empty()) {
            refuse(QAC_NO_STEP_INFORMATION_FOUND, "no step from " + request.steps[0] + " to " +
                                                      request.steps[1] + " in " +
                                                      where(model, analysis));
        }
    } else {
        // Also reached by INTERVAL with other than two steps, whose texts are then taken as single
        // steps. A text without its one match is refused by matchStep; a repeated one merely
        // widens the box by the same values again.
        for (const std::string& text : request.steps) {
            chosen.push_back(matchStep(steps, text, where(model, analysis)));
        }
    }
    if (chosen.empty())
        refuse(QAC_NO_STEP_INFORMATION_FOUND, "no steps in " + where(model, analysis));

    constexpr double inf = std::numeric_limits<double>::infinity();
    // Starts inside out, so the first point or box replaces the infinities. widen moves the three
    // axes together, which is why comparing x alone tells further down whether anything was added.
    std::array<double, 6> box{inf, inf, inf, -inf, -inf, -inf};
    auto widen = [&box](const double* low, const double* high) {
        for (int a = 0; a < 3; ++a) {
            box[a] = std::min(box[a], low[a]);
            box[a + 3] = std::max(box[a + 3], high[a]);
        }
    };
    const std::vector<int64_t>& wanted = request.vertexIDs;
    // Collects over the chosen steps and meshes: an ID has to turn up in just one of them, as
    // particles may be present at some steps and not at others. What counts is whether an entry is
    // still -1, not which row it holds.
    std::vector<int64_t> everFound(wanted.size(), -1);
    for (size_t step : chosen) {
        for (const std::string& mesh : model.meshNames(analysis)) {
            // Without wanted IDs the stored box of the mesh is enough, and no coordinates are
            // read.
            if (wanted.empty()) {
                const std::array<double, 6> b = model.box(analysis, mesh, step);
                widen(&b[0], &b[3]);
                continue;
            }
            const std::shared_ptr<const VertexIndex> index =
                model.vertexIndex(analysis, mesh, step);
            const std::vector<double> coords = model.coordinates(analysis, mesh, step);
            checkSize(model, coords.size(), index->count * 3, "coordinates");
            // Fresh for each mesh and step, since findRows skips rows already set. An ID that
            // moves between steps, or occurs in two meshes, thus widens the box at each of its
            // places.
            std::vector<int64_t> rows(wanted.size(), -1);
            findRows(*index, wanted, rows);
            for (size_t i = 0; i < rows.size(); ++i) {
                if (rows[i] < 0) continue;
                everFound[i] = rows[i];
                const double* p = &coords[static_cast<size_t>(rows[i]) * 3];
                // A single point is its own lowest and highest corner.
                widen(p, p);
            }
        }
    }
    if (std::find(everFound.begin(), everFound.end(), -1) != everFound.end()) {
        refuseMissingIDs(wanted, everFound, "the chosen steps of " + where(model, analysis));
    }
    // Steps stored before any particle was inserted hold no vertex: no box.
    if (box[0] > box[3]) {
        refuse(QAC_NO_MESH_INFORMATION_FOUND,
               "no vertices in the chosen steps of " + where(model, analysis));
    }
    std::string out;
    appendRaw(out, box.data(), box.size());
    return out;
}

// Builds the surface from triangles stored once for the mesh and coordinates read for the step.
// The stored corners are vertex rows; the reply names vertices by ID, in its points as well as in
// its faces.
std::string boundaryOfAMesh(const ModelFile& model, const Request& request)
{
    const std::string analysis = analysisOf(model, request);
    const size_t step = stepOf(model, analysis, request);
    const std::string mesh = meshOf(model, analysis, request);
    if (model.mesh(analysis, mesh).particles) {
        refuse(QAC_NO_MESH_INFORMATION_FOUND,
               "mesh " + inQuotes(mesh) + " holds particles: it has no boundary");
    }
    const std::vector<int64_t> triangles = model.boundary(analysis, mesh);
    const std::vector<int64_t> ids = model.vertexIDs(analysis, mesh, step);
    const std::vector<double> coords = model.coordinates(analysis, mesh, step);
    checkSize(model, coords.size(), ids.size() * 3, "coordinates");

    // The vertices the triangles use, in row order: marked, then collected
    // in one pass (sorting the corners would cost far more).
    std::vector<uint8_t> used(ids.size(), 0);
    for (const int64_t row : triangles) {
        // This check covers the corner lookup in the faces loop too, which indexes ids with the
        // same rows and does not test them again. The sign is tested first, because a negative row
        // would turn into a huge index in the cast.
        if (row < 0 || static_cast<size_t>(row) >= ids.size()) {
            throw FileError(model.path() + ": boundary of mesh " + mesh +
                            " names a missing vertex");
        }
        used[static_cast<size_t>(row)] = 1;
    }
    std::vector<BoundaryBinaryMesh::MeshPoint> points;
    points.reserve(static_cast<size_t>(std::count(used.begin(), used.end(), 1)));
    for (size_t row = 0; row < ids.size(); ++row) {
        if (!used[row]) continue;
        // Going through the rows in order keeps the points in ascending ID order, as vertexIDs is,
        // and lists a vertex shared by several triangles once.
        points.push_back({ids[row], {coords[3 * row], coords[3 * row + 1], coords[3 * row + 2]}});
    }
    std::vector<BoundaryBinaryMesh::BoundaryTriangle> faces(triangles.size() / 3);
    for (size_t t = 0; t < faces.size(); ++t) {
        faces[t]._num_nodes = 3;
        for (int k = 0; k < 3; ++k) {
            // Triangle t has its corners at 3t to 3t + 2: six stored rows make two faces, the
            // second from entries 3, 4 and 5. Each row is replaced by its vertex ID to match the
            // points above.
            faces[t]._nodes[k] =
                ids[static_cast<size_t>(triangles[3 * t + static_cast<size_t>(k)])];
        }
    }
    BoundaryBinaryMesh out;
    out.set(points.data(), static_cast<int64_t>(points.size()), faces.data(),
            static_cast<int64_t>(faces.size()), BoundaryBinaryMesh::STATIC);
    return out.toString();
}

}  // namespace Store
}  // namespace Quintorb
