// Serves a result store (docs/store.md) as a Query Manager until a client
// stops it with StopQuintorb.
//
//   quintorb_qm --store DIR --accounts FILE [--host ADDRESS] [--port N] [--threads N]
//   quintorb_qm --help | --version
//
// Exit status: 0 after a stop, 1 when the port cannot be served, 2 for a bad
// command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "Crono.h"
#include "StoreServer.h"

namespace {

void help(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: quintorb_qm --store DIR --accounts FILE [--host ADDRESS] [--port N] "
                 "[--threads N]\n"
                 "Serve the models of a result store (made by quintorb_import) to the\n"
                 "hox_quintorb access library, until a client stops it with StopQuintorb.\n"
                 "\n"
                 "  --store DIR      the store: one HDF5 file per model, opened read-only\n"
                 "  --accounts FILE  accepted logins, one name:password a line\n"
                 "  --host ADDRESS   address to listen on (default 127.0.0.1;\n"
                 "                   0.0.0.0 for every interface)\n"
                 "  --port N         TCP port, 0-65535 (default 9090; 0: one the system chooses)\n"
                 "  --threads N      connections served at once, 1-256 (default 8)\n"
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
