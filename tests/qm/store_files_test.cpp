// What the store server makes of the files in its store: damaged model files
// (seeded byte flips, truncations and zeroed ranges, and two files that crash
// or hang Debian's HDF5 library) are refused with one log line while the
// other models keep answering; files are checked once per content; symbolic
// links out of the store and two files holding one model name are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AccessLib.h"
#include "AccessLibCommon.h"
#include "Loopback.h"
#include "StoreServer.h"

namespace fs = std::filesystem;

namespace {

// Runs the store server inside the test process and drives it through the client library, to see
// how it treats damaged, looping, replaced, linked and duplicate model files. Each test prepares a
// store directory of copied files, serves it with Served, lists and opens models over a loopback
// session, and compares the answers and the log. Log lines reach g_log through a handler installed
// for the whole suite, and takeLog reads and empties it, so old lines must be cleared before the
// step under test. The mutex guards that list, since the server runs on other threads than the
// test.
std::mutex g_logLock;
std::vector<std::string> g_log;

void keepLine(const char* line, void*)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    g_log.emplace_back(line);
}

// The log lines since the last call that hold `text`.
std::vector<std::string> takeLog(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    std::vector<std::string> found;
    for (const std::string& line : g_log) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    // Lines that do not hold `text` are dropped as well, so one call cannot be followed by a
    // second for another text; takeLog("") just empties the list.
    g_log.clear();
    return found;
}

std::string built(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A file that cannot be opened reads as empty text, which lets lineCount give 0 before the checker
// has run.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written beside, then renamed into place: a new file, as the importer does.
void replaceFile(const fs::path& path, const std::string& bytes)
{
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".part");
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before the rename. Both names are in one directory, which lets the rename swap the file in
    // one step.
    std::ofstream(temporary, std::ios::binary) << bytes;
    fs::rename(temporary, path);
}

// A fresh directory under the test's temporary directory.
fs::path freshDirectory(const std::string& name)
{
    const fs::path directory = fs::path(testing::TempDir()) / name;
    fs::remove_all(directory);
    fs::create_directories(directory);
    // Resolved, because tests compare this path with the real paths in the server's messages.
    return fs::canonical(directory);
}

Quintorb::Store::ServingOptions optionsFor(const fs::path& store)
{
    Quintorb::Store::ServingOptions options;
    options.store = store.string();
    return options;
}

// quintorb_qm serving `options.store` on a thread of the test, stopped at the
// end of the scope; a session of user carol.
class Served {
public:
    // Starts the server with fixed accounts, host and thread count, waits for its port and logs
    // in. The caller's store, check limit and symlink choice are kept.
    explicit Served(Quintorb::Store::ServingOptions options)
    {
        const std::string accounts = testing::TempDir() + "store_files_accounts.txt";
        std::ofstream(accounts) << "@carol:pw\n";
        // Shared with the callback, so the promise still exists if the server starts to listen
        // after the wait below has given up.
        auto listening = std::make_shared<std::promise<int>>();
        std::future<int> port = listening->get_future();
        options.accountsFile = accounts;
        options.host = "127.0.0.1";
        options.port = 0;
        options.threads = 2;
        // /proc/self/exe would be this test program, which is not the checker, so the built
        // quintorb_qm takes its place. A program set by a test is left alone.
        if (options.checkProgram == "/proc/self/exe") options.checkProgram = built("QUINTORB_QM");
        options.onListening = [listening](int p) { listening->set_value(p); };
        m_thread = std::thread([options] { Quintorb::Store::serve(options); });
        if (port.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // The fatal assertions of gtest cannot be used in a constructor, hence a recorded
            // failure and a return.
            ADD_FAILURE() << "the server does not listen";
            return;
        }
        m_url = QuintorbTest::loopbackUrl(port.get());
        EXPECT_EQ(qacUserLogin(m_url.c_str(), "carol", "pw", &sid), QAC_SUCCESS);
    }
    ~Served()
    {
        const char* status = nullptr;
        if (sid != 0) {
            // The server has to be told to stop before the join, which waits for serve() to
            // return.
            EXPECT_EQ(qacStopQuintorb(sid, &status), QAC_SUCCESS);
        }
        if (m_thread.joinable()) m_thread.join();
    }

