// Sessions, the common frame, the Client's failure mapping and the trace file.
#include <cmath>
#include <cstring>
#include <functional>
#include <regex>

#include "AccessTestSupport.h"
#include "Loopback.h"

using namespace QuintorbTest;

namespace {

TEST(ErrorMessage, TableAndUnknownCodes)
{
    const struct {
        int code;
        const char* text;
    } cases[] = {{0, "Success"},
                 {1, "Unknown error."},
                 {4, "Invalid/unknown query."},
                 {0x102, "System not available."},
                 {0x301, "No models match with pattern."},
                 {0x401, "No mesh information found."},
                 {0x1001, "Some vertex IDs not available."},
                 {0x2001, "Mesh ID not found."},
                 {0x400, "Invalid error code."},
                 {1024 * 1024, "Invalid error code."},
                 {-1, "Invalid error code."}};
    for (const auto& c : cases) {
        const char* m = nullptr;
        EXPECT_EQ(qacErrorMessage(static_cast<QAC_Result>(c.code), &m), QAC_SUCCESS);
        EXPECT_STREQ(m, c.text) << c.code;
    }
    EXPECT_EQ(qacErrorMessage(QAC_SUCCESS, nullptr), QAC_INVALID_QUERY_PARAMETERS);
}

TEST(Login, AddressFormsReachThePeerUnchanged)
{
    ScriptedServer s;
    const std::string port = std::to_string(s.server->port());
    const std::string forms[] = {
        "127.0.0.1:" + port,
        "localhost:" + port,
        "thrift://user:secret@127.0.0.1:" + port + "/path/x?q=1#frag",
        "LOCALHOST:" + port + "\\share",
    };
    for (const auto& url : forms) {
        QAC_SessionID sid = 0;
        EXPECT_EQ(qacUserLogin(url.c_str(), "u", "p", &sid), QAC_SUCCESS) << url;
        EXPECT_EQ(s.qm->lastCall().url, url);
        EXPECT_EQ(sid, 42);
    }
    g_clients.clear();
}

TEST(Login, BadAddressesAreRefusedWithoutConnecting)
{
    ScriptedServer s;
    const std::string port = std::to_string(s.server->port());
    const std::string bad[] = {
        "127.0.0.1", "127.0.0.1:0", "127.0.0.1:123456", "my_host:" + port, "127.0.0.1:", ":" + port,
        ""};
    for (const auto& url : bad) {
        QAC_SessionID sid = 77;
        EXPECT_EQ(qacUserLogin(url.c_str(), "u", "p", &sid), QAC_WRONG_URL) << url;
        EXPECT_EQ(sid, 77) << url;
    }
    EXPECT_EQ(s.qm->callCount(), 0u);
    EXPECT_TRUE(g_clients.empty());
}

TEST(Login, NullArguments)
{
    TraceCapture trace;
    EXPECT_EQ(qacUserLogin("h:1", "u", "p", nullptr), QAC_INVALID_QUERY_PARAMETERS);
    QAC_SessionID sid = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qacUserLogin(nullptr, "u", "p", &sid), QAC_UNKNOWN_ERROR);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" CATCH_ERROR\n"), std::string::npos);
    EXPECT_EQ(sid, 5);
    ASSERT_EQ(trace.lines().size(), 1u);  // the refused null sessionID left none
    EXPECT_EQ(trace.lines()[0].rfind("qacUserLogin;  ", 0), 0u);
}

TEST(Login, UnreachableAndRefused)
{
    QAC_SessionID sid = 5;
    std::string url = loopbackUrl(freeLoopbackPort());
    testing::internal::CaptureStderr();
    EXPECT_EQ(qacUserLogin(url.c_str(), "u", "p", &sid), QAC_SYSTEM_NOT_AVAILABLE);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sid, 5);
    EXPECT_NE(
        log.find(" " + std::string("QAC_Result Quintorb::Client::UserLogin(const std::string&, "
                                   "const std::string&, const std::string&, QAC_SessionID&) "
                                   "ERROR: ")),
        std::string::npos)
        << log;

    ScriptedServer s;
    Answer refused;
    refused.result = QAC_USER_NOT_ACCEPTED;
    refused.withPayload = false;  // no session ID in the reply
    s.qm->setLogin(refused);
    EXPECT_EQ(qacUserLogin(s.url().c_str(), "u", "bad", &sid), QAC_USER_NOT_ACCEPTED);
    EXPECT_EQ(sid, 0);
    EXPECT_TRUE(g_clients.empty());
}

