#include "StoreRequest.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Helpers.h"
#include "QueryDocuments.h"
#include "ServiceCore.h"

namespace Quintorb {
namespace Store {

namespace {

using nlohmann::json;

std::optional<std::string> text(const json& document, Meaning meaning)
{
    const std::string& key = keyOf(meaning);
    const auto it = document.find(key);
    if (it == document.end()) return std::nullopt;
    if (!it->is_string()) throw RequestError("member \"" + key + "\" is not a text");
    return it->get<std::string>();
}

std::string stepOf(const json& value, const std::string& key)
{
    if (value.is_string()) return stepText(value.get<std::string>());
    if (value.is_number()) {
        const double number = value.get<double>();
        if (std::isfinite(number)) return formatNumber(number);
    }
    throw RequestError("member \"" + key + "\" is not a step value");
}

std::optional<std::string> step(const json& document)
{
    for (const std::string& key : keysOf(Meaning::Step)) {
        const auto it = document.find(key);
        if (it != document.end()) return stepOf(*it, key);
    }
    return std::nullopt;
}

const json* list(const json& document, const std::string& key)
{
    const auto it = document.find(key);
    if (it == document.end()) return nullptr;
    if (!it->is_array()) throw RequestError("member \"" + key + "\" is not a list");
    return &*it;
}

constexpr size_t kReservedIDs = size_t{1} << 20;

constexpr bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

constexpr bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipBlanks(const std::string& text, size_t at)
{
    while (at < text.size() && isBlank(text[at])) ++at;
    return at;
}

// The end of the JSON string that opens at text[at] (past its closing quote),
// or npos when it does not end.
size_t stringEnd(const std::string& text, size_t at)
{
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string::npos;
}

// The list of integers that opens at text[at] == '[', each an int64_t; `at`
// ends past its ']'. False for anything else: a fraction, an exponent, a
// number out of the int64_t range, a nested value, text that is not JSON.
bool readIntegerList(const std::string& text, size_t& at, std::vector<int64_t>& list)
{
    const char* const end = text.data() + text.size();
    const char* p = text.data() + at + 1;
    // Sized at once for the most values the list's text can hold (a digit
    // and a comma each), up to 2^20 of them: pages not written are never
    // taken, and a longer list grows.
    const char* close = static_cast<const char*>(std::memchr(p, ']', static_cast<size_t>(end - p)));
    list.clear();
    list.reserve(close == nullptr ? 0
                                  : std::min(static_cast<size_t>(close - p) / 2 + 1, kReservedIDs));
    auto blanks = [&] {
        while (p != end && isBlank(*p)) ++p;
    };
    blanks();
    if (p != end && *p == ']') {
        at = static_cast<size_t>(p + 1 - text.data());
        return true;
    }
    for (;;) {
        const bool negative = p != end && *p == '-';
        const char* digits = p + (negative ? 1 : 0);
        if (digits == end || !isDigit(*digits)) return false;
        // JSON numbers have no leading zeros.
        if (*digits == '0' && digits + 1 != end && isDigit(digits[1])) return false;
        // The NUL after a string's characters ends the digits at the
        // latest. Up to 18 digits fit; longer numbers are read again by
        // from_chars, which knows the range (beyond it the parser reads
        // unsigned values, which a request converts: rare, left to it).
        const char* q = digits;
        uint64_t magnitude = 0;
        while (isDigit(*q)) magnitude = magnitude * 10 + static_cast<uint64_t>(*q++ - '0');
        if (q - digits > 18) {
            int64_t value = 0;
            const auto read = std::from_chars(p, end, value);
            if (read.ec != std::errc()) return false;
            list.push_back(value);
            p = read.ptr;
        } else {
            const auto value = static_cast<int64_t>(magnitude);
            list.push_back(negative ? -value : value);
            p = q;
        }
        if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
        blanks();
        if (p == end) return false;
        if (*p == ']') break;
        if (*p != ',') return false;
        ++p;
        blanks();
    }
    at = static_cast<size_t>(p + 1 - text.data());
    return true;
}

// A document of 10^5 vertex IDs is mostly its list: the lists of vertex IDs
// at its top level are read here, at a fraction of the JSON parser's cost,
// and the parser reads the rest. Whatever this reader is not sure of (an
// escaped or repeated key, a list that is not plain integers, a document that
// is not an object) goes to the parser whole, and so does any document the
// parser refuses, so that its message stays the parser's own.
Document parseWithIDLists(const std::string& document)
{
    struct Found {
        std::string key;
        size_t begin, end;
        std::vector<int64_t> values;
    };
    static const std::vector<std::string>& kListKeys = keysOf(Meaning::VertexIDs);
    const auto whole = [&] { return Document{json::parse(document), {}}; };
    std::vector<Found> found;
    size_t at = skipBlanks(document, 0);
    if (at == document.size() || document[at] != '{') return whole();
    size_t depth = 0;
    bool keyNext = false;
    while (at < document.size()) {
        const char c = document[at];
        if (c == '"') {
            const size_t end = stringEnd(document, at);
            if (end == std::string::npos) return whole();
            if (depth != 1 || !keyNext) {
                at = end;
                continue;
            }
            keyNext = false;
            const std::string key = document.substr(at + 1, end - at - 2);
            if (key.find('\\') != std::string::npos) return whole();
            at = skipBlanks(document, end);
            if (at == document.size() || document[at] != ':') return whole();
            at = skipBlanks(document, at + 1);
            if (std::find(kListKeys.begin(), kListKeys.end(), key) == kListKeys.end()) continue;
            if (std::any_of(found.begin(), found.end(),
                            [&](const Found& f) { return f.key == key; }))
                return whole();
            if (at == document.size() || document[at] != '[') continue;
            Found list{key, at, at, {}};
            if (!readIntegerList(document, list.end, list.values)) return whole();
            at = list.end;
            found.push_back(std::move(list));
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            keyNext = depth == 1;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) break;
        } else if (c == ',' && depth == 1) {
            keyNext = true;
        }
        ++at;
    }
    if (found.empty()) return whole();
    std::string rest;
    size_t from = 0;
    for (const Found& list : found) {
        rest.append(document, from, list.begin - from);
        rest += "[]";
        from = list.end;
    }
    rest.append(document, from, std::string::npos);
    Document parsed{json::parse(rest, nullptr, false), {}};
    if (parsed.members.is_discarded()) return whole();
    for (Found& list : found) parsed.idLists.emplace_back(list.key, std::move(list.values));
    return parsed;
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

json Document::whole() const
{
    json out = members;
    // The parser holds a number without a sign as unsigned ("-0" comes back
    // unsigned: the same text).
    for (const auto& list : idLists) {
        json& values = out[list.first] = json::array();
        for (const int64_t v : list.second)
            values.push_back(v >= 0 ? json(static_cast<uint64_t>(v)) : json(v));
    }
    return out;
}

Document parseDocument(const std::string& document)
{
    Document parsed;
    try {
        parsed = parseWithIDLists(document);
    } catch (const json::exception& e) {
        throw QueryDocumentError(std::string("query document is not JSON: ") + e.what());
    }
    if (!parsed.members.is_object() || !parsed.members.contains("name")) {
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

Request readRequest(const Document& document)
{
    const json& parsed = document.members;
    Request request;
    if (!parsed.is_object() || !parsed.contains("name") || !parsed.at("name").is_string()) {
        throw RequestError("member \"name\" is not a text");
    }
    request.name = parsed.at("name").get<std::string>();
    request.modelID = text(parsed, Meaning::Model);
    request.modelName = text(parsed, Meaning::ModelName);
    request.namePattern = text(parsed, Meaning::NamePattern);
    request.analysisID = text(parsed, Meaning::Analysis);
    request.meshID = text(parsed, Meaning::Mesh);
    request.resultID = text(parsed, Meaning::Result);
    request.stepOptions = text(parsed, Meaning::StepOptions);
    request.step = step(parsed);
    for (const std::string& key : keysOf(Meaning::VertexIDs)) {
        // A list read aside is [] among the members.
        for (const auto& aside : document.idLists) {
            if (aside.first == key)
                request.vertexIDs.insert(request.vertexIDs.end(), aside.second.begin(),
                                         aside.second.end());
        }
        if (const json* ids = list(parsed, key)) {
            request.vertexIDs.reserve(request.vertexIDs.size() + ids->size());
            for (const json& id : *ids) {
                if (!id.is_number_integer()) {
                    throw RequestError("member \"" + key + "\" holds a non-integer");
                }
                request.vertexIDs.push_back(id.get<int64_t>());
            }
        }
    }
    const std::string& stepsKey = keyOf(Meaning::Steps);
    if (const json* steps = list(parsed, stepsKey)) {
        for (const json& value : *steps) request.steps.push_back(stepOf(value, stepsKey));
    }
    return request;
}

}  // namespace Store
}  // namespace Quintorb
