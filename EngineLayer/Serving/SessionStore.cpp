/*
 * Keeps the sessions in a map of this process and draws the random IDs of sessions and models. The
 * store's calls take m_lock and, but for open(), go through live(), which drops an expired session
 * and marks a found one as used. Expiry thus happens only when a session is looked up; no thread
 * sweeps the map.
 */
#include "SessionStore.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace Quintorb {
namespace Serving {

namespace {

boost::uuids::uuid randomBits()
{
    // A fresh generator per draw; it takes its seed from the operating system.
    boost::uuids::random_generator generator;
    return generator();
}

}  // namespace

// Uses the first eight of the sixteen random bytes, data[7] as the highest: 01 followed by seven
// zero bytes gives 1. The top bit may be set, so a key can be negative.
SessionKey newSessionKey()
{
    for (;;) {
        const boost::uuids::uuid id = randomBits();
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | id.data[i];
        if (value != 0) return static_cast<SessionKey>(value);
    }
}

// Two digits per byte, high half first: byte 0xa7 becomes "a7", so sixteen bytes give 32 digits.
std::string newModelID()
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : randomBits()) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

MemorySessionStore::MemorySessionStore(std::chrono::seconds idle) : m_idle(idle) {}

MemorySessionStore::Session* MemorySessionStore::live(SessionKey session)
{
    const auto it = m_sessions.find(session);
    if (it == m_sessions.end()) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    // A session idle for exactly the limit still lives. The steady clock keeps changes of the wall
    // clock out of the count.
    if (m_idle != std::chrono::seconds::zero() && now - it->second.lastUse > m_idle) {
        m_sessions.erase(it);
        return nullptr;
    }
    it->second.lastUse = now;
    return &it->second;
}

SessionKey MemorySessionStore::open(const SessionRecord& record)
{
    std::lock_guard<std::mutex> lock(m_lock);
    SessionKey id = newSessionKey();
    while (m_sessions.count(id) != 0) id = newSessionKey();
    Session& session = m_sessions[id];
    // Copies the record part alone; the models of the new entry start empty.
    static_cast<SessionRecord&>(session) = record;
    session.lastUse = std::chrono::steady_clock::now();
    return id;
}

bool MemorySessionStore::use(SessionKey session)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return live(session) != nullptr;
}

bool MemorySessionStore::close(SessionKey session)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Asking live() first makes an expired session answer false, like one already closed.
    if (live(session) == nullptr) return false;
    m_sessions.erase(session);
    return true;
}

std::optional<std::string> MemorySessionStore::loginName(SessionKey session)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const Session* found = live(session);
    if (found == nullptr) return std::nullopt;
    return found->loginName;
}

bool MemorySessionStore::addModel(SessionKey session, const std::string& modelID,
                                  const std::string& modelName)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Session* found = live(session);
    if (found == nullptr) return false;
    found->models[modelID] = modelName;
    return true;
}

std::optional<std::string> MemorySessionStore::model(SessionKey session, const std::string& modelID)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Session* found = live(session);
    if (found == nullptr) return std::nullopt;
    const auto it = found->models.find(modelID);
    if (it == found->models.end()) return std::nullopt;
    return it->second;
}

bool MemorySessionStore::removeModel(SessionKey session, const std::string& modelID)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Session* found = live(session);
    return found != nullptr && found->models.erase(modelID) != 0;
}

}  // namespace Serving
}  // namespace Quintorb
