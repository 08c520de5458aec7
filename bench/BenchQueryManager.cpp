/*
 * Serves benchmark queries with prepared payloads, lending each one to the reply instead of
 * copying it. Query swaps the cached string into the result, and takeBack swaps it back once the
 * reply is written or its write has failed. The cache and the record of the loan are shared under
 * m_lock. This relies on one call being answered at a time and on the result living until
 * takeBack.
 */
#include "BenchQueryManager.h"

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocolDecorator.h>

#include <chrono>

#include "Payloads.h"
#include "ResultCode.h"

namespace QuintorbBench {

namespace {

// The demo server's status text, so that both servers send the same bytes.
const char* const kStatus = "Test_Server OK";

// Handles the write that succeeds: Thrift calls postWrite after the reply has gone out, while the
// result that holds the payload still exists.
class GiveBackAfterWrite : public apache::thrift::TProcessorEventHandler {
public:
    explicit GiveBackAfterWrite(std::shared_ptr<BenchQueryManager> handler)
        : m_handler(std::move(handler))
    {
    }
    void postWrite(void*, const char* functionName, uint32_t) override
    {
        // The other calls lend nothing, so they are passed over by name.
        if (std::string(functionName) == "QueryManager.Query") m_handler->takeBack();
    }

private:
    std::shared_ptr<BenchQueryManager> m_handler;
};

// Gives the lent payload back when its write fails (a client that cancelled
// and closed): the next call would otherwise build it again, seconds for a
// large one.
class GiveBackOnFailedWrite : public apache::thrift::protocol::TProtocolDecorator {
public:
    GiveBackOnFailedWrite(std::shared_ptr<apache::thrift::protocol::TProtocol> protocol,
                          std::shared_ptr<BenchQueryManager> handler)
        : TProtocolDecorator(std::move(protocol)), m_handler(std::move(handler))
    {
    }
    uint32_t writeString_virt(const std::string& s) override
    {
        try {
            return TProtocolDecorator::writeString_virt(s);
        } catch (...) {
            // Must come before the rethrow, which unwinds the frame that owns the result and would
            // destroy the payload with it. With nothing lent, takeBack does nothing.
            m_handler->takeBack();
            throw;
        }
    }
    // The same guard for the binary form, so that the payload comes back whichever of the two
    // writes its field uses.
    uint32_t writeBinary_virt(const std::string& s) override
    {
        try {
            return TProtocolDecorator::writeBinary_virt(s);
        } catch (...) {
            m_handler->takeBack();
            throw;
        }
    }

private:
    std::shared_ptr<BenchQueryManager> m_handler;
};

// Wraps only the output protocol, afresh for each call; requests are read from `in` unchanged.
class GivingBackProcessor : public apache::thrift::TProcessor {
public:
    GivingBackProcessor(std::shared_ptr<apache::thrift::TProcessor> processor,
                        std::shared_ptr<BenchQueryManager> handler)
        : m_processor(std::move(processor)), m_handler(std::move(handler))
    {
    }
    bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
                 std::shared_ptr<apache::thrift::protocol::TProtocol> out,
                 void* connectionContext) override
    {
        return m_processor->process(std::move(in),
                                    std::make_shared<GiveBackOnFailedWrite>(out, m_handler),
                                    connectionContext);
    }

private:
    std::shared_ptr<apache::thrift::TProcessor> m_processor;
    std::shared_ptr<BenchQueryManager> m_handler;
};

// The "modelID" text member of the query document. Benchmark model IDs hold
// no escapes, so a plain scan does; anything else yields "".
std::string modelIDOf(const std::string& query)
{
    const std::string key = "\"modelID\"";
    size_t at = query.find(key);
    if (at == std::string::npos) return {};
    // Skips the colon and blanks to the opening quote. In {"modelID": "m1"} the key is at 1, the
    // quote at 12 and the closing one at 15, so two characters from 13 are taken. A value that is
    // not text, such as 7, yields "".
    at = query.find_first_not_of(" \t\r\n:", at + key.size());
    if (at == std::string::npos || query[at] != '"') return {};
    const size_t end = query.find('"', at + 1);
    if (end == std::string::npos) return {};
    return query.substr(at + 1, end - at - 1);
}

}  // namespace

// Both ways of giving back are needed: the event handler sees replies that were written, the outer
// processor those whose write threw and which never reach postWrite.
std::shared_ptr<apache::thrift::TProcessor> BenchQueryManager::processor(
    std::shared_ptr<BenchQueryManager> handler)
{
    auto processor = std::make_shared<Quintorb::QueryManagerProcessor>(handler);
    processor->setEventHandler(std::make_shared<GiveBackAfterWrite>(handler));
    return std::make_shared<GivingBackProcessor>(processor, handler);
}

// Any name and password get session 1, and the other calls ignore the session they are given.
void BenchQueryManager::UserLogin(Quintorb::UserLogin_Result& r, const std::string&,
                                  const std::string&, const std::string&)
{
    Quintorb::setResultCode(r, 0);
    r.__set_sessionID(1);
}

void BenchQueryManager::UserLogout(Quintorb::UserLogout_Result& r, const Quintorb::SessionID)
{
    Quintorb::setResultCode(r, 0);
}

void BenchQueryManager::GetStatusDB(Quintorb::StatusDB_Result& r, const Quintorb::SessionID)
{
    Quintorb::setResultCode(r, 0);
    r.__set_status(kStatus);
}

void BenchQueryManager::StopQuintorb(Quintorb::StopQuintorb_Result& r, const Quintorb::SessionID)
{
    Quintorb::setResultCode(r, 0);
    r.__set_status(kStatus);
}

void BenchQueryManager::Query(Quintorb::Query_Result& r, const Quintorb::SessionID,
                              const std::string& query)
{
    const std::string modelID = modelIDOf(query);
    std::lock_guard<std::mutex> lock(m_lock);
    // The server answers one call at a time, so a payload still lent now
    // belongs to a reply whose write failed: it is built anew.
    m_lentTo = nullptr;
    std::string& payload = cached(modelID);
    // Still empty after cached tried to build it, so there is no payload for this ID.
    if (payload.empty()) {
        Quintorb::setResultCode(r, 1);
        r.__set_data("unknown benchmark model " + modelID);
        return;
    }
    Quintorb::setResultCode(r, 0);
    // The swap exchanges buffers whatever the payload's size and leaves the cache entry empty
    // until takeBack. It goes past __set_data, so the presence flag is set by hand.
    r.data.swap(payload);
    r.__isset.data = true;
    // Points into the caller's result, so that takeBack can reach the string after this method has
    // returned.
    m_lentTo = &r;
    m_lentKey = modelID;
}

// May be called more than once for a reply: the first call clears m_lentTo, and later ones return
// at once.
void BenchQueryManager::takeBack()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_lentTo) return;
    m_cache[m_lentKey].swap(m_lentTo->data);
    m_lentTo = nullptr;
    m_returned.notify_all();
}

// The caller holds `lock`, which is released during the wait. After 30 seconds it returns even if
// the payload is still lent, without saying so.
void BenchQueryManager::waitUntilReturned(std::unique_lock<std::mutex>& lock)
{
    m_returned.wait_for(lock, std::chrono::seconds(30), [&] { return !m_lentTo; });
}

// Call with m_lock held, and use the reference under it. An empty entry means never built, or lent
// and not returned; both are built here.
std::string& BenchQueryManager::cached(const std::string& modelID)
{
    std::string& payload = m_cache[modelID];
    if (payload.empty()) payload = payloadForModelID(modelID);
    return payload;
}

}  // namespace QuintorbBench
