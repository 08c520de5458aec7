// Runs the demo Query Manager inside this process and talks to it.
//
//   in_process_demo [PORT]        (default 9090)
//
// qacStartTestServer serves on the thread that calls it until a client stops
// it, so the server gets a thread of its own. The program gives it one account
// (through a temporary accounts file named by QAC_DEMO_ACCOUNTS), logs in as
// soon as the server answers, asks a few questions, stops the server with
// qacStopQuintorb and joins the thread. The library's log lines (of the
// client and of the server thread) go into the program's own log instead of
// standard error; it prints how many there were at the end.
#include <hox_quintorb/AccessLib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kUser = "demo";
const char* const kPassword = "in-process";

// Removes the file when it goes out of scope.
struct TemporaryFile {
    std::string path;
    ~TemporaryFile()
    {
        if (!path.empty()) std::remove(path.c_str());
    }
};

// Writes one "name:password" line to a new temporary file.
bool writeAccounts(TemporaryFile& file)
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/quintorb_accounts_XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) return false;
    file.path = path;
    const std::string line = std::string(kUser) + ":" + kPassword + "\n";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return close(fd) == 0 && written;
}

// The program's own log: the library hands it every line, from whichever
// thread logs.
struct Log {
    std::mutex lock;
    std::vector<std::string> lines;

    static void add(const char* line, void* user)
    {
        Log& log = *static_cast<Log*>(user);
        std::lock_guard<std::mutex> hold(log.lock);
        log.lines.emplace_back(line);
    }
};

std::string message(QAC_Result code)
{
    const char* text = nullptr;
    qacErrorMessage(code, &text);
    return std::string(text) + " (" + std::to_string(code) + ")";
}

bool failed(const char* what, QAC_Result code)
{
    std::fprintf(stderr, "%s: %s\n", what, message(code).c_str());
    return false;
}

// Logs in, retrying while the server is still starting. Gives up when the
// server thread has ended (the port could not be served) or after ~10 s.
bool loginWhenServing(const std::string& url, const std::atomic<bool>& serverEnded,
                      QAC_SessionID& session)
{
    for (int attempt = 0; attempt < 200 && !serverEnded; ++attempt) {
        QAC_Result code = qacUserLogin(url.c_str(), kUser, kPassword, &session);
        if (code == QAC_SUCCESS) return true;
        if (code != QAC_SYSTEM_NOT_AVAILABLE) {
            std::fprintf(stderr, "login refused: %s\n", message(code).c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "the demo server did not start serving\n");
    return false;
}

// A few questions; every answer is printed before the next query, because the
// library reuses its reply storage for each query of the session.
bool query(QAC_SessionID session)
{
    const char* status = nullptr;
    QAC_Result code = qacGetStatusDB(session, &status);
    if (code != QAC_SUCCESS) return failed("status", code);
    std::printf("status: %s\n", status);

    const char* models = nullptr;
    code = qacGetListOfModels(session, "", "", &status, &models);
    if (code != QAC_SUCCESS) return failed("models", code);
    std::printf("%s", models);

    const char* answer = nullptr;
    code = qacOpenModel(session, "DEM_examples/FluidizedBed_small", "read", &status, &answer);
    if (code != QAC_SUCCESS) return failed("open", code);
    const std::string modelID = answer;  // copied: the next query reuses the storage
    std::printf("model ID: %s\n", modelID.c_str());

    size_t numSteps = 0;
    const double* steps = nullptr;
    code = qacGetListOfTimeSteps(session, modelID.c_str(), "DEM", &status, &numSteps, &steps);
    if (code != QAC_SUCCESS) return failed("steps", code);
    std::printf("%zu time steps:", numSteps);
    for (size_t i = 0; i < numSteps; ++i) std::printf(" %g", steps[i]);
    std::printf("\n");

    const double* box = nullptr;
    const char* errorText = nullptr;
    code = qacGetBoundingBox(session, modelID.c_str(), nullptr, 0, "", "all", nullptr, 0, &box,
                             &errorText);
    if (code != QAC_SUCCESS) return failed("box", code);
    std::printf("bounding box: (%g, %g, %g) - (%g, %g, %g)\n", box[0], box[1], box[2], box[3],
                box[4], box[5]);

    code = qacCloseModel(session, modelID.c_str(), &status);
    if (code != QAC_SUCCESS) return failed("close", code);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 9090;
    if (argc > 2 || (argc == 2 && (port = std::atoi(argv[1])) <= 0)) {
        std::fprintf(stderr, "usage: %s [PORT]\n", argv[0]);
        return 2;
    }

    // The log outlives main: the session still open after the stop logs its
    // end when the library goes away at exit.
    Log& log = *new Log;
    qacSetLogHandler(Log::add, &log);

    TemporaryFile accounts;
    if (!writeAccounts(accounts)) {
        std::perror("accounts file");
        return 1;
    }
    setenv("QAC_DEMO_ACCOUNTS", accounts.path.c_str(), 1);

    std::atomic<bool> serverEnded{false};
    QAC_Result served = QAC_SUCCESS;
    std::thread server([&] {
        served = qacStartTestServer(port);
        serverEnded = true;
    });

    const std::string url = "127.0.0.1:" + std::to_string(port);
    QAC_SessionID session = 0;
    bool ok = loginWhenServing(url, serverEnded, session);
    bool stopped = false;
    if (ok) {
        ok = query(session);
        // Stopping needs a valid session; the server ends after this call.
        // The session then stays in the library's table until the process
        // ends, since there is no server left to log out from.
        const char* status = nullptr;
        QAC_Result code = qacStopQuintorb(session, &status);
        stopped = code == QAC_SUCCESS;
        if (stopped) {
            std::printf("stop: %s\n", status);
        } else {
            ok = failed("stop", code);
        }
    }
    // Without a stop the thread ends only when the server failed to start
    // (another process holds the port, and may have answered the login).
    for (int wait = 0; !stopped && !serverEnded && wait < 40; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!stopped && !serverEnded) {
        // Nothing can stop the server, so its thread never ends: leave without
        // running the library's destructors under its feet.
        std::fprintf(stderr, "the demo server could not be stopped\n");
        std::remove(accounts.path.c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    server.join();
    {
        std::lock_guard<std::mutex> hold(log.lock);
        std::printf("library log: %zu lines\n", log.lines.size());
    }
    if (served != QAC_SUCCESS) {
        std::fprintf(stderr, "demo server: %s\n", message(served).c_str());
        return 1;
    }
    return ok ? 0 : 1;
}
