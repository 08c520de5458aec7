// A model file of the store damaged as the input says (bytes flipped,
// ranges zeroed, the file cut), then every query of the store server on it:
// the damaged model is refused or answered, and nothing ends the process.
// The server has each file read whole by a child first: this program is that
// child too, when started with --check-model.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "ModelCheck.h"
#include "ResultCode.h"
#include "ServiceCore.h"
#include "SessionStore.h"
#include "StoreServer.h"

namespace {

std::string g_model;  // the good model file's bytes
std::string g_store;  // a store of this process

std::string answer(Quintorb::Store::StoreServer& server, Quintorb::Serving::SessionKey session,
                   const std::string& document, int32_t& code)
{
    Quintorb::Query_Result reply;
    try {
        server.answer(reply, session, document);
    } catch (const Quintorb::QueryDocumentError&) {
        FUZZ_CHECK(false);  // every document here is well formed
    }
    code = Quintorb::resultCode(reply);
    return reply.data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    Quintorb::Store::runModelCheckIfAsked(*argc, *argv);
    std::ifstream in(std::string(QUINTORB_FUZZ_MODEL), std::ios::binary);
    g_model.assign(std::istreambuf_iterator<char>(in), {});
    FUZZ_CHECK(!g_model.empty());
    g_store = std::filesystem::temp_directory_path() /
              ("quintorb_store_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(g_store);
    return 0;
}

// Input: records of 5 bytes, an operation and a 32-bit position: 0 flips the
// byte there, 1 zeroes 16 bytes from there, 2 cuts the file there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string file = g_model;
    for (size_t i = 0; i + 5 <= size && i < 5 * 16; i += 5) {
        const uint32_t at = (uint32_t{data[i + 1]} << 24 | uint32_t{data[i + 2]} << 16 |
                             uint32_t{data[i + 3]} << 8 | data[i + 4]) %
                            (file.size() + 1);
        switch (data[i] % 3) {
            case 0:
                if (at < file.size()) file[at] = static_cast<char>(~file[at]);
                break;
            case 1:
                file.replace(at, std::min<size_t>(16, file.size() - at),
                             std::min<size_t>(16, file.size() - at), '\0');
                break;
            default:
                file.resize(at);
        }
    }
    const std::string path = g_store + "/grains.h5";
    std::filesystem::remove(path);  // a new file: a new identity, checked again
    std::ofstream(path, std::ios::binary) << file;

    auto sessions = std::make_shared<Quintorb::Serving::MemorySessionStore>();
    Quintorb::Store::StoreCatalogue::Options catalogue;
    catalogue.check.program = "/proc/self/exe";
    // Some damages send the reader round for ever: such a file is refused
    // well within the run's time limit.
    catalogue.check.limit = std::chrono::seconds(2);
    Quintorb::Store::StoreServer server(g_store, sessions, catalogue, 1 << 20);
    const auto session = sessions->open({"fuzz", "now"});
    int32_t code = 0;
    answer(server, session, R"({"name": "GetListOfModels", "namePattern": ""})", code);
    const std::string id =
        answer(server, session, R"({"name": "OpenModel", "uniqueName": "grains"})", code);
    if (code != QAC_SUCCESS) return 0;  // refused: nothing more to ask
    const std::string model = R"("modelID": ")" + id + R"(", "analysisID": "", )";
    for (
        const char* rest :
        {R"("name": "GetListOfAnalyses"})", R"("name": "GetListOfTimeSteps"})",
         R"("name": "GetListOfMeshes", "stepValue": "0"})",
         R"("name": "GetListOfResults", "stepValue": "0"})",
         R"("name": "GetMeshDrawData", "meshID": "Particles", "stepValue": "0"})",
         R"("name": "GetResultFromVerticesID", "resultID": "v", "stepValue": "0", "lstVertexIDs": [1, 2, 3]})",
         R"("name": "GetBoundingBox", "stepOptions": "all"})",
         R"("name": "GetBoundaryOfAMesh", "meshID": "Particles", "stepValue": "0"})",
         R"("name": "CloseModel"})"}) {
        answer(server, session, "{" + model + rest, code);
    }
    return 0;
}
