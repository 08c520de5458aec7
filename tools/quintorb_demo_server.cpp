// Serves the demo Query Manager until a client stops it with StopQuintorb.
//
//   quintorb_demo_server [--host ADDRESS] [--port N] [--accounts FILE]
//   quintorb_demo_server --help | --version
//
// The exit status is the result of qacStartTestServer: 0 after a stop, 1 when
// the port cannot be served; 2 for a bad command line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "AccessLib.h"
#include "CommandLine.h"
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
                 "  -h, --help       show this help and exit\n"
                 "  --version        show the version and exit\n"
                 "\n"
                 "Once it listens it prints \"Listening on ADDRESS port N\" as the first line\n"
                 "on standard output; its log goes to standard error. Exit status: 0 after a\n"
                 "stop, 1 when the port cannot be served, 2 for a bad command line.\n",
                 kDefaultHost, kDefaultPort);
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
    long port = kDefaultPort;
    std::string host = kDefaultHost;
    const int status = Quintorb::Serving::parseCommandLine(
        argc, argv,
        {{"host", true,
          [&host](const std::string& value) {
              if (value.empty()) return std::string("an empty value");
              host = value;
              return std::string();
          }},
         {"port", true,
          [&port](const std::string& value) {
              return Quintorb::Serving::readNumber(value, 0, 65535, port);
          }},
         {"accounts", true,
          [](const std::string& value) {
              // The server reads the setting when it starts serving.
              setenv("QAC_DEMO_ACCOUNTS", value.c_str(), 1);
              return std::string();
          }}},
        help, "quintorb_demo_server (hox_quintorb) " QUINTORB_VERSION);
    if (status >= 0) return status;

    const char* accounts = std::getenv("QAC_DEMO_ACCOUNTS");
    if (accounts == nullptr || !openable(accounts)) {
        std::fprintf(stderr, "%s: no readable accounts file: every login will be refused\n",
                     argv[0]);
    }

    Quintorb::DemoServingOptions options;
    options.host = host;
    // The first line of output tells a script where to connect, and that it can.
    options.onListening = [host](int listening) {
        Quintorb::Serving::announceListening(host, listening);
    };
    Quintorb::setDemoServingOptions(options);
    return qacStartTestServer(static_cast<int>(port));
}