TEST(Login, ClientLogLinesAndPasswordNeverLogged)
{
    ScriptedServer s;
    QAC_SessionID sid = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(qacUserLogin(s.url().c_str(), "alice", "s3cr3t-pw", &sid), QAC_SUCCESS);
    std::string log = testing::internal::GetCapturedStderr();
    std::regex stamp(R"(\[Quintorb\] (\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d) )");
    EXPECT_EQ(std::regex_replace(log, stamp, "[T] "),
              "[T] Client\n[T] UserLogin\n[T] UserLogin_Result: \n[T]     result    : 0\n"
              "[T]     sessionID : 42\n");
    EXPECT_EQ(log.find("s3cr3t-pw"), std::string::npos);
    g_clients.clear();
}

TEST(Login, SameIdReplacesTheEarlierSession)
{
    ScriptedServer s;
    QAC_SessionID a = 0, b = 0;
    ASSERT_EQ(qacUserLogin(s.url().c_str(), "u", "p", &a), QAC_SUCCESS);
    ASSERT_EQ(qacUserLogin(s.url().c_str(), "u", "p", &b), QAC_SUCCESS);
    EXPECT_EQ(a, b);
    EXPECT_EQ(g_clients.size(), 1u);
    g_clients.clear();
}

class Sessions : public SessionTest {};

// Every output of the session functions, preset to values no call writes.
struct Outputs {
    const char* a = "untouched";
    const char* b = "untouched";
    size_t count = 77;
    const double* doubles = &kSentinel;
    const int64_t* ids = &kSentinelId;
    const QAC_MeshDrawData* draw = reinterpret_cast<const QAC_MeshDrawData*>(&kSentinel);

    static constexpr double kSentinel = 1.5;
    static constexpr int64_t kSentinelId = 9;
    bool untouched() const
    {
        return std::string(a) == "untouched" && std::string(b) == "untouched" && count == 77 &&
               doubles == &kSentinel && ids == &kSentinelId &&
               draw == reinterpret_cast<const QAC_MeshDrawData*>(&kSentinel);
    }
};

// One row per session function: called with a session, with or without a
// null output pointer, and with `x` as the number it sends (rows without a
// number ignore it).
struct SessionFunction {
    const char* name;
    bool sendsNumber;
    std::function<QAC_Result(QAC_SessionID, bool nullOut, double x, Outputs&)> call;
};

QAC_Result continuum(QAC_SessionID id, bool nullOut, double width, double cutoffFactor,
                     double deltaT, Outputs& o)
{
    return qacGetDiscrete2Continuum(id, "m", "a", "s", "all", nullptr, 0,
                                    nullOut ? nullptr : "Gaussian", width, cutoffFactor, true,
                                    false, "All", deltaT, &o.a, &o.b);
}

