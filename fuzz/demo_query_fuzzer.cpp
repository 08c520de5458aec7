// The demo Query Manager's Query on a valid session with any document: the
// JSON parse and the dispatch on "name". A document that is not JSON or has
// no "name" throws a QueryDocumentError, which the server's
// processor returns to the caller as an exception reply; nothing else may
// escape, and every answer is a known code.
#include <cstdint>
#include <string>

#include "DemoServer.h"
#include "FuzzSupport.h"
#include "ResultCode.h"

namespace {

struct Demo {
    QM_DemoServer server{{{"fuzz", "fuzz"}}};
    Quintorb::SessionID session = 0;
    Demo()
    {
        Quintorb::UserLogin_Result login;
        server.UserLogin(login, "127.0.0.1:9090", "fuzz", "fuzz");
        FUZZ_CHECK(Quintorb::resultCode(login) == QAC_SUCCESS);
        session = login.sessionID;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Demo demo;
    const std::string document(reinterpret_cast<const char*>(data), size);
    Quintorb::Query_Result answer;
    try {
        demo.server.Query(answer, demo.session, document);
    } catch (const Quintorb::QueryDocumentError&) {
        return 0;
    }
    const int32_t code = Quintorb::resultCode(answer);
    FUZZ_CHECK(code == QAC_SUCCESS || code == QAC_INVALID_QUERY);
    FUZZ_CHECK(demo.server.ValidSessionID(demo.session));
    return 0;
}