    // The listing's model names, or the refusal's code.
    std::vector<std::string> names(QAC_Result* code = nullptr)
    {
        const char* status = nullptr;
        const char* list = nullptr;
        const QAC_Result result = qacGetListOfModels(sid, "", "*", &status, &list);
        if (code != nullptr) *code = result;
        std::vector<std::string> out;
        // Takes one line off the front each turn: "Name: cube" gives "cube", and other lines are
        // skipped. A last line without a newline is taken whole, and a refusal gives no names.
        for (std::string text = result == QAC_SUCCESS ? list : ""; !text.empty();) {
            const size_t end = text.find('\n');
            if (text.compare(0, 6, "Name: ") == 0) out.push_back(text.substr(6, end - 6));
            text.erase(0, end == std::string::npos ? text.size() : end + 1);
        }
        return out;
    }

    QAC_SessionID sid = 0;

private:
    std::thread m_thread;
    std::string m_url;
};

// Each test starts with an empty log and fails at once when the environment does not name the
// source store and the server program. Tests work on copies, so the source store is not changed.
class StoreFilesTest : public testing::Test {
protected:
    static void SetUpTestSuite() { qacSetLogHandler(keepLine, nullptr); }
    static void TearDownTestSuite() { qacSetLogHandler(nullptr, nullptr); }
    void SetUp() override
    {
        ASSERT_FALSE(s_source.empty()) << "QUINTORB_QM_STORE names no store";
        ASSERT_FALSE(built("QUINTORB_QM").empty()) << "QUINTORB_QM names no quintorb_qm";
        takeLog("");
    }
    // A store of copies of the synthetic store's models.
    static fs::path storeOf(const std::string& name, std::initializer_list<const char*> models)
    {
        const fs::path store = freshDirectory(name);
        for (const char* model : models) {
            fs::copy_file(fs::path(s_source) / (std::string(model) + ".h5"),
                          store / (std::string(model) + ".h5"));
        }
        return store;
    }
    static const std::string s_source;
};

const std::string StoreFilesTest::s_source = built("QUINTORB_QM_STORE");

enum class Damage { Flips, Truncation, Zeros, Fixture };
// Either is for damage that may fall on bytes that do not matter to the reader; such a file may be
// served or refused, but the server has to keep answering.
enum class Expect { Either, Refused };

// One row of damage: the seed decides where it falls, and `fixture` is null unless the damage is
// Fixture.
struct Damaged {
    const char* model;  // the model damaged: "cube" (tetrahedra) or "grains" (particles)
    Damage damage;
    unsigned seed;
    const char* fixture;  // tests/fixtures/damaged/<fixture>
    Expect expect;
};

std::string damaged(const std::string& good, const Damaged& row)
{
    if (row.damage == Damage::Fixture) {
        return readFile(fs::path(built("QUINTORB_FIXTURES")) / "damaged" / row.fixture);
    }
    std::mt19937 random(row.seed);
    // Gives 0 to n - 1; n must not be 0, as n - 1 would wrap round.
    auto below = [&random](size_t n) {
        return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(random));
    };
    std::string bytes = good;
    if (row.damage == Damage::Flips) {
        // One to five flips, each of one bit: below(8) giving 3 flips the bit of value 8. Two
        // flips may hit the same bit and cancel out.
        for (size_t flips = 1 + below(5); flips > 0; --flips) {
            bytes[below(bytes.size())] ^= static_cast<char>(1 << below(8));
        }
    } else if (row.damage == Damage::Truncation) {
        // The new size is below the old one, possibly 0, so at least one byte is always lost.
        bytes.resize(below(bytes.size()));
    } else {
        const size_t at = below(bytes.size());
        // One to 512 bytes, cut short at the end of the file: starting 10 bytes before the end, at
        // most 10 are zeroed. The size stays the same.
        const size_t length = std::min(bytes.size() - at, 1 + below(512));
        bytes.replace(at, length, length, '\0');
    }
    return bytes;
}

