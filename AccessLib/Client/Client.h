// One session with a Query Manager: parses the login address, reads the
// connection limits at login, makes one TCP connection for each call (its
// socket and buffers live only as long as the call) and keeps the last reply
// of each kind so that answers can be handed out in place.
#ifndef QUINTORB_CLIENT_H
#define QUINTORB_CLIENT_H

#include <memory>
#include <mutex>
#include <string>

#include "AccessLib.h"
#include "Connection.h"
#include "MappedBytes.h"
#include "QueryManager.h"

namespace Quintorb {

struct Operation;  // the log texts of one service call (Client.cpp)

class Client {
public:
    Client();
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    QAC_Result UserLogin(const std::string& url, const std::string& name,
                         const std::string& password, QAC_SessionID& sessionID);
    QAC_Result UserLogout(QAC_SessionID sessionID);
    QAC_Result Query(SessionID sessionID, const std::string& query, const MappedBytes*& data);
    QAC_Result GetStatusDB(SessionID sessionID, const std::string*& status);
    QAC_Result StopQuintorb(SessionID sessionID, const std::string*& status);

    // The payload of the last Query reply, read in place by the access
    // library, or taken over (the session then grows new storage).
    const MappedBytes& queryData() const { return m_queryData; }
    MappedBytes& queryData() { return m_queryData; }
    // Values per vertex of the answer in queryData(), set by the access
    // library for a vertex-result reply; every query resets it to 0.
    uint64_t& vertexComponents() { return m_vertexComponents; }

    // Held by the access library for the whole of an exported call on this
    // session, from sending to handing out the reply: calls never overlap on
    // one connection or one reply member.
    std::mutex& callLock() { return m_callLock; }

    // Ends the call in progress, or the next one to start (CancelSwitch);
    // any thread, without the call lock.
    void cancel() { m_cancel.cancel(); }
    // The progress handler of the calls to come; under the call lock.
    void setProgressHandler(QAC_ProgressHandler handler, void* user)
    {
        m_progress = handler;
        m_progressUser = user;
    }

private:
    // `watched`: a call that qacCancel and the progress handler reach.
    template <class Call>
    QAC_Result guardedCall(const char* signature, bool watched, Call&& call);
    template <class Call>
    QAC_Result attemptCall(const char* signature, CancelSwitch& cancel, QAC_ProgressHandler handler,
                           Call& call);
    template <class Reply, class Payload, class Call>
    QAC_Result replyCall(const Operation& operation, Reply& reply, Payload& payload,
                         const Payload*& out, Call&& call);

    std::string m_host;
    int m_port = 0;
    ConnectionLimits m_limits;
    Query_Result m_queryResult;
    // Query payloads arrive here, not in m_queryResult.data: the protocol
    // reads them straight from the socket into storage that grows in place.
    MappedBytes m_queryData;
    uint64_t m_vertexComponents = 0;
    StatusDB_Result m_getStatusDBResult;
    StopQuintorb_Result m_stopQuintorbResult;
    std::mutex m_callLock;
    CancelSwitch m_cancel;
    QAC_ProgressHandler m_progress = nullptr;  // under the call lock
    void* m_progressUser = nullptr;
};

}  // namespace Quintorb

#endif
