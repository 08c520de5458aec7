// Serves a result store (docs/store.md) as a Query Manager until an
// administrator stops it with StopQuintorb, or SIGTERM or SIGINT arrives.
//
//   quintorb_qm --store DIR --accounts FILE [--host ADDRESS] [--port N] [--threads N]
//               [--sessions redis://HOST:PORT[/DB]] [--sessions-prefix TEXT]
//               [--session-idle SECONDS] [--max-connections-per-address N]
//               [--reply-cache-mib N] [--follow-symlinks]
//   quintorb_qm --check-model FILE
//   quintorb_qm --help | --version
//
// Exit status: 0 after a stop, 1 when the port cannot be served, 2 for a bad
// command line or an accounts file that cannot be read.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "CommandLine.h"
#include "Crono.h"
#include "ModelCheck.h"
#include "RedisSessionStore.h"
#include "StoreServer.h"

namespace {

void help(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: quintorb_qm --store DIR --accounts FILE [--host ADDRESS] [--port N] "
                 "[--threads N]\n"
                 "                   [--sessions redis://HOST:PORT[/DB]] [--sessions-prefix TEXT]\n"
                 "                   [--session-idle SECONDS] [--max-connections-per-address N]\n"
                 "                   [--reply-cache-mib N] [--follow-symlinks]\n"
                 "Serve the models of a result store (made by quintorb_import) to the\n"
                 "hox_quintorb access library, until an administrator stops it with\n"
                 "StopQuintorb, or SIGTERM or SIGINT arrives (SIGHUP reads the accounts\n"
                 "file again).\n"
                 "\n"
                 "  --store DIR      the store: one HDF5 file per model, opened read-only\n"
                 "  --accounts FILE  accepted logins, one name:password a line;\n"
                 "                   @name:password for an administrator, who may stop it\n"
                 "  --host ADDRESS   address to listen on (default 127.0.0.1;\n"
                 "                   0.0.0.0 for every interface)\n"
                 "  --port N         TCP port, 0-65535 (default 9090; 0: one the system chooses)\n"
                 "  --threads N      calls answered at once, 1-256 (default 8)\n"
                 "  --sessions redis://HOST:PORT[/DB]\n"
                 "                   keep sessions and their open models in this Redis, so\n"
                 "                   that several quintorb_qm serving the same store answer\n"
                 "                   any call of any session and share their coarse-graining\n"
                 "                   jobs (default: in this process)\n"
                 "  --sessions-prefix TEXT\n"
                 "                   start of every Redis key (default quintorb:)\n"
                 "  --session-idle SECONDS\n"
                 "                   a session unused this long ends, 1-31536000\n"
                 "                   (default 28800: a working day)\n"
                 "  --max-connections-per-address N\n"
                 "                   connections one address may hold open, 1-65536\n"
                 "                   (default 256)\n"
                 "  --reply-cache-mib N\n"
                 "                   MiB of boundaries and draw data kept for the calls\n"
                 "                   that ask for them again, 0-1048576 (default 512)\n"
                 "  --follow-symlinks\n"
                 "                   serve model files whose real path is outside the store\n"
                 "                   (by default a symbolic link out of the store is refused)\n"
                 "  --check-model FILE\n"
                 "                   read every part of the model file that a query can read,\n"
                 "                   as the server does in a child before it serves a file;\n"
                 "                   print the model's name (exit status 0) or why it is\n"
                 "                   refused (exit status 1), and exit\n"
                 "  -h, --help       show this help and exit\n"
                 "  --version        show the version and exit\n"
                 "\n"
                 "Once it listens it prints \"Listening on ADDRESS port N\" as the first line\n"
                 "on standard output; its log goes to standard error. Exit status: 0 after a\n"
                 "stop, 1 when the port cannot be served, 2 for a bad command line or an\n"
                 "accounts file that cannot be read.\n");
}

// Signals are taken by one thread of their own, so that the stop and the
// reading of the accounts run as ordinary code, not in a handler.
class SignalThread {
public:
    explicit SignalThread(Quintorb::Store::Server& server) : m_server(server)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~SignalThread()
    {
        m_done = true;
        m_thread.join();
    }

    // Blocks the signals this thread takes in the calling thread and in
    // every thread started after it.
    static void block()
    {
        sigset_t set = signals();
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

private:
    static sigset_t signals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        return set;
    }

