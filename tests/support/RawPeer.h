// A misbehaving Query Manager: a loopback TCP listener that treats each
// accepted connection with the next behaviour of its script, and serves
// properly (through a real processor) once the script is used up.
#ifndef QUINTORB_TESTS_RAWPEER_H
#define QUINTORB_TESTS_RAWPEER_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Loopback.h"
#include "QueryManager.h"

namespace QuintorbTest {

class RawPeer {
public:
    using Behaviour = std::function<void(int fd)>;

    // Listens on the loopback `port` (0: any free one). The address is reused,
    // so a peer can be restarted on the port of one that was killed.
    explicit RawPeer(std::shared_ptr<Quintorb::QueryManagerIf> handler, int port = 0);

    int port() const { return m_listener.port(); }
    std::string url() const { return m_listener.url(); }

    // Behaviours for the next connections, in order.
    void script(std::vector<Behaviour> behaviours);

    // Serves one connection properly until the client closes it.
    void serve(int fd);

    // Reads one whole call message from the connection (so a reply can follow).
    static std::string readCall(int fd);
    // The bytes a proper server would send for a Query call answered with `reply`.
    static std::string queryReplyBytes(int32_t result, const std::string& data);
    static void sendAll(int fd, const std::string& bytes) { QuintorbTest::sendAll(fd, bytes); }

private:
    void handle(Socket connection);

    std::shared_ptr<Quintorb::QueryManagerIf> m_handler;
    std::mutex m_lock;
    std::vector<Behaviour> m_script;
    LoopbackListener m_listener;  // last: it calls handle() until it is destroyed
};

}  // namespace QuintorbTest

#endif
