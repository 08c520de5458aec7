// One model of a result store: an HDF5 file in the layout of docs/store.md,
// opened read-only. Every read names its analysis, mesh and step, and reads
// the datasets of that step only.
#ifndef QUINTORB_MODELFILE_H
#define QUINTORB_MODELFILE_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quintorb {
namespace Store {

constexpr int kLayoutVersion = 1;

// A file that is not a model of this layout, or a read that failed in it.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DerivedAnalysis;

struct MeshInfo {
    std::string name;
    std::string elementType;
    std::string color;
    int verticesPerElement = 0;
    int meshNumber = 0;
    bool particles = false;
};

// The vertex IDs of a step as a lookup goes through them: unique and
// ascending, kept as their first and count alone when they have no gaps.
struct VertexIndex {
    int64_t first = 0;
    size_t count = 0;
    std::vector<int64_t> ids;  // empty when the IDs are first .. first + count - 1
};

struct ResultInfo {
    std::string name;
    std::string kind;  // "Scalar" or "Vector"
    std::string units;
    std::vector<std::string> componentNames;
    int components = 0;
};

class ModelFile {
public:
    // Opens `path` read-only and checks its layout version; throws FileError
    // saying what is wrong with it. Messages and path() name `shownPath`
    // when one is given (a file opened through /proc/self/fd).
    explicit ModelFile(const std::string& path, const std::string& shownPath = "");
    ~ModelFile();
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    const std::string& path() const { return m_path; }
    // Tells this file's content from any other's (device, inode, size and
    // times when opened): every opening of one content answers alike.
    const std::string& contentKey() const { return m_contentKey; }
    const std::string& name() const { return m_name; }
    const std::string& units() const { return m_units; }
    // The particles' material density (kg/m^3), when the import gave one.
    std::optional<double> particleDensity() const;

    // The analyses below include those derived from this model
    // (DerivedResults.h): their one mesh is the static mesh of their source
    // analysis, read from this file; their steps and values from their own.
    // Whether `analysis` is one stored in this file.
    bool imported(const std::string& analysis) const;

    // Names in byte order. The readers below take only names from these
    // lists (HDF5 would read a '/' in a caller's name as a path).
    std::vector<std::string> analyses() const;
    std::vector<std::string> meshNames(const std::string& analysis) const;
    std::vector<std::string> resultNames(const std::string& analysis, const std::string& mesh,
                                         size_t step) const;

    std::vector<double> steps(const std::string& analysis) const;
    MeshInfo mesh(const std::string& analysis, const std::string& mesh) const;
    ResultInfo result(const std::string& analysis, const std::string& mesh, size_t step,
                      const std::string& result) const;

    uint64_t vertexCount(const std::string& analysis, const std::string& mesh, size_t step) const;
    uint64_t elementCount(const std::string& analysis, const std::string& mesh, size_t step) const;
    // Ascending.
    std::vector<int64_t> vertexIDs(const std::string& analysis, const std::string& mesh,
                                   size_t step) const;
    // x, y, z per vertex, in the order of vertexIDs.
    std::vector<double> coordinates(const std::string& analysis, const std::string& mesh,
                                    size_t step) const;
    std::vector<double> radius(const std::string& analysis, const std::string& mesh,
                               size_t step) const;
    // The same, read once per open model and kept: a lookup by vertex ID
    // needs them on every call.
    std::shared_ptr<const VertexIndex> vertexIndex(const std::string& analysis,
                                                   const std::string& mesh, size_t step) const;
    // `components` values per vertex, in the order of vertexIDs.
    std::vector<double> values(const std::string& analysis, const std::string& mesh, size_t step,
                               const std::string& result) const;
    // How many values values() would return, read from the dataset's shape.
    uint64_t valueCount(const std::string& analysis, const std::string& mesh, size_t step,
                        const std::string& result) const;
    // The values of the vertex rows `rows` (-1: none) to out + i * components
    // for each rows[i], reading the parts of the dataset that hold them only.
    // `components` is the result's; the dataset holds valueCount() of them.
    void valuesAt(const std::string& analysis, const std::string& mesh, size_t step,
                  const std::string& result, size_t components, const std::vector<int64_t>& rows,
                  double* out) const;
    // Three vertex rows per triangle; empty for particles.
    std::vector<int64_t> boundary(const std::string& analysis, const std::string& mesh) const;
    std::array<double, 6> box(const std::string& analysis, const std::string& mesh,
                              size_t step) const;
    // Whether the step stores its own `leaf` ("vertex_ids", "coordinates");
    // else the mesh's is read for it.
    bool perStep(const std::string& analysis, const std::string& mesh, size_t step,
                 const std::string& leaf) const;

private:
    // The derived analysis `analysis` names, if it is one.
    std::optional<DerivedAnalysis> derived(const std::string& analysis) const;

    std::string meshPath(const std::string& analysis, const std::string& mesh) const;
    std::string stepPath(const std::string& analysis, const std::string& mesh, size_t step) const;
    // Arrays that particles store per step and other meshes once: the step's
    // own when it has one, else the mesh's.
    std::string stepOrMeshPath(const std::string& analysis, const std::string& mesh, size_t step,
                               const std::string& leaf) const;

    std::string m_path;
    std::string m_name;
    std::string m_units;
    std::string m_contentKey;
    int64_t m_file = -1;

    // Vertex indexes kept by dataset path, the least recently used let go
    // beyond kKeptIndexBytes of IDs (one without gaps costs none).
    static constexpr size_t kKeptIndexBytes = size_t{64} << 20;
    struct KeptIndex {
        std::shared_ptr<const VertexIndex> index;
        uint64_t lastUse;
    };
    mutable std::mutex m_indexLock;
    mutable std::map<std::string, KeptIndex> m_indexes;
    mutable size_t m_indexBytes = 0;
    mutable uint64_t m_indexUses = 0;
};

}  // namespace Store
}  // namespace Quintorb

#endif
