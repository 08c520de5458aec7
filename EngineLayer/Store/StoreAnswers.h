// The answers of the store server to the queries about one open model, in
// the reply layouts of the demo server. Each returns the reply data, or
// throws Refusal (what was not found) or FileError (the file is damaged).
#ifndef QUINTORB_STOREANSWERS_H
#define QUINTORB_STOREANSWERS_H

#include <string>
#include <vector>

namespace Quintorb {
namespace Store {

class ModelFile;
struct Request;

std::string listOfAnalyses(const ModelFile& model);
std::string listOfMeshes(const ModelFile& model, const Request& request);
std::string listOfTimeSteps(const ModelFile& model, const Request& request);
std::string listOfResults(const ModelFile& model, const Request& request);
std::string meshDrawData(const ModelFile& model, const Request& request);
std::string resultFromVerticesID(const ModelFile& model, const Request& request);
std::string boundingBox(const ModelFile& model, const Request& request);
std::string boundaryOfAMesh(const ModelFile& model, const Request& request);

// The position of the stored step whose %g text is `text`; refuses a text
// that no stored step has, or that two have.
size_t matchStep(const std::vector<double>& steps, const std::string& text,
                 const std::string& where);

}  // namespace Store
}  // namespace Quintorb

#endif
