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

    // Held by the access library for the whole of an exported call on this
    // session, from sending to handing out the reply: calls never overlap on
    // one connection or one reply member.
    std::mutex& callLock() { return m_callLock; }

private:
    template <class Call>
    QAC_Result guardedCall(const char* signature, Call&& call);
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
    StatusDB_Result m_getStatusDBResult;
    StopQuintorb_Result m_stopQuintorbResult;
    std::mutex m_callLock;
};

}  // namespace Quintorb

#endif
