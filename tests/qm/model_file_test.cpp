// Reading parts of a model file: values at vertex rows read piece by piece
// must be those of the whole dataset, whatever its chunks.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ModelFile.h"

namespace {

using Quintorb::Store::ModelFile;
using Quintorb::Store::VertexIndex;

// Builds small HDF5 model files and checks that ModelFile reads chosen rows of a result exactly as
// they were written. The helpers write attributes and datasets through the HDF5 C API, and the
// test uses them to lay out one mesh with its vertex IDs and one result. It then opens the
// finished file through ModelFile and compares each value read with the array still in memory. The
// writer has to close the file before the reader opens it.
void attribute(hid_t object, const char* name, int64_t value)
{
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t a = H5Acreate2(object, name, H5T_NATIVE_INT64, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, H5T_NATIVE_INT64, &value);
    H5Aclose(a);
    H5Sclose(space);
}

void attribute(hid_t object, const char* name, const std::string& value)
{
    // The predefined string type cannot be changed, so a copy gets the size. The extra byte holds
    // the terminating null: "m" is stored in 2 bytes.
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, value.size() + 1);
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t a = H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, type, value.c_str());
    H5Aclose(a);
    H5Sclose(space);
    H5Tclose(type);
}

// A dataset of `rows` x `columns` (1: one dimension), chunked by `chunkRows`
// rows (0: contiguous).
template <class T>
void dataset(hid_t file, const std::string& name, hid_t type, const std::vector<T>& values,
             hsize_t columns, hsize_t chunkRows)
{
    // 3000 values in 3 columns give {1000, 3}. With one column the rank is 1, and HDF5 reads just
    // the first entry of dims and chunk.
    const hsize_t dims[2] = {values.size() / columns, columns};
    const int rank = columns == 1 ? 1 : 2;
    const hid_t space = H5Screate_simple(rank, dims, nullptr);
    const hid_t plist = H5Pcreate(H5P_DATASET_CREATE);
    if (chunkRows != 0) {
        const hsize_t chunk[2] = {chunkRows, columns};
        H5Pset_chunk(plist, rank, chunk);
    }
    const hid_t links = H5Pcreate(H5P_LINK_CREATE);
    // Without this, creating analyses/A/meshes/M/vertex_ids would fail, as none of its parent
    // groups exists yet.
    H5Pset_create_intermediate_group(links, 1);
    const hid_t set = H5Dcreate2(file, name.c_str(), type, space, links, plist, H5P_DEFAULT);
    H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Dclose(set);
    H5Pclose(links);
    H5Pclose(plist);
    H5Sclose(space);
}

struct Layout {
    const char* what;
    hsize_t columns;
    hsize_t chunkRows;
    bool gaps;  // vertex IDs with gaps
};

TEST(ModelFile, ValuesAtRowsAreThoseOfTheWholeDataset)
{
    const Layout layouts[] = {
        {"contiguous scalar", 1, 0, false},
        {"scalar in chunks of 7 rows", 1, 7, true},
        {"vector in chunks of 5 rows", 3, 5, false},
        {"vector in one chunk", 3, 1000, true},
    };
    const size_t vertices = 1000;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        const std::string path = testing::TempDir() + "model_file_test.h5";
        std::filesystem::remove(path);
        std::vector<int64_t> ids(vertices);
        // With gaps the IDs run 2, 5, 8 and so on; without, they run 1, 2, 3. The index is
        // expected to carry a list of IDs only in the first case.
        for (size_t i = 0; i < vertices; ++i) ids[i] = layout.gaps ? 3 * i + 2 : i + 1;
        std::vector<double> values(vertices * layout.columns);
        // Each value is distinct and none is negative, so a wrong row shows and -7 can mark an
        // untouched slot.
        for (size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * i;
        {
            const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
            attribute(file, "layout_version", int64_t{Quintorb::Store::kLayoutVersion});
            attribute(file, "name", std::string("m"));
            attribute(file, "units", std::string("m"));
            const std::string mesh = "analyses/A/meshes/M";
            dataset(file, mesh + "/vertex_ids", H5T_NATIVE_INT64, ids, 1, 0);
            dataset(file, mesh + "/steps/0/PointData/V", H5T_NATIVE_DOUBLE, values, layout.columns,
                    layout.chunkRows);
            H5Fclose(file);
        }
        const ModelFile model(path);
        const auto index = model.vertexIndex("A", "M", 0);
        EXPECT_EQ(index->count, vertices);
        EXPECT_EQ(index->first, ids.front());
        EXPECT_EQ(index->ids.empty(), !layout.gaps);
        EXPECT_EQ(model.valueCount("A", "M", 0, "V"), values.size());

        // Many rows (whole pieces read) and a few (those rows alone).
        for (const size_t wanted : {300, 5}) {
            std::mt19937 random(5);
            // Row -1 stands for a vertex without a row: its slots in the output must keep what
            // they held.
            std::uniform_int_distribution<int64_t> row(-1, vertices - 1);
            std::vector<int64_t> rows(wanted);
            for (int64_t& r : rows) r = row(random);
            rows.push_back(vertices - 1);
            rows.push_back(0);
            const size_t c = layout.columns;
            std::vector<double> out(rows.size() * c, -7.0);
            model.valuesAt("A", "M", 0, "V", c, rows, out.data());
            for (size_t i = 0; i < rows.size(); ++i) {
                for (size_t k = 0; k < c; ++k) {
                    // Row 2, component 1 of a 3-column result is values[7], that is 3.5.
                    const double want = rows[i] < 0 ? -7.0 : values[rows[i] * c + k];
                    ASSERT_EQ(out[i * c + k], want) << wanted << " rows, row " << rows[i];
                }
            }
        }
    }
}

}  // namespace
