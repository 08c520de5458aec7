// The store server's reader of query documents: the lists of vertex IDs it
// reads by itself must come out as the JSON parser would give them, and every
// document it leaves to the parser must be refused in the parser's words.
#include <gtest/gtest.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ServiceCore.h"
#include "StoreRequest.h"

namespace {

using nlohmann::json;
using Quintorb::QueryDocumentError;
using namespace Quintorb::Store;

// What a document reads as: its parsed form, or the text of its refusal.
struct Outcome {
    std::string parsed;  // json::dump, types included through the request below
    std::string error;
    std::vector<int64_t> vertexIDs;
    // Filled when the document parses but readRequest refuses it. vertexIDs then stays empty, so a
    // refused document cannot pass as one with an empty list.
    std::string requestError;
};

// The parser alone reading the whole document, as documents were read before
// lists were read apart.
Document parsedWhole(const std::string& document)
{
    json parsed;
    try {
        parsed = json::parse(document);
    } catch (const json::exception& e) {
        // The parser's own text goes in whole, including the position it reports. A reader that
        // handed the parser a shortened copy of the document would show up as a different
        // position.
        throw QueryDocumentError(std::string("query document is not JSON: ") + e.what());
    }
    // The object test comes first, so contains() is asked only of objects. An array that holds the
    // text "name" is refused here too.
    if (!parsed.is_object() || !parsed.contains("name"))
        throw QueryDocumentError("query document has no \"name\"");
    // The second member stays empty because nothing was read apart. All lists are still inside the
    // parsed JSON.
    return {parsed, {}};
}

// Sends a document through one of the two readers and then through the same readRequest, so any
// difference between two outcomes comes from the parse function. Exceptions other than the two
// refusals are not caught and fail the test.
Outcome outcome(const std::string& document, Document (*parse)(const std::string&))
{
    Outcome out;
    Document parsed;
    try {
        parsed = parse(document);
    } catch (const QueryDocumentError& e) {
        out.error = e.what();
        return out;
    }
    // The dump writes object keys in sorted order and keeps number types apart: 1.0 stays "1.0"
    // and 1 stays "1". Comparing dumps therefore checks types and values, but not the order of
    // members.
    out.parsed = parsed.whole().dump();
    try {
        out.vertexIDs = readRequest(parsed).vertexIDs;
    } catch (const RequestError& e) {
        out.requestError = e.what();
    }
    return out;
}

Outcome reference(const std::string& document)
{
    return outcome(document, parsedWhole);
}

Outcome read(const std::string& document)
{
    return outcome(document, parseDocument);
}

TEST(StoreRequest, ListsOfVertexIDsReadAsTheParserReadsThem)
{
    // Ends in a comma, so each entry below continues the object. The closing brace is added in the
    // loop, where it can also be left off.
    const std::string head = R"({"name":"GetResultFromVerticesID","resultID":"T",)";
    const char* const lists[] = {
        R"("vertexIDs":[1,2,3])",
        R"( "vertexIDs" : [ 1 ,	2
 ,3 ] , "timeStep": 1)",
        R"("vertexIDs":[],"lstVertexIDs":[ ])",
        R"("vertexIDs":[5],"lstVertexIDs":[6,7])",
        R"("vertexIDs":[-0,0,-1,9223372036854775807,-9223372036854775808])",
        R"("vertexIDs":[999999999999999999,-999999999999999999,1000000000000000000])",
        R"("vertexIDs":[18446744073709551615])",
        R"("vertexIDs":[18446744073709551616])",
        R"("vertexIDs":[-9223372036854775809])",
        R"("vertexIDs":[1.5])",
        R"("vertexIDs":[1e3])",
        R"("vertexIDs":[2E+3])",
        R"("vertexIDs":[1.0])",
        R"("vertexIDs":[01])",
        R"("vertexIDs":[-])",
        R"("vertexIDs":[--1])",
        R"("vertexIDs":[1,[2]])",
        R"("vertexIDs":[1,"2"])",
        R"("vertexIDs":[1,2,])",
        R"("vertexIDs":[,1])",
        R"("vertexIDs":[1 2])",
        R"("vertexIDs":[1,2)",
        R"("vertexIDs":[1x])",
        R"("vertexIDs":[true])",
        R"("vertexIDs":"1,2")",
        R"("vertexIDs":7,"vertexIDs":[1,2])",
        R"("vertexIDs":[1,2],"vertexIDs":7)",
        R"("vertexIDs":[1,2],"vertexIDs":[3])",
        R"("vertexIDs":[1,2],"vertex\u0049Ds":[])",
        R"("vertex\u0049Ds":[4],"vertexIDs":[1,2])",
        R"("a":{"vertexIDs":[1]},"b":[{"vertexIDs":[2]}])",
        R"("a":"\"vertexIDs\":[1]","vertexIDs":[3])",
        R"("a":"\\","vertexIDs":[3])",
        R"("a":"tab	in a text","vertexIDs":[3])",
        R"("vertexIDs":[3],"a":nul)",
    };
    for (const char* list : lists) {
        // Each entry is tried closed, followed by a space, followed by a stray x, and cut off
        // before the brace. A good list must not hide an error that comes after it.
        for (const std::string& document :
             {head + list + "}", head + list + "} ", head + list + "} x", head + list}) {
            SCOPED_TRACE(document);
            const Outcome want = reference(document);
            const Outcome got = read(document);
            EXPECT_EQ(got.parsed, want.parsed);
            EXPECT_EQ(got.error, want.error);
            EXPECT_EQ(got.vertexIDs, want.vertexIDs);
            EXPECT_EQ(got.requestError, want.requestError);
        }
    }
}

