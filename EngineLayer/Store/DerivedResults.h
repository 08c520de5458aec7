// Results derived from a model (coarse-grained fields), kept beside its file
// and never in it: <store>/<model>.derived/<analysis>/ holds job.json (what
// was asked, written once) and one file per finished step, <k>.h5, each
// written under a temporary name and renamed when complete (docs/store.md).
// A derived analysis lists the steps 0 .. k-1 whose files are all there, so
// that every process sharing the store sees whole steps only.
#ifndef QUINTORB_DERIVEDRESULTS_H
#define QUINTORB_DERIVEDRESULTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quintorb {
namespace Store {

struct DerivedField {
    const char* name;
    int components;
    const char* componentNames[6];
};

// The fields a coarse-graining job writes, in listing order.
const std::vector<DerivedField>& derivedFields();
const DerivedField* derivedField(const std::string& name);

struct DerivedAnalysis {
    std::string name;
    std::string directory;
    std::string sourceAnalysis;
    std::string mesh;                 // the static mesh of the source analysis
    std::vector<std::string> fields;  // of derivedFields()
    std::vector<double> steps;        // every step the job will write
    std::string key;                  // what was asked, for finding the job again
    std::string request;              // the request document, for other processes; may be empty

    // The steps finished now: the files 0 .. n-1 all present.
    size_t finished() const;
    std::string stepFile(size_t k) const;
};

// Where the derived results of the model file `modelPath` live.
std::string derivedRoot(const std::string& modelPath);

// The file's identity (device, inode, size, modification time): derived
// results of a file since replaced are not its own.
std::string fileIdentity(const std::string& path);

// The derived analyses of the model file as it is now, by name.
std::vector<DerivedAnalysis> derivedAnalyses(const std::string& modelPath);
std::optional<DerivedAnalysis> derivedAnalysis(const std::string& modelPath,
                                               const std::string& name);

// One field of one finished step: `components` values per vertex.
std::vector<double> readDerivedValues(const DerivedAnalysis& analysis, size_t step,
                                      const std::string& field);

// Writes step k of a job: each field's values (rows of its components) to
// a temporary file in the analysis's directory, renamed to <k>.h5 when
// complete. Throws std::runtime_error saying what failed.
struct FieldValues {
    std::string name;
    const std::vector<double>* values;
};
void writeDerivedStep(const DerivedAnalysis& analysis, size_t k,
                      const std::vector<FieldValues>& fields);

// Removes the temporary files that processes of this host no longer running
// left in the analysis's directory.
void removeStaleParts(const DerivedAnalysis& analysis);

}  // namespace Store
}  // namespace Quintorb

#endif
