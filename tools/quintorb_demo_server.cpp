// Serves the demo Query Manager until a client stops it with StopQuintorb.
//
//   quintorb_demo_server [--port N] [--accounts FILE]
//
// The exit status is the result of qacStartTestServer: 0 after a stop, 1 when
// the port cannot be served; 2 for a bad command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "AccessLib.h"

namespace {

const int kDefaultPort = 9090;

int usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--port N] [--accounts FILE]\n"
                 "  --port N          TCP port to serve on (1-65535, default %d)\n"
                 "  --accounts FILE   accepted logins, one name:password a line\n"
                 "                    (default: the file named by QAC_DEMO_ACCOUNTS)\n",
                 program, kDefaultPort);
    return 2;
}

bool parsePort(const char* text, int& port)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = kDefaultPort;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
            if (!parsePort(argv[++i], port)) return usage(argv[0]);
        } else if (std::strcmp(argv[i], "--accounts") == 0 && hasValue) {
            // The server reads the setting when it starts serving.
            setenv("QAC_DEMO_ACCOUNTS", argv[++i], 1);
        } else {
            return usage(argv[0]);
        }
    }

    const char* accounts = std::getenv("QAC_DEMO_ACCOUNTS");
    if (accounts == nullptr || !std::ifstream(accounts)) {
        std::fprintf(stderr, "%s: no readable accounts file: every login will be refused\n",
                     argv[0]);
    }
    return qacStartTestServer(port);
}
