// The demo Query Manager object called directly: sessions, dispatch, status,
// accounts and its log blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "DemoServer.h"
#include "DemoTestSupport.h"
#include "Helpers.h"
#include "QueryDocuments.h"
#include "ResultCode.h"

using namespace Quintorb;
using QuintorbTest::logBlock;
using QuintorbTest::maskTimes;

namespace {

QM_DemoServer::Account alice{"alice", "secret"};

SessionID login(QM_DemoServer& server, const std::string& name, const std::string& password)
{
    UserLogin_Result r;
    server.UserLogin(r, "127.0.0.1:9090", name, password);
    EXPECT_TRUE(r.__isset.sessionID);
    return resultCode(r) == QAC_SUCCESS ? r.sessionID : 0;
}

TEST(DemoSessions, LoginsMakeDistinctSessionsUntilLogout)
{
    QM_DemoServer server({alice});
    const SessionID first = login(server, "alice", "secret");
    const SessionID second = login(server, "alice", "secret");
    EXPECT_NE(first, 0);
    EXPECT_NE(second, 0);
    EXPECT_NE(first, second);
    ASSERT_EQ(server.users().size(), 2u);
    const QM_DemoServer::User& user = server.users().at(first);
    EXPECT_EQ(user.loginName, "alice");
    EXPECT_TRUE(std::regex_match(user.loginTime,
                                 std::regex(R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << user.loginTime;

    UserLogout_Result out;
    server.UserLogout(out, first);
    EXPECT_EQ(resultCode(out), QAC_SUCCESS);
    EXPECT_FALSE(server.ValidSessionID(first));
    EXPECT_TRUE(server.ValidSessionID(second));
    server.UserLogout(out, first);
    EXPECT_EQ(resultCode(out), QAC_INVALID_SESSION_ID);
    EXPECT_FALSE(server.ValidSessionID(0));
}

TEST(DemoSessions, OnlyAnExactPairIsAccepted)
{
    QM_DemoServer server({alice, {"bob", "pa:ss"}});
    const struct {
        const char* name;
        const char* password;
    } refused[] = {{"alice", "wrong"},   {"Alice", "secret"}, {"alice", "SECRET"},
                   {"alice", "secret "}, {"bob", "secret"},   {"", ""}};
    for (const auto& c : refused) {
        UserLogin_Result r;
        server.UserLogin(r, "h:1", c.name, c.password);
        EXPECT_EQ(resultCode(r), QAC_USER_NOT_ACCEPTED) << c.name << "/" << c.password;
        EXPECT_TRUE(r.__isset.sessionID);
        EXPECT_EQ(r.sessionID, 0);
    }
    EXPECT_TRUE(server.users().empty());
    EXPECT_NE(login(server, "bob", "pa:ss"), 0);

    QM_DemoServer none({});
    UserLogin_Result r;
    none.UserLogin(r, "h:1", "", "");
    EXPECT_EQ(resultCode(r), QAC_USER_NOT_ACCEPTED);
}

struct QueryCase {
    const char* what;
    bool validSession;
    std::string document;
    int32_t result;
    bool hasData;
};

TEST(DemoQuery, DispatchesOnTheExactName)
{
    const QueryCase cases[] = {
        {"unknown session, not parsed", false, "not json", QAC_INVALID_SESSION_ID, false},
        {"known name", true, R"({"name": "GetListOfAnalyses"})", QAC_SUCCESS, true},
        {"name in another case", true, R"({"name": "getListOfAnalyses"})", QAC_INVALID_QUERY,
         false},
        {"no demo answer", true, R"({"name": "GetDiscrete2Continuum"})", QAC_INVALID_QUERY, false},
        {"answer without data", true, R"({"name": "CloseModel", "modelID": "x"})", QAC_SUCCESS,
         false},
        {"the first name counts", true, R"({"name": "GetListOfAnalyses", "name": "Nothing"})",
         QAC_SUCCESS, true},
        {"name not a text", true, R"({"name": 5, "p": [1]})", QAC_INVALID_QUERY, false},
        {"name an object", true, R"({"name": {"name": "GetListOfAnalyses"}})", QAC_INVALID_QUERY,
         false},
        {"parameters nested deeper than any stack", true,
         R"({"name": "GetListOfAnalyses", "p": )" + std::string(200000, '[') +
             std::string(200000, ']') + "}",
         QAC_SUCCESS, true},
    };
    for (const QueryCase& c : cases) {
        QM_DemoServer server({alice});
        const SessionID id = c.validSession ? login(server, "alice", "secret") : 77;
        Query_Result r;
        testing::internal::CaptureStderr();
        server.Query(r, id, c.document);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(resultCode(r), c.result) << c.what;
        EXPECT_EQ(r.__isset.data, c.hasData) << c.what;
        const bool invalid = c.result == QAC_INVALID_QUERY;
        EXPECT_EQ(log.find("  Invalid Query\n") != std::string::npos, invalid) << c.what;
    }
}

// Every query of the table with a demo answer is answered; the only one
// without (the demo has no particles) is refused as unknown.
TEST(DemoQuery, AnswersTheQueriesOfTheTable)
{
    for (const Quintorb::QueryDocumentForm& query : Quintorb::queryDocuments()) {
        QM_DemoServer server({alice});
        const SessionID id = login(server, "alice", "secret");
        Query_Result r;
        testing::internal::CaptureStderr();
        server.Query(r, id, std::string(R"({"name": ")") + query.name + R"("})");
        testing::internal::GetCapturedStderr();
        const bool answered = std::string(query.name) != "GetDiscrete2Continuum";
        EXPECT_EQ(resultCode(r), answered ? QAC_SUCCESS : QAC_INVALID_QUERY) << query.name;
    }
}

// The processor turns these into application exceptions for the caller.
TEST(DemoQuery, DocumentWithoutANameThrows)
{
    QM_DemoServer server({alice});
    const SessionID id = login(server, "alice", "secret");
    for (const char* document :
         {"not json", "{\"model\": \"GetListOfModels\"}", "", "[{\"name\": \"GetListOfModels\"}]",
          "{\"p\": {\"name\": \"GetListOfModels\"}}", "{\"name\": \"GetListOfModels\"} trailing",
          "{\"name\": \"GetListOf\xffModels\"}"}) {
        Query_Result r;
        testing::internal::CaptureStderr();
        EXPECT_THROW(server.Query(r, id, document), std::exception) << document;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("Output:"), std::string::npos) << document;
    }
}

TEST(DemoStatus, StatusAndStopNeedASession)
{
    QM_DemoServer server({alice});
    const SessionID id = login(server, "alice", "secret");

    StatusDB_Result status;
    server.GetStatusDB(status, id + 1);
    EXPECT_EQ(resultCode(status), QAC_INVALID_SESSION_ID);
    EXPECT_FALSE(status.__isset.status);
    server.GetStatusDB(status, id);
    EXPECT_EQ(resultCode(status), QAC_SUCCESS);
    EXPECT_EQ(status.status, "Test_Server OK");
    EXPECT_TRUE(status.__isset.status);

    StopQuintorb_Result stop;
    server.StopQuintorb(stop, id + 1);
    EXPECT_EQ(resultCode(stop), QAC_INVALID_SESSION_ID);
    EXPECT_FALSE(stop.__isset.status);
    server.StopQuintorb(stop, id);  // nothing serving: only the answer
    EXPECT_EQ(resultCode(stop), QAC_SUCCESS);
    EXPECT_EQ(stop.status, "Test_Server Stopped");
    EXPECT_TRUE(server.ValidSessionID(id));
}

TEST(DemoAccounts, FileLinesSplitAtTheFirstColon)
{
    const std::string path = testing::TempDir() + "accounts_lines.txt";
    std::ofstream(path) << "# name:password\n\nalice:secret\nbob:pa:ss\r\nno colon\ncarol:\n";
    const std::vector<QM_DemoServer::Account> expected = {
        {"alice", "secret"}, {"bob", "pa:ss"}, {"carol", ""}};
    EXPECT_EQ(QM_DemoServer::accountsFromFile(path), expected);
    EXPECT_TRUE(QM_DemoServer::accountsFromFile(path + ".missing").empty());

    setenv("QAC_DEMO_ACCOUNTS", path.c_str(), 1);
    EXPECT_EQ(QM_DemoServer::accountsFromEnvironment(), expected);
    unsetenv("QAC_DEMO_ACCOUNTS");
    EXPECT_TRUE(QM_DemoServer::accountsFromEnvironment().empty());
}

TEST(DemoAccounts, OnlyASmallRegularFileIsRead)
{
    const std::string dir = testing::TempDir() + "accounts_cases";
    ::mkdir(dir.c_str(), 0700);
    const std::string fifo = dir + "/fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string tooLarge = std::string(QM_DemoServer::kMaxAccountsFileBytes, '#') + "\n";
    using Accounts = std::vector<QM_DemoServer::Account>;
    const Accounts both = {{"alice", "secret"}, {"bob", "pa:ss"}};
    const struct {
        const char* what;
        std::string path;
        std::string content;  // written to `path` when not empty
        Accounts accounts;
        const char* refusal;  // the log line's reason, or none
    } cases[] = {
        {"endless device", "/dev/zero", "", {}, "not a regular file"},
        {"directory", dir, "", {}, "not a regular file"},
        {"FIFO without a writer", fifo, "", {}, "not a regular file"},
        {"too large", dir + "/large", tooLarge, {}, "larger than 4 MiB"},
        {"byte-order mark", dir + "/bom",
         "\xef\xbb\xbf"
         "alice:secret\nbob:pa:ss\n",
         both, nullptr},
        {"CR only", dir + "/cr", "alice:secret\rbob:pa:ss\r", both, nullptr},
        {"CRLF", dir + "/crlf", "alice:secret\r\n\r\nbob:pa:ss", both, nullptr},
        {"missing", dir + "/missing", "", {}, nullptr},
    };
    for (const auto& c : cases) {
        if (!c.content.empty()) std::ofstream(c.path, std::ios::binary) << c.content;
        testing::internal::CaptureStderr();
        EXPECT_EQ(QM_DemoServer::accountsFromFile(c.path), c.accounts) << c.what;
        const std::string log = maskTimes(testing::internal::GetCapturedStderr());
        const std::string refused =
            c.refusal ? logBlock({"Accounts file " + c.path + " refused: " + c.refusal +
                                  "; no login will be accepted"})
                      : "";
        EXPECT_EQ(log, refused) << c.what;
    }
}

TEST(DemoLog, CallerTextsAreEscapedAndLongOnesCut)
{
    // "N/A" is what a log line shows when the clock cannot be read.
    const std::string forged = "\n[Quintorb] N/A ----- UserLogin() -----";
    const std::string escapedForged = "\\n[Quintorb] N/A ----- UserLogin() -----";
    const std::string megabyte(1 << 20, 'x');
    const std::string cut = std::string(4096, 'x') + " ... (1044480 more bytes not logged)";
    const struct {
        const char* what;
        std::string url, name;
        std::string loggedUrl, loggedName;
    } cases[] = {
        {"ordinary", "tcp://h:9090", "Jos\xc3\xa9 O'Neil", "tcp://h:9090", "Jos\xc3\xa9 O'Neil"},
        {"forged line in the name", "h:1", "eve" + forged, "h:1", "eve" + escapedForged},
        {"controls", "h:1\r", "a\rb\x1b[31mc\td\x7f\x01", "h:1\\r",
         "a\\rb\\x1b[31mc\\td\\x7f\\x01"},
        {"1 MB name", "h:1", megabyte, "h:1", cut},
        {"1 MB address", megabyte, "n", cut, "n"},
        {"cut before a split character", "h:1", std::string(4095, 'y') + "\xc3\xa9" + "z", "h:1",
         std::string(4095, 'y') + " ... (3 more bytes not logged)"},
    };
    for (const auto& c : cases) {
        QM_DemoServer server({alice});
        UserLogin_Result r;
        testing::internal::CaptureStderr();
        server.UserLogin(r, c.url, c.name, "guess");
        const std::string log = maskTimes(testing::internal::GetCapturedStderr());
        EXPECT_EQ(log, logBlock({"", "----- UserLogin() -----", "",
                                 "Input:", "  url      : " + c.loggedUrl,
                                 "  name     : " + c.loggedName, "  password : ********", "",
                                 "Output:", "  result    : 257", "  sessionID : 0"}))
            << c.what;
    }
}

TEST(DemoLog, DocumentsKeepTheirLinesButCannotForgeOne)
{
    const std::string library =
        "{\n  \"name\"     : \"GetListOfModels\",\n  \"pattern\"  : \"*\"\n}";
    const struct {
        const char* what;
        std::string document, logged;
    } cases[] = {
        {"as the library writes it", library, library},
        {"a line that looks like a log line",
         "{\"name\": \"x\"}\n[Quintorb] N/A Output:", "{\"name\": \"x\"}\\n[Quintorb] N/A Output:"},
        {"CRLF, escape and NUL", "{\r\n\"name\": \"\x1b[2J\"" + std::string(1, '\0') + "}",
         "{\\r\n\"name\": \"\\x1b[2J\"\\x00}"},
    };
    for (const auto& c : cases) {
        QM_DemoServer server({alice});
        Query_Result q;
        testing::internal::CaptureStderr();
        server.Query(q, 77, c.document);
        const std::string log = maskTimes(testing::internal::GetCapturedStderr());
        EXPECT_EQ(log, logBlock({"", "----- Query() -----", "", "Input:", "  sessionID : 77",
                                 "  query     : \n" + c.logged, "", "Output:", "  result : 2"}))
            << c.what;
    }
}

TEST(DemoLog, RefusedLoginsWithHugeNamesStaySmallInTheLog)
{
    QM_DemoServer server({alice});
    const std::string name(1 << 20, 'n');
    UserLogin_Result r;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) server.UserLogin(r, "h:1", name, "guess");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LT(log.size(), 20u * 6 * 1024);
}

TEST(DemoLog, PasswordsInUrlsAreMasked)
{
    const struct {
        const char* url;
        const char* logged;
    } cases[] = {
        {"127.0.0.1:9090", "127.0.0.1:9090"},
        {"tcp://alice:secret@host:9090", "tcp://alice:********@host:9090"},
        {"alice:secret@host:9090", "alice:********@host:9090"},
        {"tcp://alice@host:9090", "tcp://alice@host:9090"},
        {"tcp://alice:p@ss@host:9090/x", "tcp://alice:********@host:9090/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskUrlPassword(c.url), c.logged) << c.url;
}

TEST(DemoLog, LoginBlockShowsNoPassword)
{
    QM_DemoServer server({alice});
    UserLogin_Result r;
    testing::internal::CaptureStderr();
    server.UserLogin(r, "tcp://alice:secret@127.0.0.1:9090", "alice", "secret");
    server.UserLogin(r, "127.0.0.1:9090", "eve", "guess");
    const std::string log = maskTimes(testing::internal::GetCapturedStderr());
    const std::string id = std::to_string(server.users().begin()->first);
    EXPECT_EQ(log,
              logBlock({"", "----- UserLogin() -----", "",
                        "Input:", "  url      : tcp://alice:********@127.0.0.1:9090",
                        "  name     : alice", "  password : ********", "",
                        "Output:", "  result    : 0", "  sessionID : " + id,
                        //
                        "", "----- UserLogin() -----", "", "Input:", "  url      : 127.0.0.1:9090",
                        "  name     : eve", "  password : ********", "",
                        "Output:", "  result    : 257", "  sessionID : 0"}));
}

TEST(DemoLog, SessionBlocksUseTheirLabelWidths)
{
    QM_DemoServer server({alice});
    const SessionID id = login(server, "alice", "secret");
    const std::string sid = std::to_string(id);
    Query_Result q;
    StatusDB_Result s;
    UserLogout_Result o;
    testing::internal::CaptureStderr();
    server.Query(q, id, "{\"name\": \"GetListOfAnalyses\"}");
    server.Query(q, id, "{\"name\": \"Nothing\"}");
    server.GetStatusDB(s, id);
    server.UserLogout(o, id);
    server.GetStatusDB(s, id);
    const std::string log = maskTimes(testing::internal::GetCapturedStderr());
    EXPECT_EQ(log, logBlock({"", "----- Query() -----", "", "Input:", "  sessionID : " + sid,
                             "  query     : \n{\"name\": \"GetListOfAnalyses\"}", "", "Output:",
                             "  result : 0", "  data   : \nDEM\nGeometry\nTime analysis\n",
                             //
                             "", "----- Query() -----", "", "Input:", "  sessionID : " + sid,
                             "  query     : \n{\"name\": \"Nothing\"}", "",
                             "Output:", "  result : 4", "  Invalid Query",
                             //
                             "", "----- GetStatusDB() -----", "", "Input:", "  sessionID : " + sid,
                             "", "Output:", "  result    : 0", "  status    : Test_Server OK",
                             //
                             "", "----- UserLogout() -----", "", "Input:", "  sessionID : " + sid,
                             "", "Output:", "  result : 0",
                             //
                             "", "----- GetStatusDB() -----", "", "Input:", "  sessionID : " + sid,
                             "", "Output:", "  result : 2"}));
}

std::string queryLog(const char* name)
{
    QM_DemoServer server({alice});
    const SessionID id = login(server, "alice", "secret");
    Query_Result q;
    testing::internal::CaptureStderr();
    server.Query(q, id, std::string("{\"name\": \"") + name + "\"}");
    const std::string log = maskTimes(testing::internal::GetCapturedStderr());
    return log.substr(log.find("[Quintorb] T Output:"));
}

TEST(DemoLog, BinaryAnswersAreDumped)
{
    const std::string mesh = queryLog("GetBoundaryOfAMesh");
    const std::string head =
        logBlock({"Output:", "  result : 0", "  mesh : 18 vertices and 32 triangles",
                  "         ( 1511 bytes)", "     sizeof() MeshPoint = 32, BoundaryTriangle = 28",
                  "  data   : "});
    ASSERT_EQ(mesh.substr(0, head.size()), head);
    const std::string dump = mesh.substr(head.size());
    EXPECT_EQ(dump.substr(0, 18), "0000000000000000: ");
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 8 + 1 + 1);
    const std::string tail = "0000000000000070: ";
    EXPECT_NE(dump.find("\n" + tail), std::string::npos);
    EXPECT_EQ(dump.substr(dump.size() - 26), "0000000000000090:  . . .\n\n");

    const std::string vertices = queryLog("GetResultFromVerticesID");
    EXPECT_EQ(std::count(vertices.begin(), vertices.end(), '\n'), 3 + 5 + 1);
    EXPECT_EQ(vertices.find(". . ."), std::string::npos);
    EXPECT_NE(vertices.find("\n0000000000000040: "), std::string::npos);
}

TEST(Hexdump, RowsFollowTheSizeAndStopAtTheLimit)
{
    const std::string box("\0\0\0\0\0\0\xe0\xbf\0\0\0\0\0\0\xe0\xbf", 16);
    const std::string text = "ABCDEFGHIJKLMNOPQRST";
    const std::string row0 =
        "0000000000000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  "
        "ABCDEFGHIJKLMNOP\n";
    const std::string row1 =
        "0000000000000010: 51 52 53 54" + std::string(12 * 3, ' ') + "  QRST\n";
    const struct {
        const char* what;
        std::string input;
        size_t limit;
        std::string dump;
    } cases[] = {
        {"empty", "", 0, ""},
        {"empty with a limit", "", 16, ""},
        {"no limit", text, 0, row0 + row1},
        {"limit beyond the size", text, 100, row0 + row1},
        {"limit of one row", text, 16, row0 + "0000000000000020:  . . .\n"},
        {"a started row shows all its bytes", text, 17, row0 + row1 + "0000000000000030:  . . .\n"},
        {"unprintable bytes", box, 0,
         "0000000000000000: 00 00 00 00 00 00 e0 bf 00 00 00 00 00 00 e0 bf  ................\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hexdump(c.input, c.limit), c.dump) << c.what;
}

}  // namespace