std::vector<SessionFunction> sessionFunctions()
{
    static const int64_t vertices[] = {1, 2, 0};
    return {
        {"qacUserLogout", false,
         [](QAC_SessionID id, bool nullOut, double, Outputs&) {
             return nullOut ? QAC_INVALID_QUERY_PARAMETERS : qacUserLogout(id);
         }},
        {"qacGetListOfModels", false,
         [](QAC_SessionID id, bool nullOut, double, Outputs& o) {
             return qacGetListOfModels(id, "", "", &o.a, nullOut ? nullptr : &o.b);
         }},
        {"qacOpenModel", false,
         [](QAC_SessionID id, bool nullOut, double, Outputs& o) {
             return qacOpenModel(id, "m", "read", nullOut ? nullptr : &o.a, &o.b);
         }},
        {"qacCloseModel", false,
         [](QAC_SessionID id, bool nullOut, double, Outputs& o) {
             return qacCloseModel(id, nullOut ? nullptr : "m", &o.a);
         }},
        {"qacGetStatusDB", false,
         [](QAC_SessionID id, bool nullOut, double, Outputs& o) {
             return qacGetStatusDB(id, nullOut ? nullptr : &o.a);
         }},
        {"qacStopQuintorb", false,
         [](QAC_SessionID id, bool nullOut, double, Outputs& o) {
             return qacStopQuintorb(id, nullOut ? nullptr : &o.a);
         }},
        {"qacGetListOfMeshes", true,
         [](QAC_SessionID id, bool nullOut, double x, Outputs& o) {
             return qacGetListOfMeshes(id, "m", "", x, &o.a, nullOut ? nullptr : &o.b);
         }},
        {"qacGetListOfAnalyses", false,
         [](QAC_SessionID id, bool nullOut, double, Outputs& o) {
             return qacGetListOfAnalyses(id, "m", nullOut ? nullptr : &o.a, &o.b);
         }},
        {"qacGetListOfTimeSteps", false,
         [](QAC_SessionID id, bool nullOut, double, Outputs& o) {
             return qacGetListOfTimeSteps(id, "m", "a", &o.a, nullOut ? nullptr : &o.count,
                                          &o.doubles);
         }},
        {"qacGetListOfResults", true,
         [](QAC_SessionID id, bool nullOut, double x, Outputs& o) {
             return qacGetListOfResults(id, "m", nullOut ? nullptr : "a", x, &o.a, &o.b);
         }},
        {"qacGetMeshDrawData", true,
         [](QAC_SessionID id, bool nullOut, double x, Outputs& o) {
             return qacGetMeshDrawData(id, "m", "a", x, "b", &o.a, nullOut ? nullptr : &o.draw);
         }},
        {"qacGetResultFromVerticesID", true,
         [](QAC_SessionID id, bool nullOut, double x, Outputs& o) {
             return qacGetResultFromVerticesID(id, "m", "r", "a", nullOut ? nullptr : vertices, x,
                                               &o.a, &o.ids, &o.doubles, &o.count);
         }},
        {"qacGetBoundingBox", true,
         [](QAC_SessionID id, bool nullOut, double x, Outputs& o) {
             return qacGetBoundingBox(id, "m", vertices, 2, "a", "SINGLE", &x, 1,
                                      nullOut ? nullptr : &o.doubles, &o.a);
         }},
        {"qacGetDiscrete2Continuum (steps)", true,
         [](QAC_SessionID id, bool nullOut, double x, Outputs& o) {
             const double steps[] = {0.5, x};
             return qacGetDiscrete2Continuum(id, "m", "a", "s", "INTERVAL", steps, 2, "Gaussian", 1,
                                             2, true, false, "All", 0, &o.a,
                                             nullOut ? nullptr : &o.b);
         }},
        {"qacGetDiscrete2Continuum (width)", true,
         [](QAC_SessionID id, bool nullOut, double x, Outputs& o) {
             return continuum(id, nullOut, x, 2, 0, o);
         }},
        {"qacGetDiscrete2Continuum (cutoffFactor)", true,
         [](QAC_SessionID id, bool nullOut, double x, Outputs& o) {
             return continuum(id, nullOut, 1, x, 0, o);
         }},
        {"qacGetDiscrete2Continuum (deltaT)", true,
         [](QAC_SessionID id, bool nullOut, double x, Outputs& o) {
             return continuum(id, nullOut, 1, 2, x, o);
         }},
        {"qacGetBoundaryOfAMesh", true,
         [](QAC_SessionID id, bool nullOut, double x, Outputs& o) {
             size_t* size = nullOut ? nullptr : &o.count;
             return qacGetBoundaryOfAMesh(id, "m", "b", "a", x, &o.a, size, &o.b);
         }},
    };
}

// Refused calls send nothing, trace nothing and leave every output alone.
TEST_F(Sessions, EveryFunctionRefusesUnknownSessionsNullPointersAndNonFiniteNumbers)
{
    TraceCapture trace;
    const double nonFinite[] = {HUGE_VAL, -HUGE_VAL, std::nan("")};
    for (const SessionFunction& f : sessionFunctions()) {
        Outputs o;
        EXPECT_EQ(f.call(sid + 1, false, 1.0, o), QAC_INVALID_SESSION_ID) << f.name;
        EXPECT_EQ(f.call(sid, true, 1.0, o), QAC_INVALID_QUERY_PARAMETERS) << f.name;
        if (f.sendsNumber) {
            for (double x : nonFinite)
                EXPECT_EQ(f.call(sid, false, x, o), QAC_INVALID_QUERY_PARAMETERS)
                    << f.name << " " << x;
        }
        EXPECT_TRUE(o.untouched()) << f.name;
    }
    EXPECT_EQ(s.qm->callCount(), 0u);
    EXPECT_TRUE(trace.lines().empty());
}

