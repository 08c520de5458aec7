/*
 * Answers queries on one HDF5 model file, held open read-only, and on the derived analyses kept
 * beside it. Most queries first ask derived(): a derived analysis takes its mesh, IDs,
 * coordinates, boundary and box from its source analysis, and its steps and values from its own
 * files. For other names a path under "analyses" is built and read through the helpers at the top,
 * which throw FileError naming m_path. Whole datasets go through readAll and selected rows through
 * valuesAt. Vertex indexes are the one thing kept between calls, in a map guarded by m_indexLock.
 */
#include "ModelFile.h"

#include <hdf5.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "DerivedResults.h"

namespace Quintorb {
namespace Store {

namespace {

static_assert(sizeof(hid_t) == sizeof(int64_t), "HDF5 identifiers are 64-bit");

// HDF5 prints its error stack unless told not to, per thread.
void quiet()
{
    // Methods call this again and again because each may be the first to use HDF5 on its thread;
    // after that it costs one test.
    thread_local bool done = false;
    if (!done) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        done = true;
    }
}

// An HDF5 identifier closed with its own close function.
class Handle {
public:
    // Takes the result of an open call as it is, failed or not: a negative identifier is held but
    // never closed, and valid() tells the two apart.
    Handle(hid_t id, herr_t (*close)(hid_t)) : m_id(id), m_close(close) {}
    ~Handle()
    {
        if (m_id >= 0) m_close(m_id);
    }
    // The source is left with -1, so the identifier is closed once. Moving is what lets
    // openDataset and openGroup return a Handle.
    Handle(Handle&& other) noexcept : m_id(std::exchange(other.m_id, -1)), m_close(other.m_close) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    hid_t get() const { return m_id; }
    bool valid() const { return m_id >= 0; }

private:
    hid_t m_id;
    herr_t (*m_close)(hid_t);
};

[[noreturn]] void fail(const std::string& path, const std::string& what)
{
    throw FileError(path + ": " + what);
}

Handle openDataset(hid_t file, const std::string& file_path, const std::string& name)
{
    Handle set(H5Dopen2(file, name.c_str(), H5P_DEFAULT), H5Dclose);
    if (!set.valid()) fail(file_path, "dataset " + name + " missing or unreadable");
    return set;
}

bool exists(hid_t file, const std::string& name)
{
    // Each component must exist before the next is looked up.
    size_t slash = 0;
    // H5Lexists fails, and does not answer no, when a group on the way is missing. For
    // "analyses/a/steps" the loop asks for "analyses" and "analyses/a", and the last call for the
    // whole name. A failed look-up counts as absent.
    while ((slash = name.find('/', slash + 1)) != std::string::npos) {
        if (H5Lexists(file, name.substr(0, slash).c_str(), H5P_DEFAULT) <= 0) return false;
    }
    return H5Lexists(file, name.c_str(), H5P_DEFAULT) > 0;
}

std::vector<hsize_t> dimensions(hid_t set)
{
    // The result is empty both for a failure and for a scalar dataset, so callers must treat no
    // dimensions as a shape they cannot use.
    Handle space(H5Dget_space(set), H5Sclose);
    const int rank = space.valid() ? H5Sget_simple_extent_ndims(space.get()) : -1;
    if (rank < 0) return {};
    std::vector<hsize_t> dims(static_cast<size_t>(rank));
    H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
    return dims;
}

// The elements of a dataset of shape `dims`; a damaged shape must not wrap
// around to a small buffer of `elementSize` bytes each.
size_t checkedCount(const std::vector<hsize_t>& dims, size_t elementSize,
                    const std::string& file_path, const std::string& name)
{
    // The test divides so that it cannot overflow itself. For one dimension of 2^62 and 8-byte
    // elements the quotient is 0, and the count of 1 exceeds it, so the shape is refused. A zero
    // extent skips the division and makes the count 0.
    size_t count = 1;
    for (hsize_t d : dims) {
        if (d != 0 && count > std::numeric_limits<size_t>::max() / elementSize / d)
            fail(file_path, "dataset " + name + " has an unexpected shape");
        count *= d;
    }
    return count;
}

// Reads a dataset whole, row after row, converted to `memoryType`, which must match T. `columns`
// sets the shape allowed: 0 takes any one or two dimensions, 1 takes a flat list or rows of one,
// and more needs two dimensions with exactly that width. Coordinates of shape 4 x 3 give 12
// values, those of row 2 starting at 6.
template <class T>
std::vector<T> readAll(hid_t file, const std::string& file_path, const std::string& name,
                       hid_t memoryType, size_t columns)
{
    Handle set = openDataset(file, file_path, name);
    const std::vector<hsize_t> dims = dimensions(set.get());
    if (dims.empty() || dims.size() > 2 ||
        (columns != 0 && dims.size() == 2 && dims[1] != columns) ||
        (columns > 1 && dims.size() != 2)) {
        fail(file_path, "dataset " + name + " has an unexpected shape");
    }
    const size_t count = checkedCount(dims, sizeof(T), file_path, name);
    std::vector<T> out(count);
    // An empty dataset is a valid answer, and the vector then has no storage to read into.
    if (count != 0 &&
        H5Dread(set.get(), memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0) {
        fail(file_path, "dataset " + name + " unreadable");
    }
    return out;
}

// Texts of an attribute (one for a scalar), fixed or variable length.
std::vector<std::string> readTexts(hid_t object, const std::string& file_path, const char* name)
{
    if (H5Aexists(object, name) <= 0)
        fail(file_path, std::string("attribute ") + name + " missing");
    Handle attribute(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    Handle fileType(H5Aget_type(attribute.get()), H5Tclose);
    Handle space(H5Aget_space(attribute.get()), H5Sclose);
    if (H5Tget_class(fileType.get()) != H5T_STRING) {
        fail(file_path, std::string("attribute ") + name + " is not text");
    }
    const hssize_t count = H5Sget_simple_extent_npoints(space.get());
    std::vector<std::string> out;
    if (count <= 0) return out;
    Handle memoryType(H5Tcopy(H5T_C_S1), H5Tclose);
    // The memory type takes the file's character set, as HDF5 does not convert between ASCII and
    // UTF-8 text.
    H5Tset_cset(memoryType.get(), H5Tget_cset(fileType.get()));
    if (H5Tis_variable_str(fileType.get()) > 0) {
        H5Tset_size(memoryType.get(), H5T_VARIABLE);
        std::vector<char*> texts(static_cast<size_t>(count), nullptr);
        if (H5Aread(attribute.get(), memoryType.get(), texts.data()) < 0) {
            fail(file_path, std::string("attribute ") + name + " unreadable");
        }
        for (char* text : texts) out.emplace_back(text ? text : "");
        // HDF5 allocated each text during the read, so they are copied out first and only then
        // given back.
        H5Dvlen_reclaim(memoryType.get(), space.get(), H5P_DEFAULT, texts.data());
    } else {
        const size_t size = H5Tget_size(fileType.get());
        H5Tset_size(memoryType.get(), size);
        // Texts of fixed length lie side by side without separators: three of 8 bytes fill 24, the
        // second starting at 8. Each is cut at its first zero byte, which removes the padding.
        std::string all(size * static_cast<size_t>(count), '\0');
        if (H5Aread(attribute.get(), memoryType.get(), &all[0]) < 0) {
            fail(file_path, std::string("attribute ") + name + " unreadable");
        }
        for (hssize_t i = 0; i < count; ++i) {
            std::string text = all.substr(static_cast<size_t>(i) * size, size);
            out.push_back(text.substr(0, text.find('\0')));
        }
    }
    return out;
}

std::string readText(hid_t object, const std::string& file_path, const char* name)
{
    // An attribute that exists but has no elements gives an empty text; a missing one throws in
    // readTexts.
    std::vector<std::string> texts = readTexts(object, file_path, name);
    return texts.empty() ? std::string() : texts.front();
}

int64_t readInteger(hid_t object, const std::string& file_path, const char* name)
{
    if (H5Aexists(object, name) <= 0)
        fail(file_path, std::string("attribute ") + name + " missing");
    Handle attribute(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    Handle space(H5Aget_space(attribute.get()), H5Sclose);
    int64_t value = 0;
    // The extent is checked before the read because H5Aread writes every element, and `value` has
    // room for one.
    if (H5Sget_simple_extent_npoints(space.get()) != 1 ||
        H5Aread(attribute.get(), H5T_NATIVE_INT64, &value) < 0) {
        fail(file_path, std::string("attribute ") + name + " is not one integer");
    }
    return value;
}

std::vector<std::string> children(hid_t file, const std::string& file_path,
                                  const std::string& group)
{
    Handle handle(H5Gopen2(file, group.c_str(), H5P_DEFAULT), H5Gclose);
    if (!handle.valid()) fail(file_path, "group " + group + " missing");
    std::vector<std::string> names;
    // HDF5 takes a plain function pointer, so the lambda captures nothing and gets the list
    // through `data`. Returning 0 continues the iteration.
    auto collect = [](hid_t, const char* name, const H5L_info_t*, void* data) -> herr_t {
        static_cast<std::vector<std::string>*>(data)->emplace_back(name);
        return 0;
    };
    // The names come in the order of their text, not of creation or number: "10" comes before "2".
    if (H5Literate(handle.get(), H5_INDEX_NAME, H5_ITER_INC, nullptr, collect, &names) < 0) {
        fail(file_path, "group " + group + " unreadable");
    }
    return names;
}

Handle openGroup(hid_t file, const std::string& file_path, const std::string& group)
{
    Handle handle(H5Gopen2(file, group.c_str(), H5P_DEFAULT), H5Gclose);
    if (!handle.valid()) fail(file_path, "group " + group + " missing");
    return handle;
}

// Opens `openPath` but names `path` in messages; both are plain strings, so mind their order. On
// success the caller owns the returned identifier and must close it; `name` and `units` are filled
// in on the way.
hid_t openChecked(const std::string& openPath, const std::string& path, std::string& name,
                  std::string& units)
{
    quiet();
    // Only an HDF5 file is opened as one; anything else is refused quickly.
    if (H5Fis_hdf5(openPath.c_str()) <= 0) fail(path, "not an HDF5 file");
    const hid_t file = H5Fopen(openPath.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) fail(path, "cannot be opened");
    // The file has to be closed here when a check fails: the ModelFile being constructed is not
    // complete, so its destructor will not run.
    try {
        if (H5Aexists(file, "layout_version") <= 0)
            fail(path, "not a model file (no layout_version)");
        const int64_t version = readInteger(file, path, "layout_version");
        // The version must match exactly; a lower one is refused like a higher one.
        if (version != kLayoutVersion) {
            fail(path, "layout version " + std::to_string(version) + ", this server reads " +
                           std::to_string(kLayoutVersion));
        }
        name = readText(file, path, "name");
        units = readText(file, path, "units");
        if (!exists(file, "analyses")) fail(path, "group analyses missing");
    } catch (...) {
        H5Fclose(file);
        throw;
    }
    return file;
}

}  // namespace

// m_path is more than a label for messages: derived results are looked up beside it. When `path`
// is something like /proc/self/fd/0, `shownPath` must therefore be the model's real place.
ModelFile::ModelFile(const std::string& path, const std::string& shownPath)
    : m_path(shownPath.empty() ? path : shownPath)
{
    m_file = openChecked(path, m_path, m_name, m_units);
    struct stat status {};
    // The key joins device, inode, size and both times, so a file replaced or written in place
    // gets another one. If stat fails, the object's address stands in, which no other ModelFile
    // alive at the same time in this process shares.
    if (::stat(path.c_str(), &status) == 0) {
        m_contentKey =
            std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
            std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
            std::to_string(status.st_mtim.tv_nsec) + ":" + std::to_string(status.st_ctim.tv_sec) +
            "." + std::to_string(status.st_ctim.tv_nsec);
    } else {
        // Unknown: its own opening only.
        m_contentKey = "opening " + std::to_string(reinterpret_cast<uintptr_t>(this));
    }
}

ModelFile::~ModelFile()
{
    if (m_file >= 0) H5Fclose(m_file);
}

std::string ModelFile::meshPath(const std::string& analysis, const std::string& mesh) const
{
    return "analyses/" + analysis + "/meshes/" + mesh;
}

// Steps are stored under their index, not their time: step 3 ends in "/steps/3".
std::string ModelFile::stepPath(const std::string& analysis, const std::string& mesh,
                                size_t step) const
{
    return meshPath(analysis, mesh) + "/steps/" + std::to_string(step);
}

// An array stored with the step goes before the mesh's own. For step 2 of mesh "body",
// "coordinates" is taken from "body/steps/2" if it is there, else from "body" itself, so steps
// without one of their own all get the same path.
std::string ModelFile::stepOrMeshPath(const std::string& analysis, const std::string& mesh,
                                      size_t step, const std::string& leaf) const
{
    return (perStep(analysis, mesh, step, leaf) ? stepPath(analysis, mesh, step)
                                                : meshPath(analysis, mesh)) +
           "/" + leaf;
}

// Only a missing attribute gives nullopt; one that is there but cannot be read throws.
std::optional<double> ModelFile::particleDensity() const
{
    quiet();
    if (H5Aexists(m_file, "particle_density") <= 0) return std::nullopt;
    Handle attribute(H5Aopen(m_file, "particle_density", H5P_DEFAULT), H5Aclose);
    double value = 0;
    if (H5Aread(attribute.get(), H5T_NATIVE_DOUBLE, &value) < 0)
        fail(m_path, "attribute particle_density unreadable");
    return value;
}

// A name with a slash is turned away first, as "a/meshes" would otherwise find a group inside
// analysis "a" and pass for an analysis.
bool ModelFile::imported(const std::string& analysis) const
{
    quiet();
    return analysis.find('/') == std::string::npos && !analysis.empty() &&
           exists(m_file, "analyses/" + analysis);
}

// An analysis in the model file hides a derived one of the same name. The derived analysis is
// looked up afresh on each call, and a name found in neither place gives nullopt, so the query
// goes on to the model file and fails there.
std::optional<DerivedAnalysis> ModelFile::derived(const std::string& analysis) const
{
    if (imported(analysis)) return std::nullopt;
    return derivedAnalysis(m_path, analysis);
}

std::vector<std::string> ModelFile::analyses() const
{
    quiet();
    std::vector<std::string> names = children(m_file, m_path, "analyses");
    // A count and not an iterator, because push_back may move the list. Derived names are compared
    // with the imported ones only, and those already taken are left out, in keeping with
    // derived().
    const size_t stored = names.size();
    for (const DerivedAnalysis& d : derivedAnalyses(m_path)) {
        if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(stored), d.name) ==
            names.begin() + static_cast<std::ptrdiff_t>(stored)) {
            names.push_back(d.name);
        }
    }
    return names;
}

std::vector<std::string> ModelFile::meshNames(const std::string& analysis) const
{
    if (const auto d = derived(analysis)) return {d->mesh};
    quiet();
    return children(m_file, m_path, "analyses/" + analysis + "/meshes");
}

std::vector<std::string> ModelFile::resultNames(const std::string& analysis,
                                                const std::string& mesh, size_t step) const
{
    if (const auto d = derived(analysis)) {
        // A step not finished yet has no results, just as an imported step without PointData has
        // none; values() throws for the same step.
        if (mesh != d->mesh || step >= d->finished()) return {};
        return d->fields;
    }
    quiet();
    const std::string group = stepPath(analysis, mesh, step) + "/PointData";
    if (!exists(m_file, group)) return {};
    return children(m_file, m_path, group);
}

std::vector<double> ModelFile::steps(const std::string& analysis) const
{
    // d->steps holds all steps the job is to write, so it is cut to the finished ones: with 10
    // asked for and files 0 to 3 there, the first 4 are returned.
    if (const auto d = derived(analysis)) {
        return std::vector<double>(d->steps.begin(),
                                   d->steps.begin() + static_cast<std::ptrdiff_t>(d->finished()));
    }
    quiet();
    return readAll<double>(m_file, m_path, "analyses/" + analysis + "/steps", H5T_NATIVE_DOUBLE, 1);
}

MeshInfo ModelFile::mesh(const std::string& analysis, const std::string& mesh) const
{
    // Goes on with the source analysis, and again from there should that be derived as well.
    // `this->` is needed because the parameter hides the method of the same name.
    if (const auto d = derived(analysis)) return this->mesh(d->sourceAnalysis, mesh);
    quiet();
    Handle group = openGroup(m_file, m_path, meshPath(analysis, mesh));
    MeshInfo info;
    info.name = mesh;
    info.elementType = readText(group.get(), m_path, "element_type");
    info.color = readText(group.get(), m_path, "color");
    info.verticesPerElement =
        static_cast<int>(readInteger(group.get(), m_path, "vertices_per_element"));
    info.meshNumber = static_cast<int>(readInteger(group.get(), m_path, "mesh_number"));
    info.particles = readInteger(group.get(), m_path, "particles") != 0;
    return info;
}

ResultInfo ModelFile::result(const std::string& analysis, const std::string& mesh, size_t step,
                             const std::string& result) const
{
    // A derived result is described from the table of fields alone, without opening a step file,
    // so the answer does not depend on `step`. Any field of more than one component is called
    // "Vector".
    if (const auto d = derived(analysis)) {
        const DerivedField* field = derivedField(result);
        if (field == nullptr || mesh != d->mesh)
            fail(m_path, "no derived result " + result + " of mesh " + mesh);
        ResultInfo info;
        info.name = result;
        info.kind = field->components == 1 ? "Scalar" : "Vector";
        info.components = field->components;
        info.componentNames.assign(field->componentNames,
                                   field->componentNames + field->components);
        return info;
    }
    quiet();
    Handle set =
        openDataset(m_file, m_path, stepPath(analysis, mesh, step) + "/PointData/" + result);
    ResultInfo info;
    info.name = result;
    info.kind = readText(set.get(), m_path, "kind");
    info.units = readText(set.get(), m_path, "units");
    info.componentNames = readTexts(set.get(), m_path, "component_names");
    info.components = static_cast<int>(readInteger(set.get(), m_path, "components"));
    return info;
}

uint64_t ModelFile::vertexCount(const std::string& analysis, const std::string& mesh,
                                size_t step) const
{
    // The source mesh is static, and the steps of a derived analysis are not numbered like those
    // of its source, so its step 0 is asked for. The other mesh queries below do the same.
    if (const auto d = derived(analysis)) return vertexCount(d->sourceAnalysis, mesh, 0);
    quiet();
    const std::string name = stepOrMeshPath(analysis, mesh, step, "vertex_ids");
    Handle set = openDataset(m_file, m_path, name);
    const std::vector<hsize_t> dims = dimensions(set.get());
    // The count comes from the shape alone, without reading the IDs; anything but one dimension
    // counts as 0.
    return dims.size() == 1 ? dims[0] : 0;
}

uint64_t ModelFile::elementCount(const std::string& analysis, const std::string& mesh,
                                 size_t step) const
{
    if (const auto d = derived(analysis)) return elementCount(d->sourceAnalysis, mesh, 0);
    quiet();
    const std::string group = meshPath(analysis, mesh) + "/connectivity";
    // A mesh without connectivity, such as one of particles, has one element for each vertex.
    if (!exists(m_file, group)) return vertexCount(analysis, mesh, step);
    uint64_t count = 0;
    // There is one dataset for each element type, with a row for each element: shapes 100 x 8 and
    // 20 x 4 give 120.
    for (const std::string& type : children(m_file, m_path, group)) {
        Handle set = openDataset(m_file, m_path, group + "/" + type);
        const std::vector<hsize_t> dims = dimensions(set.get());
        if (!dims.empty()) count += dims[0];
    }
    return count;
}

std::vector<int64_t> ModelFile::vertexIDs(const std::string& analysis, const std::string& mesh,
                                          size_t step) const
{
    if (const auto d = derived(analysis)) return vertexIDs(d->sourceAnalysis, mesh, 0);
    quiet();
    const std::string name = stepOrMeshPath(analysis, mesh, step, "vertex_ids");
    return readAll<int64_t>(m_file, m_path, name, H5T_NATIVE_INT64, 1);
}

std::vector<double> ModelFile::coordinates(const std::string& analysis, const std::string& mesh,
                                           size_t step) const
{
    if (const auto d = derived(analysis)) return coordinates(d->sourceAnalysis, mesh, 0);
    quiet();
    const std::string name = stepOrMeshPath(analysis, mesh, step, "coordinates");
    return readAll<double>(m_file, m_path, name, H5T_NATIVE_DOUBLE, 3);
}

std::vector<double> ModelFile::radius(const std::string& analysis, const std::string& mesh,
                                      size_t step) const
{
    // Radii are read from the step only, never from the mesh, and an imported mesh without them
    // throws as well, so callers must expect a FileError here.
    if (derived(analysis)) fail(m_path, "mesh " + mesh + " of a derived analysis has no radius");
    quiet();
    return readAll<double>(m_file, m_path, stepPath(analysis, mesh, step) + "/radius",
                           H5T_NATIVE_DOUBLE, 1);
}

std::vector<double> ModelFile::values(const std::string& analysis, const std::string& mesh,
                                      size_t step, const std::string& result) const
{
    if (const auto d = derived(analysis)) {
        // Asked again at each read, so that a step still being computed gives a clear error and no
        // attempt to open its file.
        if (mesh != d->mesh || step >= d->finished())
            fail(m_path, "no step " + std::to_string(step) + " of mesh " + mesh);
        return readDerivedValues(*d, step, result);
    }
    quiet();
    // With 0 columns the width goes unchecked: the values come back flat, and the caller has to
    // know the number of components.
    return readAll<double>(m_file, m_path, stepPath(analysis, mesh, step) + "/PointData/" + result,
                           H5T_NATIVE_DOUBLE, 0);
}

// Indexes are kept under the path of their dataset, so all steps that use the mesh's own IDs share
// one entry. The result is shared and constant; it stays valid for its holder after it has been
// dropped from the map.
std::shared_ptr<const VertexIndex> ModelFile::vertexIndex(const std::string& analysis,
                                                          const std::string& mesh,
                                                          size_t step) const
{
    if (const auto d = derived(analysis)) return vertexIndex(d->sourceAnalysis, mesh, 0);
    quiet();
    const std::string name = stepOrMeshPath(analysis, mesh, step, "vertex_ids");
    {
        // The lock is released before the dataset is read, so a slow read does not hold up threads
        // whose index is already there.
        std::lock_guard<std::mutex> lock(m_indexLock);
        const auto it = m_indexes.find(name);
        if (it != m_indexes.end()) {
            it->second.lastUse = ++m_indexUses;
            return it->second.index;
        }
    }
    auto index = std::make_shared<VertexIndex>();
    index->ids = readAll<int64_t>(m_file, m_path, name, H5T_NATIVE_INT64, 1);
    index->count = index->ids.size();
    if (!index->ids.empty()) {
        // IDs 5, 6, 7, 8 span 3, which is the count less one, so `first` and `count` say it all
        // and the list is dropped; 5, 6, 8 also span 3 but count 3, and stay. The subtraction is
        // unsigned because a span from negative to positive IDs could overflow int64_t. Swapping
        // with an empty vector frees the storage, which clear() would keep.
        index->first = index->ids.front();
        // Unique ascending IDs that span exactly their count have no gaps.
        if (static_cast<uint64_t>(index->ids.back()) - static_cast<uint64_t>(index->first) ==
            index->count - 1) {
            std::vector<int64_t>().swap(index->ids);
        }
    }
    const size_t bytes = index->ids.size() * sizeof(int64_t);
    std::lock_guard<std::mutex> lock(m_indexLock);
    // Two threads may have built the same index at once; the later one returns its own and leaves
    // the map alone, so the bytes are not added twice. An index over the limit by itself is not
    // kept, as it would push out all the others.
    if (bytes > kKeptIndexBytes || m_indexes.count(name) != 0) return index;
    m_indexBytes += bytes;
    m_indexes[name] = {index, ++m_indexUses};
    // Drops the least recently used until the total fits. The new entry has the highest use number
    // and fits by itself, so it survives the loop. Gapless indexes count as 0 bytes and never
    // start a clearing, though an old one may go in the course of it.
    while (m_indexBytes > kKeptIndexBytes) {
        const auto oldest = std::min_element(
            m_indexes.begin(), m_indexes.end(),
            [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
        m_indexBytes -= oldest->second.index->ids.size() * sizeof(int64_t);
        m_indexes.erase(oldest);
    }
    return index;
}

uint64_t ModelFile::valueCount(const std::string& analysis, const std::string& mesh, size_t step,
                               const std::string& result) const
{
    // A derived result is read in full just to be counted; an imported one is counted from its
    // shape, 100 x 3 giving 300.
    if (derived(analysis)) return values(analysis, mesh, step, result).size();
    quiet();
    const std::string name = stepPath(analysis, mesh, step) + "/PointData/" + result;
    Handle set = openDataset(m_file, m_path, name);
    const std::vector<hsize_t> dims = dimensions(set.get());
    // The same shapes as readAll takes with 0 columns, so that the count agrees with what values()
    // would return.
    if (dims.empty() || dims.size() > 2)
        fail(m_path, "dataset " + name + " has an unexpected shape");
    return checkedCount(dims, sizeof(double), m_path, name);
}

namespace {

// One vertex's values: a plain loop, as a copy call per vertex costs more
// than the copy itself.
void copyRow(const double* from, size_t components, double* to)
{
    for (size_t c = 0; c < components; ++c) to[c] = from[c];
}

// The values of rows[i] to out + i * components, from all of `values`.
void gather(const std::string& path, const std::vector<double>& values, size_t components,
            const std::vector<int64_t>& rows, double* out)
{
    // A negative row means no value: its place in `out` is left as it was, so the caller must have
    // filled it beforehand.
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] < 0) continue;
        // Row 4 of 3 components starts at value 12 and needs 15 values to be there.
        const size_t at = static_cast<size_t>(rows[i]) * components;
        if (at + components > values.size()) fail(path, "a vertex row beyond its values");
        copyRow(values.data() + at, components, out + i * components);
    }
}

// Rows are read in pieces of a chunk (the layout's unit of reading) or of
// about 1 MiB when the dataset is not chunked.
constexpr size_t kPieceBytes = size_t{1} << 20;
// Up to this many rows wanted of a piece eight times as large or more are
// read alone.
constexpr size_t kFewRows = 64;

}  // namespace

// Fills out + i * components with the values of rows[i]; `out` must have room for rows.size() *
// components values. The rows are grouped by the piece of the dataset they lie in, so that each
// piece is read at most once, in file order, whatever the order of `rows`. A row may be named more
// than once. If a read fails, the rows of earlier pieces have already been written.
void ModelFile::valuesAt(const std::string& analysis, const std::string& mesh, size_t step,
                         const std::string& result, size_t components,
                         const std::vector<int64_t>& rows, double* out) const
{
    // Derived values come whole from their step file. With no components nothing is copied, but
    // the read still reports a missing result.
    if (derived(analysis) || components == 0) {
        gather(m_path, values(analysis, mesh, step, result), components, rows, out);
        return;
    }
    quiet();
    const std::string name = stepPath(analysis, mesh, step) + "/PointData/" + result;
    // Whole chunks are read straight into the buffer below: without a chunk
    // cache, HDF5 would read each into one of its own first and copy it.
    Handle access(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
    H5Pset_chunk_cache(access.get(), 0, 0, H5D_CHUNK_CACHE_W0_DEFAULT);
    Handle set(H5Dopen2(m_file, name.c_str(), access.get()), H5Dclose);
    if (!set.valid()) fail(m_path, "dataset " + name + " missing or unreadable");
    const std::vector<hsize_t> dims = dimensions(set.get());
    // Rows of another shape than one row per vertex are read whole.
    if (!((dims.size() == 2 && dims[1] == components) || (dims.size() == 1 && components == 1))) {
        // A flat dataset of 300 values with 3 components comes here, and gather takes row 7 from
        // value 21 on.
        gather(m_path, values(analysis, mesh, step, result), components, rows, out);
        return;
    }
    const size_t total = dims[0];
    // For 3 components this is 43690 rows; at least one row is taken, however wide it is.
    size_t piece = std::max<size_t>(1, kPieceBytes / sizeof(double) / components);
    {
        Handle plist(H5Dget_create_plist(set.get()), H5Pclose);
        hsize_t chunk[2] = {0, 0};
        if (plist.valid() && H5Pget_layout(plist.get()) == H5D_CHUNKED &&
            H5Pget_chunk(plist.get(), static_cast<int>(dims.size()), chunk) >= 1 && chunk[0] > 0) {
            // Only the chunk's number of rows matters: a piece always spans all columns, even
            // where chunks are narrower.
            piece = chunk[0];
        }
    }
    // Rounded up without overflow: 10 rows in pieces of 4 make 3 pieces. An empty dataset has
    // none, and any row wanted of it fails below.
    const size_t pieces = total == 0 ? 0 : (total - 1) / piece + 1;
    // The wanted rows grouped by piece, in one counting pass.
    thread_local std::vector<size_t> starts, order;
    // A counting sort. Slot k + 1 first counts the rows of piece k; after the running sum, piece k
    // owns order[starts[k]] up to, but not including, order[starts[k + 1]]. With pieces of 4 and
    // rows 9, -1, 2, 8 the counts 0, 1, 0, 2 become 0, 1, 1, 3, and `order` holds 2, 0, 3.
    starts.assign(pieces + 1, 0);
    size_t wanted = 0;
    for (const int64_t row : rows) {
        if (row < 0) continue;
        // All rows are checked before the first read, so a row out of range fails with `out`
        // untouched.
        if (static_cast<size_t>(row) >= total)
            fail(m_path, "dataset " + name + " holds too few rows");
        ++starts[static_cast<size_t>(row) / piece + 1];
        ++wanted;
    }
    for (size_t k = 0; k < pieces; ++k) starts[k + 1] += starts[k];
    // Only ever grown, as it is kept for the thread's next call; entries from `wanted` on are left
    // over and must not be used.
    if (order.size() < wanted) order.resize(wanted);
    {
        // A copy of the starts to advance while filling, since `starts` itself is needed again for
        // the reading. What is stored is the position i in `rows`, which gives both the row and
        // its place in `out`.
        thread_local std::vector<size_t> next;
        next.assign(starts.begin(), starts.end() - 1);
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i] >= 0) order[next[static_cast<size_t>(rows[i]) / piece]++] = i;
        }
    }
    // One piece's rows, in storage reused from call to call.
    thread_local std::vector<double> buffer;
    if (buffer.size() < piece * components) buffer.resize(piece * components);
    Handle fileSpace(H5Dget_space(set.get()), H5Sclose);
    const int rank = static_cast<int>(dims.size());
    auto unreadable = [&] { fail(m_path, "dataset " + name + " unreadable"); };
    for (size_t k = 0; k < pieces; ++k) {
        const size_t wantedHere = starts[k + 1] - starts[k];
        if (wantedHere == 0) continue;
        const hsize_t start[2] = {k * piece, 0};
        // The last piece may be short: of 10 rows in pieces of 4, piece 2 has 2.
        const hsize_t count[2] = {std::min(piece, total - k * piece), components};
        // 5 rows of a piece of 4096 are read alone (40 <= 4096), while 64 rows of a piece of 500
        // are not (512 > 500). The second condition also ensures that the selected values fit the
        // buffer, which is sized for one piece.
        if (wantedHere <= kFewRows && wantedHere * 8 <= count[0]) {
            // A few rows of a large piece: those values alone, each a read
            // of its own, cost less than the whole piece.
            thread_local std::vector<hsize_t> points;
            points.clear();
            for (size_t j = starts[k]; j < starts[k + 1]; ++j) {
                // One coordinate per dimension for each value: row 9 with 2 components gives 9, 0,
                // 9, 1. A flat dataset has one component, so the row alone suffices.
                for (size_t c = 0; c < components; ++c) {
                    points.push_back(static_cast<hsize_t>(rows[order[j]]));
                    if (rank == 2) points.push_back(c);
                }
            }
            const hsize_t selected = wantedHere * components;
            // The values arrive packed in the order of the points, so the rows lie one after
            // another in the order of `order`, not at their place in the piece.
            Handle memorySpace(H5Screate_simple(1, &selected, nullptr), H5Sclose);
            if (!fileSpace.valid() || !memorySpace.valid() ||
                H5Sselect_elements(fileSpace.get(), H5S_SELECT_SET, selected, points.data()) < 0 ||
                H5Dread(set.get(), H5T_NATIVE_DOUBLE, memorySpace.get(), fileSpace.get(),
                        H5P_DEFAULT, buffer.data()) < 0) {
                unreadable();
            }
            for (size_t j = starts[k]; j < starts[k + 1]; ++j)
                copyRow(buffer.data() + (j - starts[k]) * components, components,
                        out + order[j] * components);
            continue;
        }
        // The memory has the shape of the selected block, so the piece fills the buffer from its
        // start. Setting the selection replaces that of the piece before, which is why one file
        // space serves the whole loop.
        Handle memorySpace(H5Screate_simple(rank, count, nullptr), H5Sclose);
        if (!fileSpace.valid() || !memorySpace.valid() ||
            H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) <
                0 ||
            H5Dread(set.get(), H5T_NATIVE_DOUBLE, memorySpace.get(), fileSpace.get(), H5P_DEFAULT,
                    buffer.data()) < 0) {
            unreadable();
        }
        for (size_t j = starts[k]; j < starts[k + 1]; ++j) {
            const size_t i = order[j];
            // The row within the piece: with pieces of 4 and 3 components, row 9 is row 1 of piece
            // 2 and starts at value 3.
            const size_t at = (static_cast<size_t>(rows[i]) - k * piece) * components;
            copyRow(buffer.data() + at, components, out + i * components);
        }
    }
}