// Every query of an open model; whatever each answers, the server answers.
void askEverything(QAC_SessionID sid, const char* id)
{
    const char* status = nullptr;
    const char* text = nullptr;
    qacGetListOfAnalyses(sid, id, &status, &text);
    size_t count = 0;
    const double* steps = nullptr;
    qacGetListOfTimeSteps(sid, id, "", &status, &count, &steps);
    // If the call leaves `steps` null, the vector is empty and step 0.0 is asked for. Otherwise
    // the last step is used.
    const std::vector<double> values(steps, steps + (steps != nullptr ? count : 0));
    const double step = values.empty() ? 0.0 : values.back();
    qacGetListOfMeshes(sid, id, "", step, &status, &text);
    qacGetListOfResults(sid, id, "", step, &status, &text);
    const QAC_MeshDrawData* data = nullptr;
    // The same names are tried on whatever model is open, so some calls may fail; their codes are
    // not checked.
    for (const char* mesh : {"Mesh", "Particles", "grains"}) {
        if (qacGetMeshDrawData(sid, id, "", step, mesh, &status, &data) == QAC_SUCCESS)
            qacReleaseMeshDrawData(data);
        const char* mesh_data = nullptr;
        size_t bytes = 0;
        qacGetBoundaryOfAMesh(sid, id, mesh, "", step, &mesh_data, &bytes, &status);
    }
    // The 0 ends the list for qacGetResultFromVerticesID, which gets no count; qacGetBoundingBox
    // is told 3 and leaves it out.
    const int64_t ids[] = {1, 2, 27, 0};
    const int64_t* found = nullptr;
    const double* results = nullptr;
    for (const char* result : {"Pressure", "Velocity", "radius"}) {
        qacGetResultFromVerticesID(sid, id, result, "", ids, step, &status, &found, &results,
                                   &count);
    }
    const double* box = nullptr;
    qacGetBoundingBox(sid, id, ids, 3, "", "all", nullptr, 0, &box, &status);
    qacGetBoundingBox(sid, id, nullptr, 0, "", "all", nullptr, 0, &box, &status);
}

// Each row damages one file in a running server's store, lists, checks the answer and the log,
// then puts the sound file back, so that damage does not add up from row to row.
TEST_F(StoreFilesTest, DamagedModelsAreRefusedAndTheOthersKeepAnswering)
{
    const Damaged table[] = {
        {"grains", Damage::Fixture, 0, "grains_crash.h5", Expect::Refused},
        {"cube", Damage::Truncation, 1, nullptr, Expect::Refused},
        {"grains", Damage::Truncation, 2, nullptr, Expect::Refused},
        {"cube", Damage::Flips, 3, nullptr, Expect::Either},
        {"cube", Damage::Flips, 4, nullptr, Expect::Either},
        {"cube", Damage::Flips, 5, nullptr, Expect::Either},
        {"cube", Damage::Flips, 6, nullptr, Expect::Either},
        {"cube", Damage::Zeros, 7, nullptr, Expect::Either},
        {"cube", Damage::Zeros, 8, nullptr, Expect::Either},
        {"cube", Damage::Zeros, 9, nullptr, Expect::Either},
        {"grains", Damage::Flips, 10, nullptr, Expect::Either},
        {"grains", Damage::Flips, 11, nullptr, Expect::Either},
        {"grains", Damage::Flips, 12, nullptr, Expect::Either},
        {"grains", Damage::Flips, 13, nullptr, Expect::Either},
        {"grains", Damage::Flips, 14, nullptr, Expect::Either},
        {"grains", Damage::Flips, 15, nullptr, Expect::Either},
        {"grains", Damage::Zeros, 16, nullptr, Expect::Either},
        {"grains", Damage::Zeros, 17, nullptr, Expect::Either},
        {"grains", Damage::Zeros, 18, nullptr, Expect::Either},
        {"grains", Damage::Zeros, 19, nullptr, Expect::Either},
        {"cube", Damage::Truncation, 20, nullptr, Expect::Refused},
    };
    const fs::path store = storeOf("damaged_store", {"cube", "grains", "twins"});
    Quintorb::Store::ServingOptions options = optionsFor(store);
    // Some damages send the reader round for ever; a check of these small
    // files takes well under a second.
    options.checkLimit = std::chrono::seconds(5);
    Served served(options);
    // Read before the first row, as the files in the store are about to be overwritten.
    const std::string good[] = {readFile(store / "cube.h5"), readFile(store / "grains.h5")};
    int refused = 0;
    for (const Damaged& row : table) {
        SCOPED_TRACE(std::string(row.model) + " seed " + std::to_string(row.seed) +
                     (row.fixture != nullptr ? row.fixture : ""));
        const bool cube = std::string(row.model) == "cube";
        const fs::path file = store / (std::string(row.model) + ".h5");
        replaceFile(file, damaged(good[cube ? 0 : 1], row));
        // Cleared after the replacement and before the listing, so the lines read later belong to
        // this row.
        takeLog("");

        const std::vector<std::string> listed = served.names();
        // A flip in the name itself serves the model under another name.
        const bool renamed = listed.size() == 3 &&
                             std::find(listed.begin(), listed.end(), row.model) == listed.end();
        if (renamed) {
            EXPECT_EQ(row.expect, Expect::Either);
            replaceFile(file, good[cube ? 0 : 1]);
            continue;
        }
        const bool served_ = std::find(listed.begin(), listed.end(), row.model) != listed.end();
        EXPECT_NE(std::find(listed.begin(), listed.end(), "twins"), listed.end());
        const std::vector<std::string> lines = takeLog("Model file refused: " + file.string());
        const char* status = nullptr;
        const char* id = nullptr;
        if (served_) {
            EXPECT_EQ(row.expect, Expect::Either);
            EXPECT_EQ(lines.size(), 0u);
            if (qacOpenModel(served.sid, row.model, "read", &status, &id) == QAC_SUCCESS) {
                const std::string model = id;
                askEverything(served.sid, model.c_str());
                qacCloseModel(served.sid, model.c_str(), &status);
            }
        } else {
            ++refused;
            EXPECT_EQ(lines.size(), 1u);
            ASSERT_EQ(qacOpenModel(served.sid, row.model, "read", &status, &id),
                      QAC_MODEL_ID_NOT_FOUND);
            // rfind from position 0 gives 0 just when the status starts with the prefix; the
            // reason after it depends on the damage and is left open.
            EXPECT_EQ(std::string(status).rfind(std::string("model '") + row.model +
                                                    "' cannot be served: " + file.string() + ": ",
                                                0),
                      0u)
                << status;
            // Listed again: nothing new to say.
            served.names();
            EXPECT_EQ(takeLog("Model file refused").size(), 0u);
        }
        // The others answer as before.
        ASSERT_EQ(qacOpenModel(served.sid, "twins", "read", &status, &id), QAC_SUCCESS);
        const std::string twins = id;
        size_t count = 0;
        const double* steps = nullptr;
        EXPECT_EQ(qacGetListOfTimeSteps(served.sid, twins.c_str(), "", &status, &count, &steps),
                  QAC_SUCCESS);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(qacCloseModel(served.sid, twins.c_str(), &status), QAC_SUCCESS);
        replaceFile(file, good[cube ? 0 : 1]);
    }
    // Four rows expect a refusal: the fixture and the truncations with seeds 1, 2 and 20. Rows
    // marked Either may add more.
    EXPECT_GE(refused, 4);
}

