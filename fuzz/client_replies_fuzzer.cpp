// Query Manager replies, byte for byte, to the host commands whose answers are
// decoded: time steps, vertex results, bounding box, boundary mesh, draw data,
// a text listing and the status. The replies come from a peer on a loopback
// port of this process, so the whole way is the real one: the Client with its
// reply checks, the generated stub, the access library's decoding and the
// host conversions. The session must outlive every reply.
//
// Input: byte 0 picks the command, byte 1 the form: bit 0 set sends the rest
// as it is; clear, the rest is the payload of a proper reply, whose result
// code is the next four bytes when bit 1 is set and 0 otherwise. Bits 2-6 are
// the component count of a vertex-result command.
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "AccessLibCommon.h"
#include "FuzzSupport.h"
#include "Loopback.h"
#include "QueryManager.h"
#include "ResultCode.h"

using namespace apache::thrift;

namespace {

// Writes a reply message `method` whose success struct is `success`.
template <class Result, class Success>
std::string replyBytes(const char* method, const Success& success)
{
    auto buffer = std::make_shared<transport::TMemoryBuffer>();
    protocol::TBinaryProtocol proto(buffer);
    Result r;
    r.success = success;
    r.__isset.success = true;
    proto.writeMessageBegin(method, protocol::T_REPLY, 0);
    r.write(&proto);
    proto.writeMessageEnd();
    return buffer->getBufferAsString();
}

// Answers every connection with the bytes set last: reads the call, sends
// them, ends its side and waits for the client to close.
class Peer {
public:
    int port() const { return m_listener.port(); }
    void answer(std::string bytes)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bytes = std::move(bytes);
    }

private:
    void reply(QuintorbTest::Socket connection)
    {
        std::string bytes;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            bytes = m_bytes;
        }
        // A call is small and comes in one piece; the reply must not reach
        // the client before it, or the close would reset the call.
        const auto limit = std::chrono::seconds(5);
        (void)QuintorbTest::receiveSome(connection.get(), limit);
        QuintorbTest::sendAll(connection.get(), bytes);
        QuintorbTest::finishSending(connection.get());
        QuintorbTest::waitForPeerClose(connection.get(), limit);
    }

    std::mutex m_lock;
    std::string m_bytes;
    QuintorbTest::LoopbackListener m_listener{
        [this](QuintorbTest::Socket connection) { reply(std::move(connection)); }};
};

struct Session {
    Peer peer;
    std::string id;
    Session()
    {
        Quintorb::UserLogin_Result login;
        Quintorb::setResultCode(login, 0);
        login.__set_sessionID(42);
        peer.answer(replyBytes<Quintorb::QueryManager_UserLogin_result>("UserLogin", login));
        Tcl_Interp* interp = QuintorbFuzz::interpreter();
        const std::string login_command =
            "hox_quintorb UserLogin 127.0.0.1 " + std::to_string(peer.port()) + " fuzz fuzz";
        FUZZ_CHECK(Tcl_Eval(interp, login_command.c_str()) == TCL_OK);
        id = Tcl_GetStringResult(interp);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Session session;
    if (size < 2) return 0;
    const uint8_t command = data[0] % 7;
    const uint8_t form = data[1];
    std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);

    const bool status = command == 6;
    if (!(form & 1)) {
        int32_t code = 0;
        if ((form & 2) && rest.size() >= 4) {
            std::memcpy(&code, rest.data(), 4);
            rest.erase(0, 4);
        }
        if (status) {
            Quintorb::StatusDB_Result r;
            Quintorb::setResultCode(r, code);
            r.__set_status(rest);
            rest = replyBytes<Quintorb::QueryManager_GetStatusDB_result>("GetStatusDB", r);
        } else {
            Quintorb::Query_Result r;
            Quintorb::setResultCode(r, code);
            r.__set_data(rest);
            rest = replyBytes<Quintorb::QueryManager_Query_result>("Query", r);
        }
    }
    session.peer.answer(rest);

    const std::string& sid = session.id;
    const std::string components = std::to_string((form >> 2) & 31);
    const std::string commands[7] = {
        "GetListOfSteps " + sid + " m a",
        "GetResultFromVerticesID " + sid + " m r t " + components + " a {1 2 3} 0.5",
        "GetBoundingBox " + sid + " m",
        "GetBoundaryOfAMesh " + sid + " m mesh",
        "GetMeshDrawData " + sid + " m a 0 mesh",
        "GetListOfModels " + sid + " g p",
        "GetStatusDB " + sid,
    };
    Tcl_Interp* interp = QuintorbFuzz::interpreter();
    const std::string script = "hox_quintorb " + commands[command];
    if (Tcl_Eval(interp, script.c_str()) == TCL_OK) {
        // The string form reads every converted value once more.
        (void)Tcl_GetString(Tcl_GetObjResult(interp));
    }
    Tcl_ResetResult(interp);
    FUZZ_CHECK(g_clients.count(42) == 1);
    return 0;
}
