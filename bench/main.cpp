// quintorb_bench: runs the benchmarks and prints one table of figures,
// baselines, ratios and goals. The library's log lines go to a file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Benchmarks.h"

using namespace QuintorbBench;

namespace {

const char* const kUsage =
    "usage: quintorb_bench [--only B1,B2,B3,B4,B5,B6,B7,S] [--log FILE] [--quick] [--sweep]\n"
    "                      [--blocks N] [--calls N] [--rounds N] [--reply-mib N]\n"
    "                      [--draw-spheres N]\n"
    "                      [--host-vertices N] [--host-triangles N] [--host-spheres N]\n"
    "                      [--no-lists] [--no-imports]\n";

// A temporary file of the demo server's accounts, removed at the end.
class AccountsFile {
public:
    AccountsFile()
    {
        // A writable array, because mkstemp puts the name it chose in place of the X's; m_path is
        // copied from it afterwards.
        char path[] = "/tmp/quintorb_bench_accountsXXXXXX";
        int fd = ::mkstemp(path);
        if (fd < 0) throw std::runtime_error("cannot create the accounts file");
        m_path = path;
        const std::string line = std::string(kDemoUser) + ":" + kDemoPassword + "\n";
        // A partial write counts as a failure too, since a cut password would only show later as a
        // refused login.
        const bool written = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
        ::close(fd);
        if (!written) throw std::runtime_error("cannot write the accounts file");
    }
    ~AccountsFile() { ::unlink(m_path.c_str()); }
    // Not copyable: each copy would remove the same file, the first one while the other still
    // needs it.
    AccountsFile(const AccountsFile&) = delete;
    AccountsFile& operator=(const AccountsFile&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Accepts a whole non-negative decimal number. Empty text, trailing characters as in "12x" and
// negative values throw; 0 passes, and main decides later where it is not allowed.
long long number(const char* text)
{
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (!text[0] || *end || value < 0)
        throw std::invalid_argument(std::string("bad number ") + text);
    return value;
}

}  // namespace

int main(int argc, char** argv)
{
    // Handled before the options are parsed, as the probe takes the command line itself, and
    // before the log file is opened and truncated.
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) return runProbe(argc, argv);
    Options options;
    std::set<std::string> only;
    std::string logPath = "quintorb_bench.log";
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Moves i on to the argument it returns, so the loop does not take the value for an
            // option. It must be called just once for an option.
            auto value = [&]() -> const char* {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--only") {
                std::istringstream ids(value());
                // "B1,S" selects B1 and S. The names are not checked: an unknown one simply
                // selects nothing.
                for (std::string id; std::getline(ids, id, ',');) only.insert(id);
            } else if (arg == "--log") {
                logPath = value();
            } else if (arg == "--quick") {
                // A smoke run: every path once, small sizes.
                options.smallCalls = 50;
                // Options take effect in the order given, so "--quick --rounds 5" runs 5 reply
                // rounds, while "--rounds 5 --quick" goes back to 3.
                options.smallRounds = 6;
                options.replyBytes = 16ull << 20;
                options.replyRounds = 3;
                options.drawDataSpheres = 100000;
                options.drawDataRounds = 1;
                options.hostVertices = 100000;
                options.hostTriangles = 200000;
                options.hostSpheres = 200000;
                options.hostRounds = 1;
                options.freshSizes = {8ull << 20, 16ull << 20};
                options.freshRounds = 1;
                options.storeQuick = true;
                options.storeRounds = 2;
                options.cancelBytes = 64ull << 20;
                options.cancelRounds = 3;
            } else if (arg == "--sweep") {
                options.bufferSweep = true;
            } else if (arg == "--rounds") {
                // Sets the rounds of the large replies and of the host conversion; those of the
                // store and of the other benchmarks keep their values.
                options.replyRounds = options.hostRounds = static_cast<int>(number(value()));
            } else if (arg == "--blocks") {
                options.smallRounds = static_cast<int>(number(value()));
            } else if (arg == "--calls") {
                options.smallCalls = static_cast<int>(number(value()));
            } else if (arg == "--reply-mib") {
                // Given in MiB and kept in bytes: 16 becomes 16,777,216.
                options.replyBytes = static_cast<uint64_t>(number(value())) << 20;
            } else if (arg == "--draw-spheres") {
                options.drawDataSpheres = number(value());
            } else if (arg == "--host-vertices") {
                options.hostVertices = number(value());
            } else if (arg == "--host-triangles") {
                options.hostTriangles = number(value());
            } else if (arg == "--host-spheres") {
                options.hostSpheres = number(value());
            } else if (arg == "--no-lists") {
                options.hostLists = false;
            } else if (arg == "--no-imports") {
                options.storeImports = false;
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
        // Catches the zeros that number() lets through, for instance "--rounds 0", which would
        // leave nothing to time.
        if (options.smallCalls < 1 || options.smallRounds < 1 || options.replyRounds < 1 ||
            options.hostRounds < 1 || options.replyBytes == 0)
            throw std::invalid_argument("counts must be positive");
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << kUsage;
        return 2;
    }
    // Without --only, or with an empty list, everything is selected. The buffer sweep is not asked
    // for here; it has its own option.
    auto selected = [&](const char* id) { return only.empty() || only.count(id) > 0; };

    // Every log line of the library (and of the servers) costs what it costs
    // when written to a file; on a terminal it would be the terminal's speed.
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (logFd < 0) {
        std::cerr << "cannot open the log file " << logPath << "\n";
        return 2;
    }
    // Up to here errors go to std::cerr and reach the user. Once standard error is turned into the
    // log below, messages for the user have to go to std::cout, as in the catch block further
    // down.
    std::cout << "quintorb_bench: library log in " << logPath << std::endl;
    ::dup2(logFd, STDERR_FILENO);
    ::close(logFd);

    // Declared outside the try block, so that the rows gathered before a failure can still be
    // printed.
    Table table;
    try {
        // Declared before the servers and so destroyed after them: the accounts file exists for as
        // long as they do. runStore hands the same path to the servers it starts.
        AccountsFile accounts;
        // Forked before this process starts any thread.
        ServerProcess servers(accounts.path());
        if (selected("B1")) runSmallCall(servers.ports(), options, table, std::cout);
        if (selected("B4")) runDemoServer(servers.ports(), options, table, std::cout);
        // Before B3, whose conversions would set the memory peak.
        if (selected("B2")) runLargeReply(servers.ports(), options, table, std::cout);
        if (selected("B5")) runFreshProcess(servers.ports(), options, table, std::cout);
        if (selected("B6")) runEndToEnd(servers.ports(), options, table, std::cout);
        if (selected("B7")) runCancelAndProgress(servers.ports(), options, table, std::cout);
        if (selected("S")) runStore(servers.ports(), options, accounts.path(), table, std::cout);
        if (options.bufferSweep) runBufferSweep(servers.ports(), options, table, std::cout);
        if (selected("B3")) runHostConversion(options, table, std::cout);
    } catch (const std::exception& e) {
        std::cout << "quintorb_bench: " << e.what() << std::endl;
        table.print(std::cout);
        return 1;
    }
    std::cout << '\n';
    table.print(std::cout);
    // Missed goals are reported in the text alone; the exit status is still 0. Scripts see 1 when
    // a benchmark threw and 2 for bad options or a log file that cannot be opened.
    std::cout << (table.allMet() ? "\nAll goals met.\n" : "\nSome goals not met (NO).\n");
    return 0;
}