// A file that sends the reader round for ever is stopped at the limit.
TEST_F(StoreFilesTest, ACheckThatDoesNotEndIsStopped)
{
    const fs::path store = freshDirectory("looping_store");
    fs::copy_file(fs::path(built("QUINTORB_FIXTURES")) / "damaged" / "grains_loop.h5",
                  store / "grains.h5");
    Quintorb::Store::ServingOptions options = optionsFor(store);
    options.checkLimit = std::chrono::seconds(2);
    Served served(options);
    QAC_Result code = QAC_SUCCESS;
    EXPECT_TRUE(served.names(&code).empty());
    // The only file was refused, so the listing itself fails rather than succeeding with no names.
    EXPECT_EQ(code, QAC_NO_MODELS_IN_PLATFORM);
    const std::vector<std::string> lines = takeLog("Model file refused: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(store.string() +
                            "/grains.h5: its check took longer than 2 s and was stopped"),
              std::string::npos)
        << lines[0];
}

// A checker that counts its runs, then checks as quintorb_qm does.
fs::path countingChecker(const fs::path& directory, const fs::path& counter)
{
    const fs::path script = directory / "count-and-check.sh";
    // Writes the fourth argument as one line per run, then exec replaces the shell with
    // quintorb_qm under the same arguments, so its result goes straight back to the server.
    std::ofstream(script) << "#!/bin/sh\necho \"$4\" >> '" << counter.string() << "'\nexec '"
                          << built("QUINTORB_QM") << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

size_t lineCount(const fs::path& path)
{
    const std::string text = readFile(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(StoreFilesTest, EachFileIsCheckedOncePerContent)
{
    const fs::path store = storeOf("counted_store", {"cube", "twins"});
    const fs::path work = freshDirectory("counted_work");
    // Kept out of the store, so that neither the script nor the counter is taken for a part of it.
    const fs::path counter = work / "checks";
    Quintorb::Store::ServingOptions options = optionsFor(store);
    options.checkProgram = countingChecker(work, counter).string();
    // `checks` adds up over the steps: 2 files at first, none for the second listing, then 3 and 4
    // for the changed files, no more for a removal, and 5 for the new file. The replacement writes
    // the same bytes, so a new file in place is enough for another check.
    const struct {
        const char* what;
        void (*change)(const fs::path& store);
        size_t checks;  // so far
        std::vector<std::string> listed;
    } steps[] = {
        {"first listing", [](const fs::path&) {}, 2, {"cube", "twins"}},
        {"listed again", [](const fs::path&) {}, 2, {"cube", "twins"}},
        {"one file replaced",
         [](const fs::path& s) { replaceFile(s / "cube.h5", readFile(s / "cube.h5")); },
         3,
         {"cube", "twins"}},
        {"one file's time changed",
         [](const fs::path& s) {
             // The bytes stay as they are and the time moves back, so an earlier time has to count
             // as a change too.
             fs::last_write_time(s / "twins.h5",
                                 fs::last_write_time(s / "twins.h5") - std::chrono::hours(1));
         },
         4,
         {"cube", "twins"}},
        {"one file removed", [](const fs::path& s) { fs::remove(s / "cube.h5"); }, 4, {"twins"}},
        {"a file that is no model",
         [](const fs::path& s) { replaceFile(s / "x.h5", "text"); },
         5,
         {"twins"}},
    };
    // One server runs through all the steps, since the counts measure what it remembers of earlier
    // checks.
    Served counted(options);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(store);
        EXPECT_EQ(counted.names(), step.listed);
        EXPECT_EQ(lineCount(counter), step.checks);
    }
    // An open model is not checked again either.
    const char* status = nullptr;
    const char* id = nullptr;
    ASSERT_EQ(qacOpenModel(counted.sid, "twins", "read", &status, &id), QAC_SUCCESS);
    EXPECT_EQ(lineCount(counter), 5u);
}

TEST_F(StoreFilesTest, LinksOutOfTheStoreAndModelsInTwoFilesAreRefused)
{
    const fs::path outside = freshDirectory("outside_store");
    fs::copy_file(fs::path(s_source) / "grains.h5", outside / "grains.h5");
    const struct {
        const char* what;
        bool follow;
        std::vector<std::string> listed;
        const char* refusal;  // the log line's text after the store's path; "" for none
    } cases[] = {
        {"a link out of the store",
         false,
         {"cube", "twins"},
         "/grains.h5: its real path OUTSIDE/grains.h5 is outside the store (served with "
         "--follow-symlinks)"},
        {"followed when asked", true, {"cube", "grains", "twins"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made afresh for each case, which removes the links of the case before.
        const fs::path store = storeOf("linked_store", {"cube", "twins"});
        fs::create_directories(store / "inner");
        // twins.h5 moves down a directory and leaves a relative link behind; the model is expected
        // in the list once.
        fs::rename(store / "twins.h5", store / "inner" / "twins.h5");
        // A link that stays in the store is served.
        fs::create_symlink("inner/twins.h5", store / "twins.h5");
        fs::create_symlink(outside / "grains.h5", store / "grains.h5");
        Quintorb::Store::ServingOptions options = optionsFor(store);
        options.followSymlinks = c.follow;
        Served served(options);
        EXPECT_EQ(served.names(), c.listed);
        std::string expected = c.refusal;
        if (!expected.empty()) {
            expected.replace(expected.find("OUTSIDE"), 7, outside.string());
            const std::vector<std::string> lines = takeLog("Model file refused: ");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(store.string() + expected), std::string::npos) << lines[0];
            const char* status = nullptr;
            const char* id = nullptr;
            EXPECT_EQ(qacOpenModel(served.sid, "grains", "read", &status, &id),
                      QAC_MODEL_ID_NOT_FOUND);
            EXPECT_EQ(std::string(status),
                      "model 'grains' cannot be served: " + store.string() + expected);
        }
    }

    const fs::path store = storeOf("twice_store", {"cube", "twins"});
    // The copy has another file name but the same model name inside. Neither file is served, so
    // cube disappears and just twins is left.
    fs::copy_file(store / "cube.h5", store / "copy.h5");
    Served served(optionsFor(store));
    EXPECT_EQ(served.names(), std::vector<std::string>{"twins"});
    // A second listing must not log the clash again: one line is expected for both.
    served.names();
    const std::string why =
        store.string() + "/copy.h5 and " + store.string() + "/cube.h5 both hold model 'cube'";
    const std::vector<std::string> lines = takeLog("Model files refused: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];
    const char* status = nullptr;
    const char* id = nullptr;
    EXPECT_EQ(qacOpenModel(served.sid, "cube", "read", &status, &id), QAC_MODEL_ID_NOT_FOUND);
    EXPECT_EQ(std::string(status), "model 'cube' cannot be served: " + why);
}

}  // namespace