TEST(StoreRequest, DocumentsThatAreNotObjectsAreTheParsersToRefuse)
{
    // The last two hold a readable list, yet one lacks a name and the other its closing brace.
    // Having read the list must not turn either into an accepted document.
    for (const std::string document :
         {"", " ", "[1,2]", R"(["vertexIDs",[1]])", "\"vertexIDs\"", "{", R"({"vertexIDs":[1]})",
          R"({"vertexIDs":[1],"name":"G")"}) {
        SCOPED_TRACE(document);
        const Outcome want = reference(document);
        const Outcome got = read(document);
        EXPECT_EQ(got.parsed, want.parsed);
        EXPECT_EQ(got.error, want.error);
    }
}

// Every member is read from any document, whatever query it names: the keys
// of one meaning in the table's order, the first step found, the lists of
// vertex IDs one after the other.
TEST(StoreRequest, MembersAreReadByTheirMeaningInAnyQuery)
{
    // The document's order is the reverse of the expected one in places: timeStep stands before
    // stepValue and lstVertexIDs before vertexIDs. The results "1.5" and {5, 6, 7} therefore
    // follow from the table. The 7 under analysisName is no text, but analysisID has already been
    // found, so it causes no refusal.
    const std::string document =
        R"({"name":"NoSuchQuery","modelID":"m","uniqueName":"u","namePattern":"p*",)"
        R"("analysisID":"a","meshID":"s","resultID":"r","stepOptions":"Single",)"
        R"("timeStep":2,"stepValue":"1.50","lstVertexIDs":[6,7],"vertexIDs":[5],)"
        R"("lstSteps":[1,"2.5"],"analysisName":7})";
    const Request r = readRequest(document);
    EXPECT_EQ(r.name, "NoSuchQuery");
    const std::optional<std::string> texts[] = {r.modelID, r.modelName, r.namePattern, r.analysisID,
                                                r.meshID,  r.resultID,  r.stepOptions};
    const char* const want[] = {"m", "u", "p*", "a", "s", "r", "Single"};
    // The comparison is with the optional itself, so a member that was not read counts as unequal
    // and is never dereferenced.
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(texts[i], want[i]) << i;
    EXPECT_EQ(r.step, "1.5");
    EXPECT_EQ(r.vertexIDs, (std::vector<int64_t>{5, 6, 7}));
    EXPECT_EQ(r.steps, (std::vector<std::string>{"1", "2.5"}));
    EXPECT_EQ(readRequest(std::string(R"({"name":"GetListOfMeshes","timeStep":"3"})")).step, "3");

    // Where both members are wrong, the refusal names the one that comes first in the table, even
    // if it is second in the document. An empty error means accepted: with stepValue 1 found, the
    // bad timeStep is not looked at.
    const std::pair<const char*, const char*> refused[] = {
        {R"("modelID":1,"meshID":2)", R"(member "modelID" is not a text)"},
        {R"("stepValue":true,"timeStep":1)", R"(member "stepValue" is not a step value)"},
        {R"("stepValue":1,"timeStep":true)", ""},
        {R"("lstVertexIDs":[1.5],"vertexIDs":[true])", R"(member "vertexIDs" holds a non-integer)"},
        {R"("lstSteps":{})", R"(member "lstSteps" is not a list)"},
    };
    for (const auto& [members, error] : refused) {
        SCOPED_TRACE(members);
        std::string got;
        try {
            readRequest(std::string(R"({"name":"GetBoundingBox",)") + members + "}");
        } catch (const RequestError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, error);
    }
}

TEST(StoreRequest, ALongListKeepsItsOrder)
{
    std::string document = R"({"name":"GetResultFromVerticesID","vertexIDs":[)";
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < 20000; ++i) {
        // Steps of 7919 modulo 100003 give 1, 7920, 15839 and so on, falling back to 2945 at i =
        // 13. The IDs are unsorted and none repeats within 20000, so sorting or dropping
        // duplicates would be noticed.
        ids.push_back((i * 7919) % 100003 + 1);
        document += (i ? "," : "") + std::to_string(ids.back());
    }
    document += "]}";
    EXPECT_EQ(readRequest(document).vertexIDs, ids);
}

}  // namespace
