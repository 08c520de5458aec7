// Serves a result store (docs/store.md) as a Query Manager until a client
// stops it with StopQuintorb.
//
//   quintorb_qm --store DIR --accounts FILE [--host ADDRESS] [--port N] [--threads N]
//               [--sessions redis://HOST:PORT[/DB]] [--sessions-prefix TEXT]
//               [--session-idle SECONDS]
//   quintorb_qm --help | --version
//
// Exit status: 0 after a stop, 1 when the port cannot be served, 2 for a bad
// command line.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "Crono.h"
#include "RedisSessionStore.h"
#include "StoreServer.h"

namespace {

void help(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: quintorb_qm --store DIR --accounts FILE [--host ADDRESS] [--port N] "
                 "[--threads N]\n"
                 "                   [--sessions redis://HOST:PORT[/DB]] [--sessions-prefix TEXT]\n"
                 "                   [--session-idle SECONDS]\n"
                 "Serve the models of a result store (made by quintorb_import) to the\n"
                 "hox_quintorb access library, until a client stops it with StopQuintorb.\n"
                 "\n"
                 "  --store DIR      the store: one HDF5 file per model, opened read-only\n"
                 "  --accounts FILE  accepted logins, one name:password a line\n"
                 "  --host ADDRESS   address to listen on (default 127.0.0.1;\n"
                 "                   0.0.0.0 for every interface)\n"
                 "  --port N         TCP port, 0-65535 (default 9090; 0: one the system chooses)\n"
                 "  --threads N      connections served at once, 1-256 (default 8)\n"
                 "  --sessions redis://HOST:PORT[/DB]\n"
                 "                   keep sessions and their open models in this Redis, so\n"
                 "                   that several quintorb_qm serving the same store answer\n"
                 "                   any call of any session (default: in this process)\n"
                 "  --sessions-prefix TEXT\n"
                 "                   start of every Redis key (default quintorb:)\n"
                 "  --session-idle SECONDS\n"
                 "                   a session unused this long ends, 1-31536000\n"
                 "                   (default 28800: a working day)\n"
                 "  --help           show this help and exit\n"
                 "  --version        show the version and exit\n"
                 "\n"
                 "Once it listens it prints \"Listening on ADDRESS port N\" as the first line\n"
                 "on standard output; its log goes to standard error. Exit status: 0 after a\n"
                 "stop, 1 when the port cannot be served, 2 for a bad command line.\n");
}

int usage()
{
    help(stderr);
    return 2;
}

bool parseNumber(const char* text, long low, long high, int& number)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
    number = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Quintorb::Store::ServingOptions options;
    options.host = "127.0.0.1";
    std::string sessions;
    std::string prefix = "quintorb:";
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc && *argv[i + 1] != '\0';
        if (std::strcmp(argv[i], "--help") == 0) {
            help(stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("quintorb_qm (hox_quintorb) %s\n", QUINTORB_VERSION);
            return 0;
        } else if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
            if (!parseNumber(argv[++i], 0, 65535, options.port)) return usage();
        } else if (std::strcmp(argv[i], "--threads") == 0 && hasValue) {
            if (!parseNumber(argv[++i], 1, 256, options.threads)) return usage();
        } else if (std::strcmp(argv[i], "--host") == 0 && hasValue) {
            options.host = argv[++i];
        } else if (std::strcmp(argv[i], "--store") == 0 && hasValue) {
            options.store = argv[++i];
        } else if (std::strcmp(argv[i], "--accounts") == 0 && hasValue) {
            options.accountsFile = argv[++i];
        } else if (std::strcmp(argv[i], "--sessions") == 0 && hasValue) {
            sessions = argv[++i];
        } else if (std::strcmp(argv[i], "--sessions-prefix") == 0 && i + 1 < argc) {
            prefix = argv[++i];
        } else if (std::strcmp(argv[i], "--session-idle") == 0 && hasValue) {
            int idle = 0;
            if (!parseNumber(argv[++i], 1, 365L * 24 * 3600, idle)) return usage();
            options.sessionIdle = std::chrono::seconds(idle);
        } else {
            return usage();
        }
    }
    if (options.store.empty() || options.accountsFile.empty()) return usage();
    std::error_code error;
    if (!std::filesystem::is_directory(options.store, error)) {
        std::fprintf(stderr, "%s: %s is not a directory\n", argv[0], options.store.c_str());
        return 2;
    }
    if (!sessions.empty()) {
        try {
            options.sessions = std::make_shared<Quintorb::Serving::RedisSessionStore>(
                Quintorb::Serving::parseRedisUrl(sessions), prefix, options.sessionIdle);
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "%s: --sessions: %s\n", argv[0], e.what());
            return 2;
        }
    }
    const std::string host = options.host;
    options.onListening = [host](int port) {
        std::printf("Listening on %s port %d\n", host.c_str(), port);
        std::fflush(stdout);
    };
    try {
        return Quintorb::Store::serve(options);
    } catch (const std::exception& e) {
        Quintorb::logLine(std::string("Cannot serve: ") + e.what());
        return 1;
    }
}
