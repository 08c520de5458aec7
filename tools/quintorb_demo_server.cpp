// Serves the demo Query Manager until a client stops it with StopQuintorb.
//
//   quintorb_demo_server [--host ADDRESS] [--port N] [--accounts FILE]
//   quintorb_demo_server --help | --version
//
// The exit status is the result of qacStartTestServer: 0 after a stop, 1 when
// the port cannot be served; 2 for a bad command line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AccessLib.h"
#include "DemoServer.h"

namespace {

const int kDefaultPort = 9090;
const char kDefaultHost[] = "127.0.0.1";

void help(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: quintorb_demo_server [--host ADDRESS] [--port N] [--accounts FILE]\n"
                 "Serve the demo Query Manager: fixed sample data for every query of the\n"
                 "hox_quintorb access library, until a client stops it with StopQuintorb.\n"
                 "\n"
                 "  --host ADDRESS   address to listen on (default %s;\n"
                 "                   0.0.0.0 for every interface)\n"
                 "  --port N         TCP port, 0-65535 (default %d; 0: one the system chooses)\n"
                 "  --accounts FILE  accepted logins, one name:password a line (default: the\n"
                 "                   file named by QAC_DEMO_ACCOUNTS)\n"
                 "  --help           show this help and exit\n"
                 "  --version        show the version and exit\n"
                 "\n"
                 "Once it listens it prints \"Listening on ADDRESS port N\" as the first line\n"
                 "on standard output; its log goes to standard error. Exit status: 0 after a\n"
                 "stop, 1 when the port cannot be served, 2 for a bad command line.\n",
                 kDefaultHost, kDefaultPort);
}

int usage()
{
    help(stderr);
    return 2;
}

bool parsePort(const char* text, int& port)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

// Readable without waiting for a writer (a FIFO) or reading anything; the
// server itself refuses what is not an accounts file.
bool openable(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = kDefaultPort;
    std::string host = kDefaultHost;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--help") == 0) {
            help(stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("quintorb_demo_server (hox_quintorb) %s\n", QUINTORB_VERSION);
            return 0;
        } else if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
            if (!parsePort(argv[++i], port)) return usage();
        } else if (std::strcmp(argv[i], "--host") == 0 && hasValue && *argv[i + 1] != '\0') {
            host = argv[++i];
        } else if (std::strcmp(argv[i], "--accounts") == 0 && hasValue) {
            // The server reads the setting when it starts serving.
            setenv("QAC_DEMO_ACCOUNTS", argv[++i], 1);
        } else {
            return usage();
        }
    }

    const char* accounts = std::getenv("QAC_DEMO_ACCOUNTS");
    if (accounts == nullptr || !openable(accounts)) {
        std::fprintf(stderr, "%s: no readable accounts file: every login will be refused\n",
                     argv[0]);
    }

    Quintorb::DemoServingOptions options;
    options.host = host;
    // The first line of output tells a script where to connect, and that it can.
    options.onListening = [host](int listening) {
        std::printf("Listening on %s port %d\n", host.c_str(), listening);
        std::fflush(stdout);
    };
    Quintorb::setDemoServingOptions(options);
    return qacStartTestServer(port);
}
