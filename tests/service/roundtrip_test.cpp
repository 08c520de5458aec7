// The generated stub and processor over a real loopback connection, with the
// stack the library uses (buffered transport, binary protocol).
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <cstring>

#include "ScriptedQueryManager.h"

using namespace apache::thrift;
using namespace Quintorb;
using QuintorbTest::Answer;
using QuintorbTest::LoopbackServer;
using QuintorbTest::ScriptedServer;

namespace {

template <class R>
int32_t code(const R& r)
{
    // The bytes are copied out instead of reading the enum, because these tests carry values such
    // as 257 that have no enumerator. It needs a result field of at least four bytes.
    int32_t c;
    std::memcpy(&c, &r.result, sizeof c);
    return c;
}

struct Connection {
    explicit Connection(int port)
        : socket(std::make_shared<transport::TSocket>("127.0.0.1", port)),
          transport(std::make_shared<transport::TBufferedTransport>(socket)),
          protocol(std::make_shared<protocol::TBinaryProtocol>(transport)),
          client(protocol)
    {
        // A refused connection throws here, so no test gets hold of a half-built Connection.
        transport->open();
    }
    // Members are initialised in this order, and each layer takes the one before it: socket,
    // transport, protocol, client. Reordering them would hand an empty pointer to the next layer.
    std::shared_ptr<transport::TSocket> socket;
    std::shared_ptr<transport::TBufferedTransport> transport;
    std::shared_ptr<protocol::TBinaryProtocol> protocol;
    QueryManagerClient client;
};

TEST(ServiceRoundTrip, AllFiveMethodsAnswerAndCodesTravelUnchanged)
{
    ScriptedServer s;
    Answer login;
    login.result = 257;
    login.sessionID = -7;
    s.qm->setLogin(login);
    // The explicit length 3 keeps the embedded zero byte. Built from the bare literal, the string
    // would end after "a" and the test would no longer show that binary data passes.
    s.qm->setQuery(QuintorbTest::reply(0, std::string("a\0b", 3)));
    s.qm->setStatus(QuintorbTest::reply(0, "fine"));
    s.qm->setStop(QuintorbTest::reply(0, "stopping"));
    Connection c(s.server->port());

    UserLogin_Result l;
    c.client.UserLogin(l, "h:1", "me", "");
    EXPECT_EQ(code(l), 257);
    EXPECT_EQ(l.sessionID, -7);
    UserLogout_Result o;
    c.client.UserLogout(o, 9);
    EXPECT_EQ(code(o), 0);
    Query_Result q;
    c.client.Query(q, 9, "{}");
    EXPECT_EQ(q.data, std::string("a\0b", 3));
    StatusDB_Result st;
    c.client.GetStatusDB(st, 9);
    EXPECT_EQ(st.status, "fine");
    StopQuintorb_Result sp;
    c.client.StopQuintorb(sp, 9);
    EXPECT_EQ(sp.status, "stopping");

    // Calls are recorded in arrival order, so index 0 is the login, 2 the query and 4 the stop.
    auto calls = s.qm->calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].method, "UserLogin");
    EXPECT_EQ(calls[0].password, "");
    EXPECT_EQ(calls[2].query, "{}");
    EXPECT_EQ(calls[4].sessionID, 9);
}

TEST(ServiceRoundTrip, OutOfEnumResultSurvivesWriteAndRead)
{
    auto buffer = std::make_shared<transport::TMemoryBuffer>();
    protocol::TBinaryProtocol proto(buffer);
    Query_Result out;
    int32_t c = 257;
    std::memcpy(&out.result, &c, sizeof c);
    // Only result was assigned, so data is not marked as set on the writing side, and the reader
    // must not report it as present.
    out.write(&proto);
    Query_Result in;
    in.read(&proto);
    EXPECT_EQ(code(in), 257);
    EXPECT_FALSE(in.__isset.data);
}

// Answers every call with a reply whose _result struct is empty.
class EmptyReplyProcessor : public TProcessor {
public:
    bool process(std::shared_ptr<protocol::TProtocol> in, std::shared_ptr<protocol::TProtocol> out,
                 void*) override
    {
        std::string name;
        protocol::TMessageType type;
        int32_t seq;
        in->readMessageBegin(name, type, seq);
        // Skipping consumes the argument struct whatever its fields are. Left unread, those bytes
        // would be taken for the start of the next message.
        in->skip(protocol::T_STRUCT);
        in->readMessageEnd();
        in->getTransport()->readEnd();
        // The reply repeats the name and sequence number of the call, so the client accepts it as
        // its answer and goes on to look for the result inside.
        out->writeMessageBegin(name, protocol::T_REPLY, seq);
        out->writeStructBegin("r");
        // A stop marker with no field before it means the success field is absent, which the
        // client has to notice by itself.
        out->writeFieldStop();
        out->writeStructEnd();
        out->writeMessageEnd();
        out->getTransport()->writeEnd();
        out->getTransport()->flush();
        return true;
    }
};

TEST(ServiceRoundTrip, ReplyWithoutSuccessThrowsMissingResult)
{
    LoopbackServer server(std::make_shared<EmptyReplyProcessor>());
    Connection c(server.port());
    Query_Result q;
    try {
        c.client.Query(q, 1, "{}");
        // FAIL records the failure and returns from the test; it throws nothing, so the handler
        // below cannot swallow it.
        FAIL() << "no exception";
    } catch (const TApplicationException& e) {
        EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
        EXPECT_STREQ(e.what(), "Query failed: unknown result");
    }
}

TEST(ServiceRoundTrip, UnknownMethodGetsExceptionAndConnectionGoesOn)
{
    ScriptedServer s;
    s.qm->setStatus(QuintorbTest::reply(0, "ok"));
    Connection c(s.server->port());
    // The generated client has no such method, so the call is written by hand on the protocol
    // object the client also uses.
    c.protocol->writeMessageBegin("Bogus", protocol::T_CALL, 5);
    c.protocol->writeStructBegin("a");
    c.protocol->writeFieldStop();
    c.protocol->writeStructEnd();
    c.protocol->writeMessageEnd();
    // The message sits in the buffered transport until this flush; without it the read below would
    // wait for a reply to a call never sent.
    c.transport->flush();

    std::string name;
    protocol::TMessageType type;
    int32_t seq;
    c.protocol->readMessageBegin(name, type, seq);
    EXPECT_EQ(name, "Bogus");
    EXPECT_EQ(type, protocol::T_EXCEPTION);
    EXPECT_EQ(seq, 5);
    TApplicationException x;
    x.read(c.protocol.get());
    c.protocol->readMessageEnd();
    EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_STREQ(x.what(), "Invalid method name: 'Bogus'");

    // An ordinary call on the same connection works only if the server consumed the unknown call's
    // arguments and the exception reply was read to its end above.
    StatusDB_Result st;
    c.client.GetStatusDB(st, 3);
    EXPECT_EQ(st.status, "ok");
}

TEST(ServiceRoundTrip, HandlerExceptionBecomesApplicationException)
{
    ScriptedServer s;
    Answer boom;
    boom.throwText = "disk on fire";
    s.qm->setQuery(boom);
    Connection c(s.server->port());
    Query_Result q;
    try {
        c.client.Query(q, 1, "{}");
        FAIL() << "no exception";
    } catch (const TApplicationException& e) {
        // The processor catches what the handler throws and sends its text back under the general
        // type UNKNOWN, so the client sees the message but not the original exception class.
        EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
        EXPECT_STREQ(e.what(), "disk on fire");
    }
}

}  // namespace