std::vector<int64_t> ModelFile::boundary(const std::string& analysis, const std::string& mesh) const
{
    if (const auto d = derived(analysis)) return boundary(d->sourceAnalysis, mesh);
    quiet();
    const std::string name = meshPath(analysis, mesh) + "/boundary";
    // A mesh need not have a boundary; without one the list is empty and no error.
    if (!exists(m_file, name)) return {};
    return readAll<int64_t>(m_file, m_path, name, H5T_NATIVE_INT64, 3);
}

std::array<double, 6> ModelFile::box(const std::string& analysis, const std::string& mesh,
                                     size_t step) const
{
    if (const auto d = derived(analysis)) return box(d->sourceAnalysis, mesh, 0);
    quiet();
    const std::vector<double> all =
        readAll<double>(m_file, m_path, meshPath(analysis, mesh) + "/box", H5T_NATIVE_DOUBLE, 6);
    // The boxes are rows of six, one for each step: step 2 takes values 12 to 17, so 18 must be
    // there.
    if (all.size() < (step + 1) * 6)
        fail(m_path, "box of step " + std::to_string(step) + " missing");
    std::array<double, 6> out{};
    std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(step * 6), 6, out.begin());
    return out;
}

// Does not ask derived(): the name of a derived analysis has no path in the model file and gives
// false, as does a look-up that fails.
bool ModelFile::perStep(const std::string& analysis, const std::string& mesh, size_t step,
                        const std::string& leaf) const
{
    quiet();
    return exists(m_file, stepPath(analysis, mesh, step) + "/" + leaf);
}

}  // namespace Store
}  // namespace Quintorb
