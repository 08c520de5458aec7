// A Query Manager for the fault and large-mesh Tcl tests: it misbehaves on
// request, and answers draw data and boundary meshes of a requested size.
//
//   quintorb_fault_peer [PORT]
//
// Listens on the loopback PORT (any free one when absent; a killed peer can be
// restarted on the same port) and prints the port on a line of its own. Every
// login is accepted (session 42), every session is known. Commands on standard
// input, each answered with "ok" on standard output once in force:
//   FAULT              the next connection gets FAULT (see kFaults)
//   spheres N          GetMeshDrawData answers N sphere records
//   boundary NV NF     GetBoundaryOfAMesh answers NV vertices and NF triangles
//   forged spheres N   ... a header announcing N records, with none behind it
//   forged boundary NV NF
// Other queries are answered "NumberOfModels: 0\n"; GetStatusDB "OK". The peer
// ends when its standard input closes.
//
// Generated records: sphere i has centre (i, -i, i/2), radius 0 when i is a
// multiple of 7 and 0.25 otherwise, and vertex ID i + 1. Vertex i has ID i + 1
// and coordinates (i, 2i, -i); triangle j has the nodes j % NV + 1,
// (j + 1) % NV + 1 and (j + 2) % NV + 1.
#include <netinet/in.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "QueryManager.h"
#include "RawPeer.h"

using namespace apache::thrift;
using QuintorbTest::RawPeer;

namespace {

template <class Reply>
void setCode(Reply& r, int32_t code)
{
    std::memcpy(&r.result, &code, sizeof code);
}

std::string queryName(const std::string& document)
{
    static const std::regex name("\"name\"\\s*:\\s*\"([^\"]*)\"");
    std::smatch match;
    return std::regex_search(document, match, name) ? match[1].str() : std::string();
}

template <class T>
void put(std::string& out, size_t offset, T value)
{
    std::memcpy(&out[offset], &value, sizeof value);
}

// Draw data: the 96-byte header, then the vertex definitions block only.
std::string drawData(uint64_t spheres, bool forged)
{
    const uint64_t block = 40 * spheres;
    std::string out(96 + (forged ? 0 : block), '\0');
    std::memcpy(&out[0], "Quintorb", 8);
    put<uint32_t>(out, 8, 100);
    put<uint64_t>(out, 32, block);
    if (forged) return out;
    for (uint64_t i = 0; i < spheres; ++i) {
        const size_t at = 96 + 40 * i;
        const double x = static_cast<double>(i);
        put(out, at, x);
        put(out, at + 8, -x);
        put(out, at + 16, x / 2);
        put(out, at + 24, i % 7 == 0 ? 0.0 : 0.25);
        put<int64_t>(out, at + 32, static_cast<int64_t>(i + 1));
    }
    return out;
}

std::string boundaryMesh(uint64_t nv, uint64_t nf, bool forged)
{
    std::string header =
        "NumberOfVertices: " + std::to_string(nv) + "\nNumberOfFaces: " + std::to_string(nf) + "\n";
    if (forged) return header;
    const size_t h = header.size();
    std::string out(h + 32 * nv + 28 * nf, '\0');
    std::memcpy(&out[0], header.data(), h);
    for (uint64_t i = 0; i < nv; ++i) {
        const size_t at = h + 32 * i;
        const double x = static_cast<double>(i);
        put<int64_t>(out, at, static_cast<int64_t>(i + 1));
        put(out, at + 8, x);
        put(out, at + 16, 2 * x);
        put(out, at + 24, -x);
    }
    for (uint64_t j = 0; j < nf; ++j) {
        const size_t at = h + 32 * nv + 28 * j;
        put<int32_t>(out, at, 3);
        for (uint64_t k = 0; k < 3; ++k) {
            put<int64_t>(out, at + 4 + 8 * k, static_cast<int64_t>((j + k) % nv + 1));
        }
    }
    return out;
}

// The answers to queries; replaced by the commands on standard input.
class Handler : virtual public Quintorb::QueryManagerIf {
public:
    void UserLogin(Quintorb::UserLogin_Result& r, const std::string&, const std::string&,
                   const std::string&) override
    {
        setCode(r, 0);
        r.__set_sessionID(42);
    }
    void UserLogout(Quintorb::UserLogout_Result& r, const Quintorb::SessionID) override
    {
        setCode(r, 0);
    }
    void Query(Quintorb::Query_Result& r, const Quintorb::SessionID,
               const std::string& query) override
    {
        std::function<std::string()> make;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto found = m_generators.find(queryName(query));
            if (found != m_generators.end()) make = found->second;
        }
        setCode(r, 0);
        r.__set_data(make ? make() : "NumberOfModels: 0\n");
    }
    void GetStatusDB(Quintorb::StatusDB_Result& r, const Quintorb::SessionID) override
    {
        setCode(r, 0);
        r.__set_status("OK");
    }
    void StopQuintorb(Quintorb::StopQuintorb_Result& r, const Quintorb::SessionID) override
    {
        setCode(r, 0);
        r.__set_status("Stopped");
    }

