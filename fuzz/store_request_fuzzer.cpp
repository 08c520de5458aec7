// The store server's reader of query documents with any bytes: a document it
// cannot read throws RequestError (answered as a refusal), nothing else may
// escape, and a step it reads is already in its six-digit form.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "StoreRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string document(reinterpret_cast<const char*>(data), size);
    Quintorb::Store::Request request;
    try {
        request = Quintorb::Store::readRequest(document);
    } catch (const Quintorb::Store::RequestError&) {
        return 0;
    }
    if (request.step) FUZZ_CHECK(Quintorb::Store::stepText(*request.step) == *request.step);
    for (const std::string& step : request.steps) {
        FUZZ_CHECK(Quintorb::Store::stepText(step) == step);
    }
    return 0;
}
