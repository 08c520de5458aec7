// A Query Manager that misbehaves on purpose: every fault ends the call with
// a code, and the next call on the same session succeeds once the peer
// behaves again.
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "AccessTestSupport.h"
#include "RawPeer.h"

using namespace QuintorbTest;
using Behaviour = RawPeer::Behaviour;

namespace {

const std::string kGood = "NumberOfModels: 0\n";

struct Fault {
    const char* name;
    Behaviour behaviour;
};

std::vector<Fault> faults()
{
    const std::string reply = RawPeer::queryReplyBytes(0, std::string(4096, 'x'));
    return {
        {"closes at once", [](int) {}},
        {"closes after the call",
         [](int fd) { RawPeer::readCall(fd); }},
        {"closes in the middle of the reply",
         [reply](int fd) {
             RawPeer::readCall(fd);
             RawPeer::sendAll(fd, reply.substr(0, reply.size() / 2));
         }},
        {"truncated header",
         [reply](int fd) {
             RawPeer::readCall(fd);
             RawPeer::sendAll(fd, reply.substr(0, 6));
         }},
        {"garbage, connection left open",
         [](int fd) {
             RawPeer::readCall(fd);
             RawPeer::sendAll(fd, std::string("\x00\x00\x7f\xff garbage that goes on", 24));
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
         }},
        {"unknown message type, connection left open",
         [reply](int fd) {
             RawPeer::readCall(fd);
             std::string odd = reply;
             odd[3] = 9;  // message type byte of the versioned header
             RawPeer::sendAll(fd, odd);
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
         }},
        {"reply to another method, connection left open",
         [](int fd) {
             RawPeer::readCall(fd);
             std::string other = RawPeer::queryReplyBytes(0, "x");
             other.replace(8, 5, "Other");  // same length as "Query"
             RawPeer::sendAll(fd, other);
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
         }},
        {"a 2 GB length prefix",
         [reply](int fd) {
             RawPeer::readCall(fd);
             std::string forged = reply.substr(0, reply.size() - 4096 - 2);
             forged.replace(forged.size() - 4, 4, "\x7f\xff\xff\xf0");
             RawPeer::sendAll(fd, forged + "short");
         }},
    };
}

TEST(Faults, EveryFaultEndsTheCallAndTheSessionSurvives)
{
    auto qm = std::make_shared<ScriptedQueryManager>();
    qm->setQuery(reply(0, kGood));
    RawPeer peer(qm);
    QAC_SessionID sid = 0;
    ASSERT_EQ(qacUserLogin(peer.url().c_str(), "u", "p", &sid), QAC_SUCCESS);
    for (const Fault& f : faults()) {
        peer.script({f.behaviour});
        const char* st = nullptr;
        const char* list = nullptr;
        EXPECT_EQ(qacGetListOfModels(sid, "", "", &st, &list), QAC_SYSTEM_NOT_AVAILABLE) << f.name;
        EXPECT_STREQ(st, "Error undefined") << f.name;
        EXPECT_EQ(qacGetListOfModels(sid, "", "", &st, &list), QAC_SUCCESS) << f.name;
        EXPECT_STREQ(list, kGood.c_str()) << f.name;
    }
    g_clients.clear();
}

}  // namespace