    void run()
    {
        const sigset_t set = signals();
        // Woken every so often to see whether serving has ended.
        const timespec tick{0, 200 * 1000 * 1000};
        while (!m_done) {
            const int signal = ::sigtimedwait(&set, nullptr, &tick);
            if (signal == SIGHUP) {
                m_server.reloadAccounts();
            } else if (signal == SIGTERM || signal == SIGINT) {
                Quintorb::logLine(std::string("Stopping on ") +
                                  (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
                m_server.stop();
            }
        }
    }

    Quintorb::Store::Server& m_server;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv)
{
    // The server runs itself this way to check a model file (ModelCheck.h).
    Quintorb::Store::runModelCheckIfAsked(argc, argv);
    using Quintorb::Serving::readNumber;
    Quintorb::Store::ServingOptions options;
    options.host = "127.0.0.1";
    std::string sessions;
    std::string prefix = "quintorb:";
    auto number = [](long low, long high, auto& into) {
        return [low, high, &into](const std::string& value) {
            long n = 0;
            std::string what = readNumber(value, low, high, n);
            if (what.empty()) into = static_cast<std::remove_reference_t<decltype(into)>>(n);
            return what;
        };
    };
    auto text = [](std::string& into, bool mayBeEmpty) {
        return [&into, mayBeEmpty](const std::string& value) {
            if (value.empty() && !mayBeEmpty) return std::string("an empty value");
            into = value;
            return std::string();
        };
    };
    long idle = options.sessionIdle.count();
    long cacheMiB = static_cast<long>(options.replyCacheBytes >> 20);
    const int status = Quintorb::Serving::parseCommandLine(
        argc, argv,
        {{"store", true, text(options.store, false)},
         {"accounts", true, text(options.accountsFile, false)},
         {"host", true, text(options.host, false)},
         {"port", true, number(0, 65535, options.port)},
         {"threads", true, number(1, 256, options.threads)},
         {"sessions", true, text(sessions, false)},
         {"sessions-prefix", true, text(prefix, true)},
         {"session-idle", true, number(1, 365L * 24 * 3600, idle)},
         {"max-connections-per-address", true, number(1, 65536, options.maxConnectionsPerAddress)},
         {"reply-cache-mib", true, number(0, 1L << 20, cacheMiB)},

         {"follow-symlinks", false,
          [&options](const std::string&) {
              options.followSymlinks = true;
              return std::string();
          }}},
        help, "quintorb_qm (hox_quintorb) " QUINTORB_VERSION);
    if (status >= 0) return status;
    options.sessionIdle = std::chrono::seconds(idle);
    options.replyCacheBytes = static_cast<size_t>(cacheMiB) << 20;
    if (options.store.empty())
        return Quintorb::Serving::commandLineMistake(argv[0], "no --store", help);
    if (options.accountsFile.empty())
        return Quintorb::Serving::commandLineMistake(argv[0], "no --accounts", help);
    std::error_code error;
    if (!std::filesystem::is_directory(options.store, error)) {
        std::fprintf(stderr, "%s: %s is not a directory\n", argv[0], options.store.c_str());
        return 2;
    }
    if (!sessions.empty()) {
        try {
            auto shared = std::make_shared<Quintorb::Serving::RedisSessionStore>(
                Quintorb::Serving::parseRedisUrl(sessions), prefix, options.sessionIdle);
            // Coarse-graining jobs are shared where the sessions are.
            options.sessions = shared;
            options.work = shared;
            options.sessionsName = sessions + " (keys " + prefix + "session:*)";
        } catch (const std::invalid_argument& e) {
            return Quintorb::Serving::commandLineMistake(
                argv[0], std::string("--sessions: ") + e.what(), help);
        }
    }
    const std::string host = options.host;
    options.onListening = [host](int port) { Quintorb::Serving::announceListening(host, port); };

    // Replies of tens of MiB come and go: from their own mappings, returned
    // to the system when freed, instead of heaps that keep them per thread.
    // The buffers of a few MiB every lookup by vertex ID uses (its list, its
    // reply) are taken again from the heaps, which keep that much free: a
    // fresh page costs a fault, microseconds on a virtual machine.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_ARENA_MAX, 2);

    SignalThread::block();
    std::unique_ptr<Quintorb::Store::Server> server;
    try {
        server = std::make_unique<Quintorb::Store::Server>(options);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 2;
    }
    SignalThread signals(*server);
    try {
        server->serve();
        return 0;
    } catch (const std::exception& e) {
        Quintorb::logLine(std::string("Cannot serve: ") + e.what());
        return 1;
    }
}
