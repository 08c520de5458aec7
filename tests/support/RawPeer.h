// A misbehaving Query Manager: a loopback TCP listener that treats each
// accepted connection with the next behaviour of its script, and serves
// properly (through a real processor) once the script is used up.
#ifndef QUINTORB_TESTS_RAWPEER_H
#define QUINTORB_TESTS_RAWPEER_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QueryManager.h"

namespace QuintorbTest {

class RawPeer {
public:
    using Behaviour = std::function<void(int fd)>;

    // Listens on the loopback `port` (0: any free one). The address is reused,
    // so a peer can be restarted on the port of one that was killed.
    explicit RawPeer(std::shared_ptr<Quintorb::QueryManagerIf> handler, int port = 0);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int port() const { return m_port; }
    std::string url() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Behaviours for the next connections, in order.
    void script(std::vector<Behaviour> behaviours);

    // Serves one connection properly until the client closes it.
    void serve(int fd);

    // Reads one whole call message from the connection (so a reply can follow).
    static std::string readCall(int fd);
    // The bytes a proper server would send for a Query call answered with `reply`.
    static std::string queryReplyBytes(int32_t result, const std::string& data);
    static void sendAll(int fd, const std::string& bytes);

private:
    void run();
    std::shared_ptr<Quintorb::QueryManagerIf> m_handler;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<Behaviour> m_script;
    std::thread m_thread;
};

}  // namespace QuintorbTest

#endif
