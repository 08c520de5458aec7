/*
 * Turns a server's command line into calls on the caller's option table and an exit status.
 * parseCommandLine builds a getopt_long table from the options, hands each value to its option's
 * set as it meets it, and stops at the first mistake. Its own mistakes and those reported through
 * commandLineMistake are printed by the same function and end in status 2.
 */
#include "CommandLine.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Quintorb {
namespace Serving {

namespace {

const char* programName(const char* argv0)
{
    const char* slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

void mistake(const char* program, const std::string& what,
             const std::function<void(std::FILE*)>& help)
{
    // The usage line: the first of the help.
    char* text = nullptr;
    size_t size = 0;
    std::string usage;
    // The help is written into memory to reuse its first line. The text is complete once the
    // stream is closed, and the buffer is ours to free. If the stream cannot be opened, the usage
    // line stays empty.
    if (std::FILE* memory = ::open_memstream(&text, &size)) {
        help(memory);
        std::fclose(memory);
        usage.assign(text, size);
        std::free(text);
    }
    usage = usage.substr(0, usage.find('\n'));
    std::fprintf(stderr, "%s: %s\n%s\nTry '%s --help' for more.\n", program, what.c_str(),
                 usage.c_str(), program);
}

}  // namespace

int commandLineMistake(const char* argv0, const std::string& what,
                       const std::function<void(std::FILE*)>& help)
{
    mistake(programName(argv0), what, help);
    return 2;
}

std::string readNumber(const std::string& text, long low, long high, long& number)
{
    const std::string range =
        "a number from " + std::to_string(low) + " to " + std::to_string(high);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // strtol turns an empty text into 0 without an error, so that is refused by itself. With 1 to
    // 65535, "80x" stops at the x and gives "'80x' is not a number from 1 to 65535"; number keeps
    // its old value.
    if (text.empty() || errno != 0 || *end != '\0' || value < low || value > high)
        return "'" + text + "' is not " + range;
    number = value;
    return "";
}

int parseCommandLine(int argc, char** argv, const std::vector<ProgramOption>& options,
                     const std::function<void(std::FILE*)>& help, const char* versionLine)
{
    const char* program = programName(argc > 0 ? argv[0] : "server");
    std::vector<option> table;
    // The other entries return their index in options, so these two lie far above. Indexes must
    // also stay below 58, the code of ':', since '?' (63) and 'h' (104) are return values too.
    const int kHelp = 1000, kVersion = 1001;
    for (size_t i = 0; i < options.size(); ++i) {
        table.push_back({options[i].name, options[i].takesValue ? required_argument : no_argument,
                         nullptr, static_cast<int>(i)});
    }
    table.push_back({"help", no_argument, nullptr, kHelp});
    table.push_back({"version", no_argument, nullptr, kVersion});
    table.push_back({nullptr, 0, nullptr, 0});

    // Messages are ours; getopt's own would name the option a second time.
    opterr = 0;
    optind = 1;
    for (;;) {
        const int before = optind;
        // The leading colon makes a missing value come back as ':' instead of '?'.
        const int found = getopt_long(argc, argv, ":h", table.data(), nullptr);
        if (found == -1) break;
        if (found == 'h' || found == kHelp) {
            help(stdout);
            return 0;
        }
        if (found == kVersion) {
            std::printf("%s\n", versionLine);
            return 0;
        }
        const std::string word = before < argc ? argv[before] : "";
        if (found == '?') {
            mistake(program, "unknown option '" + word + "'", help);
            return 2;
        }
        if (found == ':') {
            mistake(program, "option '" + word + "' needs a value", help);
            return 2;
        }
        const ProgramOption& chosen = options[static_cast<size_t>(found)];
        // Values take effect in the order given, so options before a mistake or --help have
        // already been set.
        const std::string what = chosen.set(optarg != nullptr ? optarg : "");
        if (!what.empty()) {
            mistake(program, std::string("--") + chosen.name + ": " + what, help);
            return 2;
        }
    }
    if (optind < argc) {
        mistake(program, std::string("unexpected argument '") + argv[optind] + "'", help);
        return 2;
    }
    return -1;
}

void announceListening(const std::string& host, int port)
{
    std::printf("Listening on %s port %d\n", host.c_str(), port);
    // Output to a pipe is buffered in blocks; without the flush a waiting script would not see the
    // line yet.
    std::fflush(stdout);
}

}  // namespace Serving
}  // namespace Quintorb