TEST_F(Sessions, CodesAndTextsPassThrough)
{
    const char* st = nullptr;
    const char* list = nullptr;
    s.qm->setQuery(reply(QAC_NO_MODEL_MATCHES_PATTERN, std::string("nothing\0hidden", 14)));
    EXPECT_EQ(qacGetListOfModels(sid, "", "x*", &st, &list), QAC_NO_MODEL_MATCHES_PATTERN);
    EXPECT_STREQ(st, "nothing");
    EXPECT_EQ(list, nullptr);

    s.qm->setQuery(reply(70000, "odd code"));
    EXPECT_EQ(static_cast<int>(qacCloseModel(sid, "m", &st)), 70000);
    EXPECT_STREQ(st, "odd code");

    s.qm->setQuery(reply(0, "NumberOfModels: 0\n"));
    EXPECT_EQ(qacGetListOfModels(sid, "", "", &st, &list), QAC_SUCCESS);
    EXPECT_STREQ(st, "Ok");
    EXPECT_STREQ(list, "NumberOfModels: 0\n");

    s.qm->setStatus(reply(0, "Test_Server OK"));
    EXPECT_EQ(qacGetStatusDB(sid, &st), QAC_SUCCESS);
    EXPECT_STREQ(st, "Test_Server OK");  // never replaced by "Ok"
    s.qm->setStop(reply(QAC_INVALID_SESSION_ID, "who?"));
    const char* stop = nullptr;
    EXPECT_EQ(qacStopQuintorb(sid, &stop), QAC_INVALID_SESSION_ID);
    EXPECT_STREQ(stop, "who?");
    EXPECT_STREQ(st, "Test_Server OK");  // the status reply is kept apart
    s.qm->setStatus(replyWithoutPayload(QAC_INVALID_SESSION_ID));
    EXPECT_EQ(qacGetStatusDB(sid, &st), QAC_INVALID_SESSION_ID);
    EXPECT_STREQ(st, "");  // not the earlier status
}

TEST_F(Sessions, RepliesLiveUntilTheNextQuery)
{
    const char* st = nullptr;
    const char* model = nullptr;
    const char* list = nullptr;
    s.qm->setQuery(reply(0, "00112233445566778899aabbccddeeff"));
    ASSERT_EQ(qacOpenModel(sid, "m", "r", &st, &model), QAC_SUCCESS);
    std::string copy = model;
    s.qm->setQuery(reply(0, "second"));
    ASSERT_EQ(qacGetListOfModels(sid, "", "", &st, &list), QAC_SUCCESS);
    EXPECT_EQ(model, list);  // the same storage now shows the second reply
    EXPECT_STREQ(model, "second");

    // A reply without data is no data, never the earlier reply's bytes.
    s.qm->setQuery(replyWithoutPayload(0));
    ASSERT_EQ(qacOpenModel(sid, copy.c_str(), "r", &st, &model), QAC_SUCCESS);
    EXPECT_STREQ(model, "");
    s.qm->setQuery(replyWithoutPayload(QAC_INVALID_QUERY));
    ASSERT_EQ(qacGetListOfModels(sid, "", "", &st, &list), QAC_INVALID_QUERY);
    EXPECT_STREQ(st, "");
}

TEST_F(Sessions, RefusedLogoutKeepsTheSession)
{
    s.qm->setLogout(reply(QAC_LOGOUT_UNSUCCESSFUL, ""));
    EXPECT_EQ(qacUserLogout(sid), QAC_LOGOUT_UNSUCCESSFUL);
    const char* st = nullptr;
    EXPECT_EQ(qacGetStatusDB(sid, &st), QAC_SUCCESS);
    s.qm->setLogout(reply(0, ""));
    EXPECT_EQ(qacUserLogout(sid), QAC_SUCCESS);
    EXPECT_EQ(qacGetStatusDB(sid, &st), QAC_INVALID_SESSION_ID);
}

