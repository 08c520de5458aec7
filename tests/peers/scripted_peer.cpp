// A Query Manager that answers from files, for the Tcl tests that need replies
// the demo Query Manager never sends.
//
//   quintorb_scripted_peer DIR
//
// Prints its loopback port on a line of its own, then serves until its
// standard input closes. Every login is accepted (session 42). A query whose
// "name" is N is written to DIR/N.query and answered with the bytes of
// DIR/N.reply, read afresh on every call, and the result code in DIR/N.code
// (0 when that file is absent). Without DIR/N.reply the answer is
// QAC_INVALID_QUERY.
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <regex>
#include <string>

#include "ScriptedQueryManager.h"

namespace {

const int32_t kInvalidQuery = 4;

bool readFile(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string queryName(const std::string& document)
{
    static const std::regex name("\"name\"\\s*:\\s*\"([^\"]*)\"");
    std::smatch match;
    return std::regex_search(document, match, name) ? match[1].str() : std::string();
}

QuintorbTest::Answer answerFromFiles(const std::string& dir, const std::string& document)
{
    const std::string base = dir + "/" + queryName(document);
    std::ofstream(base + ".query", std::ios::binary) << document;
    std::string payload, code;
    if (!readFile(base + ".reply", payload))
        return QuintorbTest::reply(kInvalidQuery, "no scripted answer");
    int32_t result = readFile(base + ".code", code) ? std::stoi(code) : 0;
    return QuintorbTest::reply(result, payload);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DIR\n";
        return 2;
    }
    const std::string dir = argv[1];
    QuintorbTest::ScriptedServer peer;
    peer.qm->setQuery(
        [dir](const std::string& document) { return answerFromFiles(dir, document); });
    std::cout << peer.server->port() << std::endl;
    std::cin.ignore(std::numeric_limits<std::streamsize>::max());
    return 0;
}
