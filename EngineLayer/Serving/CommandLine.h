// The command line of a server program (getopt_long: "--port N" and
// "--port=N", "-h"), a mistake named in one line, and the announcement a
// script waits for once the server listens.
#ifndef QUINTORB_COMMANDLINE_H
#define QUINTORB_COMMANDLINE_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace Quintorb {
namespace Serving {

struct ProgramOption {
    const char* name;  // without the dashes
    bool takesValue;
    // Takes the value; returns an empty text, or what is wrong with it.
    std::function<std::string(const std::string& value)> set;
};

// Parses argv against `options` plus --help/-h and --version. Returns -1 to
// go on serving, or the exit status: 0 after the help (to standard output)
// or the version, 2 after one line naming the mistake and the usage line
// (the help's first) on standard error.
int parseCommandLine(int argc, char** argv, const std::vector<ProgramOption>& options,
                     const std::function<void(std::FILE*)>& help, const char* versionLine);

// Reports a mistake of the command line as parseCommandLine does; returns 2.
int commandLineMistake(const char* argv0, const std::string& what,
                       const std::function<void(std::FILE*)>& help);

// A whole decimal number in [low, high]; an empty text, or what is wrong.
std::string readNumber(const std::string& text, long low, long high, long& number);

// "Listening on HOST port N", the first line of standard output, flushed.
void announceListening(const std::string& host, int port);

}  // namespace Serving
}  // namespace Quintorb

#endif