TEST_F(Sessions, TraceLinePerCompletedCall)
{
    TraceCapture trace;
    const char* st = nullptr;
    const char* list = nullptr;
    s.qm->setQuery(reply(QAC_MODEL_ID_NOT_FOUND, "no"));
    qacGetListOfModels(sid, "", "", &st, &list);  // failed at the peer: traced
    qacGetStatusDB(sid, &st);
    qacGetStatusDB(sid, nullptr);  // refused: not traced
    auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 2u);
    std::regex form(R"((qac\w+);  (\d+(\.\d+)?(e[-+]\d+)?))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
    EXPECT_EQ(m[1], "qacGetListOfModels");
    ASSERT_TRUE(std::regex_match(lines[1], m, form)) << lines[1];
    EXPECT_EQ(m[1], "qacGetStatusDB");
}

TEST(TraceFile, OpenedAtStartWithItsHeader)
{
    std::string path = ::testing::TempDir() + "trace_start.txt";
    {
        std::ofstream old(path);
        old << "stale content\n";
    }
    g_apiTraceFile.close();
    setenv("QAC_API_TRACE_FILE", path.c_str(), 1);
    Quintorb::AccessLibMain start;
    unsetenv("QAC_API_TRACE_FILE");
    const char* m;
    qacErrorMessage(QAC_SUCCESS, &m);
    g_apiTraceFile.close();
    std::ifstream in(path);
    std::string header, line, rest;
    std::getline(in, header);
    std::getline(in, line);
    EXPECT_EQ(header, "FunctionName; ExecutionTime[sec]");
    EXPECT_EQ(line.rfind("qacErrorMessage;  ", 0), 0u);
    EXPECT_FALSE(std::getline(in, rest));
}

TEST(Recovery, SessionWorksAgainAfterTheQueryManagerComesBack)
{
    auto qm = std::make_shared<ScriptedQueryManager>();
    qm->setStatus(reply(0, "up"));
    auto server =
        std::make_unique<LoopbackServer>(std::make_shared<Quintorb::QueryManagerProcessor>(qm));
    int port = server->port();
    QAC_SessionID sid = 0;
    ASSERT_EQ(qacUserLogin(server->url().c_str(), "u", "p", &sid), QAC_SUCCESS);
    server.reset();

    const char* st = nullptr;
    EXPECT_EQ(qacGetStatusDB(sid, &st), QAC_SYSTEM_NOT_AVAILABLE);
    EXPECT_STREQ(st, "Error undefined");

    server = std::make_unique<LoopbackServer>(std::make_shared<Quintorb::QueryManagerProcessor>(qm),
                                              port);
    EXPECT_EQ(qacGetStatusDB(sid, &st), QAC_SUCCESS);
    EXPECT_STREQ(st, "up");
    g_clients.clear();
}

TEST_F(Sessions, ExceptionReplyIsSystemNotAvailable)
{
    Answer boom;
    boom.throwText = "handler failed";
    s.qm->setQuery(boom);
    const char* st = nullptr;
    const char* list = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qacGetListOfModels(sid, "", "", &st, &list), QAC_SYSTEM_NOT_AVAILABLE);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(st, "Error undefined");
    EXPECT_NE(
        log.find("QAC_Result Quintorb::Client::Query(Quintorb::SessionID, const std::string&, "
                 "const std::string*&) ERROR: handler failed\n"),
        std::string::npos)
        << log;
    s.qm->setQuery(reply(0, "fine"));
    EXPECT_EQ(qacGetListOfModels(sid, "", "", &st, &list), QAC_SUCCESS);
}

TEST_F(Sessions, LargeReplyArrivesWhole)
{
    std::string big(300u * 1000 * 1000, '\0');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i / 4093);
    s.qm->setQuery(reply(0, big));
    const char* mesh = nullptr;
    const char* err = nullptr;
    size_t size = 0;
    ASSERT_EQ(qacGetBoundaryOfAMesh(sid, "m", "b", "a", 0, &mesh, &size, &err), QAC_SUCCESS);
    ASSERT_EQ(size, big.size());
    EXPECT_EQ(std::memcmp(mesh, big.data(), size), 0);
}

}  // namespace