    void generate(const std::string& query, std::function<std::string()> make)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_generators[query] = std::move(make);
    }

private:
    std::mutex m_lock;
    std::map<std::string, std::function<std::string()>> m_generators;
};

// ---- Faults -------------------------------------------------------------------

// A versioned message header: type, name, sequence number 0.
std::string messageHeader(uint8_t type, const std::string& name)
{
    std::string out = {'\x80', '\x01', '\x00', static_cast<char>(type)};
    const uint32_t n = htonl(static_cast<uint32_t>(name.size()));
    out.append(reinterpret_cast<const char*>(&n), 4);
    out += name;
    out.append(4, '\0');
    return out;
}

void linger()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

using Fault = RawPeer::Behaviour;

const std::map<std::string, Fault> kFaults = {
    {"close", [](int) {}},
    {"close-after-call", [](int fd) { RawPeer::readCall(fd); }},
    // A hung Query Manager: the call is read and never answered; the
    // connection ends when the client gives up (or after a minute).
    {"silent",
     [](int fd) {
         RawPeer::readCall(fd);
         QuintorbTest::waitForPeerClose(fd, std::chrono::seconds(60));
     }},
    {"close-mid-reply",
     [](int fd) {
         RawPeer::readCall(fd);
         const std::string reply = RawPeer::queryReplyBytes(0, std::string(1 << 20, 'x'));
         RawPeer::sendAll(fd, reply.substr(0, reply.size() / 2));
     }},
    {"garbage",
     [](int fd) {
         RawPeer::readCall(fd);
         RawPeer::sendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
         linger();
     }},
    {"unknown-message-type",
     [](int fd) {
         RawPeer::readCall(fd);
         RawPeer::sendAll(fd, messageHeader(9, "Query") + std::string(8, '\0'));
         linger();
     }},
    {"bad-field-type",
     [](int fd) {
         // Field type 101 in the reply struct: no type Thrift knows.
         RawPeer::readCall(fd);
         RawPeer::sendAll(fd, messageHeader(2, "Query") +
                                  std::string("\x0c\x00\x00\x65\x00\x01", 6) +
                                  std::string(10, '\0'));
         linger();
     }},
    {"set-claims-1g-elements",
     [](int fd) {
         // An unknown field holding a set of 1.5 billion i32 elements.
         RawPeer::readCall(fd);
         RawPeer::sendAll(fd, messageHeader(2, "Query") +
                                  std::string("\x0c\x00\x00\x0e\x00\x05\x08\x5b\x00\x00\x00", 11));
     }},
    {"name-claims-2gb",
     [](int fd) {
         RawPeer::readCall(fd);
         RawPeer::sendAll(fd, std::string("\x80\x01\x00\x02\x7f\xff\xff\x00Query", 13));
     }},
    {"exception",
     [](int fd) {
         RawPeer::readCall(fd);
         auto buffer = std::make_shared<transport::TMemoryBuffer>();
         protocol::TBinaryProtocol proto(buffer);
         TApplicationException e(TApplicationException::INTERNAL_ERROR, "the peer gives up");
         proto.writeMessageBegin("Query", protocol::T_EXCEPTION, 0);
         e.write(&proto);
         proto.writeMessageEnd();
         RawPeer::sendAll(fd, buffer->getBufferAsString());
     }},
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2) {
        std::cerr << "usage: " << argv[0] << " [PORT]\n";
        return 2;
    }
    auto handler = std::make_shared<Handler>();
    RawPeer peer(handler, argc == 2 ? std::stoi(argv[1]) : 0);
    std::cout << peer.port() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string word, what;
        uint64_t a = 0, b = 0;
        words >> word;
        const bool forged = word == "forged";
        if (forged) words >> word;
        if (word == "spheres" && words >> a) {
            handler->generate("GetMeshDrawData", [a, forged] { return drawData(a, forged); });
        } else if (word == "boundary" && words >> a >> b) {
            handler->generate("GetBoundaryOfAMesh",
                              [a, b, forged] { return boundaryMesh(a, b, forged); });
        } else if (kFaults.count(word)) {
            peer.script({kFaults.at(word)});
        } else {
            std::cout << "unknown command: " << line << std::endl;
            continue;
        }
        std::cout << "ok" << std::endl;
    }
    // The serving thread may still be using the peer: end without unwinding.
    std::_Exit(0);
}
