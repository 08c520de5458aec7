#include "StoreRequest.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Helpers.h"
#include "ServiceCore.h"

namespace Quintorb {
namespace Store {

namespace {

using nlohmann::json;

std::optional<std::string> text(const json& document, const char* key)
{
    const auto it = document.find(key);
    if (it == document.end()) return std::nullopt;
    if (!it->is_string()) throw RequestError(std::string("member \"") + key + "\" is not a text");
    return it->get<std::string>();
}

std::string stepOf(const json& value, const char* key)
{
    if (value.is_string()) return stepText(value.get<std::string>());
    if (value.is_number()) {
        const double number = value.get<double>();
        if (std::isfinite(number)) return formatNumber(number);
    }
    throw RequestError(std::string("member \"") + key + "\" is not a step value");
}

std::optional<std::string> step(const json& document)
{
    for (const char* key : {"stepValue", "timeStep"}) {
        const auto it = document.find(key);
        if (it != document.end()) return stepOf(*it, key);
    }
    return std::nullopt;
}

const json* list(const json& document, const char* key)
{
    const auto it = document.find(key);
    if (it == document.end()) return nullptr;
    if (!it->is_array()) throw RequestError(std::string("member \"") + key + "\" is not a list");
    return &*it;
}

}  // namespace

std::string stepText(const std::string& text)
{
    const char* start = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    if (text.empty() || end != start + text.size() || !std::isfinite(value)) {
        throw RequestError("step \"" + text + "\" is not a number");
    }
    return formatNumber(value);
}

json parseDocument(const std::string& document)
{
    json parsed;
    try {
        parsed = json::parse(document);
    } catch (const json::exception& e) {
        throw QueryDocumentError(std::string("query document is not JSON: ") + e.what());
    }
    if (!parsed.is_object() || !parsed.contains("name")) {
        throw QueryDocumentError("query document has no \"name\"");
    }
    return parsed;
}

Request readRequest(const std::string& document)
{
    try {
        return readRequest(parseDocument(document));
    } catch (const QueryDocumentError& e) {
        throw RequestError(e.what());
    }
}

Request readRequest(const json& parsed)
{
    Request request;
    if (!parsed.is_object() || !parsed.contains("name") || !parsed.at("name").is_string()) {
        throw RequestError("member \"name\" is not a text");
    }
    request.name = parsed.at("name").get<std::string>();
    request.modelID = text(parsed, "modelID");
    request.modelName = text(parsed, "uniqueName");
    request.namePattern = text(parsed, "namePattern");
    request.analysisID = text(parsed, "analysisID");
    request.meshID = text(parsed, "meshID");
    request.resultID = text(parsed, "resultID");
    request.stepOptions = text(parsed, "stepOptions");
    request.step = step(parsed);
    for (const char* key : {"vertexIDs", "lstVertexIDs"}) {
        if (const json* ids = list(parsed, key)) {
            for (const json& id : *ids) {
                if (!id.is_number_integer()) {
                    throw RequestError(std::string("member \"") + key + "\" holds a non-integer");
                }
                request.vertexIDs.push_back(id.get<int64_t>());
            }
        }
    }
    if (const json* steps = list(parsed, "lstSteps")) {
        for (const json& value : *steps) request.steps.push_back(stepOf(value, "lstSteps"));
    }
    return request;
}

}  // namespace Store
}  // namespace Quintorb
